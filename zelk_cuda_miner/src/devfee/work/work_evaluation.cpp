/*
 * Computes the proof-of-work digest of a 16-field header by two routes: the full path absorbs
 * eight field pairs from the initial state, and the midstate path reuses a flat state saved after
 * the first five pairs and finishes the last three. check_candidate runs a GPU candidate through
 * the generation and nonce-range checks, both routes and the target in turn. target_probability
 * turns a target into the chance that a random digest meets it.
 */
#include "devfee/work/work_evaluation.hpp"

#include <cmath>

#include "field_conversion.hpp"
#include "little_endian.hpp"
#include "native/permutation.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zelk {

// Words 0..3 take the midstate and words 4..8 the tail, matching the layout the header's
// static_asserts pin down.
void store_work_words(const WorkWords& words, ZelkCudaJob& job) {
    for (std::size_t i = 0; i < 4; ++i)
        job.words[i] = {words.midstate[i].lo, words.midstate[i].hi};
    for (std::size_t i = 0; i < 5; ++i)
        job.words[4 + i] = {words.tail[i].lo, words.tail[i].hi};
}

// Field k is bytes 16k..16k+15, so k must stay at most 15.
Gf128 pow_field(PowFieldsView fields, std::size_t k) {
    return gf_from_bytes(fields.subspan(16 * k).first<16>());
}

WorkWords prepare_work_words(PowFieldsView fields, CpuBackend backend) {
    WorkWords w;
    PermutationState s;
    for (std::size_t i = 0; i < 4; ++i)
        s[i] = to_flat(IV[i]);
    // Absorbs the pairs (0,1) through (8,9) in flat form with a permutation after each, five
    // blocks in all; the work stops before field 10 because the nonce takes its place.
    for (std::size_t k = 0; k < 5; ++k) {
        s[0] = gf_add(s[0], to_flat(pow_field(fields, 2 * k)));
        s[1] = gf_add(s[1], to_flat(pow_field(fields, 2 * k + 1)));
        permute_flat(s, backend);
    }
    w.midstate = s;
    // tail[j] is field 11+j, that is fields 11..15, the fields absorbed after the nonce.
    for (std::size_t j = 0; j < 5; ++j)
        w.tail[j] = to_flat(pow_field(fields, 11 + j));
    return w;
}

WorkWords prepare_work_words(PowFieldsView fields) {
    return prepare_work_words(fields, resolved_backend());
}

Digest pow_digest(PowFieldsView fields, u128 nonce, CpuBackend backend) {
    CompressionState state;
    // k runs 0, 2, ..., 14 (eight pairs); at k = 10 the nonce stands in for field 10 and is paired
    // with field 11.
    for (std::size_t k = 0; k < POW_FIELD_COUNT; k += 2) {
        const Gf128 a = k == NONCE_FIELD_INDEX ? Gf128::from_u128(nonce) : pow_field(fields, k);
        state.absorb_pair(a, pow_field(fields, k + 1), backend);
    }
    return state.digest();
}

Digest pow_digest(PowFieldsView fields, u128 nonce) {
    return pow_digest(fields, nonce, resolved_backend());
}

Digest pow_digest_from_words(const WorkWords& words, u128 nonce, CpuBackend backend) {
    PermutationState s = words.midstate;
    // The last three blocks, (nonce, field 11), (12, 13) and (14, 15), are the same pairs
    // pow_digest absorbs last, so both routes must give one digest.
    s[0] = gf_add(s[0], to_flat(Gf128::from_u128(nonce)));
    s[1] = gf_add(s[1], words.tail[0]);
    permute_flat(s, backend);
    s[0] = gf_add(s[0], words.tail[1]);
    s[1] = gf_add(s[1], words.tail[2]);
    permute_flat(s, backend);
    s[0] = gf_add(s[0], words.tail[3]);
    s[1] = gf_add(s[1], words.tail[4]);
    permute_flat(s, backend);
    return digest_of({to_tower(s[0]), to_tower(s[1]), Gf128{}, Gf128{}});
}

Digest pow_digest_from_words(const WorkWords& words, u128 nonce) {
    return pow_digest_from_words(words, nonce, resolved_backend());
}

bool meets_target(DigestView digest, TargetView target) {
    // A negative comparison means digest < target; an equal pair gives zero and fails.
    return compare_le256(digest.data(), target.data()) < 0;
}

double target_probability(TargetView target) {
    // meets_target counts the digests d < T: T of the 2^256, so P = T / 2^256.
    std::size_t high = target.size();
    // high ends as one past the highest non-zero byte; an all-zero target returns 0.
    while (high > 0 && target[high - 1] == 0)
        --high;
    if (high == 0) return 0.0;
    // The eight bytes from the highest non-zero one down (its top byte is not
    // zero, so the u64 holds 57 to 64 significant bits), with every byte below
    // them folded into the lowest bit: that bit lies below the 53 bits a double
    // keeps, so the one rounding of the conversion sees the exact value's
    // "more than half" and "exactly half" as they are.
    const std::size_t low = high >= 8 ? high - 8 : 0;
    // Packs bytes high-1 down to low, most significant first. With high = 32, low = 24, top holds
    // bytes 31..24 and the scale is 2^(8·24−256) = 2^-64; with high ≤ 8, low is 0 and top is
    // exact.
    std::uint64_t top = 0;
    for (std::size_t i = high; i > low; --i)
        top = (top << 8) | target[i - 1];
    bool sticky = false;
    for (std::size_t i = 0; i < low; ++i)
        sticky = sticky || target[i] != 0;
    if (sticky) top |= 1;
    return std::ldexp(static_cast<double>(top), static_cast<int>(8 * low) - 256);
}

Result<CheckedCandidate> check_candidate(const ZelkCudaCandidate& candidate, PowFieldsView fields,
                                         const WorkWords& words, std::uint64_t job_generation,
                                         u128 start_nonce, std::uint64_t nonce_count,
                                         TargetView target) {
    // The steps run in order (generation, nonce range, GPU digest against the full path, midstate
    // against the full path, target), and the first that fails is returned.
    if (candidate.generation != job_generation) return fail("CUDA candidate generation mismatch");
    const u128 nonce = make_u128(candidate.nonce_lo, candidate.nonce_hi);
    if (nonce < start_nonce) return fail("CUDA returned a nonce below the batch start");
    // The subtraction only runs once nonce ≥ start_nonce, so it cannot wrap; with start 100 and
    // count 10, nonces 100..109 pass.
    if (nonce - start_nonce >= nonce_count) {
        return fail("CUDA returned a nonce outside the reserved batch");
    }
    const Digest full = pow_digest(fields, nonce);
    // Compares all 32 digest bytes the GPU reported with the CPU full-path result.
    if (!std::equal(full.begin(), full.end(), std::begin(candidate.digest))) {
        return fail(fmt::format("CUDA digest and full CPU path disagree for nonce {}", nonce));
    }
    const Digest mid = pow_digest_from_words(words, nonce);
    if (mid != full) {
        return fail(fmt::format("CPU full path and midstate disagree for nonce {}", nonce));
    }
    if (!meets_target(full, target))
        return fail("CUDA candidate fails strict endpoint work target");
    return CheckedCandidate{nonce, full};
}

} // namespace zelk
