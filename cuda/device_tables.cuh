#pragma once
// Every device symbol of the CUDA unit: the constant-memory and global-memory
// tables that zelk_cuda_create fills. There is one set per device; a context
// creation rewrites all of them on its device. The search kernel reads the R4
// round constants, the tower/R4 nibble tables and the R4 increment deltas; its
// constant products come from tables each block builds in shared memory (see
// search_kernel.cuh), not from the global tables here.
//
// Values are 16 bytes, low word first: ZelkU128 for tower and flat values,
// R4Element (a, then b) for R4 values, and bare 64-bit words for GF64 values.
// A nibble table [position][value] converts a value by XOR-ing one entry per
// 4-bit position, a byte table [position][byte] one entry per byte; positions
// count from the least significant end.
//
// The CUDA unit defines the symbols (it includes this file once, with
// ZELK_DEFINE_DEVICE_SYMBOLS in the host build); host-build tests include it
// to read what a context creation uploaded.

#include "cuda_platform.cuh"
#include "r4_field.cuh"
#include "zelk_reference.h"

// ---- constant memory (45376 bytes in all) --------------------------------------
// The 264 round constants, flat, element-major: RC[0][0..65], RC[1][..], ...
ZELK_DEVICE_SYMBOL __constant__ ZelkU128 c_round_constants[4][66];
ZELK_DEVICE_SYMBOL __constant__ ZelkU128 c_mds_two;         // flat 2
ZELK_DEVICE_SYMBOL __constant__ ZelkU128 c_mds_four;        // flat 4
ZELK_DEVICE_SYMBOL __constant__ ZelkU128 c_partial_diag[4]; // flat d0..d3 of the internal matrix
ZELK_DEVICE_SYMBOL __constant__ ZelkU128 c_tower_to_flat[32][16];
ZELK_DEVICE_SYMBOL __constant__ ZelkU128 c_flat_to_tower[32][16];
// Mask j has bit i set exactly when the tower image of the R4 element with only
// bit i set has bit j set: tower bit j of an R4 value v is parity(v AND mask j).
ZELK_DEVICE_SYMBOL __constant__ ZelkU128 c_flat_to_tower_bit_masks[128];
// Entry i is the flat image of 2^i - 1: stepping a nonce n to n + 1 adds entry t + 1,
// t being the number of trailing one bits of n.
ZELK_DEVICE_SYMBOL __constant__ ZelkU128 c_increment_delta[129];
// The a half of R4(RC[i][r]) (every b half is zero), element-major.
ZELK_DEVICE_SYMBOL __constant__ std::uint64_t c_r4_round_constants[4][66];
ZELK_DEVICE_SYMBOL __constant__ zelk::r4::R4Element c_tower_to_r4[32][16];
ZELK_DEVICE_SYMBOL __constant__ ZelkU128 c_r4_to_tower[32][16];
ZELK_DEVICE_SYMBOL __constant__ zelk::r4::R4Element c_r4_increment_delta[129]; // R4(2^i - 1)

// ---- global memory ------------------------------------------------------------------
// [position 0..15][byte]: R4(F2T(byte * 2^(8*position))).
ZELK_DEVICE_SYMBOL __device__ zelk::r4::R4Element g_flat_to_r4_byte_vec[16][256];
// [position 0..15][byte]: T2F of the tower value of the R4 element byte * 2^(8*position).
ZELK_DEVICE_SYMBOL __device__ ZelkU128 g_r4_to_flat_byte_vec[16][256];
// [i][position 0..15][value]: (value * x^(4*position)) * K_i in GF64.
ZELK_DEVICE_SYMBOL __device__ std::uint64_t g_r4_partial_mds_nibbles[4][16][16];
// [i][position 0..7][byte]: (byte * x^(8*position)) * K_i in GF64.
ZELK_DEVICE_SYMBOL __device__ std::uint64_t g_r4_partial_mds_bytes[4][8][256];

static_assert(sizeof(c_round_constants) + sizeof(c_mds_two) + sizeof(c_mds_four) +
                      sizeof(c_partial_diag) + sizeof(c_tower_to_flat) + sizeof(c_flat_to_tower) +
                      sizeof(c_flat_to_tower_bit_masks) + sizeof(c_increment_delta) +
                      sizeof(c_r4_round_constants) + sizeof(c_tower_to_r4) + sizeof(c_r4_to_tower) +
                      sizeof(c_r4_increment_delta) ==
                  45376,
              "the constant tables must fit the constant space as laid out");
static_assert(sizeof(g_flat_to_r4_byte_vec) == 65536 && sizeof(g_r4_to_flat_byte_vec) == 65536 &&
              sizeof(g_r4_partial_mds_nibbles) == 8192 && sizeof(g_r4_partial_mds_bytes) == 65536);
