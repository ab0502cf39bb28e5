// Operator-pool failover as a user meets it: the built program on an emulated
// GPU with a primary operator pool and a backup (`--rpc-backup`), each a pool
// simulator on 127.0.0.1, beside the developer pool. The test of the move and
// the return takes the program's own times in the host and ThreadSanitizer
// builds: 20 s without work before a move, a probe of the primary every 60 s;
// the AddressSanitizer build, which runs the same test with its own checks,
// shortens them to 10 s and 20 s.
// The others are not about those times and shorten them further (sandbox
// builds only), so that they need not wait them out. None of them is about
// the fee quantum, which they shorten too: the operator lane mines sooner.
//
// Each simulator's template ids say which simulator issued them (reusable ids
// end in the simulator's seed, single-use ids carry its heights), so a share
// sent to a pool that did not issue its template shows in that pool's books.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "mining_program.hpp"
#include "pool_test_support.hpp"
#include "run_program.hpp"
#include "zelk_program.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ProgramResult;

// The pinned developer endpoint's host (this build pins a loopback host).
std::string pinned_host() {
    std::string url = build_config::developer_rpc_url;
    url = url.substr(std::string("https://").size());
    return url.substr(0, url.find(':'));
}

// A URL on the pinned host makes a reusable-share operator pool, which is
// asked for templates from the start, even while the developer lane is due.
std::string reusable_url(int port) {
    return "https://" + pinned_host() + ":" + std::to_string(port) + "/zelk-rpc/";
}
std::string reusable_host(int port) { return pinned_host() + ":" + std::to_string(port); }

sim::SimulatorConfig pool_config(std::uint64_t seed, bool reusable_ids,
                                 std::uint64_t start_height = 1,
                                 std::optional<std::string> token = std::nullopt) {
    sim::SimulatorConfig config;
    config.target_bits = 10;
    config.seed = seed;
    config.reusable_ids = reusable_ids;
    config.start_height = start_height;
    config.token = std::move(token);
    return config;
}

// The template ids of every share a simulator received.
std::vector<std::string> submitted_templates(const sim::PoolSimulator& pool) {
    std::vector<std::string> ids;
    for (const auto& r : pool.requests()) {
        if (r.method != "quillmar_submitBlock") continue;
        std::smatch m;
        static const std::regex first_string(R"(^\["([^"]*)\")");
        ids.push_back(std::regex_search(r.params, m, first_string) ? m[1].str() : r.params);
    }
    return ids;
}

// Every share a simulator received names a template of its own.
void expect_only_own_templates(const sim::PoolSimulator& pool, const std::regex& own,
                               const char* name) {
    const auto ids = submitted_templates(pool);
    EXPECT_FALSE(ids.empty()) << name << " received no share";
    for (const auto& id : ids)
        EXPECT_TRUE(std::regex_match(id, own)) << name << " received a share for " << id;
    EXPECT_GT(pool.shares().accepted, 0u) << name;
    EXPECT_EQ(pool.shares().invalid, 0u) << name;
}

bool has_long_poll(const sim::PoolSimulator& pool) {
    for (const auto& r : pool.requests())
        if (r.method == "quillmar_getBlockTemplate" &&
            r.params.find("current_template_id") != std::string::npos)
            return true;
    return false;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; ++at)
        ++n;
    return n;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The failover times the move-and-return test runs with: the program's own
// (20 s, 60 s) in the host and ThreadSanitizer builds; under AddressSanitizer,
// where the same test runs again for that build's checks, shorter ones. (Under
// ThreadSanitizer on a heavily loaded machine a run with a 20 s probe once
// stayed on the backup for three minutes; with 60 s it comes back.)
#if defined(__SANITIZE_ADDRESS__)
constexpr int NO_WORK_SECONDS = 10;
constexpr int PROBE_SECONDS = 20;
#else
constexpr int NO_WORK_SECONDS = 20;
constexpr int PROBE_SECONDS = 60;
#endif

// The primary stops while the operator lane mines on it: the lane moves to the
// backup about 20 s later (NO_WORK_SECONDS) and its shares are accepted there;
// the primary comes back: within about 60 s (PROBE_SECONDS) the lane is back
// on it. No pool ever sees a share of
// another pool's template, and each pool's URL decides whether it long-polls.
TEST(PoolFailoverRun, PrimaryStopsBackupMinesPrimaryReturns) {
    auto developer_pool = test::start_simulator(pool_config(5, true));
    auto primary = test::start_simulator(pool_config(1, true));
    // Single-use ids "t<height>-<n>": this pool's heights start at 1000000.
    auto backup = test::start_simulator(pool_config(2, false, 1'000'000));
    const int primary_port = primary->port();
    const std::string primary_host = reusable_host(primary_port);
    const std::string backup_host = "127.0.0.1:" + std::to_string(backup->port());

    test::ProgramOptions options = test::with_short_fee_quantum(test::mining_options(
        *developer_pool,
        {"--rpc", reusable_url(primary_port), "--rpc-backup", backup->url(), "--log-level",
         "verbose", "--hashrate-every", "5", "--vesk-long-poll-wait-ms", "500"},
        1, 900s));
    if (NO_WORK_SECONDS != 20 || PROBE_SECONDS != 60) {
        options.env["ZELK_SANDBOX_FAILOVER_NO_WORK_SECONDS"] = std::to_string(NO_WORK_SECONDS);
        options.env["ZELK_SANDBOX_FAILOVER_PROBE_SECONDS"] = std::to_string(PROBE_SECONDS);
    }
    test::RunningProgram program(test::zelk_binary_path, options);

    // The developer quantum comes first; then operator shares on the primary.
    ASSERT_TRUE(program.wait_for_stderr("SHARE  accepted", 600s)) << program.err();
    EXPECT_NE(program.err().find("\nPool    " + primary_host + "\nBackup  " + backup_host +
                                 "\nWorker  anonymous\n"),
              std::string::npos)
        << program.err();

    // The primary goes away.
    primary->stop();
    const auto stopped = Clock::now();
    const std::size_t at_stop = program.err().size();
    const std::string switched = "POOL   switched to " + backup_host + " \u00B7 no work from " +
                                 primary_host + " for " + std::to_string(NO_WORK_SECONDS) + " s\n";
    ASSERT_TRUE(program.wait_for_stderr(switched, 120s, at_stop)) << program.err();
    const auto moved = Clock::now();
    const std::size_t at_move = program.err().find(switched, at_stop);
    ASSERT_TRUE(program.wait_for_stderr("SHARE  accepted", 120s, at_move)) << program.err();
    const auto first_backup_share = Clock::now();
    // NO_WORK_SECONDS from the first failed request, which may have left a
    // little before the stop.
    EXPECT_GE(seconds(moved - stopped), NO_WORK_SECONDS - 2.0);
    EXPECT_LT(seconds(moved - stopped), NO_WORK_SECONDS + 40.0);
    std::printf("primary stopped -> switch line %.1f s -> first accepted backup share %.1f s\n",
                seconds(moved - stopped), seconds(first_backup_share - stopped));

    // The primary comes back on its port, with other work and other ids.
    sim::SimulatorConfig returned = pool_config(7, true);
    returned.port = primary_port;
    auto primary_again = test::start_simulator(returned);
    const std::string back = "POOL   back on " + primary_host + " \u00B7 primary answered\n";
    ASSERT_TRUE(program.wait_for_stderr(back, 180s, at_move)) << program.err();
    const auto moved_back = Clock::now();
    // The first probe: PROBE_SECONDS after the move.
    EXPECT_GE(seconds(moved_back - moved), PROBE_SECONDS - 5.0);
    std::printf("switch -> back on the primary %.1f s\n", seconds(moved_back - moved));
    const std::size_t at_back = program.err().find(back, at_move);
    ASSERT_TRUE(program.wait_for_stderr("SHARE  accepted", 120s, at_back)) << program.err();
    // A statistics line while back on the primary names it.
    ASSERT_TRUE(program.wait_for_stderr(" \u00B7 pool " + primary_host + "\n", 60s, at_back))
        << program.err();

    program.send_signal(SIGTERM);
    const ProgramResult r = program.finish();
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(count_of(r.err, "POOL   switched to "), 1u) << r.err;
    EXPECT_EQ(count_of(r.err, "POOL   back on "), 1u) << r.err;
    // While on the backup, the statistics named it.
    const std::size_t backup_stat = r.err.find(" \u00B7 pool " + backup_host + "\n", at_move);
    EXPECT_NE(backup_stat, std::string::npos) << r.err;
    EXPECT_LT(backup_stat, r.err.find(back)) << r.err;

    // Every pool saw shares of its own templates only.
    expect_only_own_templates(*backup, std::regex(R"(t1\d{6}-\d+)"), "backup");
    expect_only_own_templates(*primary, std::regex(R"(ap\d+-1)"), "primary");
    expect_only_own_templates(*primary_again, std::regex(R"(ap\d+-7)"), "returned primary");
    expect_only_own_templates(*developer_pool, std::regex(R"(ap\d+-5)"), "developer pool");
    // The reusable-share primary long-polled; the plain backup did not.
    EXPECT_TRUE(has_long_poll(*primary));
    EXPECT_TRUE(has_long_poll(*primary_again));
    EXPECT_FALSE(has_long_poll(*backup));
}

// An authentication failure stays fatal on every operator pool, whatever
// backups there are: on the primary at once, on a backup once the lane has
// moved to it.
TEST(PoolFailoverRun, AuthenticationFailureStillEndsTheRun) {
    struct Case {
        const char* name;
        bool primary_up; // else the primary's port is closed and the lane moves on
    };
    for (const Case c : {Case{"wrong token on the primary", true},
                         Case{"wrong token on the backup after a move", false}}) {
        SCOPED_TRACE(c.name);
        auto developer_pool = test::start_simulator(pool_config(5, true));
        auto primary = test::start_simulator(pool_config(1, true, 1, "right.token"));
        auto backup = test::start_simulator(pool_config(2, true, 1'000'000, "other.token"));
        const int primary_port = primary->port();
        if (!c.primary_up) primary->stop();
        const ProgramResult r = test::run_program(
            test::zelk_binary_path,
            test::with_short_failover(test::with_short_fee_quantum(
                test::mining_options(*developer_pool,
                                     {"--rpc", reusable_url(primary_port), "--rpc-backup",
                                      reusable_url(backup->port()), "--key", "wrong.token",
                                      "--log-level", "normal", "--vesk-long-poll-wait-ms", "500"},
                                     1, 180s))));
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, 1) << r.err;
        EXPECT_NE(r.err.find("  ERROR  operator pool authentication failed while fetching a "
                             "template: HTTP 401 Unauthorized from "),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(count_of(r.err, "POOL   switched to "), c.primary_up ? 0u : 1u) << r.err;
        // The shortened time applies (the real one where a build has no
        // sandbox run settings).
        if (!c.primary_up) {
            const std::string limit = ZELK_SANDBOX_RUN_OVERRIDES ? "5" : "20";
            EXPECT_NE(r.err.find(" for " + limit + " s\n"), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.err.find("wrong.token"), std::string::npos) << r.err;
        EXPECT_TRUE(submitted_templates(*backup).empty());
    }
}

} // namespace
} // namespace zelk
