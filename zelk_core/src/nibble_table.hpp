#pragma once
// A linear map on 128-bit values given as a nibble table: entry [p][v] is the
// image of nibble value v at nibble position p (0..31, least significant
// first), and the image of x is the XOR over p of table[p][nibble p of x].

#include <cstdint>

namespace zelk {

// `add` is the XOR of two entries.
template <class Entry, class Table, class Add>
constexpr Entry apply_nibble_table(const Table& table, std::uint64_t lo, std::uint64_t hi,
                                   Add add) {
    Entry acc{};
    for (int p = 0; p < 16; ++p) {
        acc = add(acc, table[p][(lo >> (4 * p)) & 15]);
        acc = add(acc, table[16 + p][(hi >> (4 * p)) & 15]);
    }
    return acc;
}

} // namespace zelk
