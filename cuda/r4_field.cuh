#pragma once
// The R4 representation of GF(2^128), the form the search kernel computes in.
//
// GF64 is GF(2^64) in the polynomial basis modulo x^64 + x^4 + x^3 + x + 1. An
// R4 element (a, b) stands for a + b*y with y^2 = y + x^63, a and b in GF64.
// The tower form maps to it through R4_BASIS, the isomorphism from the
// tower's GF(2^64) (low word of a tower value) onto GF64, fixed by where it
// sends the tower generators g, X3, X4, X5:
//     t_lo + t_hi*X6  ->  a = B(t_lo) + B(t_hi)*R4_SHIFT,  b = B(t_hi).
// This respects multiplication because R4_SHIFT^2 + R4_SHIFT + B(c128) = x^63,
// i.e. X6 -> R4_SHIFT + y satisfies the tower's X6^2 = X6 + c128.
//
// Everything here is host+device, written for clarity rather than speed: it is
// used to build and check tables, never in the hot loop.

#include "cuda_platform.cuh"

#include <cstdint>

namespace zelk::kernel {
// An R4 value a + b*y: the one R4 element type of the unit, in the kernel's
// registers and in the tables alike.
struct R4 {
    std::uint64_t a; // low 64 bits in memory
    std::uint64_t b;
};
static_assert(sizeof(R4) == 16);
} // namespace zelk::kernel

namespace zelk::r4 {

// The name the table code and the device symbols use.
using R4Element = kernel::R4;

inline constexpr std::uint64_t GF64_REDUCTION = 0x1B; // x^4 + x^3 + x + 1
inline constexpr std::uint64_t R4_SHIFT = 0xB23483ED1D2E2606ULL;
inline constexpr std::uint64_t R4_BASIS_C128 = 0x8409F10FD94A3D23ULL;  // B(c128)
inline constexpr std::uint64_t R4_SHIFT_CHECK = 0x323483ED1D2E2606ULL; // R4_SHIFT + x^63
// Images of the tower generators g, X3, X4, X5 under R4_BASIS.
inline constexpr std::uint64_t R4_GENERATOR_IMAGES[4] = {
    0x0DA5664F2DB6075DULL, 0xB049A462E02D58ABULL, 0xE323119E48986D29ULL, 0xF3B74EBF52A77C9EULL};
// K_i = R4(d_i + 1) for the internal matrix diagonal; all lie in GF64. (Scalars,
// which device code may read; the array is for host code.)
inline constexpr std::uint64_t R4_FOLDED_K0 = 0x534816EE5CDCC0D9ULL;
inline constexpr std::uint64_t R4_FOLDED_K1 = 0xEF143CA947D4B534ULL;
inline constexpr std::uint64_t R4_FOLDED_K2 = 0x4ABED34F037695F7ULL;
inline constexpr std::uint64_t R4_FOLDED_K3 = 0xA845BDE7CA328CF1ULL;
inline constexpr std::uint64_t R4_FOLDED_DIAG[4] = {R4_FOLDED_K0, R4_FOLDED_K1, R4_FOLDED_K2,
                                                    R4_FOLDED_K3};

// Shift-and-add product: for each set bit i of y, add x*x^i; multiplying by x
// is a left shift that folds the bit leaving position 63 back in as 0x1B.
ZELK_HOST_DEVICE constexpr std::uint64_t gf64_mul(std::uint64_t x, std::uint64_t y) {
    std::uint64_t r = 0;
    for (int i = 0; i < 64; ++i) {
        if ((y >> i) & 1) r ^= x;
        x = (x << 1) ^ ((x >> 63) ? GF64_REDUCTION : 0);
    }
    return r;
}

// Column i of R4_BASIS: the image of tower bit i, which is the monomial
// g^(i mod 8) * X3^(bit 3 of i) * X4^(bit 4 of i) * X5^(bit 5 of i).
constexpr std::uint64_t r4_basis_column(int i) {
    std::uint64_t image = 1;
    for (int k = 0; k < (i & 7); ++k)
        image = gf64_mul(image, R4_GENERATOR_IMAGES[0]);
    for (int level = 1; level < 4; ++level) {
        if ((i >> (level + 2)) & 1) image = gf64_mul(image, R4_GENERATOR_IMAGES[level]);
    }
    return image;
}

// A GF(2)-linear map on 64 bits given by its 64 column images.
ZELK_HOST_DEVICE constexpr std::uint64_t apply_columns(const std::uint64_t* columns,
                                                       std::uint64_t v) {
    std::uint64_t r = 0;
    for (int i = 0; i < 64; ++i) {
        if ((v >> i) & 1) r ^= columns[i];
    }
    return r;
}

// Gauss-Jordan elimination over GF(2) on columns. Invariant: columns[k] is the
// image of preimage[k]. Pivoting makes every image a unit vector e_j, at which
// point preimage[j] is the inverse's column j. Returns false when singular.
constexpr bool invert_columns(const std::uint64_t* columns, std::uint64_t* inverse) {
    std::uint64_t image[64] = {};
    std::uint64_t preimage[64] = {};
    for (int k = 0; k < 64; ++k) {
        image[k] = columns[k];
        preimage[k] = std::uint64_t{1} << k;
    }
    for (int j = 0; j < 64; ++j) {
        int pivot = -1;
        for (int k = j; k < 64; ++k) {
            if ((image[k] >> j) & 1) {
                pivot = k;
                break;
            }
        }
        if (pivot < 0) return false;
        std::uint64_t t = image[j];
        image[j] = image[pivot];
        image[pivot] = t;
        t = preimage[j];
        preimage[j] = preimage[pivot];
        preimage[pivot] = t;
        for (int k = 0; k < 64; ++k) {
            if (k != j && ((image[k] >> j) & 1)) {
                image[k] ^= image[j];
                preimage[k] ^= preimage[j];
            }
        }
    }
    for (int k = 0; k < 64; ++k)
        inverse[k] = preimage[k];
    return true;
}

// Tower value (lo, hi) to R4, with `basis` the 64 columns of R4_BASIS.
ZELK_HOST_DEVICE constexpr R4Element tower_to_r4(const std::uint64_t* basis, std::uint64_t lo,
                                                 std::uint64_t hi) {
    const std::uint64_t b = apply_columns(basis, hi);
    return R4Element{apply_columns(basis, lo) ^ gf64_mul(b, R4_SHIFT), b};
}

// R4 back to the tower value (lo, hi), with `inverse` the columns of R4_BASIS^-1:
// t_hi = B^-1(b) and t_lo = B^-1(a + b*R4_SHIFT).
struct TowerWords {
    std::uint64_t lo;
    std::uint64_t hi;
};
ZELK_HOST_DEVICE constexpr TowerWords r4_to_tower(const std::uint64_t* inverse, R4Element v) {
    return TowerWords{apply_columns(inverse, v.a ^ gf64_mul(v.b, R4_SHIFT)),
                      apply_columns(inverse, v.b)};
}

} // namespace zelk::r4
