#include "devfee/pool/failover/active_pool.hpp"

namespace zelk {

void ActivePool::set(std::size_t pool) {
    {
        const std::lock_guard lock(mutex_);
        pool_.store(pool);
    }
    moved_.notify_all();
}

RetryVerdict ActivePool::wait_while_active(std::size_t pool, Clock::time_point deadline,
                                           std::stop_token stop) const {
    std::unique_lock lock(mutex_);
    moved_.wait_until(lock, stop, deadline, [&] { return pool_.load() != pool; });
    if (stop.stop_requested()) return RetryVerdict::Stopped;
    return pool_.load() == pool ? RetryVerdict::Retry : RetryVerdict::PoolLeft;
}

RetryVerdict wait_to_retry(const ActivePool* active, std::size_t pool,
                           ActivePool::Clock::time_point deadline, std::stop_token stop) {
    if (active) return active->wait_while_active(pool, deadline, std::move(stop));
    // Nothing but the stop can end this wait early: a condition nobody
    // notifies, waited on with the stop token, wakes at the deadline or the stop.
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait_until(lock, stop, deadline, [] { return false; });
    return stop.stop_requested() ? RetryVerdict::Stopped : RetryVerdict::Retry;
}

} // namespace zelk
