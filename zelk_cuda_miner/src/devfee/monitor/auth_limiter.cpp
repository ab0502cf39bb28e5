/*
 * Keeps a fixed table of failure counts per client address, whose first used_ slots are live;
 * slots are reused but never freed. index_of scans the live part linearly, and locked_out only
 * reads it. record_failure finds or claims an entry, restarts its window once that window is
 * AUTH_FAILURE_WINDOW old, and sets a lockout when the count passes AUTH_MAX_FAILURES.
 */
#include "devfee/monitor/auth_limiter.hpp"

#include <algorithm>

namespace zelk {

// Returns used_ when the address is absent, and callers test for that value rather than for an
// iterator.
std::size_t AuthFailureLimiter::index_of(const ClientAddress& client) const {
    const auto used = entries_.begin() + static_cast<std::ptrdiff_t>(used_);
    return static_cast<std::size_t>(
        std::find_if(entries_.begin(), used, [&](const Entry& e) { return e.client == client; }) -
        entries_.begin());
}

std::optional<std::chrono::seconds> AuthFailureLimiter::locked_out(const ClientAddress& client,
                                                                   Clock::time_point now) const {
    const std::size_t i = index_of(client);
    // An unrecorded address may try. So may a new entry, because its locked_until is the clock's
    // epoch.
    if (i == used_ || now >= entries_[i].locked_until) return std::nullopt;
    // Whole seconds, rounded up: Retry-After has no fractions.
    return std::chrono::ceil<std::chrono::seconds>(entries_[i].locked_until - now);
}

void AuthFailureLimiter::record_failure(const ClientAddress& client, Clock::time_point now) {
    const std::size_t i = index_of(client);
    Entry* entry = i < used_ ? &entries_[i] : nullptr;
    if (entry == nullptr) {
        if (used_ < entries_.size()) {
            entry = &entries_[used_++];
        } else {
            // With the table full, the entry whose last_seen is oldest is overwritten; on a tie,
            // the first such slot is taken.
            entry = &*std::min_element(
                entries_.begin(), entries_.end(),
                [](const Entry& a, const Entry& b) { return a.last_seen < b.last_seen; });
        }
        *entry = Entry{client, now, now, {}, 0};
    }
    entry->last_seen = now;
    // The window is checked before counting, so `failures` only counts what happened since
    // window_start.
    if (now - entry->window_start >= AUTH_FAILURE_WINDOW) {
        entry->window_start = now;
        entry->failures = 0;
    }
    // With AUTH_MAX_FAILURES at 10, the 11th failure within one window locks the address out until
    // now + AUTH_LOCKOUT.
    if (++entry->failures > AUTH_MAX_FAILURES) {
        entry->locked_until = now + AUTH_LOCKOUT;
        // The count starts again once the lockout is over.
        entry->window_start = entry->locked_until;
        entry->failures = 0;
    }
}

} // namespace zelk
