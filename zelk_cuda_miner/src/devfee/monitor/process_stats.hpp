#pragma once
// The process's own numbers as Prometheus' standard process metrics show them,
// read from /proc (Linux): start time, CPU time, resident memory, open file
// descriptors.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zelk {

struct ProcessStats {
    double start_time_seconds = 0.0; // since the Unix epoch
    double cpu_seconds = 0.0;        // user + system
    std::uint64_t resident_memory_bytes = 0;
    std::uint64_t virtual_memory_bytes = 0;
    std::uint64_t open_fds = 0;
    std::optional<std::uint64_t> max_fds; // the soft limit; absent when unlimited

    friend bool operator==(const ProcessStats&, const ProcessStats&) = default;
};

// This process's numbers now; nothing when /proc cannot be read.
std::optional<ProcessStats> read_process_stats();

// The parts of the computation that need no /proc, for tests: `stat` is the
// text of /proc/<pid>/stat, `boot_time_seconds` the "btime" of /proc/stat,
// `ticks_per_second` and `page_size` the system's. Nothing when `stat` is
// malformed.
std::optional<ProcessStats> process_stats_from_stat(std::string_view stat,
                                                    std::uint64_t boot_time_seconds,
                                                    long ticks_per_second, long page_size);

} // namespace zelk
