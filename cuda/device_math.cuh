#pragma once
// The search kernel's field arithmetic, in the R4 form of GF(2^128).
//
// GF64 is GF(2^64) in the polynomial basis modulo f = x^64 + x^4 + x^3 + x + 1;
// an R4 element (a, b) is a + b*y with y^2 = y + x^63. Every function here is
// host+device: the host build runs the very kernel code on the CPU, and the
// tests check it bit for bit.
//
// A GPU has no carry-less multiply, so a 64x64 carry-less product is made from
// 32x32 -> 64 integer multiplies on operands "with holes" (see clmul32). Where
// the host has PCLMULQDQ the emulation may use it instead (PclmulArith); the
// integer formulation (HolesArith) is compiled and tested on the host too.

#include "cuda_platform.cuh"
#include "r4_field.cuh"

#include <cstdint>

// The R4 product and the linear layers are real calls on the GPU (ZELK_HD_CALL):
// inlined, the compiler overlaps the integer products of neighbouring
// multiplications until 64 registers no longer hold them and the state spills.

namespace zelk::kernel {

// An unreduced carry-less product of two GF64 values: up to 127 bits.
struct Wide {
    std::uint64_t lo;
    std::uint64_t hi;
};

ZELK_HD R4 r4_add(R4 u, R4 v) { return R4{u.a ^ v.a, u.b ^ v.b}; }

// ---- carry-less products from integer multiplies ---------------------------------
//
// 32x32 -> 64 integer products, written so that each is one wide multiply
// (with its addend) on the GPU.
ZELK_HD std::uint64_t mul_wide(std::uint32_t a, std::uint32_t b) {
#if defined(__CUDA_ARCH__)
    std::uint64_t r;
    asm("mul.wide.u32 %0, %1, %2;" : "=l"(r) : "r"(a), "r"(b));
    return r;
#else
    return (std::uint64_t)a * b;
#endif
}

ZELK_HD std::uint64_t mad_wide(std::uint32_t a, std::uint32_t b, std::uint64_t c) {
#if defined(__CUDA_ARCH__)
    std::uint64_t r;
    asm("mad.wide.u32 %0, %1, %2, %3;" : "=l"(r) : "r"(a), "r"(b), "l"(c));
    return r;
#else
    return (std::uint64_t)a * b + c;
#endif
}

// Split x into four classes x_i = x & (0x11111111 << i): bits whose position is
// i modulo 4, eight bits each. The integer product x_i * y_j has, in every
// column p = i + j (mod 4), the number of pairs (u, v) with u + v = p and
// x_u = y_v = 1: at most 8, so the count fits in bits p..p+3 and its parity,
// the carry-less bit, is bit p. The carries land in the three "hole" columns
// above, which belong to other classes and are masked away. The count of one
// product is a tent with its peak 8 at column i + j + 28, falling by one every
// four columns; two products whose peaks lie four columns apart (i + j = k and
// i + j = k + 4) therefore sum to at most 15 and may share one integer
// accumulation (a multiply-add). Products with equal peaks are XORed.
// Class 0 of a 32-bit operand and of a 64-bit product; class i is these << i.
inline constexpr std::uint32_t CLASS0_32 = 0x11111111u;
inline constexpr std::uint64_t CLASS0_64 = 0x1111111111111111ull;

// The four classes of a 32-bit word, c[i] = x & (CLASS0_32 << i). Splitting is
// linear: the classes of x ^ y are the XORs of their classes, so a word whose
// classes are known needs no masking again, and a sum of such words one XOR per
// class.
struct Classes32 {
    std::uint32_t c[4];
};

ZELK_HD Classes32 split_classes(std::uint32_t x) {
    return Classes32{
        {x & CLASS0_32, x & (CLASS0_32 << 1), x & (CLASS0_32 << 2), x & (CLASS0_32 << 3)}};
}

ZELK_HD Classes32 classes_xor(const Classes32& x, const Classes32& y) {
    return Classes32{{x.c[0] ^ y.c[0], x.c[1] ^ y.c[1], x.c[2] ^ y.c[2], x.c[3] ^ y.c[3]}};
}

ZELK_HD std::uint64_t clmul32_classes(const Classes32& x, const Classes32& y) {
    const std::uint32_t x0 = x.c[0], x1 = x.c[1], x2 = x.c[2], x3 = x.c[3];
    const std::uint32_t y0 = y.c[0], y1 = y.c[1], y2 = y.c[2], y3 = y.c[3];
    using W = std::uint64_t;
    // class 0: (0,0)+(1,3) share an accumulation; (2,2) and (3,1) are XORed in.
    const W z0 = mad_wide(x0, y0, mul_wide(x1, y3)) ^ mul_wide(x2, y2) ^ mul_wide(x3, y1);
    // class 1: (0,1)+(2,3) and (1,0)+(3,2).
    const W z1 = mad_wide(x0, y1, mul_wide(x2, y3)) ^ mad_wide(x1, y0, mul_wide(x3, y2));
    // class 2: (0,2)+(3,3); (1,1) and (2,0).
    const W z2 = mad_wide(x0, y2, mul_wide(x3, y3)) ^ mul_wide(x1, y1) ^ mul_wide(x2, y0);
    // class 3: all four have i + j = 3.
    const W z3 = mul_wide(x0, y3) ^ mul_wide(x1, y2) ^ mul_wide(x2, y1) ^ mul_wide(x3, y0);
    constexpr W M0 = CLASS0_64, M1 = M0 << 1, M2 = M0 << 2, M3 = M0 << 3;
    return (z0 & M0) | (z1 & M1) | (z2 & M2) | (z3 & M3);
}

ZELK_HD std::uint64_t clmul32(std::uint32_t x, std::uint32_t y) {
    return clmul32_classes(split_classes(x), split_classes(y));
}

// A GF64 value as the classes of its two 32-bit halves.
struct Classes64 {
    Classes32 lo, hi;
};

ZELK_HD Classes64 split_classes64(std::uint64_t x) {
    return Classes64{split_classes((std::uint32_t)x), split_classes((std::uint32_t)(x >> 32))};
}

ZELK_HD Classes64 classes_xor(const Classes64& x, const Classes64& y) {
    return Classes64{classes_xor(x.lo, y.lo), classes_xor(x.hi, y.hi)};
}

// 64x64 -> 128 by Karatsuba over 32-bit halves: three clmul32, l, h and m of
// the halves' sums. The two middle words, l1 + l0 + m0 + h0 and h0 + h1 + m1 + l1
// (32-bit words, low first), share p = l1 + h0: three XORs instead of four.
ZELK_HD Wide clmul64_classes(const Classes64& x, const Classes64& y) {
    const std::uint64_t l = clmul32_classes(x.lo, y.lo);
    const std::uint64_t h = clmul32_classes(x.hi, y.hi);
    const std::uint64_t m = clmul32_classes(classes_xor(x.lo, x.hi), classes_xor(y.lo, y.hi));
    const std::uint32_t p = (std::uint32_t)(l >> 32) ^ (std::uint32_t)h;
    const std::uint32_t w1 = (std::uint32_t)l ^ (std::uint32_t)m ^ p;
    const std::uint32_t w2 = (std::uint32_t)(h >> 32) ^ (std::uint32_t)(m >> 32) ^ p;
    return Wide{(l & 0xFFFFFFFFull) | ((std::uint64_t)w1 << 32), w2 | (h & 0xFFFFFFFF00000000ull)};
}

ZELK_HD Wide clmul64_holes(std::uint64_t x, std::uint64_t y) {
    return clmul64_classes(split_classes64(x), split_classes64(y));
}

// The carry-less square of a 32-bit word: squaring spreads bit u to bit 2u,
// and the cross terms of x_i * x_i come in equal pairs, so every column of the
// integer square x_i * x_i holds an even count except those of 2u. The square
// of class i has its bits at 2i modulo 8; classes 0 and 2 (and 1 and 3) have
// tents peaking four columns apart and share one accumulation.
ZELK_HD std::uint64_t clsquare32_classes(const Classes32& x) {
    using W = std::uint64_t;
    const W even = mad_wide(x.c[0], x.c[0], mul_wide(x.c[2], x.c[2])); // bits at 0 (mod 4)
    const W odd = mad_wide(x.c[1], x.c[1], mul_wide(x.c[3], x.c[3]));  // bits at 2 (mod 4)
    return (even & CLASS0_64) | (odd & (CLASS0_64 << 2));
}

ZELK_HD std::uint64_t clsquare32(std::uint32_t x) { return clsquare32_classes(split_classes(x)); }

ZELK_HD Wide clsquare64_classes(const Classes64& x) {
    return Wide{clsquare32_classes(x.lo), clsquare32_classes(x.hi)};
}

ZELK_HD Wide clsquare64_holes(std::uint64_t x) { return clsquare64_classes(split_classes64(x)); }

// ---- reduction modulo f ---------------------------------------------------------
//
// x^64 = r = x^4 + x^3 + x + 1 (mod f). A 128-bit value lo + hi*x^64 becomes
// lo + hi*r. hi*r = L + H*x^64 has up to 68 bits, H = hi>>63 + hi>>61 + hi>>60
// (the bits shifted past 63), and H*x^64 = H*r again, below 2^8. Since H*r fits
// in 64 bits, L + H*r = (hi + H)*r truncated to 64 bits; adding H changes only
// the low four bits of hi, so H is read before it is added. The truncated
// product by r = (1 + x)(1 + x^3) is two shift-and-add steps.
ZELK_HD std::uint64_t gf64_fold(std::uint64_t lo, std::uint64_t hi) {
    const std::uint32_t top = (std::uint32_t)(hi >> 32);
    const std::uint64_t h = hi ^ ((top >> 31) ^ (top >> 29) ^ (top >> 28));
    const std::uint64_t u = h ^ (h << 1);
    return lo ^ u ^ (u << 3);
}

ZELK_HD std::uint64_t gf64_reduce(Wide w) { return gf64_fold(w.lo, w.hi); }

// The same fold for a value of degree at most 126, such as a carry-less
// product or square of two reduced values: bit 63 of hi is clear, so H lacks
// its hi>>63 term.
ZELK_HD std::uint64_t gf64_fold_short(std::uint64_t lo, std::uint64_t hi) {
    const std::uint32_t top = (std::uint32_t)(hi >> 32);
    const std::uint64_t h = hi ^ ((top >> 29) ^ (top >> 28));
    const std::uint64_t u = h ^ (h << 1);
    return lo ^ u ^ (u << 3);
}

// ---- arithmetic policies --------------------------------------------------------
// A policy supplies the unreduced carry-less product and square, and (see
// DirectConstants) the products by the linear layers' constants. The R4 code
// below is written once over a policy.

struct HolesArith {
    // Products and squares from integer multiplies on classes (see Classes32), which
    // the S-box shares between its square and its first product.
    static constexpr bool splits_classes = true;
    static ZELK_HD Wide clmul(std::uint64_t x, std::uint64_t y) { return clmul64_holes(x, y); }
    static ZELK_HD Wide clsquare(std::uint64_t x) { return clsquare64_holes(x); }
    static ZELK_HD std::uint64_t fold(std::uint64_t lo, std::uint64_t hi) {
        return gf64_fold(lo, hi);
    }
    static ZELK_HD std::uint64_t fold_short(std::uint64_t lo, std::uint64_t hi) {
        return gf64_fold_short(lo, hi);
    }
};

#if defined(ZELK_HOST_PCLMUL)
struct PclmulArith {
    __attribute__((target("pclmul,sse4.1"))) static inline Wide clmul(std::uint64_t x,
                                                                      std::uint64_t y) {
        const __m128i p = _mm_clmulepi64_si128(_mm_cvtsi64_si128((long long)x),
                                               _mm_cvtsi64_si128((long long)y), 0);
        return Wide{(std::uint64_t)_mm_cvtsi128_si64(p), (std::uint64_t)_mm_extract_epi64(p, 1)};
    }
    __attribute__((target("pclmul,sse4.1"))) static inline Wide clsquare(std::uint64_t x) {
        return clmul(x, x);
    }
    // lo + hi*r with r = x^4 + x^3 + x + 1 = 0x1B by two carry-less products:
    // hi*r has at most 68 bits, and its top 4 bits times r at most 8.
    __attribute__((target("pclmul,sse4.1"))) static inline std::uint64_t fold(std::uint64_t lo,
                                                                              std::uint64_t hi) {
        const __m128i r = _mm_cvtsi64_si128((long long)zelk::r4::GF64_REDUCTION);
        const __m128i t = _mm_clmulepi64_si128(_mm_cvtsi64_si128((long long)hi), r, 0x00);
        const __m128i u = _mm_clmulepi64_si128(t, r, 0x01);
        return lo ^ (std::uint64_t)_mm_cvtsi128_si64(_mm_xor_si128(t, u));
    }

    // Whole R4 operations kept in vector registers, the same formulas as the
    // generic ones below (which the tests compare them with): moving every
    // 64-bit word between vector and general registers cost more than the
    // products themselves.
    using V = __m128i;
    __attribute__((target("pclmul,sse4.1"))) static inline V load(R4 u) {
        return _mm_set_epi64x((long long)u.b, (long long)u.a);
    }
    __attribute__((target("pclmul,sse4.1"))) static inline R4 store(V lo_lane_a, V lo_lane_b) {
        const V both = _mm_unpacklo_epi64(lo_lane_a, lo_lane_b);
        return R4{(std::uint64_t)_mm_cvtsi128_si64(both),
                  (std::uint64_t)_mm_extract_epi64(both, 1)};
    }
    // The 128-bit value w (low lane + high lane * x^64) reduced, in the low lane.
    __attribute__((target("pclmul,sse4.1"))) static inline V fold_lanes(V w) {
        const V r = _mm_cvtsi64_si128((long long)zelk::r4::GF64_REDUCTION);
        const V t = _mm_clmulepi64_si128(w, r, 0x01);
        const V u = _mm_clmulepi64_si128(t, r, 0x01);
        return _mm_xor_si128(_mm_xor_si128(w, t), u);
    }
    // (a + b y)(c + d y): the a half is ac + bd x^63, reduced once with the top
    // word of bd x^63 folded by r^2 = x^8 + x^6 + x^2 + 1 (see r4_mul).
    __attribute__((target("pclmul,sse4.1"))) static inline R4 mul_r4(R4 u, R4 v) {
        const V uu = load(u), vv = load(v);
        const V ac = _mm_clmulepi64_si128(uu, vv, 0x00);
        const V bd = _mm_clmulepi64_si128(uu, vv, 0x11);
        const V ux = _mm_xor_si128(uu, _mm_srli_si128(uu, 8));
        const V vx = _mm_xor_si128(vv, _mm_srli_si128(vv, 8));
        const V mm = _mm_clmulepi64_si128(ux, vx, 0x00);
        const V half = _mm_srli_epi64(bd, 1);                                     // [lo/x, hi/x]
        const V top = _mm_clmulepi64_si128(half, _mm_cvtsi64_si128(0x145), 0x01); // (hi/x) r^2
        const V shifted =
            _mm_xor_si128(_mm_slli_epi64(bd, 63), _mm_slli_si128(half, 8)); // bd x^63 below x^128
        const V a_half = fold_lanes(_mm_xor_si128(_mm_xor_si128(ac, shifted), top));
        const V b_half = fold_lanes(_mm_xor_si128(mm, ac));
        return store(a_half, b_half);
    }
    // (a + b y)^2 = (a^2 + b^2 x^63) + b^2 y.
    __attribute__((target("pclmul,sse4.1"))) static inline R4 square_r4(R4 u) {
        const V uu = load(u);
        const V aa = _mm_clmulepi64_si128(uu, uu, 0x00);
        const V bb =
            _mm_move_epi64(fold_lanes(_mm_clmulepi64_si128(uu, uu, 0x11))); // high lane cleared
        const V bb_x63 =
            _mm_xor_si128(_mm_slli_epi64(bb, 63), _mm_slli_si128(_mm_srli_epi64(bb, 1), 8));
        return store(fold_lanes(_mm_xor_si128(aa, bb_x63)), bb);
    }
    // Both halves times the GF64 constant k.
    __attribute__((target("pclmul,sse4.1"))) static inline R4 scale_r4(R4 u, std::uint64_t k) {
        const V uu = load(u), kk = _mm_cvtsi64_si128((long long)k);
        return store(fold_lanes(_mm_clmulepi64_si128(uu, kk, 0x00)),
                     fold_lanes(_mm_clmulepi64_si128(uu, kk, 0x01)));
    }
};
#endif

// ---- GF64 and R4 ----------------------------------------------------------------

// Folds a value of degree at most 126 (hi < 2^63) with the policy's cheaper
// fold for such values where it has one.
template <class A> ZELK_HD std::uint64_t fold_short(std::uint64_t lo, std::uint64_t hi) {
    if constexpr (requires { A::fold_short(lo, hi); }) {
        return A::fold_short(lo, hi);
    } else {
        return A::fold(lo, hi);
    }
}

template <class A> ZELK_HD std::uint64_t gf64_mul(std::uint64_t x, std::uint64_t y) {
    const Wide w = A::clmul(x, y);
    return A::fold(w.lo, w.hi);
}

// v * x^63 for a reduced v, as a 128-bit value not yet reduced.
ZELK_HD Wide times_x63(std::uint64_t v) { return Wide{v << 63, v >> 1}; }

// The R4 formulas below take each GF64 operand either as a value or, on the
// integer path, as its classes (Classes64): the same product and square, with
// the masking already done.
ZELK_HD std::uint64_t gf64_sum(std::uint64_t x, std::uint64_t y) { return x ^ y; }
ZELK_HD Classes64 gf64_sum(const Classes64& x, const Classes64& y) { return classes_xor(x, y); }
template <class A> ZELK_HD Wide clmul_of(std::uint64_t x, std::uint64_t y) {
    return A::clmul(x, y);
}
template <class A> ZELK_HD Wide clmul_of(const Classes64& x, const Classes64& y) {
    return clmul64_classes(x, y);
}
template <class A> ZELK_HD Wide clmul_of(const Classes64& x, std::uint64_t y) {
    return clmul64_classes(x, split_classes64(y));
}
template <class A> ZELK_HD Wide clsquare_of(std::uint64_t x) { return A::clsquare(x); }
template <class A> ZELK_HD Wide clsquare_of(const Classes64& x) { return clsquare64_classes(x); }

// (a + b y)(c + d y) = (ac + bd x^63) + (ad + bc + bd) y, since y^2 = y + x^63.
// Karatsuba: ac, bd and (a + b)(c + d) = ac + ad + bc + bd. For the a half, bd
// is reduced first: bd x^63 of a reduced bd has degree at most 126, and so has
// ac, so every fold here is the short one. (Folding the 190-bit ac + bd x^63 in
// one go cost more shifts than the extra short fold.)
//
// What one product costs on the GPU, and why it stays this way: nine 32x32
// products of sixteen IMAD.WIDE each (144), and about 250 logic operations:
// 72 class masks (a, b, c, d, the sums a + b and c + d, and the six Karatsuba
// middles, one LOP3 each per class word, sums fused with their masks), about
// 16 per 32x32 product to add its twelve accumulations and merge its four
// classes, 9 for the Karatsuba combines and some 35 for the three folds.
// Measured and rejected: a fold as lo + h + hx + hx^3 + hx^4 (+7 instructions);
// splitting a, b, c, d before adding them (no change: a fused mask costs what a
// class XOR does); sharing more classes across an S-box than x^2's (see
// r4_sbox: spills at 64 registers, or the round's loop state spilled around the
// call). Rejected on the count: Karatsuba over the classes (one IMAD.WIDE
// saved for two 64-bit shifts and four XORs), 16-bit limbs on IMAD (81 IMAD
// instead of 48 IMAD.WIDE per GF64 product, but three times the class masks),
// three classes on 32-bit limbs (a column may count 11 > 7), masking after the
// Karatsuba combine (16 masks instead of 24 per GF64 product, 12 combines
// instead of 3). Class 3's four products peak in the same column, so no further
// accumulation can be shared without overflowing at all-ones operands.
template <class A, class T, class U>
ZELK_HD R4 r4_mul_parts(const T& a, const T& b, const U& c, const U& d) {
    const Wide ac = clmul_of<A>(a, c);
    const Wide bd = clmul_of<A>(b, d);
    const Wide mm = clmul_of<A>(gf64_sum(a, b), gf64_sum(c, d));
    const Wide s = times_x63(fold_short<A>(bd.lo, bd.hi));
    return R4{fold_short<A>(ac.lo ^ s.lo, ac.hi ^ s.hi),
              fold_short<A>(mm.lo ^ ac.lo, mm.hi ^ ac.hi)};
}

template <class A> ZELK_HD_CALL R4 r4_mul(R4 u, R4 v) {
    if constexpr (requires { A::mul_r4(u, v); }) {
        return A::mul_r4(u, v);
    }
    return r4_mul_parts<A>(u.a, u.b, v.a, v.b);
}

// (a + b y)^2 = a^2 + b^2 y^2 = (a^2 + b^2 x^63) + b^2 y.
template <class A, class T> ZELK_HD R4 r4_square_parts(const T& a, const T& b) {
    const Wide aa = clsquare_of<A>(a);
    const Wide b2 = clsquare_of<A>(b);
    // Squares of reduced values have degree at most 126, and so has bb x^63.
    const std::uint64_t bb = fold_short<A>(b2.lo, b2.hi);
    const Wide s = times_x63(bb);
    return R4{fold_short<A>(aa.lo ^ s.lo, aa.hi ^ s.hi), bb};
}

template <class A> ZELK_HD R4 r4_square(R4 u) {
    if constexpr (requires { A::square_r4(u); }) {
        return A::square_r4(u);
    }
    return r4_square_parts<A>(u.a, u.b);
}

// An R4 value times a GF64 constant k (b half zero): both halves scale.
template <class A> ZELK_HD R4 r4_scale(R4 u, std::uint64_t k) {
    if constexpr (requires { A::scale_r4(u, k); }) {
        return A::scale_r4(u, k);
    }
    return R4{gf64_mul<A>(u.a, k), gf64_mul<A>(u.b, k)};
}

// The product of u, given as the classes of its halves, by v: a call on the GPU
// like r4_mul, whose sixteen class words take more argument registers than u
// itself.
template <class A> ZELK_HD_CALL R4 r4_mul_classes(Classes64 a, Classes64 b, R4 v) {
    return r4_mul_parts<A>(a, b, v.a, v.b);
}

// u * v and u^2 in one call: on the integer path the classes of u, split once,
// serve the square and the product, which masks only v. The square comes
// first, so that only its four result words wait across the product.
struct R4ProductAndSquare {
    R4 product;
    R4 square;
};

template <class A> ZELK_HD_CALL R4ProductAndSquare r4_mul_square(R4 u, R4 v) {
    if constexpr (requires { requires A::splits_classes; }) {
        const Classes64 ua = split_classes64(u.a), ub = split_classes64(u.b);
        const R4 square = r4_square_parts<A>(ua, ub);
        return R4ProductAndSquare{r4_mul_parts<A>(ua, ub, v.a, v.b), square};
    } else {
        return R4ProductAndSquare{r4_mul<A>(u, v), r4_square<A>(u)};
    }
}

// x^7 = x^3 * x^4 with x^3 = x^2 * x and x^4 = (x^2)^2: two squares, two products.
// Either way the classes of x^2 are split once for its square and the product
// x^2 * x. With `share_classes` (on the integer path) the caller splits them and
// passes them to the product call, whose sixteen class arguments take twelve
// more registers than x^2 itself: only the full rounds, whose other elements
// wait in local memory anyway, can give the call those registers. The partial
// round keeps its three other elements in registers across the calls, and
// takes x^3 and x^4 from one call on x^2 and x (r4_mul_square), which spills
// nothing; passing it the classes of x as well, or making the whole S-box one
// call that splits x and x^2 once, spills at 64 registers.
template <class A, bool share_classes = false> ZELK_HD R4 r4_sbox(R4 x) {
    const R4 x2 = r4_square<A>(x);
    if constexpr (share_classes && requires { requires A::splits_classes; }) {
        const Classes64 x2a = split_classes64(x2.a), x2b = split_classes64(x2.b);
        const R4 x4 = r4_square_parts<A>(x2a, x2b);
        const R4 x3 = r4_mul_classes<A>(x2a, x2b, x);
        return r4_mul<A>(x3, x4);
    } else {
        const R4ProductAndSquare x3_x4 = r4_mul_square<A>(x2, x);
        return r4_mul<A>(x3_x4.product, x3_x4.square);
    }
}

// ---- the permutation's constants in R4 ---------------------------------------------
// The linear layers multiply by six fixed GF64 constants, named by these ids.
// A policy multiplies by them with A::scale<id>(u); DirectConstants below does it
// with the policy's own product, table-driven policies with lookups.
enum ConstantId : int { K0 = 0, K1 = 1, K2 = 2, K3 = 3, TWO = 4, FOUR = 5 };

// R4(2) and R4(4) = R4(2)^2, the two constants of the external matrix, and the
// folded internal diagonal K_i = R4(d_i + 1). All lie in GF64 (b half zero).
// R4(2) is the image of the tower generator g.
inline constexpr std::uint64_t R4_TWO = zelk::r4::R4_GENERATOR_IMAGES[0];
inline constexpr std::uint64_t R4_FOUR = zelk::r4::gf64_mul(R4_TWO, R4_TWO);
ZELK_HD constexpr std::uint64_t r4_folded_k(int i) {
    using namespace zelk::r4;
    return i == 0 ? R4_FOLDED_K0 : i == 1 ? R4_FOLDED_K1 : i == 2 ? R4_FOLDED_K2 : R4_FOLDED_K3;
}

ZELK_HD constexpr std::uint64_t r4_constant(int id) {
    return id == TWO ? R4_TWO : id == FOUR ? R4_FOUR : r4_folded_k(id);
}

// Constant products through the policy's own carry-less product.
template <class A> struct DirectConstants : A {
    template <int id> static ZELK_HD R4 scale(R4 u) { return r4_scale<A>(u, r4_constant(id)); }
};

// The four elements by value: what the linear layers' calls take and return.
struct State4 {
    R4 e[4];
};

// The external matrix
//   5 7 1 3 / 4 6 1 1 / 1 3 5 7 / 1 1 4 6
// by its addition network; the integer labels add as bit patterns
// (5 = 4 + 1, 7 = 4 + 2 + 1, 3 = 2 + 1, 6 = 4 + 2).
// A call on the GPU, unlike the internal layer: inlined into the full round,
// even with byte tables, it spills (52 bytes on sm_89).
template <class A> ZELK_HD_CALL State4 external_layer_of(State4 s) {
    const R4 t0 = r4_add(s.e[0], s.e[1]);
    const R4 t1 = r4_add(s.e[2], s.e[3]);
    const R4 t2 = r4_add(A::template scale<TWO>(s.e[1]), t1);
    const R4 t3 = r4_add(A::template scale<TWO>(s.e[3]), t0);
    const R4 t4 = r4_add(A::template scale<FOUR>(t1), t3);
    const R4 t5 = r4_add(A::template scale<FOUR>(t0), t2);
    return State4{{r4_add(t3, t5), t5, r4_add(t2, t4), t4}};
}

template <class A> ZELK_HD void external_layer(R4 (&s)[4]) {
    const State4 y = external_layer_of<A>(State4{{s[0], s[1], s[2], s[3]}});
    s[0] = y.e[0];
    s[1] = y.e[1];
    s[2] = y.e[2];
    s[3] = y.e[3];
}

// The internal matrix: all ones off the diagonal, d_i on it. With
// S = s0 + s1 + s2 + s3, y_i = S + s_i + d_i s_i = S + K_i s_i.
// Inlined into the partial round: with byte tables its 64 lookups need one
// register each for their indices, and the round's registers hold them without
// spilling, so the call's argument and result moves are saved. (With 6-bit
// fields of a shift and a mask each, it was a call: inlined, it crowded out the
// round's other registers.)
template <class A> ZELK_HD State4 internal_layer_of(State4 s) {
    const R4 sum = r4_add(r4_add(s.e[0], s.e[1]), r4_add(s.e[2], s.e[3]));
    return State4{
        {r4_add(sum, A::template scale<K0>(s.e[0])), r4_add(sum, A::template scale<K1>(s.e[1])),
         r4_add(sum, A::template scale<K2>(s.e[2])), r4_add(sum, A::template scale<K3>(s.e[3]))}};
}

template <class A> ZELK_HD void internal_layer(R4 (&s)[4]) {
    const State4 y = internal_layer_of<A>(State4{{s[0], s[1], s[2], s[3]}});
    s[0] = y.e[0];
    s[1] = y.e[1];
    s[2] = y.e[2];
    s[3] = y.e[3];
}

// Round constants: rc[i][r] is the a half of R4(RC[i][r]); the b half is zero.
// The four S-boxes of a full round run one after another in a rolled loop over
// the state parked in a small local array: with one S-box in flight and the
// other elements out of the registers, the R4 product calls have the registers
// they need.
template <class A> ZELK_HD void full_round(R4 (&s)[4], const std::uint64_t (*rc)[66], int r) {
    R4 parked[4] = {s[0], s[1], s[2], s[3]};
    ZELK_NO_UNROLL
    for (int i = 0; i < 4; ++i)
        parked[i] = r4_sbox<A, true>(R4{parked[i].a ^ rc[i][r], parked[i].b});
    s[0] = parked[0];
    s[1] = parked[1];
    s[2] = parked[2];
    s[3] = parked[3];
    external_layer<A>(s);
}

template <class A> ZELK_HD void partial_round(R4 (&s)[4], const std::uint64_t (*rc)[66], int r) {
    s[0] = r4_sbox<A>(R4{s[0].a ^ rc[0][r], s[0].b});
    internal_layer<A>(s);
}

// The permutation: the external matrix, 4 full rounds, 58 partial rounds and
// 4 full rounds. The loops stay rolled: the per-nonce path is this code three
// times over, and its instruction count is measured from these loops.
template <class A> ZELK_HD void permute(R4 (&s)[4], const std::uint64_t (*rc)[66]) {
    external_layer<A>(s);
    // The round index waits in local memory while a round runs (a volatile
    // array, which the compiler does not lift into a register): the product
    // and table-lookup calls leave no register free across them, and one
    // planned load and store per round beat a spill the compiler places. It
    // is read again after the round rather than held across it.
    volatile int round_index[1] = {0};
    ZELK_NO_UNROLL
    for (;;) {
        full_round<A>(s, rc, round_index[0]);
        const int r = round_index[0];
        round_index[0] = r + 1;
        if (r == 3) break;
    }
    ZELK_NO_UNROLL
    for (;;) {
        partial_round<A>(s, rc, round_index[0]);
        const int r = round_index[0];
        round_index[0] = r + 1;
        if (r == 61) break;
    }
    ZELK_NO_UNROLL
    for (;;) {
        full_round<A>(s, rc, round_index[0]);
        const int r = round_index[0];
        if (r == 65) break;
        round_index[0] = r + 1;
    }
}

// ---- nonces ---------------------------------------------------------------------------

// Trailing one bits of a 128-bit value (lo, hi); 128 for the all-ones value.
ZELK_HD int trailing_ones(std::uint64_t lo, std::uint64_t hi) {
#if defined(__CUDA_ARCH__)
    if (~lo != 0) return __ffsll((long long)~lo) - 1;
    if (~hi != 0) return 64 + __ffsll((long long)~hi) - 1;
#else
    if (~lo != 0) return __builtin_ctzll(~lo);
    if (~hi != 0) return 64 + __builtin_ctzll(~hi);
#endif
    return 128;
}

// Converts a tower value with a nibble table [32][16] of R4 images.
template <class Table>
ZELK_HD R4 tower_to_r4_nibbles(const Table& table, std::uint64_t lo, std::uint64_t hi) {
    R4 v{0, 0};
    ZELK_UNROLL
    for (int p = 0; p < 16; ++p) {
        v = r4_add(v, R4{table[p][(lo >> (4 * p)) & 15].a, table[p][(lo >> (4 * p)) & 15].b});
        v = r4_add(
            v, R4{table[16 + p][(hi >> (4 * p)) & 15].a, table[16 + p][(hi >> (4 * p)) & 15].b});
    }
    return v;
}

// Converts an R4 value to a 128-bit value (lo, hi) through a nibble table
// [32][16] whose entries have members lo and hi; positions 0..15 cover a.
template <class Table> ZELK_HD Wide r4_convert_nibbles(const Table& table, R4 v) {
    Wide w{0, 0};
    ZELK_UNROLL
    for (int p = 0; p < 16; ++p) {
        const auto& ea = table[p][(v.a >> (4 * p)) & 15];
        const auto& eb = table[16 + p][(v.b >> (4 * p)) & 15];
        w.lo ^= ea.lo ^ eb.lo;
        w.hi ^= ea.hi ^ eb.hi;
    }
    return w;
}

} // namespace zelk::kernel
