// The standard process metrics' numbers: /proc/<pid>/stat parsed (a command
// name with spaces and parentheses, malformed lines), and this process read live.

#include "devfee/monitor/process_stats.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "devfee/monitor/rig_name.hpp"

namespace zelk {
namespace {

// Fields 3 to 24 of a stat line after "pid (comm)": utime (14) 250 ticks,
// stime (15) 50, starttime (22) 12345, vsize (23) 8388608 bytes, rss (24) 300 pages.
constexpr const char* FIELDS = " S 1 2 3 4 5 6 7 8 9 10 250 50 0 0 20 0 4 0 12345 8388608 300 "
                               "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";

TEST(ProcessStats, FromStatLine) {
    for (const std::string comm : {"(brackwyn-zelk)", "(a b) (c))", "()"}) {
        SCOPED_TRACE(comm);
        const auto s = process_stats_from_stat("4242 " + comm + FIELDS, 1'700'000'000, 100, 4096);
        ASSERT_TRUE(s);
        EXPECT_DOUBLE_EQ(s->cpu_seconds, 3.0);
        EXPECT_DOUBLE_EQ(s->start_time_seconds, 1'700'000'123.45);
        EXPECT_EQ(s->virtual_memory_bytes, 8388608u);
        EXPECT_EQ(s->resident_memory_bytes, 300u * 4096u);
    }
}

TEST(ProcessStats, MalformedStatLines) {
    for (const std::string& stat : {std::string(""), std::string("4242 no parenthesis S 1 2 3"),
                                    std::string("4242 (x) S 1 2 3\n"),
                                    std::string("4242 (x) S 1 2 3 4 5 6 7 8 9 10 2x0 50 0 0 20 0 4 "
                                                "0 12345 8388608 300\n")}) {
        SCOPED_TRACE(stat);
        EXPECT_FALSE(process_stats_from_stat(stat, 1, 100, 4096));
    }
    EXPECT_FALSE(process_stats_from_stat(std::string("1 (x)") + FIELDS, 1, 0, 4096));
}

TEST(ProcessStats, ThisProcess) {
    const auto before = read_process_stats();
    ASSERT_TRUE(before);
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(before->start_time_seconds, now + 1);
    EXPECT_GT(before->start_time_seconds, now - 24 * 3600);
    EXPECT_GT(before->resident_memory_bytes, 100'000u);
    EXPECT_GE(before->virtual_memory_bytes, before->resident_memory_bytes);
    // Two more descriptors are two more open files.
    const int a = open("/dev/null", O_RDONLY);
    const int b = open("/dev/null", O_RDONLY);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const auto after = read_process_stats();
    close(a);
    close(b);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->open_fds, before->open_fds + 2);
    EXPECT_GE(after->cpu_seconds, before->cpu_seconds);
}

TEST(RigName, Rules) {
    for (const std::string& good : {std::string("rig7"), std::string("rack 2 / slot 4"),
                                    std::string("Ærø-1"), std::string(64, 'x')})
        EXPECT_FALSE(rig_name_error(good)) << good;
    for (const std::string& bad : {std::string(), std::string(65, 'x'), std::string("tab\there"),
                                   std::string("nl\n"), std::string("bad \xff")})
        EXPECT_TRUE(rig_name_error(bad)) << bad;
    EXPECT_EQ(resolve_rig_name(std::string("given")), "given");
    const std::string host = resolve_rig_name(std::nullopt);
    EXPECT_FALSE(rig_name_error(host)) << host;
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    if (!rig_name_error(name)) {
        EXPECT_EQ(host, name);
    }
}

} // namespace
} // namespace zelk
