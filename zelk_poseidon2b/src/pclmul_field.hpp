#pragma once
// Flat-field kernels on PCLMULQDQ, inline and compiled for that instruction
// alone (per-function target), so any file may include them; they must only
// run where the processor has PCLMULQDQ and SSE4.1.

#include "gf128.hpp"

#include <immintrin.h>

#define ZELK_TARGET_PCLMUL __attribute__((target("pclmul,sse4.1")))

namespace zelk::pclmul {

ZELK_TARGET_PCLMUL inline __m128i load(Gf128 v) {
    return _mm_set_epi64x(static_cast<long long>(v.hi), static_cast<long long>(v.lo));
}

ZELK_TARGET_PCLMUL inline Gf128 store(__m128i v) {
    return {static_cast<std::uint64_t>(_mm_cvtsi128_si64(v)),
            static_cast<std::uint64_t>(_mm_extract_epi64(v, 1))};
}

// Reduces hi·x^128 + lo with hi = u0 + u1·x^64. x^128 = 0x87 (x^7 + x^2 + x +
// 1), so u1·x^192 = (u1·0x87)·x^64: a product t of at most 71 bits whose low
// word lands on bits 64..127 and whose top 7 bits land on 128..134, i.e. on u0.
// Then (u0 + t1)·x^128 = (u0 + t1)·0x87, a 128-bit product with no overflow.
ZELK_TARGET_PCLMUL inline __m128i reduce(__m128i lo, __m128i hi) {
    const __m128i poly = _mm_set_epi64x(0, 0x87);
    const __m128i t = _mm_clmulepi64_si128(hi, poly, 0x01);
    const __m128i u = _mm_xor_si128(hi, _mm_srli_si128(t, 8));
    const __m128i r = _mm_clmulepi64_si128(u, poly, 0x00);
    return _mm_xor_si128(_mm_xor_si128(lo, _mm_slli_si128(t, 8)), r);
}

ZELK_TARGET_PCLMUL inline __m128i mul(__m128i a, __m128i b) {
    const __m128i l = _mm_clmulepi64_si128(a, b, 0x00);
    const __m128i h = _mm_clmulepi64_si128(a, b, 0x11);
    // a0 + a1 in the low word of each.
    const __m128i af = _mm_xor_si128(a, _mm_srli_si128(a, 8));
    const __m128i bf = _mm_xor_si128(b, _mm_srli_si128(b, 8));
    const __m128i m = _mm_xor_si128(_mm_clmulepi64_si128(af, bf, 0x00), _mm_xor_si128(l, h));
    return reduce(_mm_xor_si128(l, _mm_slli_si128(m, 8)), _mm_xor_si128(h, _mm_srli_si128(m, 8)));
}

// The square has no cross terms: a0^2 + a1^2·x^128.
ZELK_TARGET_PCLMUL inline __m128i square(__m128i a) {
    return reduce(_mm_clmulepi64_si128(a, a, 0x00), _mm_clmulepi64_si128(a, a, 0x11));
}

} // namespace zelk::pclmul
