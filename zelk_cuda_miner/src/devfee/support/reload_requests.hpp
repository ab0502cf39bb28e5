#pragma once
// The operator's requests to re-read the configuration file (SIGHUP), handed
// from the signal waiter to the scheduler. The waiter counts every request;
// the scheduler compares the count with the last one it handled at the start
// of a round and reloads once for any number of requests since. Program entry
// makes it before the signal waiter starts and hands the same object to the
// run (RunCells keeps it; see the table there). Tests raise requests directly.

#include <atomic>
#include <cstdint>

namespace zelk {

class ReloadRequests {
public:
    void request() { count_.fetch_add(1, std::memory_order_release); }
    std::uint64_t count() const { return count_.load(std::memory_order_acquire); }

private:
    std::atomic<std::uint64_t> count_{0};
};

} // namespace zelk
