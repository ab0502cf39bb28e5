// The kernel constant tables and the per-device context: what the host builds,
// what zelk_cuda_create checks and uploads, and how it fails and cleans up.

#include "devfee/gpu/cuda_device.hpp"
#include "devfee/gpu/kernel_host_tables.hpp"
#include "device_tables.cuh"
#include "emulation/emulated_faults.hpp"
#include "field_conversion.hpp"
#include "permutation_constants.hpp"
#include "tower_field.hpp"

#include <gtest/gtest.h>

#include "kernel_tables.hpp"

#include <cstring>
#include <random>

namespace zelk {
namespace {

using namespace zelk::emulation;
using zelk::r4::R4Element;

// u and g convert field by field between the two 128-bit structs. same compares without needing an
// operator==.
ZelkU128 u(Gf128 v) { return ZelkU128{v.lo, v.hi}; }
Gf128 g(ZelkU128 v) { return Gf128{v.lo, v.hi}; }
bool same(ZelkU128 a, ZelkU128 b) { return a.lo == b.lo && a.hi == b.hi; }
bool same(R4Element a, R4Element b) { return a.a == b.a && a.b == b.b; }

template <class Entry>
Entry nibble_convert(const Entry (&table)[32][16], std::uint64_t lo, std::uint64_t hi) {
    Entry r{};
    for (int p = 0; p < 32; ++p) {
        const Entry& e = table[p][((p < 16 ? lo : hi) >> (4 * (p % 16))) & 15];
        std::uint64_t* out = reinterpret_cast<std::uint64_t*>(&r);
        const std::uint64_t* in = reinterpret_cast<const std::uint64_t*>(&e);
        out[0] ^= in[0];
        out[1] ^= in[1];
    }
    return r;
}

template <class Entry>
Entry byte_convert(const Entry (&table)[16][256], std::uint64_t lo, std::uint64_t hi) {
    Entry r{};
    for (int k = 0; k < 16; ++k) {
        const Entry& e = table[k][((k < 8 ? lo : hi) >> (8 * (k % 8))) & 255];
        std::uint64_t* out = reinterpret_cast<std::uint64_t*>(&r);
        const std::uint64_t* in = reinterpret_cast<const std::uint64_t*>(&e);
        out[0] ^= in[0];
        out[1] ^= in[1];
    }
    return r;
}

// Both conversions read the device tables that KernelTables::SetUpTestSuite uploads.
R4Element to_r4(Gf128 tower) { return nibble_convert(c_tower_to_r4, tower.lo, tower.hi); }
Gf128 r4_to_tower(R4Element v) { return g(nibble_convert(c_r4_to_tower, v.a, v.b)); }

// (a0 + b0 y)(a1 + b1 y) with y^2 = y + x^63.
R4Element r4_mul(R4Element x, R4Element y) {
    using zelk::r4::gf64_mul;
    // bb is computed once because b0·b1 feeds both halves: times x^63 into a, and unchanged into
    // b.
    const std::uint64_t bb = gf64_mul(x.b, y.b);
    return R4Element{gf64_mul(x.a, y.a) ^ gf64_mul(bb, std::uint64_t{1} << 63),
                     gf64_mul(x.a, y.b) ^ gf64_mul(x.b, y.a) ^ bb};
}

using test::host_tables;

// Creates a context on device 0 once; every table test reads what it uploaded.
class KernelTables : public ::testing::Test {
protected:
    // Runs once before the KernelTables tests. The context is destroyed at once, because the tests
    // only need the tables its creation uploaded.
    static void SetUpTestSuite() {
        // Clearing faults first keeps a fault left by an earlier test from stopping the upload.
        clear_faults();
        ZelkCudaContext* context = nullptr;
        ASSERT_EQ(zelk_cuda_create(0, &host_tables(), &context), 0) << zelk_cuda_last_error();
        ASSERT_NE(context, nullptr);
        zelk_cuda_destroy(context);
    }
};

TEST(HostTables, LayoutHoldsTheFlatConstants) {
    const KernelHostTables& t = host_tables();
    EXPECT_TRUE(same(t.two, ZelkU128{0x7573DA4A5F7710EDULL, 0x3D5BD35C94646A24ULL}));
    EXPECT_TRUE(same(t.four, ZelkU128{0x5E2F716F4EDE412FULL, 0xA72EC17764D7CED5ULL}));
    EXPECT_TRUE(same(t.partial_diag[3], ZelkU128{0x84CB11891AB51A3CULL, 0xFF829109128B0BD8ULL}));
    EXPECT_TRUE(same(t.round_constants[2][5], u(to_flat(RC[2][5]))));
    // increment_delta[i] is the flat image of a value with i low one bits: index 0 is zero, 1 is
    // 1, 2 is 3, and 128 is all ones.
    EXPECT_TRUE(same(t.increment_delta[0], ZelkU128{0, 0}));
    EXPECT_TRUE(same(t.increment_delta[1], ZelkU128{1, 0}));
    EXPECT_TRUE(same(t.increment_delta[2], u(to_flat(Gf128{3, 0}))));
    EXPECT_TRUE(same(t.increment_delta[128], u(to_flat(Gf128{~0ULL, ~0ULL}))));
    // Position 17 is nibble 1 of hi, hence 9 << 4 in the hi word. The next line's position 3 is
    // nibble 3 of lo, hence 12 << 12.
    EXPECT_TRUE(same(t.tower_to_flat[17][9], u(to_flat(Gf128{0, std::uint64_t{9} << 4}))));
    EXPECT_TRUE(same(t.flat_to_tower[3][12], u(to_tower(Gf128{std::uint64_t{12} << 12, 0}))));
    // Nonce stepping: T2F(n + 1) = T2F(n) + entry[t + 1], t the trailing ones of n.
    std::mt19937_64 random(7);
    for (int k = 0; k < 256; ++k) {
        // n ends in exactly `ones` one bits (a zero above them), random higher up.
        const int ones = k % 128;
        // ones == 127 would need a shift by 128, which is undefined, so high is 0 and n is 127 one
        // bits.
        const u128 high =
            ones == 127 ? 0 : (static_cast<u128>(random()) << 64 | random()) << (ones + 1);
        // Stepping n to n + 1 flips the t trailing ones and the zero above them, t + 1 bits in
        // all, which is why entry ones + 1 is added. For example, ...011 + 1 = ...100 flips 3
        // bits.
        const u128 n = high | ((u128{1} << ones) - 1);
        const Gf128 stepped = gf_add(to_flat(Gf128::from_u128(n)), g(t.increment_delta[ones + 1]));
        EXPECT_EQ(stepped.to_u128(), to_flat(Gf128::from_u128(n + 1)).to_u128()) << ones;
    }
}

TEST_F(KernelTables, FlatUploadsEqualTheHostTables) {
    const KernelHostTables& t = host_tables();
    // memcmp compares the device copies byte for byte, so the host and device layouts must match
    // exactly.
    EXPECT_EQ(std::memcmp(c_round_constants, t.round_constants, sizeof c_round_constants), 0);
    EXPECT_EQ(std::memcmp(c_tower_to_flat, t.tower_to_flat, sizeof c_tower_to_flat), 0);
    EXPECT_EQ(std::memcmp(c_flat_to_tower, t.flat_to_tower, sizeof c_flat_to_tower), 0);
    EXPECT_EQ(std::memcmp(c_increment_delta, t.increment_delta, sizeof c_increment_delta), 0);
    EXPECT_TRUE(same(c_mds_two, t.two) && same(c_mds_four, t.four));
    EXPECT_EQ(std::memcmp(c_partial_diag, t.partial_diag, sizeof c_partial_diag), 0);
}

TEST_F(KernelTables, R4IsAFieldIsomorphismWithTheDocumentedImages) {
    EXPECT_TRUE(same(to_r4(Gf128{0, 1}), R4Element{zelk::r4::R4_SHIFT, 1})) << "R4(X6)";
    EXPECT_TRUE(same(to_r4(Gf128{2, 0}), R4Element{0x0DA5664F2DB6075DULL, 0})) << "R4(2)";
    EXPECT_TRUE(same(to_r4(Gf128{1, 0}), R4Element{1, 0})) << "one maps to one";
    EXPECT_EQ(zelk::r4::gf64_mul(std::uint64_t{1} << 63, 2), zelk::r4::GF64_REDUCTION)
        << "x^64 folds to 0x1B";
    std::mt19937_64 random(11);
    for (int k = 0; k < 300; ++k) {
        const Gf128 a{random(), random()}, b{random(), random()};
        // Multiplication is preserved: mapping a tower product gives the r4_mul of the mapped
        // factors, over 300 random pairs, and mapping back restores a.
        ASSERT_TRUE(same(to_r4(tower_mul(a, b)), r4_mul(to_r4(a), to_r4(b)))) << k;
        ASSERT_EQ(r4_to_tower(to_r4(a)).to_u128(), a.to_u128()) << "tower -> R4 -> tower";
        const Gf128 flat{random(), random()};
        // The byte tables go straight from flat to R4 and back, and must agree with the nibble
        // route through the tower basis.
        const R4Element r = byte_convert(g_flat_to_r4_byte_vec, flat.lo, flat.hi);
        ASSERT_TRUE(same(r, to_r4(to_tower(flat)))) << "flat -> R4 is R4 of F2T";
        ASSERT_TRUE(same(byte_convert(g_r4_to_flat_byte_vec, r.a, r.b), u(flat)))
            << "flat -> R4 -> flat";
    }
}

TEST_F(KernelTables, R4ConstantsIncrementsAndMatrixTables) {
    for (int i = 0; i < 4; ++i) {
        for (int r = 0; r < 66; ++r) {
            const R4Element c = to_r4(RC[i][r]);
            // Every round constant lands in the a half only, which is why c_r4_round_constants
            // holds just the a word.
            ASSERT_EQ(c.b, 0u) << i << "," << r;
            ASSERT_EQ(c_r4_round_constants[i][r], c.a) << i << "," << r;
        }
        // The folded diagonal is the matrix diagonal plus one, mapped to R4. It too lies wholly in
        // the a half.
        const R4Element k = to_r4(gf_add(MATRIX_M_I_DIAGONAL[i], Gf128{1, 0}));
        EXPECT_TRUE(same(k, R4Element{zelk::r4::R4_FOLDED_DIAG[i], 0})) << i;
    }
    for (int i = 0; i <= 128; ++i) {
        const u128 ones = i == 128 ? ~u128{0} : (u128{1} << i) - 1;
        // The R4 stepping table follows the same rule as increment_delta: entry i is the image of
        // i low one bits.
        ASSERT_TRUE(same(c_r4_increment_delta[i], to_r4(Gf128::from_u128(ones)))) << i;
    }
    std::mt19937_64 random(3);
    for (int n = 0; n < 100; ++n) {
        const std::uint64_t s = random();
        const int i = n % 4;
        std::uint64_t by_nibbles = 0, by_bytes = 0;
        // Multiplying by a fixed constant is linear, so the product splits by nibbles (16 tables
        // of 16) or by bytes (8 tables of 256). Both must equal gf64_mul with R4_FOLDED_DIAG[i].
        for (int p = 0; p < 16; ++p)
            by_nibbles ^= g_r4_partial_mds_nibbles[i][p][(s >> (4 * p)) & 15];
        for (int p = 0; p < 8; ++p)
            by_bytes ^= g_r4_partial_mds_bytes[i][p][(s >> (8 * p)) & 255];
        const std::uint64_t expected = zelk::r4::gf64_mul(s, zelk::r4::R4_FOLDED_DIAG[i]);
        ASSERT_EQ(by_nibbles, expected);
        ASSERT_EQ(by_bytes, expected);
    }
}

TEST_F(KernelTables, BitMasksGiveTheTowerBitsOfAnR4Value) {
    std::mt19937_64 random(5);
    for (int n = 0; n < 50; ++n) {
        const R4Element v{random(), random()};
        const Gf128 tower = r4_to_tower(v);
        for (int j = 0; j < 128; ++j) {
            const ZelkU128 m = c_flat_to_tower_bit_masks[j];
            // Tower bit j is the parity of v ANDed with mask j, one linear form per output bit,
            // checked on all 128 bits.
            const int parity =
                (__builtin_popcountll(v.a & m.lo) + __builtin_popcountll(v.b & m.hi)) & 1;
            const int bit = static_cast<int>((j < 64 ? tower.lo >> j : tower.hi >> (j - 64)) & 1);
            ASSERT_EQ(parity, bit) << "bit " << j;
        }
    }
}

TEST_F(KernelTables, ByteTablesCombineTheNibbleTables) {
    for (int k = 0; k < 16; ++k) {
        for (int byte = 0; byte < 256; ++byte) {
            // The input has only byte k set. Each byte table entry must equal the two chained
            // nibble conversions.
            const std::uint64_t low = static_cast<std::uint64_t>(byte) << (8 * (k % 8));
            const std::uint64_t lo = k < 8 ? low : 0, hi = k < 8 ? 0 : low;
            const Gf128 tower = g(nibble_convert(c_flat_to_tower, lo, hi));
            ASSERT_TRUE(same(g_flat_to_r4_byte_vec[k][byte], to_r4(tower)));
            const Gf128 back = r4_to_tower(R4Element{lo, hi});
            ASSERT_TRUE(same(g_r4_to_flat_byte_vec[k][byte],
                             nibble_convert(c_tower_to_flat, back.lo, back.hi)));
        }
    }
}

TEST(ZelkCudaCreate, NullArgumentsLeaveOutUntouched) {
    // The non-null dummy shows that a call rejected for a null argument writes nothing to out.
    ZelkCudaContext* sentinel = reinterpret_cast<ZelkCudaContext*>(0x1234);
    ZelkCudaContext* out = sentinel;
    EXPECT_EQ(zelk_cuda_create(0, nullptr, &out), -1);
    EXPECT_EQ(out, sentinel);
    // cuda_error(-1) joins the code with the last error text saved by zelk_cuda_create.
    EXPECT_EQ(cuda_error(-1).full_text(), "CUDA error -1: zelk_cuda_create: null argument");
    EXPECT_EQ(zelk_cuda_create(0, &host_tables(), nullptr), -1);
    EXPECT_STREQ(zelk_cuda_last_error(), "zelk_cuda_create: null argument");
    zelk_cuda_destroy(nullptr); // allowed, does nothing
}

TEST(ZelkCudaCreate, AnyFixedConstantOffByOneBitFailsBeforeAnyDeviceCall) {
    for (int entry = 0; entry < 6; ++entry) {
        for (int bit : {0, 77, 127}) {
            KernelHostTables tables = host_tables();
            // Entries 0 and 1 are two and four, and entries 2 to 5 are partial_diag[0..3]. Bits 0,
            // 77 and 127 cover the low word, the high word and its top bit.
            ZelkU128& v = entry == 0   ? tables.two
                          : entry == 1 ? tables.four
                                       : tables.partial_diag[entry - 2];
            (bit < 64 ? v.lo : v.hi) ^= std::uint64_t{1} << (bit % 64);
            const std::uint64_t calls = runtime_counters().device_calls;
            ZelkCudaContext* out = reinterpret_cast<ZelkCudaContext*>(0x1234);
            ASSERT_EQ(zelk_cuda_create(0, &tables, &out), -1);
            // Unlike the null-argument case, a failed check sets out to nullptr.
            EXPECT_EQ(out, nullptr);
            EXPECT_STREQ(zelk_cuda_last_error(),
                         "zelk_cuda_create: fixed CUDA MDS constants do not match host tables");
            // An unchanged device_calls count shows that the check runs before any runtime call.
            EXPECT_EQ(runtime_counters().device_calls, calls)
                << "entry " << entry << " bit " << bit;
        }
    }
}

TEST(ZelkCudaCreate, InconsistentTablesFailTheR4Checks) {
    ScopedEmulatedFaults scope;
    struct Case {
        const char* what;
        void (*spoil)(KernelHostTables&);
        const char* message;
    };
    const Case cases[] = {
        {"flat-to-tower entry used by d0",
         [](KernelHostTables& t) {
             // Flips the flat_to_tower entry that the lowest nibble of partial_diag[0] selects, so
             // the folded constant built from it no longer matches.
             const std::uint64_t nibble = t.partial_diag[0].lo & 15;
             t.flat_to_tower[0][nibble].hi ^= 1;
         },
         "zelk_cuda_create: R4 folded MDS constant mismatch"},
        {"round constant outside GF(2^64)",
         [](KernelHostTables& t) {
             // The flat image of {0, 1} maps to an R4 value with a non-zero b half, as the
             // {R4_SHIFT, 1} image above shows, so the round constant check rejects it.
             t.round_constants[1][30] = u(to_flat(Gf128{0, 1}));
         },
         "zelk_cuda_create: R4 round constant escaped GF64"},
    };
    for (const Case& c : cases) {
        KernelHostTables tables = host_tables();
        c.spoil(tables);
        const RuntimeCounters before = runtime_counters();
        ZelkCudaContext* out = reinterpret_cast<ZelkCudaContext*>(0x1234);
        EXPECT_EQ(zelk_cuda_create(0, &tables, &out), -1) << c.what;
        EXPECT_EQ(out, nullptr);
        EXPECT_STREQ(zelk_cuda_last_error(), c.message);
        // A failed check leaves no allocation behind.
        EXPECT_EQ(runtime_counters().live_allocations, before.live_allocations);
    }
    // Restore the uploads for the other tests.
    ZelkCudaContext* context = nullptr;
    ASSERT_EQ(zelk_cuda_create(0, &host_tables(), &context), 0);
    zelk_cuda_destroy(context);
}

TEST(ZelkCudaCreate, RuntimeFailuresCarryLabelAndCodeAndReleaseEverything) {
    struct Case {
        RuntimeCall call;
        unsigned skip;
        int code;
        const char* text;
    };
    // skip counts the calls of that kind that succeed first, so skip 6 on MemcpyToSymbol fails the
    // seventh upload, c_increment_delta. Each message names its symbol or handle, so the rows pin
    // the upload order.
    const Case cases[] = {
        {RuntimeCall::SetDevice, 0, 101, "CUDA error 101: cudaSetDevice: invalid device ordinal"},
        {RuntimeCall::MemcpyToSymbol, 0, 1,
         "CUDA error 1: cudaMemcpyToSymbol(c_round_constants): invalid argument"},
        {RuntimeCall::MemcpyToSymbol, 6, 1,
         "CUDA error 1: cudaMemcpyToSymbol(c_increment_delta): invalid argument"},
        {RuntimeCall::MemcpyToSymbol, 8, 2,
         "CUDA error 2: cudaMemcpyToSymbol(g_flat_to_r4_byte_vec): out of memory"},
        {RuntimeCall::MemcpyToSymbol, 11, 1,
         "CUDA error 1: cudaMemcpyToSymbol(g_r4_partial_mds_bytes): invalid argument"},
        {RuntimeCall::MemcpyToSymbol, 15, 1,
         "CUDA error 1: cudaMemcpyToSymbol(c_flat_to_tower_bit_masks): invalid argument"},
        {RuntimeCall::Malloc, 0, 2, "CUDA error 2: cudaMalloc(result): out of memory"},
        {RuntimeCall::EventCreate, 0, 999, "CUDA error 999: cudaEventCreate(start): unknown error"},
        {RuntimeCall::EventCreateWithFlags, 0, 3,
         "CUDA error 3: cudaEventCreateWithFlags(stop, blocking): initialization error"},
    };
    for (const Case& c : cases) {
        ScopedEmulatedFaults scope;
        DeviceFaults faults;
        faults.failing_calls[c.call] = {c.code, c.skip};
        set_device_faults(0, faults);
        const RuntimeCounters before = runtime_counters();
        ZelkCudaContext* out = reinterpret_cast<ZelkCudaContext*>(0x1234);
        const std::int32_t status = zelk_cuda_create(0, &host_tables(), &out);
        EXPECT_EQ(status, c.code);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(cuda_error(status).full_text(), c.text);
        const RuntimeCounters after = runtime_counters();
        // Whichever step fails, every allocation and event made before it is released.
        EXPECT_EQ(after.live_allocations, before.live_allocations) << c.text;
        EXPECT_EQ(after.live_events, before.live_events) << c.text;
        // After a failure, create leaves the runtime's last error cleared, so a later
        // cudaGetLastError does not report it again.
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the runtime's error slot is cleared";
    }
}

TEST(ZelkCudaCreate, ContextsOnSeveralDevicesAndDestroyReleasesThem) {
    ScopedEmulatedFaults scope;
    set_device_count(2);
    const RuntimeCounters before = runtime_counters();
    ZelkCudaContext* first = nullptr;
    ZelkCudaContext* second = nullptr;
    ASSERT_EQ(zelk_cuda_create(1, &host_tables(), &second), 0) << zelk_cuda_last_error();
    ASSERT_EQ(zelk_cuda_create(0, &host_tables(), &first), 0) << zelk_cuda_last_error();
    EXPECT_NE(first, second);
    // Each context holds one allocation (the result buffer) and two events (start and stop), hence
    // +2 and +4.
    EXPECT_EQ(runtime_counters().live_allocations, before.live_allocations + 2);
    EXPECT_EQ(runtime_counters().live_events, before.live_events + 4);
    zelk_cuda_destroy(first);
    zelk_cuda_destroy(second);
    EXPECT_EQ(runtime_counters().live_allocations, before.live_allocations);
    EXPECT_EQ(runtime_counters().live_events, before.live_events);
    ZelkCudaContext* out = reinterpret_cast<ZelkCudaContext*>(0x1234);
    // With two devices, ordinal 2 is invalid. The status is the raw runtime code 101, and out is
    // set to nullptr.
    EXPECT_EQ(zelk_cuda_create(2, &host_tables(), &out), 101);
    EXPECT_EQ(out, nullptr);
}

} // namespace
} // namespace zelk
