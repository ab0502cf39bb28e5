// The CUDA translation unit: its C interface, the per-device kernel context
// and the upload of the constant tables. Compiled by nvcc for the real build
// and as C++ over our runtime emulation for the host build.

#define ZELK_DEFINE_DEVICE_SYMBOLS
#include "device_tables.cuh"
#include "search_kernel.cuh"
#if !defined(ZELK_GPU_BUILD_CUDA)
#include "emulation/emulated_faults.hpp"
#endif

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

using zelk::r4::R4Element;

// One per GPU worker; only its own worker thread touches it.
struct ZelkCudaContext {
    int32_t ordinal;
    ZelkCudaResult* result;  // device buffer
    cudaEvent_t start_event; // default flags
    cudaEvent_t stop_event;  // blocking synchronisation
    // R4(F2T(value * 2^(4*position))), [position][value]: converts a job's flat
    // words to R4 on the host.
    R4Element flat_to_r4[32][16];
    // The search launch's wave on this device (all zero when unknown).
    ZelkCudaLaunchShape shape;
};

namespace {

// The failure text of the calling thread's last failing interface call.
thread_local std::string last_error_text;

int32_t fail_check(const char* message) {
    last_error_text = message;
    return -1;
}

// A failed runtime call: its label, ": ", and the runtime's text for the code.
// The runtime's own last-error slot is cleared so that it does not surface
// again in a later, unrelated check.
int32_t fail_runtime(const char* label, cudaError_t code) {
    last_error_text = std::string(label) + ": " + cudaGetErrorString(code);
    (void)cudaGetLastError();
    return static_cast<int32_t>(code);
}

// The values the device code was built for (flat form, hi word first here as
// written in hexadecimal).
struct FixedFlat {
    std::uint64_t hi, lo;
};
constexpr FixedFlat fixed_two{0x3D5BD35C94646A24ULL, 0x7573DA4A5F7710EDULL};
constexpr FixedFlat fixed_four{0xA72EC17764D7CED5ULL, 0x5E2F716F4EDE412FULL};
constexpr FixedFlat fixed_partial_diag[4] = {
    {0x486FB01F93AA169AULL, 0xFD8EE716E990CF14ULL},
    {0x86B6A57216F08319ULL, 0x3E1B361E8A1A5BBFULL},
    {0xB2EF6C31981E3158ULL, 0x2924ED9040490830ULL},
    {0xFF829109128B0BD8ULL, 0x84CB11891AB51A3CULL},
};

bool equals(const ZelkU128& v, FixedFlat f) { return v.lo == f.lo && v.hi == f.hi; }

ZelkU128 xor_of(ZelkU128 x, ZelkU128 y) { return ZelkU128{x.lo ^ y.lo, x.hi ^ y.hi}; }
R4Element xor_of(R4Element x, R4Element y) { return R4Element{x.a ^ y.a, x.b ^ y.b}; }

// Nibble-table conversion: XOR of entry [p][nibble p of x] over the 32 positions.
template <class Entry> Entry convert(const Entry (&table)[32][16], ZelkU128 x) {
    Entry r{};
    for (int p = 0; p < 32; ++p) {
        const std::uint64_t word = p < 16 ? x.lo : x.hi;
        r = xor_of(r, table[p][(word >> (4 * (p % 16))) & 15]);
    }
    return r;
}

// The value v * 2^(4p) (or byte * 2^(8p)) as a 128-bit value.
ZelkU128 shifted(std::uint64_t v, int bit) {
    return bit < 64 ? ZelkU128{v << bit, 0} : ZelkU128{0, v << (bit - 64)};
}

R4Element as_r4(ZelkU128 v) { return R4Element{v.lo, v.hi}; }

// Everything zelk_cuda_create derives on the host before uploading.
struct R4Tables {
    std::uint64_t basis[64];
    std::uint64_t inverse[64];
    R4Element flat_to_r4[32][16];
    R4Element tower_to_r4[32][16];
    ZelkU128 r4_to_tower[32][16];
    ZelkU128 r4_to_flat[32][16];
    R4Element flat_to_r4_bytes[16][256];
    ZelkU128 r4_to_flat_bytes[16][256];
    std::uint64_t r4_round_constants[4][66];
    std::uint64_t partial_mds_nibbles[4][16][16];
    std::uint64_t partial_mds_bytes[4][8][256];
    R4Element r4_increment_delta[129];
    ZelkU128 bit_masks[128];

    R4Element to_r4(ZelkU128 tower) const {
        return zelk::r4::tower_to_r4(basis, tower.lo, tower.hi);
    }
    ZelkU128 to_tower(R4Element v) const {
        const auto t = zelk::r4::r4_to_tower(inverse, v);
        return ZelkU128{t.lo, t.hi};
    }
};

// Releases whatever a context holds, in the order destroy uses.
void release(ZelkCudaContext* context) {
    if (context->stop_event != nullptr) (void)cudaEventDestroy(context->stop_event);
    if (context->start_event != nullptr) (void)cudaEventDestroy(context->start_event);
    if (context->result != nullptr) (void)cudaFree(context->result);
    delete context;
}

#define ZELK_UPLOAD(symbol, source)                                                                \
    do {                                                                                           \
        static_assert(sizeof(symbol) == sizeof(source), "upload of " #symbol " has a wrong size"); \
        const cudaError_t upload_status = cudaMemcpyToSymbol(symbol, &(source), sizeof(symbol));   \
        if (upload_status != cudaSuccess) {                                                        \
            release(context);                                                                      \
            return fail_runtime("cudaMemcpyToSymbol(" #symbol ")", upload_status);                 \
        }                                                                                          \
    } while (0)

#define ZELK_CREATE_CHECK(condition, message)                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            release(context);                                                                      \
            return fail_check(message);                                                            \
        }                                                                                          \
    } while (0)

// The search launch's wave on `ordinal` (the current device): its multiprocessors
// and the blocks of the launch each holds at once. A device that will not say
// leaves the shape zero (the runtime then sizes batches as before) and no error.
ZelkCudaLaunchShape launch_shape(int32_t ordinal) {
    using Policy = zelk::kernel::SearchPolicy;
    ZelkCudaLaunchShape shape{};
    int multiprocessors = 0, blocks = 0;
    if (cudaDeviceGetAttribute(&multiprocessors, cudaDevAttrMultiProcessorCount, ordinal) !=
            cudaSuccess ||
        cudaOccupancyMaxActiveBlocksPerMultiprocessor(
            &blocks, search_kernel, (int)Policy::BLOCK_THREADS, Policy::DYNAMIC_SHARED_BYTES) !=
            cudaSuccess ||
        multiprocessors <= 0 || blocks <= 0) {
        (void)cudaGetLastError();
        return shape;
    }
    shape.multiprocessors = (uint32_t)multiprocessors;
    shape.blocks_per_multiprocessor = (uint32_t)blocks;
    shape.threads_per_block = Policy::BLOCK_THREADS;
    return shape;
}

int32_t create_context(int32_t ordinal, const KernelHostTables* tables, ZelkCudaContext** out) {
    if (tables == nullptr || out == nullptr) return fail_check("zelk_cuda_create: null argument");

    bool fixed = equals(tables->two, fixed_two) && equals(tables->four, fixed_four);
    for (int i = 0; i < 4; ++i)
        fixed = fixed && equals(tables->partial_diag[i], fixed_partial_diag[i]);
    if (!fixed) {
        *out = nullptr;
        return fail_check("zelk_cuda_create: fixed CUDA MDS constants do not match host tables");
    }

    *out = nullptr;
    if (const cudaError_t e = cudaSetDevice(ordinal); e != cudaSuccess)
        return fail_runtime("cudaSetDevice", e);

    ZelkCudaContext* context = new (std::nothrow) ZelkCudaContext{};
    if (context == nullptr) return fail_check("zelk_cuda_create: allocation failed");
    context->ordinal = ordinal;

    ZELK_UPLOAD(c_round_constants, tables->round_constants);
    ZELK_UPLOAD(c_mds_two, tables->two);
    ZELK_UPLOAD(c_mds_four, tables->four);
    ZELK_UPLOAD(c_partial_diag, tables->partial_diag);
    ZELK_UPLOAD(c_tower_to_flat, tables->tower_to_flat);
    ZELK_UPLOAD(c_flat_to_tower, tables->flat_to_tower);
    ZELK_UPLOAD(c_increment_delta, tables->increment_delta);

    // 280 KB of derived tables: on the heap, and an allocation failure is a
    // status, never an exception through the C interface.
    std::unique_ptr<R4Tables> r4(new (std::nothrow) R4Tables{});
    ZELK_CREATE_CHECK(r4 != nullptr, "zelk_cuda_create: allocation failed");
    R4Tables& t = *r4;

    for (int i = 0; i < 64; ++i)
        t.basis[i] = zelk::r4::r4_basis_column(i);
    ZELK_CREATE_CHECK(zelk::r4::invert_columns(t.basis, t.inverse),
                      "zelk_cuda_create: singular R4 GF64 basis matrix");

    const std::uint64_t c128_image = zelk::r4::apply_columns(t.basis, 0x2000000000000000ULL);
    ZELK_CREATE_CHECK((zelk::r4::gf64_mul(zelk::r4::R4_SHIFT, zelk::r4::R4_SHIFT) ^ c128_image) ==
                          zelk::r4::R4_SHIFT_CHECK,
                      "zelk_cuda_create: invalid R4 Artin-Schreier shift");

    // The folded diagonal the kernel assumes must be R4(d_i + 1) of these tables.
    for (int i = 0; i < 4; ++i) {
        ZelkU128 d_plus_one = convert(tables->flat_to_tower, tables->partial_diag[i]);
        d_plus_one.lo ^= 1;
        const R4Element k = t.to_r4(d_plus_one);
        ZELK_CREATE_CHECK(k.b == 0 && k.a == zelk::r4::R4_FOLDED_DIAG[i],
                          "zelk_cuda_create: R4 folded MDS constant mismatch");
    }

    for (int p = 0; p < 32; ++p) {
        for (int v = 0; v < 16; ++v) {
            t.flat_to_r4[p][v] = t.to_r4(tables->flat_to_tower[p][v]);
            t.tower_to_r4[p][v] = t.to_r4(shifted(static_cast<std::uint64_t>(v), 4 * p));
            t.r4_to_tower[p][v] = t.to_tower(as_r4(shifted(static_cast<std::uint64_t>(v), 4 * p)));
            t.r4_to_flat[p][v] = convert(tables->tower_to_flat, t.r4_to_tower[p][v]);
        }
    }

    // A byte covers two nibble positions: [k][byte] = nibble[2k][low] + nibble[2k+1][high].
    for (int k = 0; k < 16; ++k) {
        for (int byte = 0; byte < 256; ++byte) {
            t.flat_to_r4_bytes[k][byte] =
                xor_of(t.flat_to_r4[2 * k][byte & 15], t.flat_to_r4[2 * k + 1][byte >> 4]);
            t.r4_to_flat_bytes[k][byte] =
                xor_of(t.r4_to_flat[2 * k][byte & 15], t.r4_to_flat[2 * k + 1][byte >> 4]);
        }
    }

    for (int i = 0; i < 4; ++i) {
        for (int r = 0; r < 66; ++r) {
            const R4Element c =
                t.to_r4(convert(tables->flat_to_tower, tables->round_constants[i][r]));
            ZELK_CREATE_CHECK(c.b == 0, "zelk_cuda_create: R4 round constant escaped GF64");
            t.r4_round_constants[i][r] = c.a;
        }
    }

    ZELK_UPLOAD(c_r4_round_constants, t.r4_round_constants);
    ZELK_UPLOAD(g_flat_to_r4_byte_vec, t.flat_to_r4_bytes);
    ZELK_UPLOAD(g_r4_to_flat_byte_vec, t.r4_to_flat_bytes);

    for (int i = 0; i < 4; ++i) {
        const std::uint64_t k = zelk::r4::R4_FOLDED_DIAG[i];
        for (int p = 0; p < 16; ++p) {
            for (int v = 0; v < 16; ++v) {
                t.partial_mds_nibbles[i][p][v] =
                    zelk::r4::gf64_mul(static_cast<std::uint64_t>(v) << (4 * p), k);
            }
        }
    }
    ZELK_UPLOAD(g_r4_partial_mds_nibbles, t.partial_mds_nibbles);
    for (int i = 0; i < 4; ++i) {
        const std::uint64_t k = zelk::r4::R4_FOLDED_DIAG[i];
        for (int p = 0; p < 8; ++p) {
            for (int byte = 0; byte < 256; ++byte) {
                t.partial_mds_bytes[i][p][byte] =
                    zelk::r4::gf64_mul(static_cast<std::uint64_t>(byte) << (8 * p), k);
            }
        }
    }
    ZELK_UPLOAD(g_r4_partial_mds_bytes, t.partial_mds_bytes);

    for (int i = 0; i < 129; ++i)
        t.r4_increment_delta[i] = convert(t.flat_to_r4, tables->increment_delta[i]);
    std::memcpy(context->flat_to_r4, t.flat_to_r4, sizeof context->flat_to_r4);
    ZELK_UPLOAD(c_tower_to_r4, t.tower_to_r4);
    ZELK_UPLOAD(c_r4_to_tower, t.r4_to_tower);
    ZELK_UPLOAD(c_r4_increment_delta, t.r4_increment_delta);

    // Tower bit j of v is the XOR over the set bits i of v of bit j of
    // to_tower(e_i), so mask j collects the i whose image has bit j.
    for (int i = 0; i < 128; ++i) {
        const ZelkU128 image = t.to_tower(as_r4(shifted(1, i)));
        for (int j = 0; j < 128; ++j) {
            const std::uint64_t bit = j < 64 ? (image.lo >> j) & 1 : (image.hi >> (j - 64)) & 1;
            if (bit != 0) {
                if (i < 64) {
                    t.bit_masks[j].lo |= std::uint64_t{1} << i;
                } else {
                    t.bit_masks[j].hi |= std::uint64_t{1} << (i - 64);
                }
            }
        }
    }
    ZELK_UPLOAD(c_flat_to_tower_bit_masks, t.bit_masks);

    void* result = nullptr;
    if (const cudaError_t e = cudaMalloc(&result, sizeof(ZelkCudaResult)); e != cudaSuccess) {
        release(context);
        return fail_runtime("cudaMalloc(result)", e);
    }
    context->result = static_cast<ZelkCudaResult*>(result);
    if (const cudaError_t e = cudaEventCreate(&context->start_event); e != cudaSuccess) {
        context->start_event = nullptr;
        release(context);
        return fail_runtime("cudaEventCreate(start)", e);
    }
    if (const cudaError_t e = cudaEventCreateWithFlags(&context->stop_event, cudaEventBlockingSync);
        e != cudaSuccess) {
        context->stop_event = nullptr;
        release(context);
        return fail_runtime("cudaEventCreateWithFlags(stop, blocking)", e);
    }
#if defined(ZELK_GPU_BUILD_CUDA)
    // The block's shared tables exceed the 48 KB a launch may ask for without it.
    if (const cudaError_t e =
            cudaFuncSetAttribute(search_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                 (int)zelk::kernel::SearchPolicy::DYNAMIC_SHARED_BYTES);
        e != cudaSuccess) {
        release(context);
        return fail_runtime("cudaFuncSetAttribute(search_kernel, max dynamic shared memory)", e);
    }
#endif
    context->shape = launch_shape(ordinal);
    *out = context;
    return 0;
}

#undef ZELK_UPLOAD
#undef ZELK_CREATE_CHECK

} // namespace

extern "C" {

int32_t zelk_cuda_device_count(int32_t* out_count) {
    if (out_count == nullptr) return fail_check("zelk_cuda_device_count: null output pointer");
    int count = 0;
    if (const cudaError_t e = cudaGetDeviceCount(&count); e != cudaSuccess) {
        return fail_runtime("cudaGetDeviceCount", e);
    }
    *out_count = count;
    return 0;
}

int32_t zelk_cuda_versions(int32_t* out_runtime, int32_t* out_driver) {
    if (out_runtime == nullptr || out_driver == nullptr)
        return fail_check("zelk_cuda_versions: null output pointer");
    int runtime = 0;
    int driver = 0;
    if (const cudaError_t e = cudaRuntimeGetVersion(&runtime); e != cudaSuccess)
        return fail_runtime("cudaRuntimeGetVersion", e);
    if (const cudaError_t e = cudaDriverGetVersion(&driver); e != cudaSuccess)
        return fail_runtime("cudaDriverGetVersion", e);
    *out_runtime = runtime;
    *out_driver = driver;
    return 0;
}

int32_t zelk_cuda_device_info(int32_t ordinal, ZelkCudaDeviceInfo* out_info) {
    if (out_info == nullptr) return 1;
    std::memset(out_info, 0, sizeof *out_info);
    cudaDeviceProp prop;
    std::memset(&prop, 0, sizeof prop);
    if (const cudaError_t e = cudaGetDeviceProperties(&prop, ordinal); e != cudaSuccess) {
        (void)cudaGetLastError();
        return static_cast<int32_t>(e);
    }
    // At most 127 bytes, so the field always keeps a terminating NUL.
    std::memcpy(out_info->name, prop.name, strnlen(prop.name, sizeof out_info->name - 1));
    out_info->total_global_mem = prop.totalGlobalMem;
    out_info->major = prop.major;
    out_info->minor = prop.minor;
    if (const cudaError_t e =
            cudaDeviceGetPCIBusId(out_info->pci_bus_id, sizeof out_info->pci_bus_id, ordinal);
        e != cudaSuccess) {
        std::memset(out_info, 0, sizeof *out_info);
        (void)cudaGetLastError();
        return static_cast<int32_t>(e);
    }
    return 0;
}

int32_t zelk_cuda_create(int32_t ordinal, const KernelHostTables* tables, ZelkCudaContext** out) {
    return create_context(ordinal, tables, out);
}

void zelk_cuda_destroy(ZelkCudaContext* context) {
    if (context == nullptr) return;
    (void)cudaSetDevice(context->ordinal);
    release(context);
    (void)cudaGetLastError();
}

int32_t zelk_cuda_search(ZelkCudaContext* context, const ZelkCudaJob* job, ZelkCudaResult* result,
                         float* kernel_ms) {
    if (context == nullptr || job == nullptr || result == nullptr) {
        return fail_check("zelk_cuda_search: null argument");
    }
    if (job->nonce_count == 0 || job->nonces_per_thread == 0) {
        return fail_check("zelk_cuda_search: nonce_count and nonces_per_thread must be non-zero");
    }
    // The last nonce, start + count - 1, must not pass 2^128 - 1.
    const unsigned __int128 start =
        ((unsigned __int128)job->start_nonce_hi << 64) | job->start_nonce_lo;
    if (job->nonce_count - 1 > ~(unsigned __int128)0 - start) {
        return fail_check("zelk_cuda_search: nonce range would wrap u128");
    }
    if (const cudaError_t e = cudaSetDevice(context->ordinal); e != cudaSuccess) {
        return fail_runtime("cudaSetDevice", e);
    }
    if (const cudaError_t e = cudaMemset(context->result, 0, sizeof(ZelkCudaResult));
        e != cudaSuccess) {
        return fail_runtime("cudaMemset(result)", e);
    }

    // The kernel's job: the nine words in R4, 32 nibble lookups each.
    ZelkCudaJob kernel_job = *job;
    for (int w = 0; w < 9; ++w) {
        R4Element v{0, 0};
        for (int p = 0; p < 16; ++p) {
            const R4Element& lo = context->flat_to_r4[p][(job->words[w].lo >> (4 * p)) & 15];
            const R4Element& hi = context->flat_to_r4[16 + p][(job->words[w].hi >> (4 * p)) & 15];
            v.a ^= lo.a ^ hi.a;
            v.b ^= lo.b ^ hi.b;
        }
        kernel_job.words[w] = ZelkU128{v.a, v.b};
    }

    using Policy = zelk::kernel::SearchPolicy;
    constexpr std::uint64_t block_threads = Policy::BLOCK_THREADS;
    const std::uint64_t threads = job->nonce_count / job->nonces_per_thread +
                                  (job->nonce_count % job->nonces_per_thread != 0 ? 1 : 0);
    const std::uint64_t blocks = threads / block_threads + (threads % block_threads != 0 ? 1 : 0);
    if (blocks > 0x7FFFFFFFull) return fail_check("zelk_cuda_search: launch grid is too large");

    if (const cudaError_t e = cudaEventRecord(context->start_event, 0); e != cudaSuccess) {
        return fail_runtime("cudaEventRecord(start)", e);
    }
    ZELK_LAUNCH_KERNEL(search_kernel, dim3((unsigned)blocks, 1, 1),
                       dim3((unsigned)block_threads, 1, 1), Policy::DYNAMIC_SHARED_BYTES, 0,
                       kernel_job, context->result);
    if (const cudaError_t e = cudaGetLastError(); e != cudaSuccess) {
        return fail_runtime("CUDA search kernel launch", e);
    }
#if !defined(ZELK_GPU_BUILD_CUDA)
    // Test-only: the emulation may misbehave here as a faulty device would.
    zelk::emulation::apply_search_faults(context->ordinal, *job, *context->result);
#endif
    if (const cudaError_t e = cudaEventRecord(context->stop_event, 0); e != cudaSuccess) {
        return fail_runtime("cudaEventRecord(stop)", e);
    }
    if (const cudaError_t e = cudaEventSynchronize(context->stop_event); e != cudaSuccess) {
        return fail_runtime("cudaEventSynchronize(stop)", e);
    }
    if (const cudaError_t e =
            cudaMemcpy(result, context->result, sizeof(ZelkCudaResult), cudaMemcpyDeviceToHost);
        e != cudaSuccess) {
        return fail_runtime("cudaMemcpy(result)", e);
    }
    if (kernel_ms != nullptr) {
        if (const cudaError_t e =
                cudaEventElapsedTime(kernel_ms, context->start_event, context->stop_event);
            e != cudaSuccess) {
            return fail_runtime("cudaEventElapsedTime", e);
        }
    }
    return 0;
}

int32_t zelk_cuda_launch_shape(const ZelkCudaContext* context, ZelkCudaLaunchShape* out_shape) {
    if (context == nullptr || out_shape == nullptr) {
        return fail_check("zelk_cuda_launch_shape: null argument");
    }
    *out_shape = context->shape;
    return 0;
}

const char* zelk_cuda_last_error(void) { return last_error_text.c_str(); }

} // extern "C"
