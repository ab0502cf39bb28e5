#pragma once
// Failed authentications per client address, so that a token cannot be
// guessed at the speed of the network: more than AUTH_MAX_FAILURES failures
// within AUTH_FAILURE_WINDOW from one address close it out for AUTH_LOCKOUT
// (the API answers 429 with Retry-After, whatever the token). Its memory is
// bounded: a fixed table of AUTH_LIMITER_ADDRESSES entries, and a new address
// takes the place of the one seen longest ago.
//
// Not synchronised: the API server calls it from its one thread.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace zelk {

inline constexpr std::size_t AUTH_MAX_FAILURES = 10;
inline constexpr std::chrono::seconds AUTH_FAILURE_WINDOW{10};
inline constexpr std::chrono::seconds AUTH_LOCKOUT{10};
inline constexpr std::size_t AUTH_LIMITER_ADDRESSES = 1024;

// An IPv4 address as its IPv4-mapped IPv6 form, so that one client is one key.
using ClientAddress = std::array<std::uint8_t, 16>;

class AuthFailureLimiter {
public:
    using Clock = std::chrono::steady_clock;

    // How long `client` is still closed out at `now`, or nothing when it may try.
    [[nodiscard]] std::optional<std::chrono::seconds> locked_out(const ClientAddress& client,
                                                                 Clock::time_point now) const;

    // One failed authentication from `client` at `now`.
    void record_failure(const ClientAddress& client, Clock::time_point now);

    // Addresses held (for tests of the bound).
    [[nodiscard]] std::size_t size() const { return used_; }

private:
    struct Entry {
        ClientAddress client{};
        Clock::time_point window_start{};
        Clock::time_point last_seen{};
        Clock::time_point locked_until{};
        std::size_t failures = 0;
    };
    std::size_t index_of(const ClientAddress& client) const; // used_ when absent

    std::array<Entry, AUTH_LIMITER_ADDRESSES> entries_{};
    std::size_t used_ = 0;
};

} // namespace zelk
