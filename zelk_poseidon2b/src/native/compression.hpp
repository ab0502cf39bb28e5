#pragma once
// The compression around the permutation: a state of four tower elements that
// starts at `IV`, absorbs whole 32-byte blocks (a, b) with `absorb_pair`
// (s0 += a, s1 += b, permute), and yields the 32-byte digest s0 ‖ s1
// (little-endian each) right after the last block. No padding, no length.

#include "cpu.hpp"
#include "gf128.hpp"
#include "native/permutation.hpp"

#include <array>
#include <cstdint>

namespace zelk {

// The ASCII text POWHDR__ read as a big-endian 64-bit integer.
inline constexpr std::uint64_t IV_TAG = 0x504F574844525F5Full;

// s0 = 0, s1 = 0, s2 = IV_TAG·2^64, s3 = IV_TAG (tower form).
inline constexpr PermutationState IV = {Gf128{0, 0}, Gf128{0, 0}, Gf128{0, IV_TAG},
                                        Gf128{IV_TAG, 0}};

using Digest = std::array<std::uint8_t, 32>;

class CompressionState {
public:
    // Holds `IV`.
    CompressionState() = default;

    // One block on the process's back-end, or on `backend`.
    void absorb_pair(Gf128 a, Gf128 b);
    void absorb_pair(Gf128 a, Gf128 b, CpuBackend backend);

    Digest digest() const;

    const PermutationState& state() const { return state_; }

private:
    PermutationState state_ = IV;
};

// s0 ‖ s1 of a tower state as 32 little-endian bytes.
Digest digest_of(const PermutationState& tower_state);

} // namespace zelk
