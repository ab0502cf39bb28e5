#include "field_conversion.hpp"

#include "error.hpp"
#include "nibble_table.hpp"
#include "scalar_field.hpp"

#include <utility>

namespace zelk {

namespace {

struct ConversionTables {
    BitMatrix t2f;
    BitMatrix f2t;
    NibbleTable t2f_nibbles;
    NibbleTable f2t_nibbles;
};

bool bit(Gf128 v, int i) { return ((i < 64 ? v.lo >> i : v.hi >> (i - 64)) & 1) != 0; }

// Tower bit i is g^(i mod 8)·X3^(bit 3 of i)·X4^(bit 4)·X5^(bit 5)·X6^(bit 6);
// T2F is a ring homomorphism, so its image is the product of the generator
// images. The scalar product is used so that building tables never depends on
// the back-end choice.
BitMatrix build_t2f() {
    std::array<Gf128, 8> g_pow{};
    g_pow[0] = Gf128{1, 0};
    for (int k = 1; k < 8; ++k)
        g_pow[k] = scalar::mul(g_pow[k - 1], T2F_GENERATOR_IMAGES[0]);
    BitMatrix m{};
    for (int i = 0; i < 128; ++i) {
        Gf128 v = g_pow[i & 7];
        for (int level = 0; level < 4; ++level) {
            if ((i >> (3 + level)) & 1) v = scalar::mul(v, T2F_GENERATOR_IMAGES[1 + level]);
        }
        m[i] = v;
    }
    return m;
}

// Inverts a matrix given by column images with Gauss-Jordan elimination on
// (image, preimage) pairs: XORing pairs keeps image = M·preimage, and once the
// images are the unit vectors x^p, the preimages are the inverse's columns.
BitMatrix invert(const BitMatrix& m) {
    std::array<std::pair<Gf128, Gf128>, 128> pairs;
    for (int i = 0; i < 128; ++i) {
        pairs[i] = {m[i], Gf128::from_u128(static_cast<u128>(1) << i)};
    }
    for (int p = 0; p < 128; ++p) {
        int pivot = p;
        while (pivot < 128 && !bit(pairs[pivot].first, p))
            ++pivot;
        if (pivot == 128) fatal("tower-to-flat matrix is singular");
        std::swap(pairs[p], pairs[pivot]);
        for (int i = 0; i < 128; ++i) {
            if (i != p && bit(pairs[i].first, p)) {
                pairs[i].first = gf_add(pairs[i].first, pairs[p].first);
                pairs[i].second = gf_add(pairs[i].second, pairs[p].second);
            }
        }
    }
    BitMatrix inv{};
    for (int p = 0; p < 128; ++p)
        inv[p] = pairs[p].second;
    return inv;
}

NibbleTable build_nibbles(const BitMatrix& m) {
    NibbleTable t{};
    for (int p = 0; p < 32; ++p) {
        for (int v = 0; v < 16; ++v) {
            Gf128 acc{};
            for (int b = 0; b < 4; ++b) {
                if ((v >> b) & 1) acc = gf_add(acc, m[4 * p + b]);
            }
            t[p][v] = acc;
        }
    }
    return t;
}

const ConversionTables& tables() {
    static const ConversionTables t = [] {
        ConversionTables c;
        c.t2f = build_t2f();
        c.f2t = invert(c.t2f);
        c.t2f_nibbles = build_nibbles(c.t2f);
        c.f2t_nibbles = build_nibbles(c.f2t);
        return c;
    }();
    return t;
}

} // namespace

const BitMatrix& t2f_matrix() { return tables().t2f; }
const BitMatrix& f2t_matrix() { return tables().f2t; }
const NibbleTable& t2f_nibble_table() { return tables().t2f_nibbles; }
const NibbleTable& f2t_nibble_table() { return tables().f2t_nibbles; }

Gf128 apply_nibble_table(const NibbleTable& table, Gf128 x) {
    return zelk::apply_nibble_table<Gf128>(table, x.lo, x.hi, gf_add);
}

Gf128 to_flat(Gf128 tower) { return apply_nibble_table(t2f_nibble_table(), tower); }
Gf128 to_tower(Gf128 flat) { return apply_nibble_table(f2t_nibble_table(), flat); }

} // namespace zelk
