// crypto_chacha_avx2 — ChaCha20 32 blocks at a time and Poly1305 in
// eight lanes of 26-bit limbs, on AVX2 (crypto_chacha_kern.h has the
// contract). Every function carries its own target attribute; only
// crypto_chacha.cpp calls them, and only on a processor with AVX2 whose
// system saves the YMM registers. Nothing here branches on or indexes by
// secret data.
#include "crypto_chacha_kern.h"

#if defined(__x86_64__)

#include "crypto.h"

#include <immintrin.h>

#include <cstring>

#define QZ_AVX2 __attribute__((target("avx2")))

namespace qz_cp {
namespace {

// ---- ChaCha20 --------------------------------------------------------------
//
// Batches of eight blocks: row i of a batch holds word i of its eight
// blocks, one per 32-bit lane. Vector additions take two cycles on current
// processors, so the four chains of one batch's quarter rounds leave the
// units idle most of the time; four batches side by side (2 KiB) fill them.
// Their 64 words do not fit in sixteen registers, so they live in memory
// and each quarter round loads its four words, works on them in registers
// and stores them back: the loads of the next quarter rounds are ready long
// before they are needed, and the register renamer overlaps consecutive
// quarter rounds. Compilers spill in the middle of the chains instead and
// lose most of the gain, hence the assembly. A single batch serves the
// tails.

template <int NB> struct rows {
    __m256i x[16 * NB]; // batch k's word i at 16 k + i
};

// One quarter round of the words at byte offsets a, b, c, d from %[x] in
// registers r0-r3 with the temporary t. %[m] holds the byte shuffles that
// rotate each word by 16 and by 8 bits.
#define QZ_QR(a, b, c, d, r0, r1, r2, r3, t)                                                      \
    "vmovdqa " a "(%[x]), %%" #r0 "\n\t"                                                          \
    "vmovdqa " b "(%[x]), %%" #r1 "\n\t"                                                          \
    "vmovdqa " d "(%[x]), %%" #r3 "\n\t"                                                          \
    "vpaddd %%" #r1 ", %%" #r0 ", %%" #r0 "\n\t"                                                  \
    "vpxor %%" #r0 ", %%" #r3 ", %%" #r3 "\n\t"                                                   \
    "vpshufb (%[m]), %%" #r3 ", %%" #r3 "\n\t"                                                    \
    "vpaddd " c "(%[x]), %%" #r3 ", %%" #r2 "\n\t"                                                \
    "vpxor %%" #r2 ", %%" #r1 ", %%" #r1 "\n\t"                                                   \
    "vpsrld $20, %%" #r1 ", %%" #t "\n\t"                                                         \
    "vpslld $12, %%" #r1 ", %%" #r1 "\n\t"                                                        \
    "vpor %%" #t ", %%" #r1 ", %%" #r1 "\n\t"                                                     \
    "vpaddd %%" #r1 ", %%" #r0 ", %%" #r0 "\n\t"                                                  \
    "vmovdqa %%" #r0 ", " a "(%[x])\n\t"                                                          \
    "vpxor %%" #r0 ", %%" #r3 ", %%" #r3 "\n\t"                                                   \
    "vpshufb 32(%[m]), %%" #r3 ", %%" #r3 "\n\t"                                                  \
    "vmovdqa %%" #r3 ", " d "(%[x])\n\t"                                                          \
    "vpaddd %%" #r3 ", %%" #r2 ", %%" #r2 "\n\t"                                                  \
    "vmovdqa %%" #r2 ", " c "(%[x])\n\t"                                                          \
    "vpxor %%" #r2 ", %%" #r1 ", %%" #r1 "\n\t"                                                   \
    "vpsrld $25, %%" #r1 ", %%" #t "\n\t"                                                         \
    "vpslld $7, %%" #r1 ", %%" #r1 "\n\t"                                                         \
    "vpor %%" #t ", %%" #r1 ", %%" #r1 "\n\t"                                                     \
    "vmovdqa %%" #r1 ", " b "(%[x])\n\t"
// The quarter round on words a-d of batch k (rows 512 bytes apart).
#define QZ_QRB(k, a, b, c, d, r0, r1, r2, r3, t)                                                  \
    QZ_QR(#k "*512+32*" #a, #k "*512+32*" #b, #k "*512+32*" #c, #k "*512+32*" #d, r0, r1, r2, r3, t)
// A double round: the columns, then the diagonals; q(a, b, c, d, set, set')
// does one quarter round in every batch, the batches alternating between
// two of the three register sets.
#define QZ_SET0 ymm0, ymm1, ymm2, ymm3, ymm4
#define QZ_SET1 ymm5, ymm6, ymm7, ymm8, ymm9
#define QZ_SET2 ymm10, ymm11, ymm12, ymm13, ymm14
#define QZ_EXPAND(m, ...) m(__VA_ARGS__)
#define QZ_DOUBLE_ROUND(q)                                                                        \
    QZ_EXPAND(q, 0, 4, 8, 12, QZ_SET0, QZ_SET1)                                                   \
    QZ_EXPAND(q, 1, 5, 9, 13, QZ_SET2, QZ_SET0)                                                   \
    QZ_EXPAND(q, 2, 6, 10, 14, QZ_SET1, QZ_SET2)                                                  \
    QZ_EXPAND(q, 3, 7, 11, 15, QZ_SET0, QZ_SET1)                                                  \
    QZ_EXPAND(q, 0, 5, 10, 15, QZ_SET2, QZ_SET0)                                                  \
    QZ_EXPAND(q, 1, 6, 11, 12, QZ_SET1, QZ_SET2)                                                  \
    QZ_EXPAND(q, 2, 7, 8, 13, QZ_SET0, QZ_SET1)                                                   \
    QZ_EXPAND(q, 3, 4, 9, 14, QZ_SET2, QZ_SET0)
#define QZ_Q1(a, b, c, d, s0, s1, s2, s3, st, u0, u1, u2, u3, ut) QZ_QRB(0, a, b, c, d, s0, s1, s2, s3, st)
#define QZ_Q4(a, b, c, d, s0, s1, s2, s3, st, u0, u1, u2, u3, ut)                                  \
    QZ_QRB(0, a, b, c, d, s0, s1, s2, s3, st) QZ_QRB(1, a, b, c, d, u0, u1, u2, u3, ut)             \
    QZ_QRB(2, a, b, c, d, s0, s1, s2, s3, st) QZ_QRB(3, a, b, c, d, u0, u1, u2, u3, ut)
#define QZ_ROUNDS(q)                                                                              \
    __asm__ volatile("movl $10, %[n]\n\t"                                                         \
                     "1:\n\t" QZ_DOUBLE_ROUND(q) "decl %[n]\n\t"                                  \
                     "jnz 1b\n\t"                                                                 \
                     : [n] "=&r"(n)                                                               \
                     : [x] "r"(x), [m] "r"(ROTS)                                                  \
                     : "cc", "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6",    \
                       "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14")

// Byte shuffles rotating each 32-bit word left by 16 and by 8 bits.
alignas(32) constexpr uint8_t ROTS[64] = {
    2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
    2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
    3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14,
    3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14};

// The counters of batch k: st[12] + 8 k .. st[12] + 8 k + 7.
QZ_AVX2 inline __m256i counters(const uint32_t st[16], int k)
{
    return _mm256_add_epi32(_mm256_set1_epi32((int)(st[12] + 8 * (uint32_t)k)),
                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// The twenty rounds and the final addition for blocks st[12] .. st[12] + 8 NB - 1.
template <int NB> QZ_AVX2 inline void core(rows<NB> &r, const uint32_t st[16])
{
    static_assert(NB == 1 || NB == 4, "the rounds are written out for one and four batches");
    __m256i *x = r.x;
#pragma GCC unroll 16
    for (int i = 0; i < 16; i++)
        for (int k = 0; k < NB; k++)
            x[16 * k + i] = i == 12 ? counters(st, k) : _mm256_set1_epi32((int)st[i]);
    int n;
    if constexpr (NB == 4)
        QZ_ROUNDS(QZ_Q4);
    else
        QZ_ROUNDS(QZ_Q1);
#pragma GCC unroll 16
    for (int i = 0; i < 16; i++)
        for (int k = 0; k < NB; k++)
            x[16 * k + i] = _mm256_add_epi32(x[16 * k + i], i == 12 ? counters(st, k)
                                                                    : _mm256_set1_epi32((int)st[i]));
}

#undef QZ_ROUNDS
#undef QZ_Q4
#undef QZ_Q1
#undef QZ_DOUBLE_ROUND
#undef QZ_EXPAND
#undef QZ_SET2
#undef QZ_SET1
#undef QZ_SET0
#undef QZ_QRB
#undef QZ_QR

QZ_AVX2 inline void xor_store(uint8_t *dst, const uint8_t *src, __m256i ks)
{
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), _mm256_xor_si256(in, ks));
}

// Words w..w+7 of eight blocks (x[w..w+7]) turned into rows: each block's
// 32 bytes at byte offset off of that block.
QZ_AVX2 inline void half8(uint8_t *dst, const uint8_t *src, const __m256i *x, size_t off)
{
    const __m256i t0 = _mm256_unpacklo_epi32(x[0], x[1]), t1 = _mm256_unpackhi_epi32(x[0], x[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(x[2], x[3]), t3 = _mm256_unpackhi_epi32(x[2], x[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(x[4], x[5]), t5 = _mm256_unpackhi_epi32(x[4], x[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(x[6], x[7]), t7 = _mm256_unpackhi_epi32(x[6], x[7]);
    // u[k]: words 0-3 of blocks k (low half) and k + 4 (high half); v[k]
    // the same for words 4-7.
    const __m256i u[4] = {_mm256_unpacklo_epi64(t0, t2), _mm256_unpackhi_epi64(t0, t2),
                          _mm256_unpacklo_epi64(t1, t3), _mm256_unpackhi_epi64(t1, t3)};
    const __m256i v[4] = {_mm256_unpacklo_epi64(t4, t6), _mm256_unpackhi_epi64(t4, t6),
                          _mm256_unpacklo_epi64(t5, t7), _mm256_unpackhi_epi64(t5, t7)};
#pragma GCC unroll 4
    for (int k = 0; k < 4; k++) {
        xor_store(dst + 64 * k + off, src + 64 * k + off, _mm256_permute2x128_si256(u[k], v[k], 0x20));
        xor_store(dst + 64 * (k + 4) + off, src + 64 * (k + 4) + off,
                  _mm256_permute2x128_si256(u[k], v[k], 0x31));
    }
}

// 512 NB bytes: src XOR the keystream from block st[12] on, through the
// caller's rows (which then hold keystream).
template <int NB>
QZ_AVX2 void blocks(rows<NB> &r, uint8_t *dst, const uint8_t *src, const uint32_t st[16])
{
    core(r, st);
    for (int k = 0; k < NB; k++) {
        half8(dst + 512 * k, src + 512 * k, r.x + 16 * k, 0);
        half8(dst + 512 * k, src + 512 * k, r.x + 16 * k + 8, 32);
    }
}

// ---- Poly1305 --------------------------------------------------------------
//
// Two sets of four 64-bit lanes; each lane holds a 130-bit value as five
// 26-bit limbs (in the low 32 bits, for the 32 x 32-bit multiplier). Loading
// four blocks with the 64-bit unpacks puts them in lane order 0, 2, 1, 3.

constexpr uint64_t M26 = (1u << 26) - 1;
constexpr uint64_t M44 = (1ULL << 44) - 1, M42 = (1ULL << 42) - 1;

// The layout in poly_vec::w: the accumulators, then r^8 and 5 r^8 (limbs
// 1..4) each repeated in four lanes.
constexpr int ACC = 0;       // (set * 5 + limb) * 4 + lane
constexpr int RW = 40;       // (limb) * 4 + lane
constexpr int SW = RW + 20;  // (limb - 1) * 4 + lane
static_assert(SW + 16 <= (int)(sizeof(poly_vec::w) / sizeof(uint64_t)));

struct limbs5 {
    __m256i l[5];
};

QZ_AVX2 inline __m256i ldv(const poly_vec *v, int at)
{
    return _mm256_load_si256(reinterpret_cast<const __m256i *>(v->w + at));
}

QZ_AVX2 inline void stv(poly_vec *v, int at, __m256i x)
{
    _mm256_store_si256(reinterpret_cast<__m256i *>(v->w + at), x);
}

QZ_AVX2 inline __m256i mul(__m256i a, __m256i b)
{
    return _mm256_mul_epu32(a, b);
}

QZ_AVX2 inline __m256i add(__m256i a, __m256i b)
{
    return _mm256_add_epi64(a, b);
}

// Four blocks at m as 26-bit limbs with the 2^128 bit set.
__attribute__((always_inline)) QZ_AVX2 inline limbs5 load4(const uint8_t *m)
{
    const __m256i y0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(m));
    const __m256i y1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(m + 32));
    const __m256i lo = _mm256_unpacklo_epi64(y0, y1), hi = _mm256_unpackhi_epi64(y0, y1);
    const __m256i mask = _mm256_set1_epi64x((long long)M26);
    limbs5 o;
    o.l[0] = _mm256_and_si256(lo, mask);
    o.l[1] = _mm256_and_si256(_mm256_srli_epi64(lo, 26), mask);
    o.l[2] = _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12)),
                              mask);
    o.l[3] = _mm256_and_si256(_mm256_srli_epi64(hi, 14), mask);
    o.l[4] = _mm256_or_si256(_mm256_srli_epi64(hi, 40), _mm256_set1_epi64x(1 << 24));
    return o;
}

// a * r + m, carried so that every limb is below 2^26 + 2^8 (the products
// of the next step then stay far below 2^64).
__attribute__((always_inline)) QZ_AVX2 inline void mul_add(limbs5 &a, const limbs5 &r,
                                                           const __m256i s[5], const limbs5 &m)
{
    const __m256i *x = a.l, *y = r.l;
    __m256i d0 = add(add(add(mul(x[0], y[0]), mul(x[1], s[4])), add(mul(x[2], s[3]), mul(x[3], s[2]))),
                     add(mul(x[4], s[1]), m.l[0]));
    __m256i d1 = add(add(add(mul(x[0], y[1]), mul(x[1], y[0])), add(mul(x[2], s[4]), mul(x[3], s[3]))),
                     add(mul(x[4], s[2]), m.l[1]));
    __m256i d2 = add(add(add(mul(x[0], y[2]), mul(x[1], y[1])), add(mul(x[2], y[0]), mul(x[3], s[4]))),
                     add(mul(x[4], s[3]), m.l[2]));
    __m256i d3 = add(add(add(mul(x[0], y[3]), mul(x[1], y[2])), add(mul(x[2], y[1]), mul(x[3], y[0]))),
                     add(mul(x[4], s[4]), m.l[3]));
    __m256i d4 = add(add(add(mul(x[0], y[4]), mul(x[1], y[3])), add(mul(x[2], y[2]), mul(x[3], y[1]))),
                     add(mul(x[4], y[0]), m.l[4]));
    const __m256i mask = _mm256_set1_epi64x((long long)M26);
    // Two interleaved carry chains; the carry out of limb 4 comes back as
    // 5 * c (2^130 = 5 mod p).
    __m256i c = _mm256_srli_epi64(d0, 26);
    d0 = _mm256_and_si256(d0, mask);
    d1 = add(d1, c);
    c = _mm256_srli_epi64(d3, 26);
    d3 = _mm256_and_si256(d3, mask);
    d4 = add(d4, c);
    c = _mm256_srli_epi64(d1, 26);
    d1 = _mm256_and_si256(d1, mask);
    d2 = add(d2, c);
    c = _mm256_srli_epi64(d4, 26);
    d4 = _mm256_and_si256(d4, mask);
    d0 = add(d0, add(c, _mm256_slli_epi64(c, 2)));
    c = _mm256_srli_epi64(d2, 26);
    d2 = _mm256_and_si256(d2, mask);
    d3 = add(d3, c);
    c = _mm256_srli_epi64(d0, 26);
    d0 = _mm256_and_si256(d0, mask);
    d1 = add(d1, c);
    c = _mm256_srli_epi64(d3, 26);
    d3 = _mm256_and_si256(d3, mask);
    d4 = add(d4, c);
    a.l[0] = d0;
    a.l[1] = d1;
    a.l[2] = d2;
    a.l[3] = d3;
    a.l[4] = d4;
}

// A carried base-2^44 element as five 26-bit limbs.
void to26(const fe44 &f, uint64_t out[5])
{
    const uint64_t *h = f.v;
    out[0] = h[0] & M26;
    out[1] = (h[0] >> 26 | h[1] << 18) & M26;
    out[2] = (h[1] >> 8) & M26;
    out[3] = (h[1] >> 34 | h[2] << 10) & M26;
    out[4] = h[2] >> 16;
}

} // namespace

// ---- the kernel's entry points ------------------------------------------------

QZ_AVX2 void xor_avx2(uint8_t *dst, const uint8_t *src, size_t n, const uint32_t st[16])
{
    uint32_t s[16];
    std::memcpy(s, st, sizeof s);
    rows<4> r4;
    rows<1> r1;
    for (; n >= 2048; n -= 2048, dst += 2048, src += 2048, s[12] += 32)
        blocks(r4, dst, src, s);
    for (; n >= 512; n -= 512, dst += 512, src += 512, s[12] += 8)
        blocks(r1, dst, src, s);
    if (n != 0) {
        // The tail from a whole batch of keystream, wiped after use.
        alignas(32) uint8_t ks[512] = {};
        blocks(r1, ks, ks, s);
        for (size_t i = 0; i < n; i++)
            dst[i] = (uint8_t)(src[i] ^ ks[i]);
        qz_wipe(ks, sizeof ks);
    }
    qz_wipe(&r4, sizeof r4);
    qz_wipe(&r1, sizeof r1);
    qz_wipe(s, sizeof s);
}

QZ_AVX2 void poly_init_avx2(poly_vec *v, const fe44 pw[LANES_MAX])
{
    std::memset(v->w, 0, sizeof v->w);
    uint64_t r[5];
    to26(pw[LANES_AVX2 - 1], r);
    for (int l = 0; l < 5; l++) {
        stv(v, RW + 4 * l, _mm256_set1_epi64x((long long)r[l]));
        if (l != 0)
            stv(v, SW + 4 * (l - 1), _mm256_set1_epi64x((long long)(5 * r[l])));
    }
    qz_wipe(r, sizeof r);
}

QZ_AVX2 void poly_blocks_avx2(poly_vec *v, const uint8_t *m, size_t nbatch)
{
    limbs5 a0, a1, r;
    __m256i s[5];
#pragma GCC unroll 5
    for (int l = 0; l < 5; l++) {
        a0.l[l] = ldv(v, ACC + 4 * l);
        a1.l[l] = ldv(v, ACC + 4 * (5 + l));
        r.l[l] = ldv(v, RW + 4 * l);
        s[l] = l != 0 ? ldv(v, SW + 4 * (l - 1)) : _mm256_setzero_si256();
    }
    // The two sets are independent chains, so their multiplications overlap.
    for (; nbatch != 0; nbatch--, m += 128) {
        mul_add(a0, r, s, load4(m));
        mul_add(a1, r, s, load4(m + 64));
    }
#pragma GCC unroll 5
    for (int l = 0; l < 5; l++) {
        stv(v, ACC + 4 * l, a0.l[l]);
        stv(v, ACC + 4 * (5 + l), a1.l[l]);
    }
}

void poly_lanes_avx2(const poly_vec *v, fe44 out[LANES_MAX])
{
    // Register lane j of a set holds the set's block {0, 2, 1, 3}[j].
    static constexpr int BLOCK_OF_LANE[4] = {0, 2, 1, 3};
    for (int set = 0; set < 2; set++) {
        for (int j = 0; j < 4; j++) {
            uint64_t l[5];
            for (int k = 0; k < 5; k++)
                l[k] = v->w[ACC + (set * 5 + k) * 4 + j];
            // Limbs below 2^26 + 2^8: limb 1 at bit 26, 2 at 52 = 44 + 8,
            // 3 at 78 = 44 + 34, 4 at 104 = 88 + 16.
            uint64_t h0 = l[0] + (l[1] << 26), h1 = (l[2] << 8) + (l[3] << 34), h2 = l[4] << 16;
            h1 += h0 >> 44;
            h0 &= M44;
            h2 += h1 >> 44;
            h1 &= M44;
            h0 += 5 * (h2 >> 42);
            h2 &= M42;
            fe44 &o = out[set * 4 + BLOCK_OF_LANE[j]];
            o.v[0] = h0;
            o.v[1] = h1;
            o.v[2] = h2;
            qz_wipe(l, sizeof l);
        }
    }
}

} // namespace qz_cp

#endif
