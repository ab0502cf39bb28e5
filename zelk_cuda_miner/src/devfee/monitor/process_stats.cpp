/*
 * Gathers this process's CPU time, start time, memory and descriptor counts from Linux /proc.
 * read_process_stats reads /proc/self/stat and /proc/stat and passes both texts to
 * process_stats_from_stat. It then counts /proc/self/fd and reads the soft RLIMIT_NOFILE. Any
 * failed read or parse yields no stats at all.
 */
#include "devfee/monitor/process_stats.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace zelk {
namespace {

std::optional<std::string> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only a hard stream error rejects the text; reaching the end of the file is expected.
    if (in.bad()) return std::nullopt;
    return text;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits: "12x", an empty text or a sign give nothing.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "btime N" of /proc/stat.
std::optional<std::uint64_t> boot_time(std::string_view proc_stat) {
    for (std::size_t at = 0; at < proc_stat.size();) {
        // A last line without a line feed ends at the end of the text.
        const std::size_t end = std::min(proc_stat.find('\n', at), proc_stat.size());
        const std::string_view line = proc_stat.substr(at, end - at);
        if (line.starts_with("btime ")) return parse_u64(line.substr(6));
        at = end + 1;
    }
    return std::nullopt;
}

} // namespace

std::optional<ProcessStats> process_stats_from_stat(std::string_view stat,
                                                    std::uint64_t boot_time_seconds,
                                                    long ticks_per_second, long page_size) {
    // Guards the divisions and the multiplication below against zero or negative system values.
    if (ticks_per_second <= 0 || page_size <= 0) return std::nullopt;
    // The command name in parentheses may hold spaces and parentheses: the
    // fields start after the last ')'. Field 3 (state) comes first there.
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> fields;
    std::string_view rest = stat.substr(paren + 1);
    while (!rest.empty()) {
        // Fields are split on spaces and line feeds, and runs of them are skipped.
        const std::size_t start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    // fields[0] is field 3; field N is fields[N - 3].
    auto field = [&](std::size_t n) -> std::optional<std::uint64_t> {
        if (n < 3 || n - 3 >= fields.size()) return std::nullopt;
        return parse_u64(fields[n - 3]);
    };
    // Per proc(5), fields 14 and 15 are user and system time and 22 the start after boot, all in
    // clock ticks. Field 23 is virtual size in bytes, and 24 is the resident set in pages. A
    // missing or non-numeric field rejects the whole text.
    const auto utime = field(14), stime = field(15), start = field(22), vsize = field(23),
               rss = field(24);
    if (!utime || !stime || !start || !vsize || !rss) return std::nullopt;
    ProcessStats s;
    const auto ticks = static_cast<double>(ticks_per_second);
    // For example, utime 250 plus stime 50 at 100 ticks per second gives 3 CPU seconds.
    s.cpu_seconds = static_cast<double>(*utime + *stime) / ticks;
    s.start_time_seconds =
        static_cast<double>(boot_time_seconds) + static_cast<double>(*start) / ticks;
    s.virtual_memory_bytes = *vsize;
    // For example, 1000 resident pages of 4096 bytes give 4096000 bytes.
    s.resident_memory_bytes = *rss * static_cast<std::uint64_t>(page_size);
    return s;
}

std::optional<ProcessStats> read_process_stats() {
    const auto stat = read_file("/proc/self/stat");
    const auto proc_stat = read_file("/proc/stat");
    if (!stat || !proc_stat) return std::nullopt;
    const auto btime = boot_time(*proc_stat);
    if (!btime) return std::nullopt;
    auto s = process_stats_from_stat(*stat, *btime, sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE));
    if (!s) return std::nullopt;
    std::error_code ec;
    std::uint64_t fds = 0;
    // A failure while opening or advancing sets ec, which ends the loop and discards all the
    // stats.
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++fds;
    if (ec) return std::nullopt;
    // The directory's own descriptor, open while it was read, is not the program's.
    s->open_fds = fds > 0 ? fds - 1 : 0;
    rlimit limit{};
    // A failed call or an unlimited soft limit leaves max_fds absent.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        s->max_fds = limit.rlim_cur;
    return s;
}

} // namespace zelk
