/*
 * Picks the flat permutation for a back-end: the shared general form built with the integer
 * kernels or with the PCLMULQDQ kernels, or the vectorised core for Avx2 and Avx512. Both general
 * builds read the same flat constants, which are prepared on first use. `permute` converts each
 * tower element to flat, runs the flat permutation and converts back, so its callers never see
 * flat values.
 */
#include "native/permutation.hpp"

#include "batch.hpp"
#include "field_conversion.hpp"
#include "native/general_permutation.hpp"
#include "pclmul_field.hpp"
#include "scalar_field.hpp"

namespace zelk {

namespace {

struct ScalarOps {
    using Elem = Gf128;
    static Elem load(Gf128 v) { return v; }
    static Gf128 store(Elem v) { return v; }
    static Elem add(Elem a, Elem b) { return gf_add(a, b); }
    static Elem mul(Elem a, Elem b) { return scalar::mul(a, b); }
    static Elem square(Elem a) { return scalar::square(a); }
};

// Elements stay in 128-bit registers between operations; load and store convert to and from
// `Gf128` only at the permutation's entry and exit.
struct PclmulOps {
    using Elem = __m128i;
    ZELK_TARGET_PCLMUL static Elem load(Gf128 v) { return pclmul::load(v); }
    ZELK_TARGET_PCLMUL static Gf128 store(Elem v) { return pclmul::store(v); }
    ZELK_TARGET_PCLMUL static Elem add(Elem a, Elem b) { return _mm_xor_si128(a, b); }
    ZELK_TARGET_PCLMUL static Elem mul(Elem a, Elem b) { return pclmul::mul(a, b); }
    ZELK_TARGET_PCLMUL static Elem square(Elem a) { return pclmul::square(a); }
};

void permute_flat_scalar(Gf128* state) {
    native::permute_general<ScalarOps>(state, flat_permutation_constants());
}

// `flatten` inlines the whole general path into this PCLMUL-targeted function,
// so every field operation compiles to inline PCLMULQDQ code.
__attribute__((target("pclmul,sse4.1"), flatten)) void permute_flat_pclmul(Gf128* state) {
    native::permute_general<PclmulOps>(state, flat_permutation_constants());
}

} // namespace

void permute_flat(PermutationState& state, CpuBackend backend) {
    switch (backend) {
    case CpuBackend::Scalar:
        permute_flat_scalar(state.data());
        return;
    case CpuBackend::Pclmul:
        permute_flat_pclmul(state.data());
        return;
    case CpuBackend::Avx2:
    case CpuBackend::Avx512:
        batch::permute_flat_vectorised(state);
        return;
    }
}

void permute_flat(PermutationState& state) { permute_flat(state, resolved_backend()); }

// All four elements are converted before permuting, because both matrices feed every element into
// the others, so none of them can stay in tower form.
void permute(PermutationState& state, CpuBackend backend) {
    for (auto& e : state)
        e = to_flat(e);
    permute_flat(state, backend);
    for (auto& e : state)
        e = to_tower(e);
}

void permute(PermutationState& state) { permute(state, resolved_backend()); }

} // namespace zelk
