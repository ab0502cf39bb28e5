#include "console/console_log.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "utf8_text.hpp"

namespace zelk {
namespace {

std::atomic<std::uint8_t> g_recorded_color{static_cast<std::uint8_t>(ColorChoice::Auto)};

// Every console line is written whole under this lock.
std::mutex& stderr_lock() {
    static std::mutex m;
    return m;
}

constexpr std::string_view RESET = "\x1b[0m";

} // namespace

std::string_view color_sequence(LogColor color) {
    switch (color) {
    case LogColor::Plain:
        return "\x1b[0m";
    case LogColor::Green:
        return "\x1b[32m";
    case LogColor::Yellow:
        return "\x1b[33m";
    case LogColor::Red:
        return "\x1b[31m";
    case LogColor::Cyan:
        return "\x1b[36m";
    case LogColor::Blue:
        return "\x1b[34m";
    case LogColor::Dim:
        return "\x1b[2m";
    }
    return "\x1b[0m";
}

std::string clock_text(std::int64_t seconds) {
    const std::int64_t s = seconds < 0 ? 0 : seconds;
    return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

std::string time_of_day(std::int64_t epoch_seconds) {
    return clock_text(epoch_seconds < 0 ? 0 : epoch_seconds % 86400);
}

std::string format_log_line(std::string_view tod, bool color, std::string_view tag,
                            LogColor tag_color, std::string_view message) {
    std::string line;
    line.reserve(tod.size() + tag.size() + message.size() + 24);
    line.append(tod);
    line.append("  ");
    if (color) line.append(color_sequence(tag_color));
    line.append(tag);
    if (tag.size() < 6) line.append(6 - tag.size(), ' ');
    if (color) line.append(RESET);
    line.push_back(' ');
    line.append(escape_invalid_utf8(message));
    line.push_back('\n');
    return line;
}

bool resolve_color_with(ColorChoice choice, bool stderr_is_terminal, bool no_color_present) {
    switch (choice) {
    case ColorChoice::Always:
        return true;
    case ColorChoice::Never:
        return false;
    case ColorChoice::Auto:
        return stderr_is_terminal && !no_color_present;
    }
    return false;
}

bool resolve_color(ColorChoice choice) {
    return resolve_color_with(choice, ::isatty(2) == 1, std::getenv("NO_COLOR") != nullptr);
}

void log_line(bool color, std::string_view tag, LogColor tag_color, std::string_view message) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::floor<std::chrono::seconds>(now).count();
    const std::string line = format_log_line(time_of_day(secs), color, tag, tag_color, message);
    std::lock_guard lock(stderr_lock());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void log_at(bool color, LogLevel current, LogLevel minimum, std::string_view tag,
            LogColor tag_color, std::string_view message) {
    if (current >= minimum) log_line(color, tag, tag_color, message);
}

void log_debug(bool color, LogLevel current, LogColor tag_color, std::string_view message) {
    if (current == LogLevel::Debug) log_line(color, "DEBUG", tag_color, message);
}

void record_color_choice(ColorChoice choice) {
    g_recorded_color.store(static_cast<std::uint8_t>(choice), std::memory_order_relaxed);
}

ColorChoice recorded_color_choice() {
    return static_cast<ColorChoice>(g_recorded_color.load(std::memory_order_relaxed));
}

void print_fatal_error(const Error& error) {
    log_line(resolve_color(recorded_color_choice()), "ERROR", LogColor::Red, error.full_text());
}

} // namespace zelk
