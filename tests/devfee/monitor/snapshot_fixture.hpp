#pragma once
// A run snapshot as a two-GPU run publishes it a minute in: operator work under
// way after the developer quantum, one GPU with sensors and one without, the
// operator lane on the first of two pools after one failover and back.

#include "devfee/monitor/run_snapshot.hpp"

namespace zelk::test {

inline RunSnapshot two_gpu_snapshot() {
    RunSnapshot s;
    s.version = "0.2.5";
    s.build = "host";
    s.commit = "0123456789ab";
    s.rig = "rig7";
    s.cuda_runtime = "12.4";
    s.cuda_driver = "12.6";
    s.run_id = "00000000075bcd15";
    s.process = ProcessStats{1765000000.25, 12.5, 104857600, 2147483648, 17, 1024};
    s.uptime_seconds = 61.5;
    s.state = RunState::Mining;
    s.due_lane = Lane::Operator;
    s.operator_completed = 3000000;
    s.developer_completed = 4194304;
    s.phase_remainder = 76691776;
    SnapshotGpu gpu0;
    gpu0.ordinal = 0;
    gpu0.name = "ZELK CUDA emulation 0 (CPU threads, not a GPU)";
    gpu0.bus_id = "0000:10:00.0";
    gpu0.hashrate_hs = 70000;
    gpu0.average_hashrate_hs = 68250.5;
    gpu0.kernel_efficiency_percent = 98.5;
    gpu0.completed = 4000000;
    gpu0.kernel_seconds = 57.25;
    gpu0.batch_size = 131072;
    gpu0.temperature_celsius = 64;
    gpu0.power_watts = 212.5;
    SnapshotGpu gpu1;
    gpu1.ordinal = 1;
    gpu1.name = "ZELK CUDA emulation 1 (CPU threads, not a GPU)";
    gpu1.hashrate_hs = 65000;
    gpu1.average_hashrate_hs = 62000;
    gpu1.kernel_efficiency_percent = 97;
    gpu1.completed = 3194304;
    gpu1.kernel_seconds = 50.5;
    gpu1.batch_size = 65536;
    gpu0.shares = {60, 2, 1, 0, 2}; // accepted, stale, rejected, duplicate, timeout
    gpu0.candidates = 70;
    gpu0.candidates_submitted = 65;
    gpu1.shares = {46, 0, 0, 0, 1};
    gpu1.candidates = 47;
    gpu1.candidates_submitted = 47;
    gpu1.state = "quarantined";
    gpu1.pause_reason = "heat"; // hot as well
    gpu1.heat_pauses = 1;
    gpu1.quarantines = 2;
    gpu1.quarantine_reason = "GPU1 search failed: CUDA error 719: unspecified launch failure";
    s.gpus = {gpu0, gpu1};
    SnapshotLane& op = s.lanes[lane_index(Lane::Operator)];
    op.pool = "127.0.0.1:40123";
    op.worker = "rig7";
    op.active = true;
    op.job = SnapshotJob{"ap12-3", 4.5, "ReusableShareJob"};
    op.accepted = 38;
    op.stale = 2;
    op.rejected = 1;
    op.duplicate = 0;
    op.timeout = 3;
    op.pending = 1;
    op.last_error = SnapshotLaneError{"Stale", 42.25};
    op.pools = {SnapshotPool{"127.0.0.1:40123", true, true, true},
                SnapshotPool{"spare.example:443", false, false, false}};
    op.errors = {{"template", "Preparing", 4},
                 {"template", "Other", 1},
                 {"submit", "Stale", 2},
                 {"submit", "Timeout", 3}};
    op.submit_rtt_seconds = SnapshotHistogram{{0.05, 0.5, 5}, {30, 10, 1, 3}, 21.5, 44};
    op.last_accepted_unix_seconds = 1765000060.5;
    op.failovers_to_backup = 1;
    op.failovers_to_primary = 1;
    SnapshotLane& dev = s.lanes[lane_index(Lane::Developer)];
    dev.pool = "localhost:28443";
    dev.worker = "brackwyn-devfee";
    dev.accepted = 68;
    dev.pools = {SnapshotPool{"localhost:28443", true, true, std::nullopt}};
    s.totals.hashrate_hs = 135000;
    s.totals.average_hashrate_hs = 130250.5;
    s.totals.kernel_efficiency_percent = 97.75;
    s.totals.completed = 7194304;
    return s;
}

} // namespace zelk::test
