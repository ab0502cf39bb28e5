#pragma once
// Shared by the fuzz targets: a property check that stops the run (libFuzzer
// keeps the input as a crash artifact; the replay driver fails the test).

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ascii.hpp"

#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition);  \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

namespace zelk::fuzz {

using zelk::ascii_lower;

inline std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

} // namespace zelk::fuzz
