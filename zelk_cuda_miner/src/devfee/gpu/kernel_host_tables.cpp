/*
 * Fills the CUDA unit's constant-table record from the program's field constants. Each constant is
 * converted to flat form and repacked as a lo/hi pair. The record starts zeroed, so any field not
 * set here stays zero.
 */
#include "devfee/gpu/kernel_host_tables.hpp"

#include "field_conversion.hpp"
#include "permutation_constants.hpp"

namespace zelk {
namespace {

ZelkU128 record(Gf128 v) { return ZelkU128{v.lo, v.hi}; }

void copy_nibble_table(const NibbleTable& from, ZelkU128 (&to)[32][16]) {
    for (int p = 0; p < 32; ++p) {
        for (int v = 0; v < 16; ++v)
            to[p][v] = record(from[p][v]);
    }
}

} // namespace

KernelHostTables build_kernel_host_tables() {
    KernelHostTables tables{};
    for (int i = 0; i < PERMUTATION_WIDTH; ++i) {
        for (int r = 0; r < ROUNDS; ++r)
            tables.round_constants[i][r] = record(to_flat(RC[i][r]));
    }
    tables.two = record(to_flat(Gf128{2, 0}));
    tables.four = record(to_flat(Gf128{4, 0}));
    for (int i = 0; i < 4; ++i)
        tables.partial_diag[i] = record(to_flat(MATRIX_M_I_DIAGONAL[i]));
    copy_nibble_table(t2f_nibble_table(), tables.tower_to_flat);
    copy_nibble_table(f2t_nibble_table(), tables.flat_to_tower);
    // Entry i: the flat image of 2^i - 1, the low i bits set.
    for (int i = 0; i <= 128; ++i) {
        // Shifting a 128-bit 1 left by 128 is undefined, so the full mask is built directly. For
        // example, i = 3 gives 0b111 and i = 0 gives 0.
        const u128 ones = i == 128 ? ~u128{0} : (u128{1} << i) - 1;
        tables.increment_delta[i] = record(to_flat(Gf128::from_u128(ones)));
    }
    return tables;
}

} // namespace zelk
