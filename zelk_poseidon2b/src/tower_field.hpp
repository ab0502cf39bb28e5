#pragma once
// Multiplication in the tower representation of GF(2^128): GF(2^8) with the AES
// polynomial, then four quadratic extensions X^2 = X + c. It defines the field
// and is used to build and check tables, not on the hot path.

#include "gf128.hpp"

namespace zelk {

Gf128 tower_mul(Gf128 a, Gf128 b);

} // namespace zelk
