/*
 * C interface of the CUDA translation unit `zelk_reference`.
 *
 * Status convention: 0 success, -1 a failed check inside the interface (the
 * message says which), any other value the CUDA runtime's own error code.
 * The failure text is kept per thread and read with zelk_cuda_last_error().
 * Every record is little-endian and laid out byte for byte as documented; the
 * static assertions below pin the sizes and offsets.
 */
#ifndef ZELK_REFERENCE_H
#define ZELK_REFERENCE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Facts about one device (176 bytes). */
typedef struct ZelkCudaDeviceInfo {
    char name[128];      /* NUL-terminated, at most 127 characters */
    char pci_bus_id[32]; /* as the runtime formats it, NUL-terminated */
    uint64_t total_global_mem;
    int32_t major;
    int32_t minor;
} ZelkCudaDeviceInfo;

/* One 128-bit field element or value: low word first. */
typedef struct ZelkU128 {
    uint64_t lo;
    uint64_t hi;
} ZelkU128;

/* The host's constant tables, built once per run (22768 bytes), all flat form
 * unless stated otherwise. */
typedef struct KernelHostTables {
    ZelkU128 round_constants[4][66]; /*     0: T2F(RC), element-major          */
    ZelkU128 two;                    /*  4224: T2F(2)                          */
    ZelkU128 four;                   /*  4240: T2F(4)                          */
    ZelkU128 partial_diag[4];        /*  4256: T2F(d0..d3) of M_I              */
    ZelkU128 tower_to_flat[32][16];  /*  4320: [position][nibble value]        */
    ZelkU128 flat_to_tower[32][16];  /* 12512: same layout, F2T                */
    ZelkU128 increment_delta[129];   /* 20704: T2F(2^i - 1), i = 0..128        */
} KernelHostTables;

/* One nonce batch (216 bytes); also the scheduler's GpuJob. */
typedef struct ZelkCudaJob {
    ZelkU128 words[9];          /*   0: WorkWords: midstate s0..s3, tail T0..T4   */
    uint8_t target[32];         /* 144: little-endian 256-bit share target        */
    uint64_t start_nonce_lo;    /* 176 */
    uint64_t start_nonce_hi;    /* 184 */
    uint64_t nonce_count;       /* 192 */
    uint32_t nonces_per_thread; /* 200 */
    uint32_t reserved;          /* 204: always 0 */
    uint64_t generation;        /* 208: the lane's job generation */
} ZelkCudaJob;

/* One qualifying nonce (56 bytes). */
typedef struct ZelkCudaCandidate {
    uint64_t nonce_lo;
    uint64_t nonce_hi;
    uint8_t digest[32]; /* s0 then s1, tower form */
    uint64_t generation;
} ZelkCudaCandidate;

#define ZELK_CUDA_CANDIDATE_CAPACITY 64

/* What one search returns (3592 bytes). */
typedef struct ZelkCudaResult {
    uint32_t candidate_count; /* qualifying nonces found; may exceed the capacity */
    uint32_t overflow;        /* non-zero when more were found than fit */
    ZelkCudaCandidate candidates[ZELK_CUDA_CANDIDATE_CAPACITY];
} ZelkCudaResult;

/* One wave of the search launch on a context's device: the blocks resident at
 * once (multiprocessors x blocks per multiprocessor) and their threads. */
typedef struct ZelkCudaLaunchShape {
    uint32_t multiprocessors;
    uint32_t blocks_per_multiprocessor; /* the launch's achieved occupancy */
    uint32_t threads_per_block;
    uint32_t reserved; /* always 0 */
} ZelkCudaLaunchShape;

typedef struct ZelkCudaContext ZelkCudaContext;

int32_t zelk_cuda_device_count(int32_t* out_count);
int32_t zelk_cuda_device_info(int32_t ordinal, ZelkCudaDeviceInfo* out_info);
int32_t zelk_cuda_create(int32_t ordinal, const KernelHostTables* tables, ZelkCudaContext** out);
void zelk_cuda_destroy(ZelkCudaContext* context);
int32_t zelk_cuda_search(ZelkCudaContext* context, const ZelkCudaJob* job, ZelkCudaResult* result,
                         float* kernel_ms);
/* The search launch's wave on the context's device, read when the context was
 * created; all zero when the device would not say. */
int32_t zelk_cuda_launch_shape(const ZelkCudaContext* context, ZelkCudaLaunchShape* out_shape);
const char* zelk_cuda_last_error(void);
/* The CUDA runtime's version and the newest CUDA version the driver supports,
   as 1000 * major + 10 * minor (0: none). Returns the runtime's status. */
int32_t zelk_cuda_versions(int32_t* out_runtime, int32_t* out_driver);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(ZelkCudaDeviceInfo) == 176);
static_assert(offsetof(ZelkCudaDeviceInfo, total_global_mem) == 160);
static_assert(sizeof(KernelHostTables) == 22768);
static_assert(offsetof(KernelHostTables, two) == 4224);
static_assert(offsetof(KernelHostTables, partial_diag) == 4256);
static_assert(offsetof(KernelHostTables, tower_to_flat) == 4320);
static_assert(offsetof(KernelHostTables, flat_to_tower) == 12512);
static_assert(offsetof(KernelHostTables, increment_delta) == 20704);
static_assert(sizeof(ZelkCudaLaunchShape) == 16);
static_assert(sizeof(ZelkCudaJob) == 216);
static_assert(offsetof(ZelkCudaJob, target) == 144);
static_assert(offsetof(ZelkCudaJob, start_nonce_lo) == 176);
static_assert(offsetof(ZelkCudaJob, nonce_count) == 192);
static_assert(offsetof(ZelkCudaJob, nonces_per_thread) == 200);
static_assert(offsetof(ZelkCudaJob, generation) == 208);
static_assert(sizeof(ZelkCudaCandidate) == 56);
static_assert(sizeof(ZelkCudaResult) == 3592);
#endif

#endif /* ZELK_REFERENCE_H */
