// Habits from other miners, as a user meets them: their short flags get the
// long option that does the job here, unexpected arguments are listed in the
// order given, and the GPU labels the program prints are accepted wherever a
// device ordinal is.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.hpp"
#include "zelk_program.hpp"

namespace zelk {
namespace {

struct FlagCase {
    const char* name;
    std::vector<std::string> args;
    std::string diagnostic; // standard error up to the usage line
};

void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

class ForeignFlags : public ::testing::TestWithParam<FlagCase> {};

TEST_P(ForeignFlags, AreUsageErrorsWithTheOptionToUse) {
    const FlagCase& c = GetParam();
    const test::ProgramResult r = test::run_zelk({.args = c.args});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, r.err.find("Usage: brackwyn-zelk")), c.diagnostic) << r.err;
}

const std::string LONG_ONLY = "This program takes long options only; --help lists them.\n";

INSTANTIATE_TEST_SUITE_P(
    Cli, ForeignFlags,
    ::testing::Values(
        FlagCase{"pool_and_user",
                 {"-o", "https://pool.example/zelk-rpc/", "-u", "wallet.rig7"},
                 "-o: did you mean --rpc URL (an https:// pool URL)?\n"
                 "-u: did you mean --key TOKEN (the pool's bearer token; wallet.rig7 style tokens "
                 "go there)?\n" +
                     LONG_ONLY},
        FlagCase{"password_and_devices_attached",
                 {"--devfee-info", "-px", "-d0,1"},
                 "-p: did you mean --key TOKEN (there is no password: the token is the "
                 "credential)?\n"
                 "-d: did you mean --cuda-devices LIST (for example 0,1 or GPU0,GPU1)?\n" +
                     LONG_ONLY},
        FlagCase{"long_foreign_names",
                 {"--url=https://pool.example/", "--user", "w.r"},
                 "--url: did you mean --rpc URL?\n--user: did you mean --key TOKEN?\n" + LONG_ONLY},
        // Other unexpected arguments: listed as given, not last-first.
        FlagCase{"unexpected_in_order",
                 {"--devfee-info", "first", "second", "third"},
                 "The following arguments were not expected: first second third\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// "GPU1" as the listing prints it, for --cuda-device and in --cuda-devices.
TEST(GpuLabels, StandForTheirOrdinals) {
    struct Case {
        std::vector<std::string> args;
        const char* gpus;
        int status;
        std::string err_line; // "" for no error
    };
    const Case cases[] = {
        {{"--cuda-device", "GPU0"}, "1", 0, ""},
        {{"--cuda-devices", "GPU2,gpu0"}, "3", 0, ""},
        {{"--cuda-device", "GPU1"},
         "1",
         1,
         "ERROR  CUDA device 1 is outside the visible range 0..1 (only GPU0 is visible)\n"},
        {{"--cuda-devices=GPU0,GPU3"},
         "3",
         1,
         "ERROR  CUDA device 3 is outside the visible range 0..3 (visible: GPU0 to GPU2)\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--offline-probe-nonces", "1"});
        const test::ProgramResult r = test::run_zelk_on_gpus(args, c.gpus);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, c.status) << c.args[0] << "\n" << r.err;
        if (c.err_line.empty())
            EXPECT_NE(r.err.find("CUDA differential passed"), std::string::npos) << r.err;
        else
            EXPECT_NE(r.err.find(c.err_line), std::string::npos) << r.err;
    }
    // A label with anything but digits after it is no number.
    const test::ProgramResult bad = test::run_zelk({.args = {"--cuda-device", "GPUx"}});
    EXPECT_EQ(bad.exit_status, 2);
    EXPECT_NE(bad.err.find("--cuda-device: Value GPUx is not a decimal i32"), std::string::npos)
        << bad.err;
}

} // namespace
} // namespace zelk
