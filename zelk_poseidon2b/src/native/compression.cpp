/*
 * Each block is XORed into s0 and s1 before a tower-form permutation, and the digest serialises s0
 * and then s1.
 */
#include "native/compression.hpp"

#include <span>

namespace zelk {

void CompressionState::absorb_pair(Gf128 a, Gf128 b, CpuBackend backend) {
    state_[0] = gf_add(state_[0], a);
    state_[1] = gf_add(state_[1], b);
    permute(state_, backend);
}

void CompressionState::absorb_pair(Gf128 a, Gf128 b) { absorb_pair(a, b, resolved_backend()); }

Digest CompressionState::digest() const { return digest_of(state_); }

Digest digest_of(const PermutationState& s) {
    Digest d{};
    // Bytes 0..15 hold s0 and bytes 16..31 hold s1; s2 and s3 never reach the digest.
    gf_to_bytes(s[0], std::span<std::uint8_t, 16>(d.data(), 16));
    gf_to_bytes(s[1], std::span<std::uint8_t, 16>(d.data() + 16, 16));
    return d;
}

} // namespace zelk
