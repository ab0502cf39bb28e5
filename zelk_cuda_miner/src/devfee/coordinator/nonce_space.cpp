/*
 * Parses the start nonce and cuts nonce batches from either one shared 128-bit cursor or per-GPU
 * domains. gather_domain_inputs collects the host name, a random salt (or a clock/pid/stack
 * fallback), the start time and the pid. derive_domains_with hashes these with each slot and
 * ordinal to give every slot its own upper half. NonceAllocator::allocate then advances that
 * slot's lower half. Every limit is checked before the state changes, so a refused batch leaves
 * the cursor where it was.
 */
#include "devfee/coordinator/nonce_space.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <unordered_set>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "integer_text.hpp"
#include "little_endian.hpp"
#include "utf8_text.hpp"

namespace zelk {
namespace {

// Highest lower half a domain may reach; allocate compares a batch's last lower half against it in
// 128 bits, so the sum cannot wrap.
constexpr u128 U64_LIMIT = static_cast<u128>(UINT64_MAX);

// Unsigned 128-bit number in `base` with one optional leading "+". Every digit
// is checked before the value is, so an invalid digit anywhere wins over overflow.
Result<u128> parse_unsigned(std::string_view text, unsigned base) {
    std::string_view digits = text;
    // The digit scan skips one leading '+', while parse_integer still receives the text with it.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    for (char c : digits) {
        if (digit_value(c, base) < 0) return fail("invalid digit found in string");
    }
    return parse_integer<u128>(text, base);
}

void append_text(std::vector<std::uint8_t>& out, std::string_view text) {
    for (char c : text)
        out.push_back(static_cast<std::uint8_t>(c));
}

u128 wall_clock_ns() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A clock set before the epoch gives 0, not a huge unsigned value.
    return ns < 0 ? 0 : static_cast<u128>(ns);
}

bool random_bytes(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        // getrandom may return fewer bytes than asked, so the loop resumes at `filled`; EINTR
        // retries, and any other error returns false so the caller uses the fallback salt.
        const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

} // namespace

Result<u128> parse_start_nonce(std::string_view text) {
    // Only a leading 0x or 0X selects hexadecimal, so a '+' must follow the prefix ("0x+ff");
    // "+0x10" is read as decimal and fails on the 'x'.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        auto value =
            ZELK_TRY_CONTEXT(parse_unsigned(text.substr(2), 16), "parse hexadecimal nonce");
        return value;
    }
    auto value = ZELK_TRY_CONTEXT(parse_unsigned(text, 10), "parse decimal nonce");
    return value;
}

std::string domain_host_name() {
    const char* value = std::getenv("HOSTNAME");
    if (value == nullptr) value = std::getenv("COMPUTERNAME");
    if (value == nullptr) return "unknown-host";
    return utf8_lossy(value);
}

std::array<std::uint8_t, 16> fallback_salt(u128 time_ns, std::uint32_t process_id,
                                           u128 stack_address) {
    // Rotating left by 83 moves the address's low bits to bit 83 and up, above the time bits and
    // the pid, which is shifted to bit 41.
    const u128 rotated = (stack_address << 83) | (stack_address >> (128 - 83));
    u128 x = time_ns ^ (static_cast<u128>(process_id) << 41) ^ rotated;
    // One xorshift step (13, 7, 17) spreads the mixed bits before they are written little-endian.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return le128_bytes(x);
}

DomainInputs gather_domain_inputs() {
    DomainInputs inputs;
    inputs.host_name = domain_host_name();
    inputs.process_id = static_cast<std::uint32_t>(::getpid());
    if (!random_bytes(inputs.salt)) {
        int on_stack = 0;
        const auto address = reinterpret_cast<std::uintptr_t>(&on_stack);
        // The whole salt is recomputed here, so bytes left by a failed getrandom do not matter.
        inputs.salt = fallback_salt(wall_clock_ns(), inputs.process_id, static_cast<u128>(address));
    }
    inputs.start_time_ns = wall_clock_ns();
    return inputs;
}

std::vector<std::uint8_t> domain_preimage(const DomainInputs& inputs, std::uint64_t slot,
                                          std::uint32_t ordinal, std::uint32_t counter) {
    std::vector<std::uint8_t> out;
    // Label, host name, 16 salt bytes, then fixed-width little-endian fields (16 time, 4 pid, 8
    // slot, 4 ordinal, 4 counter); with the fixed tail, the total length fixes the host name's
    // length.
    out.reserve(NONCE_DOMAIN_LABEL.size() + inputs.host_name.size() + 16 + 16 + 4 + 8 + 4 + 4);
    append_text(out, NONCE_DOMAIN_LABEL);
    append_text(out, inputs.host_name);
    for (std::uint8_t b : inputs.salt)
        out.push_back(b);
    append_le(out, inputs.start_time_ns, 16);
    append_le(out, inputs.process_id, 4);
    append_le(out, slot, 8);
    append_le(out, ordinal, 4);
    append_le(out, counter, 4);
    return out;
}

std::array<std::uint8_t, 32> sha256_digest(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
            1 ||
        length != digest.size()) {
        // A failed digest ends the process, so derive_domains never works with an absent or short
        // hash.
        fatal("SHA-256 digest failed");
    }
    return digest;
}

Result<DomainSet> derive_domains(std::span<const std::uint32_t> ordinals) {
    return derive_domains_with(ordinals, gather_domain_inputs(), sha256_digest);
}

Result<DomainSet> derive_domains_with(std::span<const std::uint32_t> ordinals,
                                      const DomainInputs& inputs, const DomainDigest& digest,
                                      std::uint32_t last_counter) {
    DomainSet set;
    set.domains.reserve(ordinals.size());
    std::unordered_set<std::uint64_t> taken;
    for (std::size_t slot = 0; slot < ordinals.size(); ++slot) {
        std::uint32_t counter = 0;
        for (;;) {
            // The counter is part of the preimage, so each retry hashes different bytes for the
            // same slot.
            const auto d = digest(domain_preimage(inputs, slot, ordinals[slot], counter));
            const std::uint64_t high = load_le64(d.data());
            // Two slots with the same upper half would share every nonce, so a collision with an
            // earlier slot retries with the next counter, up to last_counter.
            if (taken.contains(high)) {
                if (counter >= last_counter)
                    return fail("per-GPU nonce domain derivation exhausted");
                ++counter;
                continue;
            }
            taken.insert(high);
            // Bytes 8 to 15 give the first lower half with bit 63 cleared, so it starts below 2^63
            // and the domain holds at least 2^63 nonces.
            const std::uint64_t next = load_le64(d.data() + 8) & ~(std::uint64_t{1} << 63);
            set.domains.push_back(NonceDomain{high, next, true});
            break;
        }
    }
    return set;
}

Result<NonceBatch> NonceAllocator::allocate(std::size_t slot, std::uint64_t count) {
    if (count == 0) return fail("nonce batch must be non-empty");
    if (auto* legacy = std::get_if<LegacySequence>(&state_)) {
        if (!legacy->next) return fail("u128 nonce space exhausted");
        const u128 start = *legacy->next;
        // The test is written as a subtraction so that a wrapping sum is never formed; start =
        // 2^128 - 3 with count 3 ends exactly at the maximum and is allowed.
        if (U128_MAX - start < static_cast<u128>(count - 1))
            return fail("nonce batch would wrap u128");
        const u128 last = start + (count - 1);
        // Handing out the maximum leaves no next nonce, so the following call fails as exhausted.
        legacy->next = last == U128_MAX ? std::nullopt : std::optional<u128>(last + 1);
        return NonceBatch{start, count};
    }
    auto& set = std::get<DomainSet>(state_);
    if (slot >= set.domains.size())
        return fail(fmt::format("missing nonce domain for GPU slot {}", slot));
    NonceDomain& domain = set.domains[slot];
    if (!domain.has_next) return fail("per-GPU nonce domain exhausted");
    // Example: next = 2^64 - 4 with count 4 ends at 2^64 - 1 and passes; count 5 fails here.
    if (static_cast<u128>(domain.next) + (count - 1) > U64_LIMIT) {
        return fail("nonce batch would leave its per-GPU domain");
    }
    const NonceBatch batch{make_u128(domain.next, domain.high), count};
    domain.next += count; // modulo 2^64: 0 exactly when the domain's last nonce was handed out
    domain.has_next = domain.next != 0;
    return batch;
}

std::string NonceAllocator::mode_text() const {
    if (const auto* set = std::get_if<DomainSet>(&state_)) {
        return fmt::format("nonce allocation uses {} host/process/GPU-separated domain(s)",
                           set->domains.size());
    }
    return "nonce allocation uses the explicit legacy global sequence";
}

void NonceAllocator::log_mode(const Console& console) const {
    console.debug(LogColor::Dim, mode_text());
}

} // namespace zelk
