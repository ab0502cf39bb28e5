/*
 * Routes single flat-field products and squares to one of the back-ends: the portable integer
 * kernels, the inline PCLMULQDQ kernels wrapped in target-attributed helpers, or one lane of the
 * vectorised core's paired arithmetic. The overloads without a back-end forward to
 * `resolved_backend()`.
 */
#include "flat_field.hpp"

#include "batch.hpp"
#include "pclmul_field.hpp"
#include "scalar_field.hpp"

namespace zelk {

namespace {

ZELK_TARGET_PCLMUL Gf128 mul_pclmul(Gf128 a, Gf128 b) {
    return pclmul::store(pclmul::mul(pclmul::load(a), pclmul::load(b)));
}

ZELK_TARGET_PCLMUL Gf128 square_pclmul(Gf128 a) {
    return pclmul::store(pclmul::square(pclmul::load(a)));
}

} // namespace

Gf128 gf_mul_scalar(Gf128 a, Gf128 b) { return scalar::mul(a, b); }
Gf128 gf_square_scalar(Gf128 a) { return scalar::square(a); }

// The vectorised back-ends compute a single product in one lane of the core's
// paired arithmetic.
Gf128 gf_mul(Gf128 a, Gf128 b, CpuBackend backend) {
    switch (backend) {
    case CpuBackend::Scalar:
        return scalar::mul(a, b);
    case CpuBackend::Pclmul:
        return mul_pclmul(a, b);
    case CpuBackend::Avx2:
    case CpuBackend::Avx512:
        // Lane 1 multiplies zero by zero and its result is dropped; only lane 0 is returned.
        return batch::mul_pair({a, Gf128{}}, {b, Gf128{}})[0];
    }
    // Reached only for a value outside the listed enumerators; it falls back to the portable
    // kernel.
    return scalar::mul(a, b);
}

Gf128 gf_square(Gf128 a, CpuBackend backend) {
    switch (backend) {
    case CpuBackend::Scalar:
        return scalar::square(a);
    case CpuBackend::Pclmul:
        return square_pclmul(a);
    case CpuBackend::Avx2:
    case CpuBackend::Avx512:
        return batch::square_pair({a, Gf128{}})[0];
    }
    return scalar::square(a);
}

Gf128 gf_mul(Gf128 a, Gf128 b) { return gf_mul(a, b, resolved_backend()); }
Gf128 gf_square(Gf128 a) { return gf_square(a, resolved_backend()); }

} // namespace zelk
