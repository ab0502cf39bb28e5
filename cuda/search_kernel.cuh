#pragma once
// search_kernel: one batch of nonces against one job.
//
// Contract
//   Inputs: a ZelkCudaJob by value whose nine words (midstate s0..s3, tail
//   T0..T4) are already in R4 form, and the device result buffer, zeroed by the
//   caller. The grid must provide at least ceil(nonce_count / nonces_per_thread)
//   threads; threads past that do nothing.
//   Work: global thread t evaluates the nonces start + t*npt + k for
//   0 <= k < npt that lie below start + nonce_count, so every nonce of the batch
//   is evaluated exactly once and no other. For each it computes the midstate
//   path: s = midstate; s0 += nonce; s1 += T0; permute; s0 += T1; s1 += T2;
//   permute; s0 += T3; s1 += T4; permute; digest = tower(s0) || tower(s1).
//   Output: for a digest strictly below the target (both little-endian 256-bit
//   integers) it takes a slot with an atomic increment of candidate_count;
//   slot < 64 writes the candidate (nonce, digest, the job's generation) there,
//   a later slot sets overflow instead. Nothing else is written.
//   Launch: SearchPolicy below: 1024 threads per block, one block per
//   multiprocessor (so at most 64 registers per thread), 98304 bytes of dynamic
//   shared memory per block (above the default 48 KB: the context creation
//   raises the kernel's limit).
//
// Design, and what binds it (tools/kernel_report prints the figures)
//   Per nonce the kernel does 270 S-boxes (two R4 products and two squares
//   each) and 201 linear layers (1608 GF64 products by six constants). The
//   S-boxes multiply on the FMA pipe: a 32x32 carry-less product is sixteen
//   IMAD.WIDE on operands with holes (device_math.cuh), 320 per S-box; their
//   masks, XORs and folds load the ALU pipe about as much. In the full rounds,
//   whose elements wait in local memory, the S-box splits x^2 into classes once
//   for its square and its first product; the partial round holds its other three
//   elements in registers across its two calls, the first of which splits x^2
//   once for x^3 and x^4 (r4_mul_square), with no local memory. The constant
//   products take the other path, the shared-memory data path: all six
//   constants (K0..K3, TWO, FOUR) are byte tables in the block's shared memory
//   (96 KB), eight lookups per product, each of one byte extraction (a byte
//   permute, or for the top byte of a word a shift on the multiplier), the load
//   itself, which scales the byte to its entry, and a share of a three-input XOR.
//   Nothing is gathered from global memory, so the L1 is left to the stack and
//   L2 traffic is small.
//   The report's static bound has the ALU and FMA pipes level, the shared
//   wavefronts and issue slots within a fifth of them; its cycle simulation
//   of one SM runs some 15-25% slower than that bound, because the S-box phase
//   (integer pipes) and the linear phase (shared data path, logic) overlap
//   only partly across the warps, and a block's last warps run alone.
//   Before: 6-bit fields in two blocks of 512 threads with 36 KB each, eleven
//   lookups of a shift and a mask each; nibble tables (conflict-free 128-byte
//   rows) would cost the ALU pipe sixteen lookups per product; rows split into
//   4-byte halves halve the bank conflicts but the simulation showed no gain
//   for the extra loads. (Earlier still, the K products were byte tables in
//   global memory: 11136 random 8-byte gathers per nonce over 64 KB against the
//   28 KB of L1 beside the shared memory, which bound the kernel at the L2
//   bandwidth at about a third of today's estimate.)
//
// Inside: the state stays in R4 from the first nonce to the digest. A thread
// converts its first nonce from tower form with the tower-to-R4 nibble table
// and steps to each next one by adding the R4 increment delta for the number of
// trailing one bits. Only the high word of tower(s1) is needed to reject almost
// every digest; the rest of the digest is converted for the few that survive.
// Every thread of a block, including those past the batch, first helps fill the
// block's shared constant tables and waits at the barrier; those writes are to
// shared memory only. The host build runs the same code on the emulation, with
// PCLMULQDQ for the carry-less products where the processor has it.

#include "device_math.cuh"
#include "device_tables.cuh"

#include <atomic>
#include <cstdint>

namespace zelk::kernel {

// ---- constant products by table lookups (the GPU's policy) --------------------------
// The GPU multiplies by the linear layers' six constants (K0..K3, TWO, FOUR) with
// tables in the block's dynamic shared memory, which each block builds when it
// starts: a GF64 value is cut into its eight bytes, and its product is the XOR of
// the bytes' images, eight lookups.
//
// Layout: [constant id][byte position 0..7][byte value] of 8-byte products, a row
// of 2048 bytes per position, 16 KB per constant, 96 KB for all six: the launch
// is one block of 1024 threads per multiprocessor, the same threads per
// multiprocessor as two blocks of 512 with 36 KB each, and the same L1 beside
// the carveout. A byte needs one instruction to become an index (a byte permute,
// or a shift for the top byte of a word), which the load scales by 8 itself;
// the 6-bit fields before took a shift and a mask each, and eleven lookups.
inline constexpr int FIELD_BITS = 8;
inline constexpr int FIELDS = 64 / FIELD_BITS;
inline constexpr int FIELD_VALUES = 1 << FIELD_BITS;
inline constexpr int SHARED_TABLE_WORDS = FIELDS * FIELD_VALUES; // one constant
inline constexpr int SHARED_CONSTANTS = 6;

// The search launch, in one place: the threads of a block, the blocks that must
// fit on one multiprocessor together (with 1024 threads, one: which holds the
// kernel to 64 registers per thread), and the dynamic shared memory of a block.
// It feeds the kernel's launch bounds, the launch in zelk_reference.cu and the
// check that the block's shared tables fit.
struct SearchPolicy {
    static constexpr unsigned BLOCK_THREADS = 1024;
    static constexpr unsigned MIN_BLOCKS_PER_SM = 1;
    static constexpr unsigned DYNAMIC_SHARED_BYTES = SHARED_CONSTANTS * SHARED_TABLE_WORDS * 8;
};
static_assert(SearchPolicy::DYNAMIC_SHARED_BYTES == 98304,
              "the shared tables take 96 KB, within the 99 KB a block may have");

ZELK_KERNEL_FN std::uint64_t* shared_constant_tables() {
    ZELK_DYNAMIC_SHARED(std::uint64_t, tables);
    return tables;
}

// Byte k (0..3) of w, as a value 0..255: one byte permute; the top byte by a
// shift on the multiplier (IMAD.HI), which the linear layers otherwise leave
// idle.
template <int k> ZELK_KERNEL_FN std::uint32_t byte_of(std::uint32_t w) {
    static_assert(k >= 0 && k < 4);
#if defined(__CUDA_ARCH__)
    if constexpr (k == 3) {
        return __umulhi(w, 1u << 8);
    } else {
        return __byte_perm(w, 0, 0x4440 + k);
    }
#else
    return (w >> (8 * k)) & 0xFFu;
#endif
}

// x times constant `id`: the table's place and the row are an immediate offset
// of each load, the byte its index.
#if defined(__CUDACC__)
// From sm_90 on, a block's shared memory lies at a per-block base (its place in
// the cluster's shared window) that the compiler keeps in a uniform register and
// adds to each index with a LEA on the logic pipe, which binds. A stride the
// compiler cannot see through makes that add a multiply-add on the multiplier
// instead (the entry's 8 bytes, from constant memory).
// (Declared for every architecture, as the host side of the unit needs it.)
__constant__ std::uint32_t c_shared_entry_bytes = 8;
#endif

#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 900
template <int row>
ZELK_KERNEL_FN std::uint64_t shared_entry(std::uint32_t table_base, std::uint32_t index) {
    const std::uint32_t address = index * c_shared_entry_bytes + table_base;
    std::uint64_t v;
    asm("ld.shared.u64 %0, [%1+%2];" : "=l"(v) : "r"(address), "n"(row * FIELD_VALUES * 8));
    return v;
}

template <int id> ZELK_KERNEL_FN std::uint64_t field_product(std::uint64_t x) {
    const std::uint32_t table =
        (std::uint32_t)__cvta_generic_to_shared(shared_constant_tables() + id * SHARED_TABLE_WORDS);
    const std::uint32_t lo = (std::uint32_t)x, hi = (std::uint32_t)(x >> 32);
    return shared_entry<0>(table, byte_of<0>(lo)) ^ shared_entry<1>(table, byte_of<1>(lo)) ^
           shared_entry<2>(table, byte_of<2>(lo)) ^ shared_entry<3>(table, byte_of<3>(lo)) ^
           shared_entry<4>(table, byte_of<0>(hi)) ^ shared_entry<5>(table, byte_of<1>(hi)) ^
           shared_entry<6>(table, byte_of<2>(hi)) ^ shared_entry<7>(table, byte_of<3>(hi));
}
#else
template <int id> ZELK_KERNEL_FN std::uint64_t field_product(std::uint64_t x) {
    const std::uint64_t* table = shared_constant_tables() + id * SHARED_TABLE_WORDS;
    const std::uint32_t lo = (std::uint32_t)x, hi = (std::uint32_t)(x >> 32);
    return table[0 * FIELD_VALUES + byte_of<0>(lo)] ^ table[1 * FIELD_VALUES + byte_of<1>(lo)] ^
           table[2 * FIELD_VALUES + byte_of<2>(lo)] ^ table[3 * FIELD_VALUES + byte_of<3>(lo)] ^
           table[4 * FIELD_VALUES + byte_of<0>(hi)] ^ table[5 * FIELD_VALUES + byte_of<1>(hi)] ^
           table[6 * FIELD_VALUES + byte_of<2>(hi)] ^ table[7 * FIELD_VALUES + byte_of<3>(hi)];
}
#endif

// Every thread of the block fills its share of the tables; the caller then
// waits at a barrier before any thread reads them. (One loop per constant, so
// that each constant is an immediate rather than a switch on the table id.)
template <int id> ZELK_KERNEL_FN void build_shared_table(std::uint64_t* table) {
    constexpr unsigned entries = SHARED_TABLE_WORDS;
    for (unsigned e = threadIdx.x; e < entries; e += blockDim.x) {
        const unsigned k = e / FIELD_VALUES;
        const std::uint64_t value = (std::uint64_t)(e % FIELD_VALUES) << (FIELD_BITS * k);
        table[e] = gf64_mul<HolesArith>(value, r4_constant(id));
    }
}

ZELK_KERNEL_FN void build_shared_tables() {
    std::uint64_t* tables = shared_constant_tables();
    constexpr int words = SHARED_TABLE_WORDS;
    build_shared_table<K0>(tables + K0 * words);
    build_shared_table<K1>(tables + K1 * words);
    build_shared_table<K2>(tables + K2 * words);
    build_shared_table<K3>(tables + K3 * words);
    build_shared_table<TWO>(tables + TWO * words);
    build_shared_table<FOUR>(tables + FOUR * words);
}

struct DeviceTableArith : HolesArith {
    template <int id> static ZELK_KERNEL_FN R4 scale(R4 u) {
        return R4{field_product<id>(u.a), field_product<id>(u.b)};
    }
};

// ---- the search ------------------------------------------------------------------------

ZELK_KERNEL_FN R4 job_word(const ZelkCudaJob& job, int k) {
    return R4{job.words[k].lo, job.words[k].hi};
}

// Bytes 8k..8k+7 of a little-endian byte string as a 64-bit word.
ZELK_KERNEL_FN std::uint64_t load_le64(const std::uint8_t* bytes) {
    std::uint64_t w = 0;
    ZELK_UNROLL
    for (int i = 7; i >= 0; --i)
        w = (w << 8) | bytes[i];
    return w;
}

ZELK_KERNEL_FN void store_le64(std::uint8_t* bytes, std::uint64_t w) {
    ZELK_UNROLL
    for (int i = 0; i < 8; ++i)
        bytes[i] = (std::uint8_t)(w >> (8 * i));
}

// The high word of tower(v): the hi members of the R4-to-tower entries.
ZELK_KERNEL_FN std::uint64_t tower_high_word(R4 v) {
    std::uint64_t hi = 0;
    ZELK_UNROLL
    for (int p = 0; p < 16; ++p) {
        hi ^= c_r4_to_tower[p][(v.a >> (4 * p)) & 15].hi ^
              c_r4_to_tower[16 + p][(v.b >> (4 * p)) & 15].hi;
    }
    return hi;
}

// Records one qualifying nonce: the slot counter counts every one of them, the
// first 64 get a record, any later one raises the overflow flag.
ZELK_KERNEL_FN void record_candidate(ZelkCudaResult* result, std::uint64_t nonce_lo,
                                     std::uint64_t nonce_hi, const std::uint64_t (&digest)[4],
                                     std::uint64_t generation) {
    const unsigned slot = atomicAdd(&result->candidate_count, 1u);
    if (slot < ZELK_CUDA_CANDIDATE_CAPACITY) {
        ZelkCudaCandidate& c = result->candidates[slot];
        c.nonce_lo = nonce_lo;
        c.nonce_hi = nonce_hi;
        for (int k = 0; k < 4; ++k)
            store_le64(c.digest + 8 * k, digest[k]);
        c.generation = generation;
    } else {
        atomicExch(&result->overflow, 1u);
    }
}

// The full digest of a nonce whose top word did not exceed the target's, and
// its candidate record if it is below the target. A call on the GPU: it is
// rare, and inlined its lookups would compete with the rounds for registers.
// (The target and generation come by value: a reference to the kernel's
// parameter would force a local copy of the whole job.)
struct TargetWords {
    std::uint64_t w[4];
};

ZELK_KERNEL_CALL void check_digest(ZelkCudaResult* result, R4 s0, R4 s1, std::uint64_t lo,
                                   std::uint64_t hi, TargetWords target, std::uint64_t generation) {
    const Wide t1 = r4_convert_nibbles(c_r4_to_tower, s1);
    const Wide t0 = r4_convert_nibbles(c_r4_to_tower, s0);
    const std::uint64_t digest[4] = {t0.lo, t0.hi, t1.lo, t1.hi};
    for (int w = 3; w >= 0; --w) {
        if (digest[w] != target.w[w]) {
            if (digest[w] < target.w[w]) record_candidate(result, lo, hi, digest, generation);
            return;
        }
    }
}

// The nonces of one thread, on arithmetic policy A.
template <class A>
ZELK_KERNEL_FN void search_nonces(const ZelkCudaJob& job, ZelkCudaResult* result,
                                  std::uint64_t thread_index) {
    // offset = thread_index * npt, as a 128-bit value (it can pass 2^64 for
    // threads beyond the batch).
    const std::uint64_t npt = job.nonces_per_thread;
    const std::uint64_t off_lo = thread_index * npt;
#if defined(__CUDA_ARCH__)
    const std::uint64_t off_hi = __umul64hi(thread_index, npt);
#else
    const std::uint64_t off_hi = (std::uint64_t)(((unsigned __int128)thread_index * npt) >> 64);
#endif
    if (off_hi != 0 || off_lo >= job.nonce_count) return;
    const std::uint64_t left = job.nonce_count - off_lo;
    const std::uint64_t count = left < npt ? left : npt;

    // The thread's cursor: the current nonce as an integer and in R4, and how
    // many nonces are left. The rounds need every register, so the cursor is
    // parked in the thread's local memory while a nonce is hashed and read
    // back once per nonce (volatile keeps the compiler from holding it in
    // registers across the rounds).
    struct Cursor {
        std::uint64_t lo, hi, r4a, r4b, left;
        int permutation; // 0, 1, 2: which permutation of the nonce runs
    };
    volatile Cursor cursor;
    {
        // The first nonce; start + offset stays within 128 bits because the host
        // refused batches that would wrap.
        const std::uint64_t lo = job.start_nonce_lo + off_lo;
        const std::uint64_t hi = job.start_nonce_hi + (lo < off_lo ? 1 : 0);
        const R4 first = tower_to_r4_nibbles(c_tower_to_r4, lo, hi);
        cursor.lo = lo;
        cursor.hi = hi;
        cursor.r4a = first.a;
        cursor.r4b = first.b;
        cursor.left = count;
    }

    // The job stays in the kernel's parameter space and is read where needed, so
    // that its words take no registers across the rounds.
    ZELK_NO_UNROLL
    for (;;) {
        R4 s[4] = {r4_add(job_word(job, 0), R4{cursor.r4a, cursor.r4b}),
                   r4_add(job_word(job, 1), job_word(job, 4)), job_word(job, 2), job_word(job, 3)};
        cursor.permutation = 0;
        ZELK_NO_UNROLL
        for (;;) {
            permute<A>(s, c_r4_round_constants);
            const int p = cursor.permutation;
            if (p == 2) break;
            // After the first permutation T1, T2; after the second T3, T4.
            s[0] = r4_add(s[0], job_word(job, p == 0 ? 5 : 7));
            s[1] = r4_add(s[1], job_word(job, p == 0 ? 6 : 8));
            cursor.permutation = p + 1;
        }
        const std::uint64_t lo = cursor.lo, hi = cursor.hi;
        // Digest word 3 (the most significant) rejects almost every nonce.
        if (tower_high_word(s[1]) <= load_le64(job.target + 24)) {
            const TargetWords target{{load_le64(job.target), load_le64(job.target + 8),
                                      load_le64(job.target + 16), load_le64(job.target + 24)}};
            check_digest(result, s[0], s[1], lo, hi, target, job.generation);
        }
        const std::uint64_t left = cursor.left - 1;
        if (left == 0) break;
        // Step to the next nonce: n + 1 flips the trailing ones of n and the zero
        // above them, which in R4 is adding the delta R4(2^(t+1) - 1).
        const zelk::r4::R4Element delta = c_r4_increment_delta[trailing_ones(lo, hi) + 1];
        cursor.r4a = cursor.r4a ^ delta.a;
        cursor.r4b = cursor.r4b ^ delta.b;
        cursor.lo = lo + 1;
        cursor.hi = hi + (lo + 1 == 0 ? 1 : 0);
        cursor.left = left;
    }
}

#if !defined(__CUDACC__)
// The host build runs the kernel with PCLMULQDQ where the processor has it. Tests
// can make it run the GPU's own formulation (integer multiplies and tables)
// instead, so that exactly that code is checked against the CPU hash.
inline std::atomic<bool>& emulate_device_formulation() {
    static std::atomic<bool> flag{false};
    return flag;
}

#if defined(ZELK_HOST_PCLMUL)
// The host's search with PCLMULQDQ. The whole search is compiled for the
// instruction, so that the carry-less products inline into the rounds.
__attribute__((target("pclmul,sse4.1"))) inline void
search_nonces_pclmul(const ZelkCudaJob& job, ZelkCudaResult* result, std::uint64_t thread_index) {
    search_nonces<DirectConstants<PclmulArith>>(job, result, thread_index);
}
#endif

inline bool host_uses_pclmul() {
#if defined(ZELK_HOST_PCLMUL)
    static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return has && !emulate_device_formulation().load(std::memory_order_relaxed);
#else
    return false;
#endif
}
#endif

} // namespace zelk::kernel

ZELK_KERNEL_LINKAGE __global__ void __launch_bounds__(zelk::kernel::SearchPolicy::BLOCK_THREADS,
                                                      zelk::kernel::SearchPolicy::MIN_BLOCKS_PER_SM)
    search_kernel(ZelkCudaJob job, ZelkCudaResult* result) {
    const std::uint64_t thread_index = (std::uint64_t)blockIdx.x * blockDim.x + threadIdx.x;
    using namespace zelk::kernel;
#if !defined(__CUDA_ARCH__) && defined(ZELK_HOST_PCLMUL)
    if (host_uses_pclmul()) {
        search_nonces_pclmul(job, result, thread_index);
        return;
    }
#endif
    build_shared_tables();
    __syncthreads();
    search_nonces<DeviceTableArith>(job, result, thread_index);
}
