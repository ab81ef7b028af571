// crypto_chacha_kern — what crypto_chacha.cpp asks of a vector kernel
// (crypto_chacha_avx2.cpp, crypto_chacha_avx512.cpp); internal to those
// three files.
//
// A ChaCha20 kernel XORs a keystream given as the 16 input words; it steps
// word 12 only (the packet layer's counters never reach 2^32 blocks, and
// qz_chacha20_xor splits a call where the low word would wrap). A Poly1305
// kernel keeps W lane accumulators and takes whole batches of W blocks: lane
// i holds the sum of the blocks at i, i + W, ..., each step multiplying by
// r^W; crypto_chacha.cpp multiplies lane i by r^(W-i) at the end and goes on
// with the scalar code. Every kernel is compiled for its own instruction set
// by target attributes and called only where the processor has it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qz_cp {

// Most lanes of any kernel, and so the most powers of r it needs.
constexpr int LANES_MAX = 16;

// A field element mod 2^130 - 5 in base 2^44: limbs below 2^44, 2^44, 2^42
// when carried; the value need not be fully reduced.
struct fe44 {
    uint64_t v[3];
};

// The lanes' accumulators and the powers of r in the kernel's own layout.
// Secret: wiped by the owner after the last use.
struct alignas(64) poly_vec {
    uint64_t w[128];
};

struct kernels {
    // n bytes of src XOR the keystream from block st[12] on; dst may equal
    // src, or must not overlap it. st[12] + ceil(n / 64) <= 2^32.
    void (*xor_stream)(uint8_t *dst, const uint8_t *src, size_t n, const uint32_t st[16]);
    int lanes; // W: a batch is 16 * W bytes
    // pw[k] = r^(k+1) for k < W, carried. Sets every lane to zero.
    void (*poly_init)(poly_vec *v, const fe44 pw[LANES_MAX]);
    // Takes nbatch whole batches of m.
    void (*poly_blocks)(poly_vec *v, const uint8_t *m, size_t nbatch);
    // out[i]: the accumulator of lane i (the blocks at i mod W), limbs
    // below 2^45.
    void (*poly_lanes)(const poly_vec *v, fe44 out[LANES_MAX]);
};

#if defined(__x86_64__)
// AVX2: ChaCha20 32 blocks at a time (four batches of eight, one batch for
// a tail); Poly1305 on 26-bit limbs in two sets of four lanes (W = 8).
void xor_avx2(uint8_t *dst, const uint8_t *src, size_t n, const uint32_t st[16]);
void poly_init_avx2(poly_vec *v, const fe44 pw[LANES_MAX]);
void poly_blocks_avx2(poly_vec *v, const uint8_t *m, size_t nbatch);
void poly_lanes_avx2(const poly_vec *v, fe44 out[LANES_MAX]);
constexpr int LANES_AVX2 = 8;

// AVX-512F: ChaCha20 32 blocks at a time (two batches of sixteen; the AVX2
// kernel for a tail shorter than sixteen). AVX-512 IFMA: Poly1305 on 44-bit limbs with 52-bit
// multipliers, in two sets of eight lanes (W = 16).
void xor_avx512(uint8_t *dst, const uint8_t *src, size_t n, const uint32_t st[16]);
void poly_init_ifma(poly_vec *v, const fe44 pw[LANES_MAX]);
void poly_blocks_ifma(poly_vec *v, const uint8_t *m, size_t nbatch);
void poly_lanes_ifma(const poly_vec *v, fe44 out[LANES_MAX]);
constexpr int LANES_IFMA = 16;
#endif

} // namespace qz_cp
