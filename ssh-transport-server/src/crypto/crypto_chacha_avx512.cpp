// crypto_chacha_avx512 — ChaCha20 32 blocks at a time on AVX-512F and
// Poly1305 in sixteen lanes of 44-bit limbs on AVX-512 IFMA (the contract is
// in crypto_chacha_kern.h). Every function carries its own target
// attribute; crypto_chacha.cpp calls them only on a processor with these
// instructions whose system saves the ZMM and mask registers. Nothing here
// branches on or indexes by secret data.
#include "crypto_chacha_kern.h"

#if defined(__x86_64__)

#include "crypto.h"

// GCC 12's AVX-512 intrinsics start their results from an undefined
// register and then warn that it is used uninitialized (GCC bug 105593,
// fixed in GCC 13); the warning says nothing about this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstring>

#define QZ_AVX512 __attribute__((target("avx512f")))
#define QZ_IFMA __attribute__((target("avx512f,avx512ifma")))

namespace qz_cp {
namespace {

// ---- ChaCha20 --------------------------------------------------------------

QZ_AVX512 inline __m512i iota16()
{
    return _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

// The twenty rounds for two batches of sixteen blocks: batch 0's words in
// zmm0-zmm15, batch 1's in zmm16-zmm31, each step taken in all eight
// quarter rounds before the next so that their chains overlap (vector
// additions take two cycles). Written out in assembly because the 32 words
// fill the 32 registers exactly and compilers then spill some of them in
// the middle of the chains.
#define QZ_ADD(a, b) "vpaddd %%zmm" #b ", %%zmm" #a ", %%zmm" #a "\n\t"
#define QZ_XROT(d, a, n)                                                                          \
    "vpxord %%zmm" #a ", %%zmm" #d ", %%zmm" #d "\n\tvprold $" #n ", %%zmm" #d ", %%zmm" #d "\n\t"
#define QZ_STEP(m, x0, y0, x1, y1, x2, y2, x3, y3, x4, y4, x5, y5, x6, y6, x7, y7)                  \
    m(x0, y0) m(x1, y1) m(x2, y2) m(x3, y3) m(x4, y4) m(x5, y5) m(x6, y6) m(x7, y7)
#define QZ_ROT16(d, a) QZ_XROT(d, a, 16)
#define QZ_ROT12(d, a) QZ_XROT(d, a, 12)
#define QZ_ROT8(d, a) QZ_XROT(d, a, 8)
#define QZ_ROT7(d, a) QZ_XROT(d, a, 7)
#define QZ_HALF(a0, b0, c0, d0, a1, b1, c1, d1, a2, b2, c2, d2, a3, b3, c3, d3, a4, b4, c4, d4, a5, b5,  \
                c5, d5, a6, b6, c6, d6, a7, b7, c7, d7)                                           \
    QZ_STEP(QZ_ADD, a0, b0, a1, b1, a2, b2, a3, b3, a4, b4, a5, b5, a6, b6, a7, b7)               \
    QZ_STEP(QZ_ROT16, d0, a0, d1, a1, d2, a2, d3, a3, d4, a4, d5, a5, d6, a6, d7, a7)             \
    QZ_STEP(QZ_ADD, c0, d0, c1, d1, c2, d2, c3, d3, c4, d4, c5, d5, c6, d6, c7, d7)               \
    QZ_STEP(QZ_ROT12, b0, c0, b1, c1, b2, c2, b3, c3, b4, c4, b5, c5, b6, c6, b7, c7)             \
    QZ_STEP(QZ_ADD, a0, b0, a1, b1, a2, b2, a3, b3, a4, b4, a5, b5, a6, b6, a7, b7)               \
    QZ_STEP(QZ_ROT8, d0, a0, d1, a1, d2, a2, d3, a3, d4, a4, d5, a5, d6, a6, d7, a7)              \
    QZ_STEP(QZ_ADD, c0, d0, c1, d1, c2, d2, c3, d3, c4, d4, c5, d5, c6, d6, c7, d7)               \
    QZ_STEP(QZ_ROT7, b0, c0, b1, c1, b2, c2, b3, c3, b4, c4, b5, c5, b6, c6, b7, c7)
#define QZ_MOVES(op, a, b)                                                                        \
    op(0, a, b) op(1, a, b) op(2, a, b) op(3, a, b) op(4, a, b) op(5, a, b) op(6, a, b) op(7, a, b) \
    op(8, a, b) op(9, a, b) op(10, a, b) op(11, a, b) op(12, a, b) op(13, a, b) op(14, a, b)       \
    op(15, a, b) op(16, a, b) op(17, a, b) op(18, a, b) op(19, a, b) op(20, a, b) op(21, a, b)     \
    op(22, a, b) op(23, a, b) op(24, a, b) op(25, a, b) op(26, a, b) op(27, a, b) op(28, a, b)     \
    op(29, a, b) op(30, a, b) op(31, a, b)
#define QZ_LOAD(i, a, b) "vmovdqa64 " #i "*64(%[x]), %%zmm" #i "\n\t"
#define QZ_STORE(i, a, b) "vmovdqa64 %%zmm" #i ", " #i "*64(%[x])\n\t"

// Word i of batch k of the 32 blocks from st[12] on, at x[16 k + i]; the
// rounds and the final addition.
QZ_AVX512 inline void core32(__m512i x[32], const uint32_t st[16])
{
#pragma GCC unroll 16
    for (int i = 0; i < 16; i++)
        x[i] = x[16 + i] = _mm512_set1_epi32((int)st[i]);
    x[12] = _mm512_add_epi32(x[12], iota16());
    x[28] = _mm512_add_epi32(x[28], _mm512_add_epi32(iota16(), _mm512_set1_epi32(16)));
    int n;
    __asm__ volatile(QZ_MOVES(QZ_LOAD, 0, 0) "movl $10, %[n]\n\t"
                                            "1:\n\t"
                     QZ_HALF(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 16, 20, 24, 28, 17,
                             21, 25, 29, 18, 22, 26, 30, 19, 23, 27, 31)
                     QZ_HALF(0, 5, 10, 15, 1, 6, 11, 12, 2, 7, 8, 13, 3, 4, 9, 14, 16, 21, 26, 31, 17,
                             22, 27, 28, 18, 23, 24, 29, 19, 20, 25, 30)
                     "decl %[n]\n\t"
                     "jnz 1b\n\t" QZ_MOVES(QZ_STORE, 0, 0)
                     : [n] "=&r"(n)
                     : [x] "r"(x)
                     : "cc", "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7",
                       "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "xmm16",
                       "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24",
                       "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
#pragma GCC unroll 16
    for (int i = 0; i < 16; i++) {
        const __m512i s = _mm512_set1_epi32((int)st[i]);
        x[i] = _mm512_add_epi32(x[i], s);
        x[16 + i] = _mm512_add_epi32(x[16 + i], s);
    }
    x[12] = _mm512_add_epi32(x[12], iota16());
    x[28] = _mm512_add_epi32(x[28], _mm512_add_epi32(iota16(), _mm512_set1_epi32(16)));
}

#undef QZ_STORE
#undef QZ_LOAD
#undef QZ_MOVES
#undef QZ_HALF
#undef QZ_ROT7
#undef QZ_ROT8
#undef QZ_ROT12
#undef QZ_ROT16
#undef QZ_STEP
#undef QZ_XROT
#undef QZ_ADD

QZ_AVX512 inline void xor_store(uint8_t *dst, const uint8_t *src, __m512i ks)
{
    _mm512_storeu_si512(dst, _mm512_xor_si512(_mm512_loadu_si512(src), ks));
}

// 1024 bytes: src XOR the keystream of blocks st[12] .. st[12] + 15.
//
// After the rounds, q[g][k] (from registers 4g .. 4g+3) holds in its
// 128-bit lane L words 4g .. 4g+3 of block 4L + k; block 4L + k is then the
// lanes L of q[0][k] .. q[3][k], gathered by two 128-bit shuffles.
// 1024 bytes: src XOR the sixteen keystream blocks whose words are x[0..16).
//
// q[g][k] (from registers 4g .. 4g+3) holds in its 128-bit lane L words
// 4g .. 4g+3 of block 4L + k; block 4L + k is then the lanes L of q[0][k]
// .. q[3][k], gathered by two 128-bit shuffles.
QZ_AVX512 inline void rows16(uint8_t *dst, const uint8_t *src, const __m512i *x)
{
    __m512i q[4][4];
#pragma GCC unroll 4
    for (int g = 0; g < 4; g++) {
        const __m512i *y = x + 4 * g;
        const __m512i t0 = _mm512_unpacklo_epi32(y[0], y[1]), t1 = _mm512_unpackhi_epi32(y[0], y[1]);
        const __m512i t2 = _mm512_unpacklo_epi32(y[2], y[3]), t3 = _mm512_unpackhi_epi32(y[2], y[3]);
        q[g][0] = _mm512_unpacklo_epi64(t0, t2);
        q[g][1] = _mm512_unpackhi_epi64(t0, t2);
        q[g][2] = _mm512_unpacklo_epi64(t1, t3);
        q[g][3] = _mm512_unpackhi_epi64(t1, t3);
    }
#pragma GCC unroll 4
    for (int k = 0; k < 4; k++) {
        const __m512i a = _mm512_shuffle_i32x4(q[0][k], q[1][k], 0x44);
        const __m512i b = _mm512_shuffle_i32x4(q[0][k], q[1][k], 0xee);
        const __m512i c = _mm512_shuffle_i32x4(q[2][k], q[3][k], 0x44);
        const __m512i d = _mm512_shuffle_i32x4(q[2][k], q[3][k], 0xee);
        xor_store(dst + 64 * k, src + 64 * k, _mm512_shuffle_i32x4(a, c, 0x88));
        xor_store(dst + 64 * (k + 4), src + 64 * (k + 4), _mm512_shuffle_i32x4(a, c, 0xdd));
        xor_store(dst + 64 * (k + 8), src + 64 * (k + 8), _mm512_shuffle_i32x4(b, d, 0x88));
        xor_store(dst + 64 * (k + 12), src + 64 * (k + 12), _mm512_shuffle_i32x4(b, d, 0xdd));
    }
}

// 2048 bytes: src XOR the keystream of blocks st[12] .. st[12] + 31, through
// the caller's rows (which then hold keystream).
QZ_AVX512 void blocks32(__m512i x[32], uint8_t *dst, const uint8_t *src, const uint32_t st[16])
{
    core32(x, st);
    rows16(dst, src, x);
    rows16(dst + 1024, src + 1024, x + 16);
}

// ---- Poly1305 --------------------------------------------------------------
//
// Two sets of eight 64-bit lanes; each lane holds a 130-bit value as limbs
// of 44, 44 and 42 bits. The multiplier takes the low 52 bits of each
// operand and gives the low or the high 52 bits of the 104-bit product, so
// the high halves land 8 bits above a limb boundary (52 = 44 + 8).

constexpr uint64_t M44 = (1ULL << 44) - 1, M42 = (1ULL << 42) - 1;

// The layout in poly_vec::w: the accumulators, then r^16 (three limbs) and
// 20 r^16 (limbs 1 and 2: 2^132 = 4 * 2^130 = 20 mod p).
constexpr int ACC = 0; // (set * 3 + limb) * 8 + lane
constexpr int RW = 48;
constexpr int SW = RW + 3;
static_assert(SW + 2 <= (int)(sizeof(poly_vec::w) / sizeof(uint64_t)));

struct limbs3 {
    __m512i l[3];
};

QZ_IFMA inline __m512i lo(__m512i acc, __m512i a, __m512i b)
{
    return _mm512_madd52lo_epu64(acc, a, b);
}

QZ_IFMA inline __m512i hi(__m512i acc, __m512i a, __m512i b)
{
    return _mm512_madd52hi_epu64(acc, a, b);
}

// Eight blocks at m as 44-bit limbs with the 2^128 bit set.
QZ_IFMA inline limbs3 load8(const uint8_t *m)
{
    const __m512i z0 = _mm512_loadu_si512(m), z1 = _mm512_loadu_si512(m + 64);
    const __m512i lw = _mm512_permutex2var_epi64(z0, _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14), z1);
    const __m512i hw = _mm512_permutex2var_epi64(z0, _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15), z1);
    const __m512i mask = _mm512_set1_epi64((long long)M44);
    limbs3 o;
    o.l[0] = _mm512_and_si512(lw, mask);
    o.l[1] = _mm512_and_si512(
        _mm512_or_si512(_mm512_srli_epi64(lw, 44), _mm512_slli_epi64(hw, 20)), mask);
    o.l[2] = _mm512_or_si512(_mm512_srli_epi64(hw, 24), _mm512_set1_epi64(1LL << 40));
    return o;
}

// a * r + m, carried: limbs below 2^44, 2^44 + 2^20, 2^42.
QZ_IFMA inline void mul_add(limbs3 &a, const limbs3 &r, __m512i s1, __m512i s2, const limbs3 &m)
{
    const __m512i z = _mm512_setzero_si512();
    const __m512i *x = a.l, *y = r.l;
    __m512i d0 = lo(lo(lo(m.l[0], x[0], y[0]), x[1], s2), x[2], s1);
    __m512i d1 = lo(lo(lo(m.l[1], x[0], y[1]), x[1], y[0]), x[2], s2);
    __m512i d2 = lo(lo(lo(m.l[2], x[0], y[2]), x[1], y[1]), x[2], y[0]);
    const __m512i h0 = hi(hi(hi(z, x[0], y[0]), x[1], s2), x[2], s1);
    const __m512i h1 = hi(hi(hi(z, x[0], y[1]), x[1], y[0]), x[2], s2);
    const __m512i h2 = hi(hi(hi(z, x[0], y[2]), x[1], y[1]), x[2], y[0]);
    // The high halves: h0 at 2^52 = 2^44 * 2^8, h1 at 2^96 = 2^88 * 2^8, h2
    // at 2^140 = 2^130 * 2^10, which is 5 * 2^10 mod p.
    d1 = _mm512_add_epi64(d1, _mm512_slli_epi64(h0, 8));
    d2 = _mm512_add_epi64(d2, _mm512_slli_epi64(h1, 8));
    const __m512i t = _mm512_slli_epi64(h2, 10);
    d0 = _mm512_add_epi64(d0, _mm512_add_epi64(t, _mm512_slli_epi64(t, 2)));
    const __m512i m44 = _mm512_set1_epi64((long long)M44);
    __m512i c = _mm512_srli_epi64(d0, 44);
    d0 = _mm512_and_si512(d0, m44);
    d1 = _mm512_add_epi64(d1, c);
    c = _mm512_srli_epi64(d1, 44);
    d1 = _mm512_and_si512(d1, m44);
    d2 = _mm512_add_epi64(d2, c);
    c = _mm512_srli_epi64(d2, 42);
    d2 = _mm512_and_si512(d2, _mm512_set1_epi64((long long)M42));
    d0 = _mm512_add_epi64(d0, _mm512_add_epi64(c, _mm512_slli_epi64(c, 2)));
    c = _mm512_srli_epi64(d0, 44);
    d0 = _mm512_and_si512(d0, m44);
    a.l[0] = d0;
    a.l[1] = _mm512_add_epi64(d1, c);
    a.l[2] = d2;
}

} // namespace

// ---- the kernels' entry points -------------------------------------------------

QZ_AVX512 void xor_avx512(uint8_t *dst, const uint8_t *src, size_t n, const uint32_t st[16])
{
    uint32_t s[16];
    std::memcpy(s, st, sizeof s);
    __m512i x[32];
    for (; n >= 2048; n -= 2048, dst += 2048, src += 2048, s[12] += 32)
        blocks32(x, dst, src, s);
    if (n >= 1024) {
        // Half a batch: the second half's keystream is made and not used.
        core32(x, s);
        rows16(dst, src, x);
        n -= 1024;
        dst += 1024;
        src += 1024;
        s[12] += 16;
    }
    if (n != 0)
        xor_avx2(dst, src, n, s);
    qz_wipe(x, sizeof x);
    qz_wipe(s, sizeof s);
}

QZ_IFMA void poly_init_ifma(poly_vec *v, const fe44 pw[LANES_MAX])
{
    std::memset(v->w, 0, sizeof v->w);
    const fe44 &r = pw[LANES_IFMA - 1];
    for (int l = 0; l < 3; l++)
        v->w[RW + l] = r.v[l];
    v->w[SW] = 20 * r.v[1];
    v->w[SW + 1] = 20 * r.v[2];
}

QZ_IFMA void poly_blocks_ifma(poly_vec *v, const uint8_t *m, size_t nbatch)
{
    limbs3 a0, a1, r;
    __m512i *acc = reinterpret_cast<__m512i *>(v->w + ACC);
#pragma GCC unroll 3
    for (int l = 0; l < 3; l++) {
        a0.l[l] = _mm512_load_si512(acc + l);
        a1.l[l] = _mm512_load_si512(acc + 3 + l);
        r.l[l] = _mm512_set1_epi64((long long)v->w[RW + l]);
    }
    const __m512i s1 = _mm512_set1_epi64((long long)v->w[SW]);
    const __m512i s2 = _mm512_set1_epi64((long long)v->w[SW + 1]);
    // The two sets are independent chains, so their multiplications overlap.
    for (; nbatch != 0; nbatch--, m += 256) {
        mul_add(a0, r, s1, s2, load8(m));
        mul_add(a1, r, s1, s2, load8(m + 128));
    }
#pragma GCC unroll 3
    for (int l = 0; l < 3; l++) {
        _mm512_store_si512(acc + l, a0.l[l]);
        _mm512_store_si512(acc + 3 + l, a1.l[l]);
    }
}

void poly_lanes_ifma(const poly_vec *v, fe44 out[LANES_MAX])
{
    for (int set = 0; set < 2; set++)
        for (int j = 0; j < 8; j++)
            for (int l = 0; l < 3; l++)
                out[set * 8 + j].v[l] = v->w[ACC + (set * 3 + l) * 8 + j];
}

} // namespace qz_cp

#endif
