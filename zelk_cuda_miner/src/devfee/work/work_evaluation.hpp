#pragma once
// Evaluation of a nonce against a block template's proof-of-work fields.
//
// Offers `WorkWords` (the per-template precomputation every GPU job carries:
// flat midstate after fields 0..9 and the flat images of fields 11..15, laid out
// exactly as `ZelkCudaJob::words`), `prepare_work_words`, the full-path
// `pow_digest`, the midstate-path `pow_digest_from_words`, the strict
// `meets_target` comparison, and `check_candidate`, the host's check of a GPU
// candidate by both formulations. The header fields are 16 tower elements of 16
// little-endian bytes; the nonce replaces field 10.

#include "cpu.hpp"
#include "error.hpp"
#include "gf128.hpp"
#include "native/compression.hpp"
#include "u128.hpp"
#include "zelk_reference.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zelk {

inline constexpr std::size_t POW_FIELD_COUNT = 16;
inline constexpr std::size_t POW_FIELDS_BYTES = 256;
inline constexpr std::size_t NONCE_FIELD_INDEX = 10;

using PowFieldsView = std::span<const std::uint8_t, POW_FIELDS_BYTES>;
using DigestView = std::span<const std::uint8_t, 32>;
using TargetView = std::span<const std::uint8_t, 32>;

struct WorkWords {
    std::array<Gf128, 4> midstate{}; // flat state after the first five blocks
    std::array<Gf128, 5> tail{};     // flat images of fields 11..15
    friend bool operator==(const WorkWords&, const WorkWords&) = default;
};
static_assert(sizeof(WorkWords) == 144);
static_assert(offsetof(WorkWords, tail) == 64);
static_assert(sizeof(WorkWords) == sizeof(ZelkCudaJob::words));

// Copies the words into a job record, element by element, low word first.
void store_work_words(const WorkWords& words, ZelkCudaJob& job);

// Field k of the header (tower form).
Gf128 pow_field(PowFieldsView fields, std::size_t k);

WorkWords prepare_work_words(PowFieldsView fields);
WorkWords prepare_work_words(PowFieldsView fields, CpuBackend backend);

// Full path: the eight blocks from the initial state, tower form at each block.
Digest pow_digest(PowFieldsView fields, u128 nonce);
Digest pow_digest(PowFieldsView fields, u128 nonce, CpuBackend backend);

// Midstate path: three blocks from the precomputed flat state.
Digest pow_digest_from_words(const WorkWords& words, u128 nonce);
Digest pow_digest_from_words(const WorkWords& words, u128 nonce, CpuBackend backend);

// Digest < target, both read as little-endian 256-bit integers. Equal fails.
bool meets_target(DigestView digest, TargetView target);

// The probability that a uniformly random digest meets `target`: target /
// 2^256, rounded once to the nearest double (0 for a zero target).
double target_probability(TargetView target);

struct CheckedCandidate {
    u128 nonce = 0;
    Digest digest{};
    friend bool operator==(const CheckedCandidate&, const CheckedCandidate&) = default;
};

// The host's check of one GPU candidate from the job (generation, start nonce,
// nonce count, target) over the template whose header fields and words are
// given. The first failing step returns its error.
Result<CheckedCandidate> check_candidate(const ZelkCudaCandidate& candidate, PowFieldsView fields,
                                         const WorkWords& words, std::uint64_t job_generation,
                                         u128 start_nonce, std::uint64_t nonce_count,
                                         TargetView target);

} // namespace zelk
