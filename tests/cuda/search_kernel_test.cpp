// The search launch and the kernel's contract on the emulated device, and the
// kernel's digests against the CPU hash.
#include "devfee/gpu/cuda_device.hpp"
#include "devfee/gpu/kernel_context.hpp"
#include "devfee/gpu/kernel_host_tables.hpp"
#include "devfee/gpu/search_launch.hpp"
#include "devfee/work/work_evaluation.hpp"
#include "emulation/emulated_faults.hpp"
#include "search_kernel.cuh"
#include "u128.hpp"

#include <gtest/gtest.h>

#include "kernel_tables.hpp"

#include <optional>

#include <cstring>
#include <random>
#include <set>
#include <vector>

namespace zelk {
namespace {

using namespace zelk::emulation;

const KernelHostTables& tables() { return test::host_tables(); }

class SearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto created = KernelContext::create(0, tables());
        ASSERT_TRUE(created) << created.error().full_text();
        owner_.emplace(std::move(*created));
        context_ = owner_->get();
    }

    // A job over `fields` with every other field of the record set as given.
    static ZelkCudaJob job_for(const std::array<std::uint8_t, 256>& fields,
                               std::uint8_t target_byte, u128 start, std::uint64_t count,
                               std::uint32_t per_thread, std::uint64_t generation = 7) {
        std::array<std::uint8_t, 32> target;
        target.fill(target_byte);
        return make_search_job(prepare_work_words(PowFieldsView(fields)), TargetView(target), start,
                               count, per_thread, generation);
    }

    ZelkCudaResult search(const ZelkCudaJob& job) {
        auto outcome = run_search(context_, job);
        EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().full_text());
        return outcome ? outcome->result : ZelkCudaResult{};
    }

    std::optional<KernelContext> owner_;
    ZelkCudaContext* context_ = nullptr;
    ScopedEmulatedFaults faults_;
};

std::array<std::uint8_t, 256> random_fields(std::mt19937_64& rng) {
    std::array<std::uint8_t, 256> f{};
    for (auto& b : f)
        b = static_cast<std::uint8_t>(rng());
    return f;
}

u128 nonce_of(const ZelkCudaCandidate& c) { return make_u128(c.nonce_lo, c.nonce_hi); }

// Every record: its generation, a nonce of the batch, and the CPU's digest for it.
void expect_records_exact(const ZelkCudaResult& r, const std::array<std::uint8_t, 256>& fields,
                          u128 start, std::uint64_t count, std::uint64_t generation) {
    const unsigned written = r.candidate_count < 64 ? r.candidate_count : 64;
    std::set<u128> seen;
    for (unsigned i = 0; i < written; ++i) {
        const ZelkCudaCandidate& c = r.candidates[i];
        const u128 n = nonce_of(c);
        EXPECT_EQ(c.generation, generation);
        EXPECT_TRUE(n - start < count && n >= start) << "nonce outside the batch";
        EXPECT_TRUE(seen.insert(n).second) << "duplicate nonce";
        const Digest want = pow_digest(PowFieldsView(fields), n);
        EXPECT_EQ(std::memcmp(c.digest, want.data(), 32), 0)
            << "digest of nonce " << (std::uint64_t)n;
    }
}

// The kernel's shared constant tables, built by a whole block as the search builds
// them, and the products by each constant read from them for `operands`: thread i
// multiplies operand i by every constant, in the order of the constant ids.
struct TableProducts {
    const std::vector<std::uint64_t>* operands;
    std::vector<std::uint64_t>* products; // operand-major, six per operand
};

__global__ void products_from_shared_tables(TableProducts io) {
    using namespace kernel;
    build_shared_tables();
    __syncthreads();
    for (std::size_t i = threadIdx.x; i < io.operands->size(); i += blockDim.x) {
        const std::uint64_t x = (*io.operands)[i];
        std::uint64_t* out = io.products->data() + 6 * i;
        out[K0] = DeviceTableArith::scale<K0>(R4{x, 0}).a;
        out[K1] = DeviceTableArith::scale<K1>(R4{0, x}).b;
        out[K2] = DeviceTableArith::scale<K2>(R4{x, x}).a;
        out[K3] = DeviceTableArith::scale<K3>(R4{x, ~x}).a;
        out[TWO] = DeviceTableArith::scale<TWO>(R4{x, 0}).a;
        out[FOUR] = DeviceTableArith::scale<FOUR>(R4{0, x}).b;
    }
}

// Every byte of every position through the tables: the products of the GPU's
// constant tables equal the field product by each of the six constants, for
// single bits, each byte value in each position, dense and boundary words and
// random operands.
TEST_F(SearchTest, SharedConstantTableProductsEqualTheFieldProduct) {
    std::vector<std::uint64_t> operands = {0,
                                           ~std::uint64_t{0},
                                           0xFFFFFFFFull,
                                           0xFFFFFFFF00000000ull,
                                           0x8000000080000000ull,
                                           0x00FF00FF00FF00FFull,
                                           0xFF00FF00FF00FF00ull,
                                           0x0123456789ABCDEFull};
    for (int bit = 0; bit < 64; ++bit)
        operands.push_back(std::uint64_t{1} << bit);
    for (int position = 0; position < 8; ++position) {
        for (std::uint64_t byte = 1; byte < 256; ++byte)
            operands.push_back(byte << (8 * position));
    }
    std::mt19937_64 rng(0x7ab1e5);
    for (int i = 0; i < 500; ++i)
        operands.push_back(rng());
    std::vector<std::uint64_t> products(6 * operands.size(), 0);

    using Policy = kernel::SearchPolicy;
    ZELK_LAUNCH_KERNEL(products_from_shared_tables, dim3(1), dim3(Policy::BLOCK_THREADS),
                       Policy::DYNAMIC_SHARED_BYTES, nullptr, TableProducts{&operands, &products});
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (std::size_t i = 0; i < operands.size(); ++i) {
        for (int id = kernel::K0; id <= kernel::FOUR; ++id) {
            ASSERT_EQ(products[6 * i + id], r4::gf64_mul(operands[i], kernel::r4_constant(id)))
                << "operand " << std::hex << operands[i] << " constant " << std::dec << id;
        }
    }
}

TEST_F(SearchTest, EveryNonceOfTheBatchExactlyOnce) {
    // (count, nonces per thread): one nonce in a block of 512 threads, a
    // partial last thread, and a second block of which one thread works.
    struct Case {
        std::uint64_t count;
        std::uint32_t per_thread;
    };
    const Case cases[] = {{1, 1}, {64, 1}, {64, 5}, {1000, 3}, {512 * 3 + 1, 3}, {40, 64}};
    std::array<std::uint8_t, 256> fields{};
    const u128 start = 12345;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "count " << c.count << " per thread " << c.per_thread);
        const ZelkCudaResult r = search(job_for(fields, 0xFF, start, c.count, c.per_thread));
        // Every digest is below the all-0xFF target, so the count is the number
        // of nonces evaluated.
        EXPECT_EQ(r.candidate_count, c.count);
        EXPECT_EQ(r.overflow != 0, c.count > 64);
        expect_records_exact(r, fields, start, c.count, 7);
        if (c.count <= 64) {
            std::set<u128> got;
            for (unsigned i = 0; i < c.count; ++i)
                got.insert(nonce_of(r.candidates[i]));
            EXPECT_EQ(got.size(), c.count);
            EXPECT_EQ(*got.begin(), start);
            EXPECT_EQ(*got.rbegin(), start + c.count - 1);
        }
    }
}

// The device's wave (its multiprocessors x the launch's resident blocks x the
// block's threads) reaches the search outcome, and a batch of whole waves of it is
// searched nonce by nonce exactly once, for several emulated device shapes.
TEST_F(SearchTest, WholeWaveBatchesOnSeveralDeviceShapes) {
    struct Shape {
        int multiprocessors, resident_blocks;
        std::uint32_t per_thread;
        std::uint64_t waves;
    };
    const Shape shapes[] = {{1, 1, 1, 1}, {2, 2, 1, 2}, {3, 1, 2, 3}};
    std::array<std::uint8_t, 256> fields{};
    fields[0] = 5;
    const u128 start = make_u128(~std::uint64_t{0} - 1000, 9); // crosses a 64-bit carry
    for (const Shape& s : shapes) {
        SCOPED_TRACE(testing::Message() << s.multiprocessors << " x " << s.resident_blocks);
        DeviceFaults device;
        device.multiprocessors = s.multiprocessors;
        device.resident_blocks = s.resident_blocks;
        set_device_faults(0, device);
        auto created = KernelContext::create(0, tables());
        ASSERT_TRUE(created) << created.error().full_text();
        ZelkCudaLaunchShape shape{};
        ASSERT_EQ(zelk_cuda_launch_shape(created->get(), &shape), 0);
        EXPECT_EQ(shape.multiprocessors, (std::uint32_t)s.multiprocessors);
        EXPECT_EQ(shape.blocks_per_multiprocessor, (std::uint32_t)s.resident_blocks);
        EXPECT_EQ(shape.threads_per_block, kernel::SearchPolicy::BLOCK_THREADS);

        const std::uint64_t wave_threads = std::uint64_t{shape.multiprocessors} *
                                           shape.blocks_per_multiprocessor *
                                           kernel::SearchPolicy::BLOCK_THREADS;
        const std::uint64_t count = s.waves * wave_threads * s.per_thread;
        auto outcome =
            run_search(created->get(), job_for(fields, 0xFF, start, count, s.per_thread));
        ASSERT_TRUE(outcome) << outcome.error().full_text();
        EXPECT_EQ(outcome->wave_threads, wave_threads);
        // Every digest is below the all-0xFF target: the count is the nonces evaluated.
        EXPECT_EQ(outcome->result.candidate_count, count);
        expect_records_exact(outcome->result, fields, start, count, 7);
    }
    EXPECT_EQ(zelk_cuda_launch_shape(nullptr, nullptr), -1);
}

TEST_F(SearchTest, CapacityAndOverflowFlag) {
    std::array<std::uint8_t, 256> fields{};
    for (std::uint64_t count : {64u, 65u, 100u}) {
        const ZelkCudaResult r = search(job_for(fields, 0xFF, 0, count, 2));
        EXPECT_EQ(r.candidate_count, count);
        EXPECT_EQ(r.overflow != 0, count > 64) << count;
        // The 64 records are distinct nonces of the batch with their digests.
        expect_records_exact(r, fields, 0, count, 7);
    }
}

TEST_F(SearchTest, AllZeroTargetFindsNothing) {
    std::array<std::uint8_t, 256> fields{};
    const ZelkCudaResult r = search(job_for(fields, 0x00, 0, 300, 2));
    EXPECT_EQ(r.candidate_count, 0u);
    EXPECT_EQ(r.overflow, 0u);
    ZelkCudaResult zero{};
    EXPECT_EQ(std::memcmp(&r, &zero, sizeof r), 0);
}

TEST_F(SearchTest, TopOfTheNonceRange) {
    std::array<std::uint8_t, 256> fields{};
    const ZelkCudaResult r = search(job_for(fields, 0xFF, U128_MAX, 1, 1));
    ASSERT_EQ(r.candidate_count, 1u);
    EXPECT_EQ(nonce_of(r.candidates[0]), U128_MAX);
    expect_records_exact(r, fields, U128_MAX, 1, 7);

    const std::uint64_t calls = runtime_counters().device_calls;
    ZelkCudaJob job = job_for(fields, 0xFF, U128_MAX, 2, 1);
    ZelkCudaResult out{};
    EXPECT_EQ(zelk_cuda_search(context_, &job, &out, nullptr), -1);
    EXPECT_STREQ(zelk_cuda_last_error(), "zelk_cuda_search: nonce range would wrap u128");
    EXPECT_EQ(runtime_counters().device_calls, calls)
        << "the wrap check runs before any device call";
}

TEST_F(SearchTest, ArgumentChecks) {
    std::array<std::uint8_t, 256> fields{};
    ZelkCudaJob job = job_for(fields, 0xFF, 0, 1, 1);
    ZelkCudaResult out{};
    float ms = 0;
    struct Case {
        ZelkCudaContext* context;
        const ZelkCudaJob* job;
        ZelkCudaResult* result;
        std::uint64_t count;
        std::uint32_t per_thread;
        const char* message;
    };
    const Case cases[] = {
        {nullptr, &job, &out, 1, 1, "zelk_cuda_search: null argument"},
        {context_, nullptr, &out, 1, 1, "zelk_cuda_search: null argument"},
        {context_, &job, nullptr, 1, 1, "zelk_cuda_search: null argument"},
        {context_, &job, &out, 0, 1,
         "zelk_cuda_search: nonce_count and nonces_per_thread must be non-zero"},
        {context_, &job, &out, 1, 0,
         "zelk_cuda_search: nonce_count and nonces_per_thread must be non-zero"},
        {context_, &job, &out, ~std::uint64_t{0}, 1, "zelk_cuda_search: launch grid is too large"},
    };
    for (const Case& c : cases) {
        job.nonce_count = c.count;
        job.nonces_per_thread = c.per_thread;
        EXPECT_EQ(zelk_cuda_search(c.context, c.job, c.result, &ms), -1) << c.message;
        EXPECT_STREQ(zelk_cuda_last_error(), c.message);
    }
}

TEST_F(SearchTest, FailedLaunchReportsTheRuntimeCode) {
    DeviceFaults f;
    f.failing_calls[RuntimeCall::LaunchKernel] = CallFault{719, 0};
    set_device_faults(0, f);
    std::array<std::uint8_t, 256> fields{};
    auto outcome = run_search(context_, job_for(fields, 0xFF, 0, 4, 1));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(zelk_cuda_last_error(), std::string("CUDA search kernel launch: ") +
                                          cudaGetErrorString(static_cast<cudaError_t>(719)));
    EXPECT_EQ(outcome.error().full_text(), cuda_error(719).full_text());
}

TEST_F(SearchTest, KernelTimeIsReported) {
    DeviceFaults f;
    f.search.slow_kernel_ms = 30;
    set_device_faults(0, f);
    std::array<std::uint8_t, 256> fields{};
    auto outcome = run_search(context_, job_for(fields, 0x00, 0, 4, 1));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_GE(outcome->kernel_ms, 30.0f);
}

// The kernel's digests are the CPU's, for random templates and for nonce runs
// whose stepping carries across every kind of boundary. Run with the host's
// own carry-less multiply and with the GPU's formulation (integer multiplies
// and constant tables) on the host.
class SearchDifferentialTest : public SearchTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        SearchTest::SetUp();
        zelk::kernel::emulate_device_formulation().store(GetParam());
    }
    void TearDown() override {
        zelk::kernel::emulate_device_formulation().store(false);
        SearchTest::TearDown();
    }
};

TEST_P(SearchDifferentialTest, DigestsEqualTheCpuHash) {
    std::mt19937_64 rng(GetParam() ? 99 : 42);
    struct Case {
        u128 start;
        std::uint64_t count;
        std::uint32_t per_thread;
    };
    const u128 two64 = make_u128(0, 1);
    const std::vector<Case> cases = {
        {0, 16, 16},                                       // from zero, one thread
        {two64 - 5, 12, 4},                                // across 2^64
        {two64 - 1, 3, 3},                                 // first step carries into the high word
        {U128_MAX - 9, 10, 4},                             // up to the last nonce
        {make_u128(0xFFFFFFFFFFFFFFF0ull, 0x0FFF), 40, 8}, // long runs of trailing ones
        {make_u128(rng(), rng()), 33, 5},                  // anywhere
    };
    for (const Case& c : cases) {
        const auto fields = random_fields(rng);
        SCOPED_TRACE(testing::Message()
                     << "start " << std::hex << hi64(c.start) << ":" << lo64(c.start));
        const ZelkCudaResult r = search(job_for(fields, 0xFF, c.start, c.count, c.per_thread, 3));
        EXPECT_EQ(r.candidate_count, c.count);
        EXPECT_EQ(r.overflow, 0u);
        expect_records_exact(r, fields, c.start, c.count, 3);
    }
}

TEST_P(SearchDifferentialTest, TargetSelectsExactlyTheDigestsBelowIt) {
    // A target whose top byte is 0x40 admits about a quarter of the digests;
    // the kernel must report exactly those the CPU finds below it.
    std::mt19937_64 rng(5);
    const auto fields = random_fields(rng);
    ZelkCudaJob job = job_for(fields, 0xFF, 1000, 60, 4);
    job.target[31] = 0x40;
    const ZelkCudaResult r = search(job);
    std::set<u128> want;
    for (u128 n = 1000; n < 1060; ++n) {
        if (meets_target(DigestView(pow_digest(PowFieldsView(fields), n)), TargetView(job.target)))
            want.insert(n);
    }
    ASSERT_GT(want.size(), 0u);
    ASSERT_LT(want.size(), 60u);
    EXPECT_EQ(r.candidate_count, want.size());
    std::set<u128> got;
    for (unsigned i = 0; i < r.candidate_count && i < 64; ++i)
        got.insert(nonce_of(r.candidates[i]));
    EXPECT_EQ(got, want);
    expect_records_exact(r, fields, 1000, 60, 7);
}

INSTANTIATE_TEST_SUITE_P(Formulations, SearchDifferentialTest, ::testing::Values(false, true),
                         [](const auto& info) {
                             return info.param ? "GpuFormulation" : "HostClmul";
                         });

} // namespace
} // namespace zelk
