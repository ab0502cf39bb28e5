// The offline probe and benchmark as a user runs them, on emulated GPUs.
#include "run_program.hpp"
#include "zelk_program.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace zelk {
namespace {

using test::mask_time_of_day;
using test::ProgramOptions;
using test::ProgramResult;
using test::run_program;
using test::run_zelk_on_gpus;

// Kernel time and rates vary: mask every number written with a decimal point.
std::string mask_decimals(const std::string& text) {
    // Copies text through, replacing each run of digits, a point and more digits with "N.N": "GPU
    // 12.5 MH/s (3.25 ms)" becomes "GPU N.N MH/s (N.N ms)", while "64 nonces" and a trailing "12."
    // stay as they are.
    std::string out;
    std::size_t i = 0;
    auto digit = [&](std::size_t k) {
        return k < text.size() && std::isdigit((unsigned char)text[k]);
    };
    while (i < text.size()) {
        std::size_t j = i;
        while (digit(j))
            ++j;
        // Only digits, then a point, then at least one digit make a decimal; j > i rules out a
        // point with no digits before it.
        if (j > i && j < text.size() && text[j] == '.' && digit(j + 1)) {
            std::size_t k = j + 1;
            while (digit(k))
                ++k;
            out += "N.N";
            i = k;
        } else if (j > i) {
            // A whole number is copied as a unit, so its digits are never scanned again as the
            // start of a decimal.
            out.append(text, i, j - i);
            i = j;
        } else {
            // Any other character is copied one at a time.
            out += text[i++];
        }
    }
    return out;
}

TEST(OfflineModes, ProbePassesAndPrintsItsTestLine) {
    // With no GPU count given, one emulated device is used, as the "device 0 of 1" line shows.
    const ProgramResult r = run_zelk_on_gpus({"--offline-probe-nonces", "64"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // The time of day is masked before the decimals, so HH:MM:SS keeps its form; 64 nonces give 64
    // candidates in a clean probe.
    EXPECT_EQ(mask_decimals(mask_time_of_day(r.err)),
              "HH:MM:SS  INFO   verified offline mode \u00B7 device 0 of 1 \u00B7 2 nonce/thread\n"
              "HH:MM:SS  TEST   CUDA differential passed \u00B7 64 nonces \u00B7 64 candidates "
              "\u00B7 N.N ms\n");
}

TEST(OfflineModes, ProbeRangeAtTheTopOfTheNonceSpace) {
    // 2^128 - 64: the last probed nonce is 2^128 - 1. One more and it wraps.
    const std::string max_minus_64 = "340282366920938463463374607431768211392";
    const std::string max_minus_63 = "340282366920938463463374607431768211393";
    // Sixty-four nonces from 2^128 - 64 end exactly at 2^128 - 1, so this run fits.
    const ProgramResult ok =
        run_zelk_on_gpus({"--offline-probe-nonces", "64", "--mining-start-nonce", max_minus_64,
                          "--log-level", "quiet"});
    EXPECT_EQ(ok.exit_status, 0) << ok.err;
    // At quiet level a passing probe writes nothing at all.
    EXPECT_EQ(ok.err, "");
    const ProgramResult wraps =
        run_zelk_on_gpus({"--offline-probe-nonces", "64", "--mining-start-nonce", max_minus_63,
                          "--log-level", "quiet"});
    EXPECT_EQ(wraps.exit_status, 1);
    EXPECT_EQ(mask_time_of_day(wraps.err),
              "HH:MM:SS  ERROR  offline probe nonce range wraps u128\n");
    // The start nonce may be given in hex: 2^128 - 1 plus one more benchmark nonce passes 2^128
    // and wraps.
    const ProgramResult hex =
        run_zelk_on_gpus({"--offline-benchmark-nonces", "2", "--mining-start-nonce",
                          "0xffffffffffffffffffffffffffffffff", "--log-level", "quiet"});
    EXPECT_EQ(hex.exit_status, 1);
    EXPECT_EQ(mask_time_of_day(hex.err),
              "HH:MM:SS  ERROR  offline benchmark nonce range wraps u128\n");
}

TEST(OfflineModes, BenchmarkLinesPerLevel) {
    const std::string info =
        "HH:MM:SS  INFO   verified offline mode \u00B7 device 0 of 1 \u00B7 2 nonce/thread\n";
    const std::string stat =
        "HH:MM:SS  STAT   benchmark median \u00B7 GPU N.N MH/s \u00B7 wall N.N MH/s\n";
    auto bench = [](int r) {
        return "HH:MM:SS  BENCH  " + std::to_string(r) +
               "/2 \u00B7 500 nonces \u00B7 GPU N.N MH/s (N.N ms) \u00B7 wall N.N MH/s (N.N ms)\n";
    };
    struct Case {
        const char* level;
        std::string err;
    };
    // Quiet keeps only the median line, normal adds the mode line, verbose adds a BENCH line per
    // repeat, and debug puts the CUDA build line first.
    const Case cases[] = {
        {"quiet", stat},
        {"normal", info + stat},
        {"verbose", info + bench(1) + bench(2) + stat},
        {"debug", "HH:MM:SS  DEBUG  CUDA build brackwyn-core-v2-archsm_86+sm_89+sm_120\n" + info +
                      bench(1) + bench(2) + stat},
    };
    for (const Case& c : cases) {
        // With zero warm-ups only the two timed repeats print BENCH lines, numbered 1/2 and 2/2.
        const ProgramResult r =
            run_zelk_on_gpus({"--offline-benchmark-nonces", "500", "--offline-benchmark-repeats",
                              "2", "--offline-benchmark-warmups", "0", "--log-level", c.level});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(mask_decimals(mask_time_of_day(r.err)), c.err) << c.level;
    }
}

TEST(OfflineModes, TwoDevicesInSelectionOrderProbeBeforeBenchmark) {
    // The second argument gives two emulated GPUs; devices run in the order listed, 1 then 0, and
    // each runs its probe before its benchmark.
    const ProgramResult r =
        run_zelk_on_gpus({"--cuda-devices", "1,0", "--offline-probe-nonces", "3",
                          "--offline-benchmark-nonces", "10", "--cuda-nonces-per-thread", "4"},
                         "2");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // The tail both devices print, from the nonces-per-thread value on; only the device ordinal
    // differs before it.
    const std::string per_device =
        "\u00B7 4 nonce/thread\n"
        "HH:MM:SS  TEST   CUDA differential passed \u00B7 3 nonces \u00B7 3 candidates \u00B7 N.N "
        "ms\n"
        "HH:MM:SS  STAT   benchmark median \u00B7 GPU N.N MH/s \u00B7 wall N.N MH/s\n";
    EXPECT_EQ(mask_decimals(mask_time_of_day(r.err)),
              "HH:MM:SS  INFO   verified offline mode \u00B7 device 1 of 2 " + per_device +
                  "HH:MM:SS  INFO   verified offline mode \u00B7 device 0 of 2 " + per_device);
}

} // namespace
} // namespace zelk
