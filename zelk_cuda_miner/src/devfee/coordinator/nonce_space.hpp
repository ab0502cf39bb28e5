#pragma once
// The 128-bit nonce space of pool mining: the optional start cursor given on the
// command line, the batches the scheduler hands to GPUs, and the allocator that
// cuts them, either from one shared legacy cursor or from per-GPU domains that
// keep GPUs, processes and hosts apart.
//
// The allocator belongs to the scheduler thread alone; nothing here locks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "console/console_log.hpp"
#include "error.hpp"
#include "u128.hpp"

namespace zelk {

// Reads the value of --mining-start-nonce: "0x"/"0X" and hexadecimal digits,
// otherwise decimal digits; one optional "+" directly before the digits.
Result<u128> parse_start_nonce(std::string_view text);

// start, start + 1, ..., start + count - 1; count >= 1 and the run never wraps
// past 2^128 - 1.
struct NonceBatch {
    u128 start = 0;
    std::uint64_t count = 0;

    friend bool operator==(const NonceBatch&, const NonceBatch&) = default;
};

// One GPU slot's part of the space: every nonce has `high` as its upper half.
struct NonceDomain {
    std::uint64_t high = 0;
    std::uint64_t next = 0; // lower half of the next nonce to hand out
    bool has_next = true;   // false once low half 2^64 - 1 was handed out

    friend bool operator==(const NonceDomain&, const NonceDomain&) = default;
};

// One cursor shared by every GPU; absent once 2^128 - 1 was handed out.
struct LegacySequence {
    std::optional<u128> next;

    friend bool operator==(const LegacySequence&, const LegacySequence&) = default;
};

// Domains indexed by GPU slot, in the order of the GPU workers.
struct DomainSet {
    std::vector<NonceDomain> domains;

    friend bool operator==(const DomainSet&, const DomainSet&) = default;
};

// What makes this process's domains its own; gathered once per process.
struct DomainInputs {
    std::string host_name;               // UTF-8
    std::array<std::uint8_t, 16> salt{}; // from the random source
    u128 start_time_ns = 0;              // since the Unix epoch
    std::uint32_t process_id = 0;
};

inline constexpr std::string_view NONCE_DOMAIN_LABEL = "brackwyn-zelk/nonce-domain/v1";

// HOSTNAME, else COMPUTERNAME, else "unknown-host"; made valid UTF-8.
std::string domain_host_name();
// The salt used when the random source fails: the clock, the process id and a
// stack address, mixed by one xorshift step.
std::array<std::uint8_t, 16> fallback_salt(u128 time_ns, std::uint32_t process_id,
                                           u128 stack_address);
// Host name, 16 random bytes (or the fallback), the wall clock and the pid.
DomainInputs gather_domain_inputs();

// The exact bytes hashed for slot `slot`, device `ordinal`, derivation counter `counter`.
std::vector<std::uint8_t> domain_preimage(const DomainInputs& inputs, std::uint64_t slot,
                                          std::uint32_t ordinal, std::uint32_t counter);
// SHA-256.
std::array<std::uint8_t, 32> sha256_digest(std::span<const std::uint8_t> bytes);

using DomainDigest = std::function<std::array<std::uint8_t, 32>(std::span<const std::uint8_t>)>;

// One domain per selected GPU (CUDA ordinals in slot order) from this process's inputs.
Result<DomainSet> derive_domains(std::span<const std::uint32_t> ordinals);
// The same derivation with its inputs and digest supplied; `last_counter` is the
// highest derivation counter tried for one slot before giving up.
Result<DomainSet> derive_domains_with(std::span<const std::uint32_t> ordinals,
                                      const DomainInputs& inputs, const DomainDigest& digest,
                                      std::uint32_t last_counter = UINT32_MAX);

class NonceAllocator {
public:
    using State = std::variant<LegacySequence, DomainSet>;

    static NonceAllocator legacy(u128 start) { return NonceAllocator(LegacySequence{start}); }
    static NonceAllocator domains(DomainSet set) { return NonceAllocator(std::move(set)); }

    // The next batch of `count` nonces for GPU slot `slot`. A failed call changes nothing.
    Result<NonceBatch> allocate(std::size_t slot, std::uint64_t count);

    [[nodiscard]] const State& state() const { return state_; }
    [[nodiscard]] bool is_legacy() const { return std::holds_alternative<LegacySequence>(state_); }

    // The DEBUG text naming the mode.
    [[nodiscard]] std::string mode_text() const;
    // Writes mode_text() as a DEBUG line (debug level only).
    void log_mode(const Console& console) const;

private:
    explicit NonceAllocator(State state) : state_(std::move(state)) {}
    State state_;
};

} // namespace zelk
