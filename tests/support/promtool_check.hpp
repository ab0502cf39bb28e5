#pragma once
// `promtool check metrics` on a text, for tests of the metrics the program
// serves. promtool comes with the Debian package prometheus (scripts/setup
// installs it); tests skip with a message where it is missing.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zelk::test {

inline bool promtool_available() { return std::system("command -v promtool >/dev/null 2>&1") == 0; }

struct PromtoolVerdict {
    int status = -1;
    std::string output; // what promtool said, both streams
};

inline PromtoolVerdict promtool_check_metrics(const std::string& text) {
    const std::string path = ::testing::TempDir() + "zelk_metrics.txt";
    {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }
    PromtoolVerdict verdict;
    const std::string command = fmt::format("promtool check metrics < '{}' 2>&1", path);
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return verdict;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        verdict.output.append(buffer, n);
    verdict.status = pclose(pipe);
    std::remove(path.c_str());
    return verdict;
}

} // namespace zelk::test
