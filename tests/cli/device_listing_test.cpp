// --list-cuda-devices as a user meets it: the built program on emulated GPUs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "zelk_program.hpp"

namespace {

struct ProgramRun {
    std::string out, err;
    int status = -1;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the program with `environment` (assignments for env) and --list-cuda-devices.
ProgramRun list_with(const std::string& environment) {
    char dir_template[] = "/tmp/zelk-listing-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (dir == nullptr) return {};
    const std::string out = std::string(dir) + "/out", err = std::string(dir) + "/err";
    const std::string command = "env -u NO_COLOR " + environment + " '" +
                                std::string(zelk::test::zelk_binary_path) +
                                "' --list-cuda-devices >" + out + " 2>" + err + " </dev/null";
    const int raw = std::system(command.c_str());
    ProgramRun r{slurp(out), slurp(err), WIFEXITED(raw) ? WEXITSTATUS(raw) : -1};
    std::remove(out.c_str());
    std::remove(err.c_str());
    rmdir(dir);
    return r;
}

TEST(ListCudaDevices, ListsEveryEmulatedDeviceOnStandardOutput) {
    struct Case {
        const char* environment;
        int lines;
    };
    for (const Case c : {Case{"-u ZELK_EMULATED_GPUS", 1}, Case{"ZELK_EMULATED_GPUS=2", 2}}) {
        const ProgramRun r = list_with(c.environment);
        EXPECT_EQ(r.status, 0) << c.environment << r.err;
        EXPECT_EQ(r.err, "");
        std::string expected;
        for (int i = 0; i < c.lines; ++i) {
            expected += "GPU" + std::to_string(i) + "\tZELK CUDA emulation " + std::to_string(i) +
                        " (CPU threads, not a GPU) \u00B7 8 GB \u00B7 sm_86 \u00B7 0000:1" +
                        std::to_string(i) + ":00.0\n";
        }
        EXPECT_EQ(r.out, expected) << c.environment;
    }
}

TEST(ListCudaDevices, NoVisibleDeviceIsOneErrorLineAndStatusOne) {
    const ProgramRun r = list_with("ZELK_EMULATED_GPUS=0");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with("ERROR  no CUDA devices are visible\n")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

} // namespace
