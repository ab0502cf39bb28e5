// The console line: time of day, tag layout, palette, colour resolution and the
// level filter.

#include "console/console_log.hpp"

#include <string>

#include <gtest/gtest.h>

#include "capture_stderr.hpp"
#include "run_program.hpp"

namespace zelk {
namespace {

using test::CaptureStderr;
using test::mask_time_of_day;

// Only the time within the UTC day is shown: 7*3600+5*60+9 = 25509 shows 07:05:09, and 20000 days
// plus 3661 seconds shows 01:01:01. Both negative inputs expect 00:00:00, where wrapping -1 into
// the day would give 23:59:59, so times before the epoch are pinned to midnight.
TEST(TimeOfDay, UtcSecondsOfTheDay) {
    const struct {
        std::int64_t epoch_seconds;
        const char* shown;
    } cases[] = {
        {0, "00:00:00"},
        {7 * 3600 + 5 * 60 + 9, "07:05:09"},
        {86399, "23:59:59"},
        {86400, "00:00:00"}, // the second after 23:59:59
        {20000LL * 86400 + 3661, "01:01:01"},
        {-1, "00:00:00"}, // a clock before the epoch
        {-86400LL * 365 * 10 - 4000, "00:00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(time_of_day(c.epoch_seconds), c.shown) << c.epoch_seconds;
}

// The time is followed by two spaces, then the tag padded to six columns, then one space before
// the message. "TEST" therefore gets two fill spaces plus the separator, and tags longer than six
// are written whole. With colour, the code goes before the tag, the padding sits inside the
// colour, and a reset follows before the separator. Plain still opens with a reset code.
TEST(LogLine, Layout) {
    const std::string esc = "\x1b";
    const struct {
        bool color;
        const char* tag;
        LogColor tag_color;
        const char* line;
    } cases[] = {
        {false, "TEST", LogColor::Green, "07:05:09  TEST   msg\n"},
        {false, "BENCH", LogColor::Cyan, "07:05:09  BENCH  msg\n"},    // one fill space
        {false, "GPU100", LogColor::Cyan, "07:05:09  GPU100 msg\n"},   // six: no fill
        {false, "GPU1000", LogColor::Cyan, "07:05:09  GPU1000 msg\n"}, // longer: whole
        {true, "TEST", LogColor::Green, "07:05:09  \x1b[32mTEST  \x1b[0m msg\n"},
        {true, "INFO", LogColor::Plain, "07:05:09  \x1b[0mINFO  \x1b[0m msg\n"},
        {true, "SHARE", LogColor::Yellow, "07:05:09  \x1b[33mSHARE \x1b[0m msg\n"},
        {true, "ERROR", LogColor::Red, "07:05:09  \x1b[31mERROR \x1b[0m msg\n"},
        {true, "STAT", LogColor::Cyan, "07:05:09  \x1b[36mSTAT  \x1b[0m msg\n"},
        {true, "JOB", LogColor::Blue, "07:05:09  \x1b[34mJOB   \x1b[0m msg\n"},
        {true, "DEBUG", LogColor::Dim, "07:05:09  \x1b[2mDEBUG \x1b[0m msg\n"},
        {true, "GPU1000", LogColor::Cyan, "07:05:09  \x1b[36mGPU1000\x1b[0m msg\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_log_line("07:05:09", c.color, c.tag, c.tag_color, "msg"), c.line) << c.tag;
}

// The message is copied through untouched. The expected bytes show that SEP brings its own spaces
// on both sides.
TEST(LogLine, MessageWrittenAsGiven) {
    const std::string message = std::string("CUDA differential passed") + std::string(SEP) +
                                "64 nonces" + std::string(SEP) + "0.412 ms";
    EXPECT_EQ(format_log_line("07:05:09", false, "TEST", LogColor::Green, message),
              "07:05:09  TEST   CUDA differential passed \xC2\xB7 64 nonces \xC2\xB7 0.412 ms\n");
}

// Always and Never ignore the terminal and no_color inputs. Auto turns colour on only for a
// terminal with no_color false.
TEST(ResolveColor, ChoiceTerminalAndNoColor) {
    const struct {
        ColorChoice choice;
        bool terminal;
        bool no_color;
        bool on;
    } cases[] = {
        {ColorChoice::Always, false, true, true}, {ColorChoice::Always, true, false, true},
        {ColorChoice::Never, true, false, false}, {ColorChoice::Never, false, false, false},
        {ColorChoice::Auto, true, false, true},   {ColorChoice::Auto, true, true, false},
        {ColorChoice::Auto, false, false, false}, {ColorChoice::Auto, false, true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_color_with(c.choice, c.terminal, c.no_color), c.on)
            << static_cast<int>(c.choice) << c.terminal << c.no_color;
}

// The mask hides the clock so the line compares stably. The second check confirms the raw text
// began with a real time, not the placeholder.
TEST(LogLine, WritesOneWholeLineToStandardError) {
    CaptureStderr capture;
    log_line(false, "INFO", LogColor::Plain, "hello");
    const std::string written = capture.take();
    EXPECT_EQ(mask_time_of_day(written), "HH:MM:SS  INFO   hello\n");
    EXPECT_NE(written.substr(0, 8), "HH:MM:SS"); // a real time was written
}

// A line is written when the current level is at or above the minimum, in the order Quiet, Normal,
// Verbose, Debug. So Debug passes a Verbose minimum and Quiet passes a Quiet minimum.
TEST(LogAt, WritesWhenLevelReachesMinimum) {
    const struct {
        LogLevel current;
        LogLevel minimum;
        bool written;
    } cases[] = {
        {LogLevel::Quiet, LogLevel::Normal, false},   {LogLevel::Normal, LogLevel::Normal, true},
        {LogLevel::Verbose, LogLevel::Verbose, true}, {LogLevel::Normal, LogLevel::Verbose, false},
        {LogLevel::Debug, LogLevel::Verbose, true},   {LogLevel::Quiet, LogLevel::Quiet, true},
    };
    // One capture serves all cases. Each take returns only what was written since the previous
    // take, which is why an unwritten case expects an empty string.
    CaptureStderr capture;
    for (const auto& c : cases) {
        log_at(false, c.current, c.minimum, "POOL", LogColor::Green, "state");
        EXPECT_EQ(mask_time_of_day(capture.take()), c.written ? "HH:MM:SS  POOL   state\n" : "")
            << static_cast<int>(c.current) << " " << static_cast<int>(c.minimum);
    }
}

// The tag is always DEBUG, and the colour comes from the argument. Colour is on here, so the Debug
// line carries the Yellow code.
TEST(LogDebug, OnlyAtLevelDebug) {
    CaptureStderr capture;
    for (LogLevel level : {LogLevel::Quiet, LogLevel::Normal, LogLevel::Verbose}) {
        log_debug(true, level, LogColor::Dim, "detail");
        EXPECT_EQ(capture.take(), "") << static_cast<int>(level);
    }
    log_debug(true, LogLevel::Debug, LogColor::Yellow, "detail");
    EXPECT_EQ(mask_time_of_day(capture.take()), "HH:MM:SS  \x1b[33mDEBUG \x1b[0m detail\n");
}

// print_fatal_error has no colour argument and uses the recorded choice. Always colours even
// though the captured stderr is not a terminal. The context is prefixed to the cause with ": ".
// The choice is set back to Auto at the end because the recorded choice outlives this test.
TEST(FatalError, UsesRecordedChoiceAndFullChain) {
    CaptureStderr capture;
    const Error error = Error("invalid digit found in string").context("parse hexadecimal nonce");
    record_color_choice(ColorChoice::Always);
    print_fatal_error(error);
    EXPECT_EQ(
        mask_time_of_day(capture.take()),
        "HH:MM:SS  \x1b[31mERROR \x1b[0m parse hexadecimal nonce: invalid digit found in string\n");
    record_color_choice(ColorChoice::Never);
    print_fatal_error(error);
    EXPECT_EQ(mask_time_of_day(capture.take()),
              "HH:MM:SS  ERROR  parse hexadecimal nonce: invalid digit found in string\n");
    record_color_choice(ColorChoice::Auto);
}

} // namespace
} // namespace zelk
