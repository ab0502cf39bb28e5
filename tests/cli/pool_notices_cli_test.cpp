// What the program says at the normal log level about pools that give it no
// work, as a user meets it: a run without --rpc warns that all work goes to
// the developer pool, and a due lane whose pool cannot be reached is named
// with its pool's host and the cause after a few seconds, not only at level
// debug.

#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "run_program.hpp"
#include "zelk_program.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;

const std::string NO_OPERATOR_POOL =
    "  WARN   no operator pool: all work goes to the developer pool \u00B7 give your pool's "
    "https:// URL with --rpc\n";

test::ProgramOptions unreachable_developer_pool(std::vector<std::string> args) {
    test::ProgramOptions options;
    options.args = std::move(args);
    // Nothing listens on port 1 of the pinned loopback host.
    options.env = {{"NO_COLOR", "1"},
                   {"ZELK_MINING_KEY", std::nullopt},
                   {"ZELK_EMULATED_GPUS", "1"},
                   {"ZELK_SANDBOX_DEVELOPER_PORT", "1"}};
    options.timeout = 300s;
    return options;
}

TEST(PoolNotices, UnreachableDeveloperPoolIsNamedWithItsCause) {
    test::RunningProgram program(test::zelk_binary_path, unreachable_developer_pool({}));
    // However long the first seconds of the wait take on this machine.
    ASSERT_TRUE(program.wait_for_stderr("developer lane has had no work for", 240s))
        << program.err();
    program.send_signal(SIGINT);
    const test::ProgramResult r = program.finish();
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const std::string err = test::mask_time_of_day(r.err);
    const auto warn = err.find(NO_OPERATOR_POOL);
    EXPECT_NE(warn, std::string::npos) << err;
    const auto notice = err.find("  POOL   developer lane has had no work for ");
    ASSERT_NE(notice, std::string::npos) << err;
    EXPECT_LT(warn, notice);
    const std::string line = err.substr(notice, err.find('\n', notice) - notice);
    EXPECT_NE(line.find(" s \u00B7 pool localhost:1 \u00B7 Failed to connect to localhost port 1"),
              std::string::npos)
        << line;
    // The cause is said once, not on every retry.
    EXPECT_EQ(err.find("developer lane has had no work for", notice + line.size()),
              std::string::npos)
        << err;
}

TEST(PoolNotices, NoWarningWithAnOperatorPool) {
    const test::ProgramResult r =
        test::run_program(test::zelk_binary_path,
                          unreachable_developer_pool(
                              {"--rpc", "https://127.0.0.1:2/zelk-rpc/", "--max-seconds", "1"}));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err.find("WARN"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Brackwyn ZELK Miner"), std::string::npos) << r.err;
}

} // namespace
} // namespace zelk
