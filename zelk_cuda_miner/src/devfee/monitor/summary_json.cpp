/*
 * Builds the summary's JSON text from one RunSnapshot, which it only reads. summary_json writes
 * the run's identity fields, then the fee split, one object per GPU from gpu_json, the two lanes
 * from lane_json and the totals; ordered_json keeps members in insertion order, so that order is
 * the output order. put_count gives each 128-bit count its number and exact-text pair. Candidate
 * counts are kept per GPU and per lane, so gpu_json sums a GPU over the lanes and lane_json sums a
 * lane over the GPUs.
 */
#include "devfee/monitor/summary_json.hpp"

#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zelk {
namespace {

using nlohmann::ordered_json;

// The double loses precision above 2^53: for 2^53 + 1 the number reads 9007199254740992 while the
// "_exact" member reads 9007199254740993.
void put_count(ordered_json& object, const std::string& name, u128 value) {
    object[name] = static_cast<double>(value);
    object[name + "_exact"] = fmt::format("{}", value);
}

// An absent value becomes JSON null rather than an omitted member, so every object carries the
// same keys.
template <class T> ordered_json optional_value(const std::optional<T>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

// Expected vs observed candidates: what the completed nonces should have
// given at their jobs' targets, and what the GPUs reported.
ordered_json candidates_json(double expected, std::uint64_t observed) {
    ordered_json c = ordered_json::object();
    c["expected"] = expected;
    c["observed"] = observed;
    return c;
}

ordered_json gpu_json(const SnapshotGpu& gpu) {
    ordered_json g = ordered_json::object();
    g["ordinal"] = gpu.ordinal;
    g["name"] = gpu.name;
    g["bus_id"] = optional_value(gpu.bus_id);
    g["hashrate_hs"] = gpu.hashrate_hs;
    g["average_hashrate_hs"] = gpu.average_hashrate_hs;
    g["kernel_efficiency_percent"] = gpu.kernel_efficiency_percent;
    put_count(g, "completed_nonces", gpu.completed);
    g["kernel_seconds"] = gpu.kernel_seconds;
    g["batch_size"] = gpu.batch_size;
    g["temperature_celsius"] = optional_value(gpu.temperature_celsius);
    g["power_watts"] = optional_value(gpu.power_watts);
    // Both lanes are added up: 1.5 expected on the operator lane and 0.5 on the developer lane
    // give 2.0.
    double expected = 0.0;
    std::uint64_t observed = 0;
    for (std::size_t lane = 0; lane < LANE_COUNT; ++lane) {
        expected += gpu.candidates_expected[lane];
        observed += gpu.candidates_observed[lane];
    }
    g["candidates"] = candidates_json(expected, observed);
    // GPU protection.
    g["state"] = gpu.state;
    // An empty reason means heat protection does not hold the GPU and is written as null.
    g["pause_reason"] =
        gpu.pause_reason.empty() ? ordered_json(nullptr) : ordered_json(gpu.pause_reason);
    g["heat_pauses"] = gpu.heat_pauses;
    g["quarantines"] = gpu.quarantines;
    // An empty reason means the GPU was never quarantined and is written as null.
    g["quarantine_reason"] =
        gpu.quarantine_reason.empty() ? ordered_json(nullptr) : ordered_json(gpu.quarantine_reason);
    return g;
}

ordered_json lane_json(Lane lane, const SnapshotLane& state, std::span<const SnapshotGpu> gpus) {
    ordered_json l = ordered_json::object();
    l["lane"] = lane_name(lane);
    l["pool"] = state.pool;
    l["worker"] = state.worker;
    l["active"] = state.active;
    // A lane without a current job gets "job": null.
    if (state.job) {
        ordered_json job = ordered_json::object();
        job["id"] = state.job->id;
        job["age_seconds"] = state.job->age_seconds;
        job["kind"] = state.job->kind;
        l["job"] = std::move(job);
    } else {
        l["job"] = nullptr;
    }
    // The counters are copied as the snapshot holds them; "pending" counts submissions not yet
    // answered.
    ordered_json shares = ordered_json::object();
    shares["accepted"] = state.accepted;
    shares["stale"] = state.stale;
    shares["rejected"] = state.rejected;
    shares["duplicate"] = state.duplicate;
    shares["timeout"] = state.timeout;
    shares["pending"] = state.pending;
    l["shares"] = std::move(shares);
    if (state.last_error) {
        ordered_json error = ordered_json::object();
        error["kind"] = state.last_error->kind;
        error["uptime_seconds"] = state.last_error->uptime_seconds;
        l["last_error"] = std::move(error);
    } else {
        l["last_error"] = nullptr;
    }
    // The GPUs' wait for this lane: why and for how long (null while they do
    // not wait for it).
    if (state.waiting_reason) {
        ordered_json waiting = ordered_json::object();
        waiting["reason"] = wait_reason_name(*state.waiting_reason);
        waiting["seconds"] = state.waiting_seconds;
        l["waiting"] = std::move(waiting);
    } else {
        l["waiting"] = nullptr;
    }
    // This lane's entry of every GPU is added up, so the two lanes' objects together account for
    // all GPUs' candidates.
    double expected = 0.0;
    std::uint64_t observed = 0;
    for (const SnapshotGpu& gpu : gpus) {
        expected += gpu.candidates_expected[lane_index(lane)];
        observed += gpu.candidates_observed[lane_index(lane)];
    }
    l["candidates"] = candidates_json(expected, observed);
    return l;
}

} // namespace

std::string summary_json(const RunSnapshot& snapshot) {
    ordered_json body = ordered_json::object();
    body["version"] = snapshot.version;
    body["build"] = snapshot.build;
    body["uptime_seconds"] = snapshot.uptime_seconds;
    body["state"] = run_state_name(snapshot.state);
    body["run_id"] = snapshot.run_id;
    body["rig"] = snapshot.rig;

    ordered_json fee = ordered_json::object();
    // Each nonce count of the split goes through put_count, giving a number and a "_exact" text.
    fee["due_lane"] = lane_name(snapshot.due_lane);
    put_count(fee, "developer_completed_nonces", snapshot.developer_completed);
    put_count(fee, "operator_completed_nonces", snapshot.operator_completed);
    put_count(fee, "phase_remainder_nonces", snapshot.phase_remainder);
    body["fee"] = std::move(fee);

    ordered_json gpus = ordered_json::array();
    for (const SnapshotGpu& gpu : snapshot.gpus)
        gpus.push_back(gpu_json(gpu));
    body["gpus"] = std::move(gpus);

    ordered_json lanes = ordered_json::array();
    // The operator lane is always written first; the array it comes from is indexed by lane_index,
    // so each entry is looked up through it.
    for (Lane lane : {Lane::Operator, Lane::Developer})
        lanes.push_back(lane_json(lane, snapshot.lanes[lane_index(lane)], snapshot.gpus));
    body["lanes"] = std::move(lanes);

    ordered_json totals = ordered_json::object();
    // The totals are written as published, not recomputed from the GPU entries.
    totals["hashrate_hs"] = snapshot.totals.hashrate_hs;
    totals["average_hashrate_hs"] = snapshot.totals.average_hashrate_hs;
    totals["kernel_efficiency_percent"] = snapshot.totals.kernel_efficiency_percent;
    put_count(totals, "completed_nonces", snapshot.totals.completed);
    body["totals"] = std::move(totals);

    // Invalid UTF-8 in a name (a GPU name is the driver's text) is replaced,
    // never a reason to fail the whole answer.
    return body.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

} // namespace zelk
