#pragma once
// The operator lane's active pool, held once for the whole run, and the gate at
// which each operator pool's poller waits before it retries a failed request.
//
// The failover rules (PoolFailover, on the scheduler thread) write it when the
// lane moves; the scheduler reads it to know where requests and shares go, and
// every operator poller reads it to retry a failed request only while its own
// pool is the active one. A move wakes the pollers waiting at the gate at once,
// so a poller of a pool the lane has left stops retrying without a poll.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace zelk {

// How a wait before a retry ended.
enum class RetryVerdict : std::uint8_t {
    Retry,    // the back-off is over and the pool is still the active one
    PoolLeft, // the lane moved to another pool: the request is dropped
    Stopped,  // the run's stop
};

class ActivePool {
public:
    using Clock = std::chrono::steady_clock;

    // Starts on the primary (pool 0).
    ActivePool() = default;
    ActivePool(const ActivePool&) = delete;
    ActivePool& operator=(const ActivePool&) = delete;

    std::size_t get() const { return pool_.load(); }
    // The lane moves to `pool`: every poller waiting at the gate wakes.
    void set(std::size_t pool);

    // Waits until `deadline` unless `stop` is requested or the active pool
    // stops being `pool` first, which end the wait at once.
    RetryVerdict wait_while_active(std::size_t pool, Clock::time_point deadline,
                                   std::stop_token stop) const;

private:
    // The value is atomic so that readers need no lock; the mutex only orders
    // a move against a poller about to wait, so that no wake-up is lost.
    std::atomic<std::size_t> pool_{0};
    mutable std::mutex mutex_;
    mutable std::condition_variable_any moved_;
};

// The back-off before a failed request of pool `pool` is retried, until
// `deadline`. `active` is the lane's active pool, or null for a lane with one
// pool (whose requests are always retried): then only a stop ends the wait early.
RetryVerdict wait_to_retry(const ActivePool* active, std::size_t pool,
                           ActivePool::Clock::time_point deadline, std::stop_token stop);

} // namespace zelk
