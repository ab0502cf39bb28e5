#pragma once
// The console log: every operator-facing line goes to standard error as
//   HH:MM:SS  TAG    message
// with an optional ANSI colour on the tag. The writers keep no hidden state:
// callers pass the resolved colour flag (and the level, where it filters).

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "error.hpp"

namespace zelk {

enum class LogLevel : std::uint8_t { Quiet = 0, Normal = 1, Verbose = 2, Debug = 3 };
enum class ColorChoice : std::uint8_t { Auto = 0, Always = 1, Never = 2 };
enum class LogColor : std::uint8_t { Plain = 0, Green, Yellow, Red, Cyan, Blue, Dim };

// Field separator of every multi-field message: space, U+00B7, space.
inline constexpr std::string_view SEP = " \u00B7 ";

// The ANSI select-graphic-rendition sequence of a palette entry.
std::string_view color_sequence(LogColor color);

// "HH:MM:SS" of a number of seconds (negative counts as 0); the hours are not
// wrapped at a day (100 hours show as 100:00:00).
std::string clock_text(std::int64_t seconds);

// "HH:MM:SS" of a wall-clock reading (seconds since the epoch, UTC); a time
// before the epoch shows as 00:00:00.
std::string time_of_day(std::int64_t epoch_seconds);

// One whole line, newline included, as it is written to standard error. The
// message is written as given, except that bytes which are not valid UTF-8
// (from a pool, a device name, the command line) are shown escaped, so that
// the console always receives valid UTF-8.
std::string format_log_line(std::string_view time_of_day, bool color, std::string_view tag,
                            LogColor tag_color, std::string_view message);

// The colour flag for a choice: always/never, or for auto: standard error is a
// terminal and NO_COLOR is absent from the environment.
bool resolve_color(ColorChoice choice);
// The same rule with the two facts supplied (for tests).
bool resolve_color_with(ColorChoice choice, bool stderr_is_terminal, bool no_color_present);

void log_line(bool color, std::string_view tag, LogColor tag_color, std::string_view message);
void log_at(bool color, LogLevel current, LogLevel minimum, std::string_view tag,
            LogColor tag_color, std::string_view message);
void log_debug(bool color, LogLevel current, LogColor tag_color, std::string_view message);

// Where a part of the program writes its lines: the resolved colour flag and
// the log level, passed as one value.
struct Console {
    bool color = false;
    LogLevel level = LogLevel::Normal;

    void line(std::string_view tag, LogColor tag_color, std::string_view message) const {
        log_line(color, tag, tag_color, message);
    }
    void at(LogLevel minimum, std::string_view tag, LogColor tag_color,
            std::string_view message) const {
        log_at(color, level, minimum, tag, tag_color, message);
    }
    void debug(LogColor tag_color, std::string_view message) const {
        log_debug(color, level, tag_color, message);
    }
    friend bool operator==(const Console&, const Console&) = default;
};

// The process-wide recorded --color choice, stored once by program entry.
void record_color_choice(ColorChoice choice);
ColorChoice recorded_color_choice();

// The final "ERROR" line for the error that ends the run, in red when the
// recorded choice resolves to colour; written whatever the level.
void print_fatal_error(const Error& error);

} // namespace zelk
