/*
 * These tests cover proof-of-work evaluation. `pow_digest` hashes the full template fields with a
 * nonce, while `prepare_work_words` precomputes a midstate and tail that `pow_digest_from_words`
 * finishes for any nonce; both must agree on every CPU backend and with `Scalar`.
 * `store_work_words` lays those words out in a `ZelkCudaJob`, and `check_candidate` verifies a
 * candidate returned in a `ZelkCudaCandidate` through a fixed series of checks. `meets_target`
 * compares strictly in little-endian order, and `target_probability` turns a 32-byte target into a
 * double.
 */
#include "devfee/work/work_evaluation.hpp"

#include "cpu_backends.hpp"
#include "field_conversion.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>

namespace zelk {
namespace {

using Fields = std::array<std::uint8_t, POW_FIELDS_BYTES>;
using Bytes32 = std::array<std::uint8_t, 32>;

// Two lowercase hex digits per byte, in the digest's byte order.
std::string hex(const Digest& d) {
    std::string s;
    for (auto b : d)
        s += fmt::format("{:02x}", b);
    return s;
}

// Zero-initialised; the 16-byte field `k` gets the value `k` in its first byte. That is why later
// tests can write each field as `Gf128{k, 0}`.
Fields counting_fields() {
    Fields f{};
    for (std::size_t k = 0; k < 16; ++k)
        f[16 * k] = static_cast<std::uint8_t>(k);
    return f;
}

// Each byte is the low 8 bits of one generator output; fixed seeds make runs repeatable.
Fields random_fields(std::mt19937_64& rng) {
    Fields f{};
    for (auto& b : f)
        b = static_cast<std::uint8_t>(rng());
    return f;
}

const u128 MAX_NONCE = U128_MAX;
const u128 SAMPLE_NONCE = make_u128(0x0123456789ABCDEFull, 0xFEDCBA9876543210ull);

// Parametrised by CPU backend: `backend()` is the current one, and `ZELK_ALL_CPU_BACKENDS` below
// instantiates the suite for each.
class WorkEvaluation : public testing::PerBackend {};

TEST_P(WorkEvaluation, KnownDigests) {
    const Fields zero{};
    EXPECT_EQ(hex(pow_digest(zero, 0, backend())),
              "226907e6c7c1de5221f9e2c049659dafb7bcef23c4199a7a11436d31d5031185");
    EXPECT_EQ(hex(pow_digest(counting_fields(), SAMPLE_NONCE, backend())),
              "61303388618fa8f8741d09cb2d28eaa6cff171c917cca6a27e88f404e555b323");
    // The midstate path must reproduce the same fixed digests as the full path, for both inputs.
    EXPECT_EQ(hex(pow_digest_from_words(prepare_work_words(zero, backend()), 0, backend())),
              "226907e6c7c1de5221f9e2c049659dafb7bcef23c4199a7a11436d31d5031185");
    EXPECT_EQ(hex(pow_digest_from_words(prepare_work_words(counting_fields(), backend()),
                                        SAMPLE_NONCE, backend())),
              "61303388618fa8f8741d09cb2d28eaa6cff171c917cca6a27e88f404e555b323");
}

TEST_P(WorkEvaluation, MidstatePathEqualsFullPathAndMatchesScalar) {
    std::mt19937_64 rng(31);
    for (int t = 0; t < 4; ++t) {
        const Fields fields = random_fields(rng);
        const WorkWords words = prepare_work_words(fields, backend());
        // Every backend must prepare words identical to the `Scalar` backend's.
        ASSERT_EQ(words, prepare_work_words(fields, CpuBackend::Scalar));
        // Nonces 0, 1, the top value and a random one, so both 64-bit halves see extremes.
        for (u128 nonce : {u128{0}, u128{1}, MAX_NONCE, make_u128(rng(), rng())}) {
            const Digest full = pow_digest(fields, nonce, backend());
            ASSERT_EQ(pow_digest_from_words(words, nonce, backend()), full);
            ASSERT_EQ(pow_digest(fields, nonce, CpuBackend::Scalar), full);
        }
    }
}

ZELK_ALL_CPU_BACKENDS(WorkEvaluation);

// Overwriting the field at `NONCE_FIELD_INDEX` with 0xA5 changes neither the digest nor the
// prepared words. Flipping one bit of field 11, or changing the nonce by one, does change the
// digest.
TEST(WorkEvaluation, TemplateFieldTenHasNoInfluence) {
    Fields a = counting_fields();
    Fields b = a;
    std::memset(b.data() + 16 * NONCE_FIELD_INDEX, 0xA5, 16);
    EXPECT_EQ(pow_digest(a, SAMPLE_NONCE), pow_digest(b, SAMPLE_NONCE));
    EXPECT_EQ(prepare_work_words(a), prepare_work_words(b));
    // The neighbouring fields do count.
    Fields c = a;
    c[16 * 11] ^= 1;
    EXPECT_NE(pow_digest(a, SAMPLE_NONCE), pow_digest(c, SAMPLE_NONCE));
    EXPECT_NE(pow_digest(a, SAMPLE_NONCE), pow_digest(a, SAMPLE_NONCE + 1));
}

TEST(WorkEvaluation, WordsAreFlatMidstateAndTailInJobLayout) {
    const Fields fields = counting_fields();
    const WorkWords words = prepare_work_words(fields);
    for (std::size_t j = 0; j < 5; ++j) {
        // The tail is fields 11 to 15 in flat form. In `counting_fields`, field `11 + j` holds `11
        // + j`, so `tail[j]` must equal `to_flat(Gf128{11 + j, 0})`.
        EXPECT_EQ(words.tail[j], to_flat(Gf128{11 + j, 0}));
    }
    // The midstate is the tower compression state after the first five blocks, in flat form.
    CompressionState c;
    // Fields 0 to 9 are absorbed two at a time, with the same values `counting_fields` stores.
    for (std::size_t k = 0; k < 10; k += 2)
        c.absorb_pair(Gf128{k, 0}, Gf128{k + 1, 0});
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(words.midstate[i], to_flat(c.state()[i]));

    ZelkCudaJob job{};
    store_work_words(words, job);
    // `job.words` holds the midstate in entries 0 to 3 and the tail from entry 4, byte for byte as
    // `WorkWords`.
    EXPECT_EQ(std::memcmp(job.words, &words, sizeof words), 0);
    EXPECT_EQ(job.words[4].lo, words.tail[0].lo);
    EXPECT_EQ(job.words[3].hi, words.midstate[3].hi);
}

TEST(MeetsTarget, StrictLittleEndianComparison) {
    // Target bytes run 0x80 to 0x9F. Byte 31 is the most significant, so a lower byte 31 passes
    // whatever the lower bytes hold.
    Bytes32 target{};
    for (std::size_t i = 0; i < 32; ++i)
        target[i] = static_cast<std::uint8_t>(0x80 + i);
    struct Case {
        const char* what;
        Bytes32 digest;
        bool passes;
    };
    auto with = [&](std::size_t i, std::uint8_t v) {
        Bytes32 d = target;
        d[i] = v;
        return d;
    };
    Bytes32 low_top_high_rest;
    low_top_high_rest.fill(0xFF);
    low_top_high_rest[31] = target[31] - 1;
    Bytes32 high_top_low_rest{};
    high_top_low_rest[31] = target[31] + 1;
    const Case cases[] = {
        {"equal", target, false},
        {"smaller only in byte 0", with(0, target[0] - 1), true},
        {"larger only in byte 0", with(0, target[0] + 1), false},
        {"smaller in byte 31, larger elsewhere", low_top_high_rest, true},
        {"larger in byte 31, smaller elsewhere", high_top_low_rest, false},
        {"smaller in byte 16", with(16, 0), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(meets_target(c.digest, target), c.passes) << c.what;
    }
    Bytes32 zero{};
    // A zero target admits nothing, since no digest is strictly below zero.
    EXPECT_FALSE(meets_target(zero, zero));
}

struct CandidateCase {
    const char* what;
    std::uint64_t generation;
    u128 nonce;
    bool corrupt_digest;
    bool other_words;
    bool tight_target;
    std::string error; // empty: accepted
};

TEST(CheckCandidate, StepsInOrder) {
    const Fields fields = counting_fields();
    const WorkWords words = prepare_work_words(fields);
    Fields other = fields;
    other[16 * 3] ^= 0x40;
    const WorkWords wrong_words = prepare_work_words(other);
    const std::uint64_t generation = 7;
    const u128 start = make_u128(0xFFFFFFFFFFFFFF00ull, 41);
    const std::uint64_t count = 1000;
    const u128 last = start + count - 1;
    Bytes32 open_target;
    open_target.fill(0xFF);

    // Cases follow the order `check_candidate` reports: generation, batch start, batch end, digest
    // against the full CPU path, full path against midstate, then target. Several cases also break
    // later steps, which shows the earliest failure is the one reported. For example, the earlier
    // generation case corrupts everything else yet still gets the generation error.
    const CandidateCase cases[] = {
        {"accepted at start", generation, start, false, false, false, ""},
        {"accepted at the last nonce", generation, last, false, false, false, ""},
        {"earlier generation, whatever else", generation - 1, start - 5, true, true, true,
         "CUDA candidate generation mismatch"},
        {"below start", generation, start - 1, true, false, false,
         "CUDA returned a nonce below the batch start"},
        {"one past the batch", generation, start + count, false, false, false,
         "CUDA returned a nonce outside the reserved batch"},
        {"wrong digest", generation, start + 5, true, true, true,
         fmt::format("CUDA digest and full CPU path disagree for nonce {}", start + 5)},
        {"midstate from another template", generation, start + 6, false, true, true,
         fmt::format("CPU full path and midstate disagree for nonce {}", start + 6)},
        {"above target", generation, start + 7, false, false, true,
         "CUDA candidate fails strict endpoint work target"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZelkCudaCandidate cand{};
        cand.nonce_lo = lo64(c.nonce);
        cand.nonce_hi = hi64(c.nonce);
        cand.generation = c.generation;
        const Digest d = pow_digest(fields, c.nonce);
        std::memcpy(cand.digest, d.data(), 32);
        // Flipping one bit of byte 17 makes the candidate's digest differ from the CPU result.
        if (c.corrupt_digest) cand.digest[17] ^= 1;
        // A target equal to the true digest: strictly-less fails.
        Bytes32 target = c.tight_target ? d : open_target;
        // With `count` 1000 the accepted nonces run from `start` to `last`, that is `start + 999`;
        // `start + count` is already outside.
        auto r = check_candidate(cand, fields, c.other_words ? wrong_words : words, generation,
                                 start, count, target);
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().full_text();
            EXPECT_EQ(r->nonce, c.nonce);
            EXPECT_EQ(r->digest, d);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().full_text(), c.error);
        }
    }
}

TEST(CheckCandidate, BatchEndingAtTheTopOfTheNonceSpace) {
    const Fields fields{};
    const WorkWords words = prepare_work_words(fields);
    Bytes32 target;
    target.fill(0xFF);
    // A start of `MAX_NONCE - 9` with `count` 10 ends exactly at `U128_MAX`, where `start + count`
    // would wrap. The top nonce must be accepted and `start - 1` rejected; generation 0 matches
    // the zeroed candidate.
    const u128 start = MAX_NONCE - 9;
    for (auto [nonce, ok] : {std::pair{MAX_NONCE, true}, std::pair{start - 1, false}}) {
        ZelkCudaCandidate cand{};
        cand.nonce_lo = lo64(nonce);
        cand.nonce_hi = hi64(nonce);
        const Digest d = pow_digest(fields, nonce);
        std::memcpy(cand.digest, d.data(), 32);
        EXPECT_EQ(check_candidate(cand, fields, words, 0, start, 10, target).has_value(), ok);
    }
}

TEST(TargetProbability, IsTheTargetOverTwoToThe256RoundedOnce) {
    using Target = std::array<std::uint8_t, 32>;
    auto with = [](std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes) {
        Target t{};
        for (const auto& [i, b] : bytes)
            t[i] = b;
        return t;
    };
    // All 0xFF is 2^256 − 1, which needs more than 53 bits and rounds up to exactly 1.0.
    Target all{};
    all.fill(0xff);
    // Worked example: byte 31 set to 0x01 is 2^248, and 2^248 / 2^256 = 2^-8. Byte 30 set to 0x10
    // is 2^244, giving 2^-12.
    const struct {
        Target target;
        double probability;
    } cases[] = {
        {Target{}, 0.0},
        // The simulator's "one share per 2^bits hashes": 2^(256 - bits).
        {with({{31, 0x01}}), 0x1p-8},
        {with({{30, 0x10}}), 0x1p-12},
        {with({{0, 0x03}}), 0x3p-256},
        // 2^256 - 1 rounds to 1.
        {all, 1.0},
        // Bytes 24..31 hold 2^63 + 2^10, exactly half-way between two doubles
        // (their spacing there is 2^11): ties to even...
        {with({{31, 0x80}, {25, 0x04}}), 0x1p-1},
        // ...but anything below, however far down, makes it more than half.
        {with({{31, 0x80}, {25, 0x04}, {0, 0x01}}), 0x1p-1 + 0x1p-53},
        // Just under half-way: down.
        {with({{31, 0x80}, {25, 0x03}, {24, 0xff}, {0, 0x01}}), 0x1p-1},
    };
    // On failure, the target is printed as hex from byte 0 to byte 31.
    for (const auto& c : cases)
        EXPECT_EQ(target_probability(TargetView(c.target)), c.probability)
            << fmt::format("{:02x}", fmt::join(c.target, ""));
}

} // namespace
} // namespace zelk
