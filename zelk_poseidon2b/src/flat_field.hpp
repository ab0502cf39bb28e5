#pragma once
// Arithmetic in the flat representation of GF(2^128): polynomials modulo
// x^128 + x^7 + x^2 + x + 1, bit i the coefficient of x^i (no bit reflection).
//
// `gf_mul` and `gf_square` run on the process's CPU back-end; the overloads
// taking a `CpuBackend` run on that one (the caller makes sure the processor
// has it, see `backend_supported`). Every back-end computes the same function.

#include "cpu.hpp"
#include "gf128.hpp"

namespace zelk {

Gf128 gf_mul(Gf128 a, Gf128 b);
Gf128 gf_square(Gf128 a);

Gf128 gf_mul(Gf128 a, Gf128 b, CpuBackend backend);
Gf128 gf_square(Gf128 a, CpuBackend backend);

// The portable integer formulation, usable on any processor.
Gf128 gf_mul_scalar(Gf128 a, Gf128 b);
Gf128 gf_square_scalar(Gf128 a);

} // namespace zelk
