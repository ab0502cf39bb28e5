// monitor_fixture_server: the monitoring API on 127.0.0.1 over a made-up run
// of two GPUs and two lanes whose numbers move every 250 ms, as a real run
// publishes them. Prints the API's URL and serves until SIGINT or SIGTERM, or
// for --seconds. With --restart-every the made-up miner starts again that
// often: a new run id, the uptime from 0.

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "devfee/monitor/api_server.hpp"
#include "devfee/monitor/pool_host.hpp"

namespace {

// Serves the monitoring API on loopback from a snapshot cell that the main loop refills every 250
// ms with a synthetic run computed only from elapsed time, so clients see moving numbers without
// any miner. made_up_run builds one snapshot from a time t and a run counter. main publishes a
// snapshot before starting the server, prints the URL, then loops until a signal or the --seconds
// limit. With --restart-every, the loop passes made_up_run the time modulo the period and the
// count of finished periods, so the run id changes and uptime restarts each period. g_stop is the
// only state shared with the signal handler.
volatile std::sig_atomic_t g_stop = 0;
// Only writes the volatile sig_atomic_t flag; the main loop polls it and notices within about 250
// ms.
void on_signal(int) { g_stop = 1; }

using namespace zelk;

// The run `t` seconds in: two GPUs near 70 and 65 kH/s with a slow wobble,
// operator work after the developer quantum, a share every few seconds.
RunSnapshot made_up_run(double t, std::uint64_t run) {
    RunSnapshot s;
    s.version = "0.2.5";
    s.build = "host";
    s.rig = "rig7";
    // The run counter is added to a fixed base and printed as 16 hex digits, so each restart
    // period gets a different id.
    s.run_id = fmt::format("{:016x}", 0x5eed0000 + run);
    s.uptime_seconds = t;
    s.state = RunState::Mining;
    // Current rates swing around the averages set below: at t=0, GPU 0 reads 70000 (sin 0 = 0) and
    // GPU 1 reads 69000 (65000 + 4000·cos 0).
    const double rates[] = {70000 + 5000 * std::sin(t / 7), 65000 + 4000 * std::cos(t / 11)};
    u128 total = 0;
    for (std::uint32_t i = 0; i < 2; ++i) {
        SnapshotGpu gpu;
        gpu.ordinal = i;
        gpu.name = fmt::format("ZELK CUDA emulation {} (CPU threads, not a GPU)", i);
        gpu.bus_id = fmt::format("0000:{:02x}:00.0", 0x10 + i);
        gpu.hashrate_hs = rates[i];
        gpu.average_hashrate_hs = i == 0 ? 70000 : 65000;
        gpu.kernel_efficiency_percent = 97.5;
        // Completed work grows with the fixed average, not the swinging rate, so within one run it
        // never decreases between snapshots; at t=10, GPU 0 has completed 700000.
        gpu.completed = static_cast<u128>(gpu.average_hashrate_hs * t);
        gpu.kernel_seconds = t * 0.975;
        gpu.batch_size = 131072;
        // Only GPU 0 gets temperature and power, so clients also see a GPU without those readings.
        if (i == 0) {
            gpu.temperature_celsius = 60 + static_cast<std::uint32_t>(t) % 5;
            gpu.power_watts = 200 + 10 * std::sin(t / 5);
        }
        total += gpu.completed;
        s.gpus.push_back(gpu);
    }
    const u128 quantum = 4194304;
    // The developer lane takes the first 4194304 units of the combined total and the operator lane
    // takes the rest; at 135000 units/s this threshold is crossed at about t=31 s.
    s.developer_completed = total < quantum ? total : quantum;
    s.operator_completed = total - s.developer_completed;
    s.due_lane = total < quantum ? Lane::Developer : Lane::Operator;
    // Before the quantum, the remainder counts down to it; after it, the remainder counts down
    // through repeating 19-quantum operator phases, e.g. operator_completed 100 gives 19·4194304 −
    // 100.
    s.phase_remainder =
        total < quantum ? quantum - total : 19 * quantum - s.operator_completed % (19 * quantum);
    SnapshotLane& op = s.lanes[lane_index(Lane::Operator)];
    op.pool = api_pool_host("https://eu-central-1.pool.quillmar.example:40123/zelk-rpc/");
    op.worker = "rig7";
    op.active = s.due_lane == Lane::Operator;
    // The job id steps every 30 s (ap100-1, then ap101-1 at t=30), and fmod restarts its age at 0
    // with each step.
    op.job = SnapshotJob{fmt::format("ap{}-1", 100 + static_cast<int>(t) / 30), std::fmod(t, 30.0),
                         "ReusableShareJob"};
    // One accepted share every 4 s and one stale share every 90 s; the error's age is half of t.
    op.accepted = static_cast<std::uint64_t>(t / 4);
    op.stale = static_cast<std::uint64_t>(t / 90);
    op.last_error = SnapshotLaneError{"Preparing", t / 2};
    SnapshotLane& dev = s.lanes[lane_index(Lane::Developer)];
    dev.pool = api_pool_host("https://localhost:28443/zelk-rpc/");
    dev.worker = "brackwyn-devfee";
    dev.active = s.due_lane == Lane::Developer;
    // Developer acceptances stop growing at t=60, capping at 30.
    dev.accepted = static_cast<std::uint64_t>(std::min(t, 60.0) / 2);
    s.totals.hashrate_hs = rates[0] + rates[1];
    s.totals.average_hashrate_hs = 135000;
    s.totals.kernel_efficiency_percent = 97.5;
    s.totals.completed = total;
    return s;
}

} // namespace

// Returns 1 if the API server cannot start and 0 after a normal stop; CLI11_PARSE returns from
// main early on bad options or --help.
int main(int argc, char** argv) {
    std::uint16_t port = 0;
    std::string token;
    double seconds = 0;
    std::string url_file;
    CLI::App app{"The monitoring API over a made-up two-GPU run, on 127.0.0.1"};
    app.add_option("--port", port, "Port on 127.0.0.1 (0 picks a free one)");
    app.add_option("--token", token, "Bearer token the API asks for (none by default)");
    app.add_option("--seconds", seconds, "Stop after this many seconds (0: at SIGINT/SIGTERM)");
    app.add_option("--url-file", url_file, "Also write the URL into this file");
    double restart_every = 0;
    app.add_option("--restart-every", restart_every,
                   "Start the made-up run again every this many seconds (0: never)");
    CLI11_PARSE(app, argc, argv);

    // Shared with the server, which serves whatever was last published; publishing before start
    // means the first request already finds a snapshot.
    auto cell = std::make_shared<SnapshotCell>();
    const auto started = std::chrono::steady_clock::now();
    cell->publish(made_up_run(0, 0));
    std::optional<std::string> api_token;
    // An empty --token means no token is required, not an empty token.
    if (!token.empty()) api_token = token;
    Result<ApiServer> server =
        ApiServer::start({fmt::format("127.0.0.1:{}", port), api_token}, cell);
    if (!server) {
        std::fprintf(stderr, "monitor_fixture_server: %s\n", server.error().full_text().c_str());
        return 1;
    }
    // The URL is flushed right away so a parent process reading the pipe gets it while this
    // process keeps running.
    std::printf("%s\n", server->url().c_str());
    std::fflush(stdout);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // loop begins.
    if (!url_file.empty()) std::ofstream(url_file) << server->url() << '\n';

    // Handlers are installed only after startup; a signal during startup still has its default
    // effect.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    for (;;) {
        // The steady clock keeps wall-clock adjustments from making t jump.
        const double t =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (g_stop || (seconds > 0 && t >= seconds)) break;
        // E.g. with --restart-every 20 at t=45, run is 2 and the snapshot is built for t=5.
        const auto run =
            restart_every > 0 ? static_cast<std::uint64_t>(std::floor(t / restart_every)) : 0;
        cell->publish(made_up_run(restart_every > 0 ? std::fmod(t, restart_every) : t, run));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // Both the signal and the --seconds exit leave the loop through the break, so both reach this
    // stop.
    server->stop();
    return 0;
}
