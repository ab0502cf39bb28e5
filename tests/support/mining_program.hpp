#pragma once
// The built program set up to mine on emulated GPUs, as the tests that run it
// against pool simulators need it: the developer lane moved to a simulator's
// port, no key or colour from the caller's environment, and room for a loaded
// machine.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pool_simulator.hpp"
#include "run_program.hpp"

namespace zelk::test {

// `args` for a run on `gpus` emulated GPUs whose developer lane mines on
// `developer_pool`. Neither the round deadline nor the size of the first batch
// is what these tests are about, so both are set (sandbox builds only) to
// values a busy machine meets: a 120 s deadline, a first batch of 8192 nonces.
inline ProgramOptions
mining_options(const sim::PoolSimulator& developer_pool, std::vector<std::string> args,
               int gpus = 1, std::chrono::milliseconds timeout = std::chrono::seconds(300)) {
    ProgramOptions options;
    options.args = std::move(args);
    options.env = {{"NO_COLOR", std::nullopt},
                   {"ZELK_MINING_KEY", std::nullopt},
                   {"ZELK_EMULATED_GPUS", std::to_string(gpus)},
                   {"ZELK_SANDBOX_DEVELOPER_PORT", std::to_string(developer_pool.port())},
                   {"ZELK_SANDBOX_ROUND_DEADLINE_SECONDS", "120"},
                   {"ZELK_SANDBOX_INITIAL_BATCH_NONCES", "8192"}};
    options.timeout = timeout;
    return options;
}

// `options` with a fee quantum of 2^18 nonces instead of 2^22 (sandbox builds
// only), for tests that need the operator lane's shares but are not about the
// quantum: every run begins with the developer quantum, which an emulated GPU
// under a sanitizer takes a minute or more to search. The schedule keeps its
// shape (one developer quantum, then nineteen operator quanta), and a
// developer phase still holds a few hundred shares at a target of 2^10, so a
// test that waits for a developer share on a given GPU finds one even when a
// loaded machine makes some submissions time out.
inline ProgramOptions with_short_fee_quantum(ProgramOptions options) {
    options.env["ZELK_SANDBOX_FEE_QUANTUM_NONCES"] = "262144";
    return options;
}

// `options` with the operator failover's times shortened to 5 s without work
// and a probe every 10 s (sandbox builds only), for tests that use backup
// pools but are not about those times. Not shorter: on a loaded machine a
// program under a sanitizer can take seconds for one request, and a pool that
// is up must not look dead.
inline ProgramOptions with_short_failover(ProgramOptions options) {
    options.env["ZELK_SANDBOX_FAILOVER_NO_WORK_SECONDS"] = "5";
    options.env["ZELK_SANDBOX_FAILOVER_PROBE_SECONDS"] = "10";
    return options;
}

} // namespace zelk::test
