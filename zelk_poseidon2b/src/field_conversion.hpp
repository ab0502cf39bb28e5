#pragma once
// The isomorphism between the tower representation (canonical) and the flat
// representation of GF(2^128), and back.
//
// Offers the two 128 x 128 bit matrices as 128 column images (image of bit 0
// first), their nibble tables ([position 0..31][nibble value 0..15], entry
// [p][v] the image of v·2^(4p)), and `to_flat` / `to_tower`. Everything is
// built once, on first use, from the images of the five tower generators.

#include "gf128.hpp"

#include <array>

namespace zelk {

using BitMatrix = std::array<Gf128, 128>;
using NibbleTable = std::array<std::array<Gf128, 16>, 32>;

// Flat images of the tower generators g, X3, X4, X5, X6.
inline constexpr std::array<Gf128, 5> T2F_GENERATOR_IMAGES = {
    Gf128{0x7573DA4A5F7710EDull, 0x3D5BD35C94646A24ull},
    Gf128{0xBD3D5A025C8D370Aull, 0x6198D3A7B756C056ull},
    Gf128{0x297B823812957B8Cull, 0x5C4FEB37D9AD179Bull},
    Gf128{0xA401DC6270F59C10ull, 0x0C9AC57D3E240265ull},
    Gf128{0x521EF0FD91F39162ull, 0x9B027A35E430DDAAull},
};

const BitMatrix& t2f_matrix();
const BitMatrix& f2t_matrix();
const NibbleTable& t2f_nibble_table();
const NibbleTable& f2t_nibble_table();

// The XOR over p of table[p][nibble p of x].
Gf128 apply_nibble_table(const NibbleTable& table, Gf128 x);

// Tower to flat.
Gf128 to_flat(Gf128 tower);
// Flat to tower.
Gf128 to_tower(Gf128 flat);

} // namespace zelk
