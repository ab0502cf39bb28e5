// A pool that closes idle kept-alive connections, as pools behind proxies do:
// the built program on emulated GPUs mines a few hundred developer shares
// against a simulator that closes every connection idle for 1 s, and not one
// share is lost to a closed connection.

#include <signal.h>

#include <chrono>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "mining_program.hpp"
#include "pool_test_support.hpp"
#include "run_program.hpp"
#include "zelk_program.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;

std::size_t submits_to(const sim::PoolSimulator& pool) {
    std::size_t n = 0;
    for (const auto& r : pool.requests())
        n += r.method == "quillmar_submitBlock";
    return n;
}

// The value of "<name> <n>" in the last statistics line.
std::uint64_t last_counter(const std::string& err, const std::string& name) {
    const std::regex pattern("\u00B7 " + name + " ([0-9]+)");
    std::uint64_t value = 0;
    for (auto it = std::sregex_iterator(err.begin(), err.end(), pattern);
         it != std::sregex_iterator(); ++it)
        value = std::stoull((*it)[1].str());
    return value;
}

// The operator URL on the pinned host: a reusable-share lane, many shares per job.
std::string reusable_url(const sim::PoolSimulator& pool) {
    std::string pinned = build_config::developer_rpc_url;
    const auto host_end = pinned.find(':', std::string("https://").size());
    return pinned.substr(0, host_end) + ":" + std::to_string(pool.port()) + "/zelk-rpc/";
}

TEST(IdleCloseRun, NoShareIsLostWhenThePoolClosesIdleConnections) {
    sim::SimulatorConfig config;
    // About one share per 2^14 nonces: 256 in the first (developer) quantum,
    // then the operator's. Eight emulated GPUs make eight submission workers
    // per lane, which take turns: on the emulated GPUs each of them is idle
    // for a second or more between its shares again and again, and meets a
    // connection the pool has closed.
    config.target_bits = 14;
    config.reusable_ids = true;
    config.rotation = 0ms;
    config.idle_close = 1s;
    auto developer_pool = test::start_simulator(config);
    auto operator_pool = test::start_simulator(config);
    test::RunningProgram program(
        test::zelk_binary_path,
        test::mining_options(*developer_pool,
                             {"--rpc", reusable_url(*operator_pool), "--log-level", "debug",
                              "--hashrate-every", "0", "--vesk-long-poll-wait-ms", "500"},
                             8, 900s));
    // However long a few hundred shares take on this machine.
    const auto shares = [&] { return submits_to(*developer_pool) + submits_to(*operator_pool); };
    const bool enough = test::ended_within(800s, [&] { return shares() >= 300; });
    program.send_signal(SIGINT);
    const test::ProgramResult r = program.finish();
    ASSERT_TRUE(enough) << shares() << " shares\n" << r.err;
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err.find("Connection died"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("share rejected"), std::string::npos) << r.err;
    // Every share the program counted as accepted was accepted by its pool,
    // and the pools refused none.
    for (const auto* pool : {developer_pool.get(), operator_pool.get()}) {
        const sim::ShareCounts seen = pool->shares();
        EXPECT_EQ(seen.invalid + seen.duplicate + seen.stale, 0u);
    }
    EXPECT_EQ(last_counter(r.err, "dev_A"), developer_pool->shares().accepted) << r.err;
    EXPECT_EQ(last_counter(r.err, "A"), operator_pool->shares().accepted) << r.err;
    EXPECT_EQ(last_counter(r.err, "dev_R"), 0u) << r.err;
    EXPECT_EQ(last_counter(r.err, "R"), 0u) << r.err;
    EXPECT_GE(developer_pool->shares().accepted + operator_pool->shares().accepted, 300u);
}

} // namespace
} // namespace zelk
