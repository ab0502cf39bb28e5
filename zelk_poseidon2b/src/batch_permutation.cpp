// The vectorised permutation core. Every function here is compiled for AVX2 +
// VPCLMULQDQ by its own target attribute, so the rest of the program stays
// runnable on any x86-64 processor.
//
// Register layout: each 256-bit register holds two flat elements, one per
// 128-bit lane, low word first; A = (s0, s1) and B = (s2, s3). VPCLMULQDQ
// multiplies within each lane, so one instruction serves both elements.

#include "batch.hpp"

#include <immintrin.h>

#define ZELK_TARGET_VPCLMUL __attribute__((target("avx2,vpclmulqdq,pclmul,sse4.1")))
// The arithmetic helpers are small and hot; keep them out of the call path.
#define ZELK_VPCLMUL_INLINE ZELK_TARGET_VPCLMUL __attribute__((always_inline)) inline

namespace zelk::batch {

namespace {

using V = __m256i;

ZELK_VPCLMUL_INLINE V load2(const Gf128* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

ZELK_VPCLMUL_INLINE void store2(Gf128* p, V v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

ZELK_VPCLMUL_INLINE V vxor(V a, V b) { return _mm256_xor_si256(a, b); }

// Per lane: reduces hi·x^128 + lo with hi = u0 + u1·x^64, using x^128 = 0x87
// (x^7 + x^2 + x + 1). u0·x^128 = u0·0x87 (a 71-bit product) and u1·x^192 =
// t·x^64 with t = u1·0x87 = t0 + t1·x^64, t1 below 2^7; t1·x^128 = t1·0x87 is
// below 2^14. The first two products are independent, so they issue together.
ZELK_VPCLMUL_INLINE V reduce(V lo, V hi) {
    const V poly = _mm256_set_epi64x(0, 0x87, 0, 0x87);
    const V r = _mm256_clmulepi64_epi128(hi, poly, 0x00); // u0·0x87
    const V t = _mm256_clmulepi64_epi128(hi, poly, 0x01); // u1·0x87 = (t0, t1)
    const V o = _mm256_clmulepi64_epi128(t, poly, 0x01);  // t1·0x87
    return vxor(vxor(lo, _mm256_slli_si256(t, 8)), vxor(r, o));
}

// Per lane Karatsuba: L = a0 b0, H = a1 b1, M = (a0 + a1)(b0 + b1) + L + H.
ZELK_VPCLMUL_INLINE V mul(V a, V b) {
    const V l = _mm256_clmulepi64_epi128(a, b, 0x00);
    const V h = _mm256_clmulepi64_epi128(a, b, 0x11);
    const V af = vxor(a, _mm256_srli_si256(a, 8));
    const V bf = vxor(b, _mm256_srli_si256(b, 8));
    const V m = vxor(_mm256_clmulepi64_epi128(af, bf, 0x00), vxor(l, h));
    return reduce(vxor(l, _mm256_slli_si256(m, 8)), vxor(h, _mm256_srli_si256(m, 8)));
}

ZELK_VPCLMUL_INLINE V square(V a) {
    return reduce(_mm256_clmulepi64_epi128(a, a, 0x00), _mm256_clmulepi64_epi128(a, a, 0x11));
}

ZELK_VPCLMUL_INLINE V sbox(V x) {
    const V x2 = square(x);
    const V x3 = mul(x2, x);
    const V x4 = square(x2);
    return mul(x3, x4);
}

// The two lanes exchanged.
ZELK_VPCLMUL_INLINE V swap_lanes(V v) { return _mm256_permute4x64_epi64(v, 0x4E); }

// M_E by the addition network:
//   t0 = s0 + s1, t1 = s2 + s3, t2 = two s1 + t1, t3 = two s3 + t0,
//   t4 = four t1 + t3, t5 = four t0 + t2, t6 = t3 + t5, t7 = t2 + t4,
// result (t6, t5, t7, t4), evaluated two terms per register.
ZELK_VPCLMUL_INLINE void external(V& a, V& b, V two, V four) {
    const V evens = _mm256_permute2x128_si256(a, b, 0x20); // (s0, s2)
    const V odds = _mm256_permute2x128_si256(a, b, 0x31);  // (s1, s3)
    const V t10 = swap_lanes(vxor(evens, odds));           // (t1, t0)
    const V t23 = vxor(mul(two, odds), t10);               // (t2, t3)
    const V t32 = swap_lanes(t23);                         // (t3, t2)
    const V t45 = vxor(mul(four, t10), t32);               // (t4, t5)
    const V t67 = vxor(t32, swap_lanes(t45));              // (t6, t7)
    a = _mm256_blend_epi32(t67, t45, 0xF0);                // (t6, t5)
    b = _mm256_permute2x128_si256(t67, t45, 0x21);         // (t7, t4)
}

// M_I: y_i = S + s_i + d_i s_i with S the sum of all four.
ZELK_VPCLMUL_INLINE void internal(V& a, V& b, V d01, V d23) {
    const V half = vxor(a, b);                  // (s0 + s2, s1 + s3)
    const V sum = vxor(half, swap_lanes(half)); // (S, S)
    a = vxor(vxor(sum, a), mul(d01, a));
    b = vxor(vxor(sum, b), mul(d23, b));
}

ZELK_TARGET_VPCLMUL void permute_core(Gf128* state, const BatchParams& p) {
    V a = load2(state);
    V b = load2(state + 2);
    const V two = load2(p.two.data());
    const V four = load2(p.four.data());
    const V d01 = load2(p.diagonal.data());
    const V d23 = load2(p.diagonal.data() + 2);
    external(a, b, two, four);
    for (int r = 0; r < ROUNDS; ++r) {
        const V ka = load2(p.rc[r].data());
        if (is_full_round(r)) {
            const V kb = load2(p.rc[r].data() + 2);
            a = sbox(vxor(a, ka));
            b = sbox(vxor(b, kb));
            external(a, b, two, four);
        } else {
            // Only s0 goes through the S-box: keep lane 1 (s1) as it was.
            a = _mm256_blend_epi32(sbox(vxor(a, ka)), a, 0xF0);
            internal(a, b, d01, d23);
        }
    }
    store2(state, a);
    store2(state + 2, b);
}

ZELK_TARGET_VPCLMUL void mul_pair_core(const Gf128* a, const Gf128* b, Gf128* out) {
    store2(out, mul(load2(a), load2(b)));
}

ZELK_TARGET_VPCLMUL void square_pair_core(const Gf128* a, Gf128* out) {
    store2(out, square(load2(a)));
}

} // namespace

void permute_flat_vectorised(PermutationState& state) {
    permute_core(state.data(), batch_params());
}

Pair mul_pair(const Pair& a, const Pair& b) {
    Pair out;
    mul_pair_core(a.data(), b.data(), out.data());
    return out;
}

Pair square_pair(const Pair& a) {
    Pair out;
    square_pair_core(a.data(), out.data());
    return out;
}

} // namespace zelk::batch
