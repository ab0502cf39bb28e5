// Reloading the configuration file on SIGHUP, as an operator meets it: the
// built program on emulated GPUs against pool simulators on 127.0.0.1, its
// file rewritten while it mines. A new primary pool takes over at a round
// boundary; a broken file is refused and the run goes on as it was; a key that
// needs a restart is named and kept; the heat limit and the log level change
// at once; without a file SIGHUP changes nothing and never ends the process.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mining_program.hpp"
#include "pool_test_support.hpp"
#include "run_program.hpp"
#include "zelk_program.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ProgramResult;
using test::RunningProgram;

sim::SimulatorConfig pool_config(std::uint64_t seed,
                                 std::optional<std::string> token = std::nullopt) {
    sim::SimulatorConfig config;
    config.target_bits = 10;
    config.seed = seed;
    config.reusable_ids = true; // template ids "ap<height>-<seed>"
    config.token = std::move(token);
    return config;
}

class ConfigReloadRun : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zelk-reload-run-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The configuration file, replaced whole (written beside and renamed, so
    // that the program never reads half a file), mode 600.
    std::string write_config(const std::string& text) {
        const fs::path next = dir_ / "rig.toml.next";
        std::ofstream(next) << text;
        ::chmod(next.c_str(), 0600);
        fs::rename(next, path());
        return path();
    }
    std::string path() const { return (dir_ / "rig.toml").string(); }

    fs::path dir_;
};

bool accepted_more(const sim::PoolSimulator& pool, std::uint64_t than) {
    return test::ended_within(300s, [&] { return pool.shares().accepted > than; });
}

// None of these runs is about the fee quantum: a short one (sandbox builds)
// brings the operator lane's shares sooner.
TEST_F(ConfigReloadRun, NewPrimaryPoolTakesOverWhileMining) {
    auto developer_pool = test::start_simulator(pool_config(5));
    auto first = test::start_simulator(pool_config(1, "rig7.first-token"));
    auto second = test::start_simulator(pool_config(2, "rig7.second-token"));
    const auto config_for = [](const sim::PoolSimulator& pool, const std::string& token) {
        return fmt::format("hashrate-every = 0\nvesk-long-poll-wait-ms = 500\n"
                           "[[pool]]\nurl = \"{}\"\nkey = \"{}\"\n",
                           pool.url(), token);
    };
    write_config(config_for(*first, "rig7.first-token"));
    RunningProgram program(test::zelk_binary_path,
                           test::with_short_fee_quantum(test::mining_options(
                               *developer_pool, {"--config", path()}, 1, 900s)));
    ASSERT_TRUE(accepted_more(*first, 0)) << program.err();

    write_config(config_for(*second, "rig7.second-token"));
    program.send_signal(SIGHUP);
    ASSERT_TRUE(program.wait_for_stderr(
        "INFO   configuration reloaded \u00B7 changed: pool[0].url, pool[0].key\n", 300s))
        << program.err();
    EXPECT_TRUE(accepted_more(*second, 0)) << program.err();
    program.send_signal(SIGTERM);
    const ProgramResult r = program.finish();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // No secret in the reload's lines (the banner's worker label before them
    // is the token's tail), and each pool was sent its own templates' shares
    // only, with its own token.
    const std::size_t reloaded = r.err.find("configuration reloaded");
    ASSERT_NE(reloaded, std::string::npos);
    EXPECT_EQ(r.err.find("token", reloaded), std::string::npos) << r.err;
    for (const auto& [pool, seed, token] :
         {std::tuple{first.get(), "-1", "Bearer rig7.first-token"},
          std::tuple{second.get(), "-2", "Bearer rig7.second-token"}}) {
        const auto ids = test::submitted_templates(*pool);
        EXPECT_FALSE(ids.empty());
        for (const std::string& id : ids)
            EXPECT_TRUE(id.ends_with(seed)) << id << " sent to the pool of seed " << seed;
        EXPECT_EQ(test::tokens_seen(*pool), std::set<std::string>{token});
        EXPECT_EQ(pool->shares().invalid, 0u);
    }
}

TEST_F(ConfigReloadRun, BrokenFileIsRefusedAndLiveValuesApply) {
    auto developer_pool = test::start_simulator(pool_config(5));
    auto pool = test::start_simulator(pool_config(1));
    const std::string pool_table = fmt::format("[[pool]]\nurl = \"{}\"\n", pool->url());
    write_config("hashrate-every = 0\nvesk-long-poll-wait-ms = 500\n" + pool_table);
    RunningProgram program(test::zelk_binary_path,
                           test::with_short_fee_quantum(test::mining_options(
                               *developer_pool, {"--config", path()}, 1, 900s)));
    ASSERT_TRUE(accepted_more(*pool, 0)) << program.err();

    // An error: the same message as at start, and the run goes on as it was.
    write_config("hashrate-every = \"often\"\n" + pool_table);
    program.send_signal(SIGHUP);
    ASSERT_TRUE(program.wait_for_stderr(
        fmt::format("WARN   configuration reload refused \u00B7 {}:1:18: hashrate-every: expected "
                    "an integer \u00B7 the running configuration stays\n",
                    path()),
        300s))
        << program.err();
    EXPECT_TRUE(accepted_more(*pool, pool->shares().accepted)) << program.err();

    // A live key and one that needs a restart.
    write_config("log-level = \"debug\"\nhashrate-every = 5\nvesk-long-poll-wait-ms = 500\n" +
                 pool_table);
    const std::size_t before = program.err().size();
    program.send_signal(SIGHUP);
    ASSERT_TRUE(program.wait_for_stderr("INFO   configuration reloaded \u00B7 changed: log-level\n",
                                        300s, before))
        << program.err();
    ASSERT_TRUE(program.wait_for_stderr(
        "WARN   configuration reload: hashrate-every needs a restart \u00B7 kept as it was\n", 60s,
        before))
        << program.err();
    // Debug lines from the reload on, none before.
    EXPECT_TRUE(program.wait_for_stderr("DEBUG  ", 300s, before)) << program.err();
    EXPECT_GT(program.err().find("DEBUG  "), before) << program.err();
    program.send_signal(SIGTERM);
    const ProgramResult r = program.finish();
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

TEST_F(ConfigReloadRun, HeatLimitOfTheFileChangesAtOnce) {
    auto developer_pool = test::start_simulator(pool_config(5));
    auto pool = test::start_simulator(pool_config(1));
    const std::string temperatures = (dir_ / "temperatures").string();
    std::ofstream(temperatures) << "0=85";
    const auto config = [&](int limit) {
        return fmt::format("hashrate-every = 0\nvesk-long-poll-wait-ms = 500\ntemp-limit = "
                           "\"{}\"\n[[pool]]\nurl = \"{}\"\n",
                           limit, pool->url());
    };
    write_config(config(90));
    test::ProgramOptions options = test::with_short_fee_quantum(
        test::mining_options(*developer_pool, {"--config", path()}, 1, 900s));
    options.env["ZELK_EMULATED_GPU_TEMPERATURES"] = temperatures;
    RunningProgram program(test::zelk_binary_path, options);
    ASSERT_TRUE(accepted_more(*pool, 0)) << program.err();
    EXPECT_EQ(program.err().find("paused"), std::string::npos) << program.err();

    write_config(config(80));
    program.send_signal(SIGHUP);
    ASSERT_TRUE(
        program.wait_for_stderr("INFO   configuration reloaded \u00B7 changed: temp-limit\n", 300s))
        << program.err();
    EXPECT_TRUE(
        program.wait_for_stderr("WARN   GPU0 paused \u00B7 85\u00B0C >= limit 80\u00B0C\n", 120s))
        << program.err();
    program.send_signal(SIGTERM);
    const ProgramResult r = program.finish();
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

TEST_F(ConfigReloadRun, WithoutAFileSighupChangesNothing) {
    auto developer_pool = test::start_simulator(pool_config(5));
    auto pool = test::start_simulator(pool_config(1));
    RunningProgram program(
        test::zelk_binary_path,
        test::with_short_fee_quantum(test::mining_options(
            *developer_pool,
            {"--rpc", pool->url(), "--hashrate-every", "0", "--vesk-long-poll-wait-ms", "500"}, 1,
            900s)));
    ASSERT_TRUE(accepted_more(*pool, 0)) << program.err();
    program.send_signal(SIGHUP);
    ASSERT_TRUE(program.wait_for_stderr(
        "WARN   SIGHUP \u00B7 no configuration file to reload (--config) \u00B7 nothing changed\n",
        300s))
        << program.err();
    EXPECT_TRUE(accepted_more(*pool, pool->shares().accepted)) << program.err();
    program.send_signal(SIGTERM);
    const ProgramResult r = program.finish();
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

} // namespace
} // namespace zelk
