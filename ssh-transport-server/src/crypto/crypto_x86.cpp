// crypto_x86 — AES, AES-CTR and AES-GCM on AES-NI and PCLMULQDQ.
//
// Used only for contexts whose accel flag qz_aes_setkey set, so only on
// processors that have these instructions; every function carries its own
// target attribute and the rest of the engine stays baseline x86-64. Both
// instructions take constant time, the counters are stepped with vector
// arithmetic, and nothing here branches on or indexes by secret data.
//
// GHASH works on byte-reflected blocks (the 16 bytes reversed, so the
// coefficient of x^0 is the register's top bit). In that form a carry-less
// product by H^k * x^-1, followed by the two-multiplication reduction with
// 0xc2 << 56, yields the reflected product by H^k; the context holds
// H^1..H^16 in that form, so eight (or sixteen) blocks share one reduction.
//
// Where the processor has VAES and VPCLMULQDQ on 256-bit registers (the
// context's wide flag), whole batches take the wide kernels: the same steps
// on two blocks per register, and GHASH multiplying each block by its power
// of H without Karatsuba's trick (the carry-less products of the lanes are
// cheap). GCM's batch is sixteen blocks (eight registers, H^1..H^16): the
// running hash is a chain through one reduction per batch, so the longer
// batch halves that chain per byte. Partial batches take the 128-bit
// kernels; both give the same bytes.
//
// Nothing in this file may come to need a symbol of crypto_aes.cpp (a test
// replaces that object): the round keys arrive ready in qz_aes_ctx::xk.
#include "crypto.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

#define QZ_X86 __attribute__((target("aes,pclmul,ssse3,sse4.1")))
#define QZ_X86W __attribute__((target("avx2,vaes,vpclmulqdq,aes,pclmul")))

namespace {

QZ_X86 inline __m128i ld(const void *p)
{
    return _mm_loadu_si128(static_cast<const __m128i *>(p));
}

QZ_X86 inline void st(void *p, __m128i v)
{
    _mm_storeu_si128(static_cast<__m128i *>(p), v);
}

QZ_X86 inline __m128i xor2(__m128i a, __m128i b)
{
    return _mm_xor_si128(a, b);
}

// pshufb masks: all 16 bytes reversed; only the last four (the GCM block
// counter, big-endian) reversed, so 32-bit lane 3 holds it as a number.
QZ_X86 inline __m128i rev16()
{
    return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

QZ_X86 inline __m128i rev_ctr32()
{
    return _mm_set_epi8(12, 13, 14, 15, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
}

// Encrypts N blocks side by side, so the AES units always have work. The
// loops over the blocks are unrolled by force: only then does each block
// stay in a register (an array indexed in a loop lives in memory).
template <int N> QZ_X86 inline void aes_n(const uint8_t *xk, int nr, __m128i (&x)[N])
{
    __m128i k = ld(xk);
#pragma GCC unroll 8
    for (int j = 0; j < N; j++)
        x[j] = xor2(x[j], k);
    for (int r = 1; r < nr; r++) {
        k = ld(xk + 16 * r);
#pragma GCC unroll 8
        for (int j = 0; j < N; j++)
            x[j] = _mm_aesenc_si128(x[j], k);
    }
    k = ld(xk + 16 * nr);
#pragma GCC unroll 8
    for (int j = 0; j < N; j++)
        x[j] = _mm_aesenclast_si128(x[j], k);
}

// The 128-bit little-endian counter plus one, carrying from the low lane
// into the high one by mask (the counter comes from the secret IV).
QZ_X86 inline __m128i inc128(__m128i c)
{
    c = _mm_add_epi64(c, _mm_set_epi64x(0, 1));
    const __m128i wrapped = _mm_cmpeq_epi64(c, _mm_setzero_si128());
    return _mm_sub_epi64(c, _mm_slli_si128(wrapped, 8));
}

// The same plus eight: the low lane wrapped exactly when it is now below 8.
QZ_X86 inline __m128i add8_128(__m128i c)
{
    c = _mm_add_epi64(c, _mm_set_epi64x(0, 8));
    const __m128i low = _mm_and_si128(c, _mm_set_epi64x(0, ~7LL));
    const __m128i wrapped = _mm_cmpeq_epi64(low, _mm_setzero_si128());
    return _mm_sub_epi64(c, _mm_slli_si128(wrapped, 8));
}

// ---- GHASH ---------------------------------------------------------------

// Unreduced 256-bit sum of Karatsuba products.
struct gh_acc {
    __m128i lo, mid, hi;
};

QZ_X86 inline void gh_zero(gh_acc &a)
{
    a.lo = a.mid = a.hi = _mm_setzero_si128();
}

// a += x * H^k (x reflected), with H^k's precomputed Karatsuba half.
QZ_X86 inline void gh_add(gh_acc &a, __m128i x, const qz_gcm_ctx *c, int k)
{
    const __m128i h = ld(c->hp[k - 1]);
    const __m128i hk = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(&c->hk[k - 1]));
    a.lo = xor2(a.lo, _mm_clmulepi64_si128(x, h, 0x00));
    a.hi = xor2(a.hi, _mm_clmulepi64_si128(x, h, 0x11));
    const __m128i xm = xor2(x, _mm_shuffle_epi32(x, 0x4e));
    a.mid = xor2(a.mid, _mm_clmulepi64_si128(xm, hk, 0x00));
}

// Montgomery-style reduction of the 256-bit reflected product: fold the
// low half twice with the reflected polynomial's low terms.
QZ_X86 inline __m128i gh_reduce(const gh_acc &a)
{
    const __m128i mid = xor2(a.mid, xor2(a.lo, a.hi));
    __m128i p0 = xor2(a.lo, _mm_slli_si128(mid, 8));
    const __m128i p1 = xor2(a.hi, _mm_srli_si128(mid, 8));
    const __m128i poly = _mm_set_epi64x(0, (long long)0xc200000000000000ULL);
    const __m128i t1 = _mm_clmulepi64_si128(p0, poly, 0x00);
    p0 = xor2(p0, _mm_shuffle_epi32(t1, 0x4e));
    const __m128i t2 = _mm_clmulepi64_si128(p0, poly, 0x01);
    return xor2(p1, xor2(p0, t2));
}

// Full product of two reflected elements, for the table of powers.
QZ_X86 inline __m128i gh_mul(__m128i a, __m128i b)
{
    gh_acc s;
    s.lo = _mm_clmulepi64_si128(a, b, 0x00);
    s.hi = _mm_clmulepi64_si128(a, b, 0x11);
    s.mid = _mm_clmulepi64_si128(xor2(a, _mm_shuffle_epi32(a, 0x4e)),
                                 xor2(b, _mm_shuffle_epi32(b, 0x4e)), 0x00);
    return gh_reduce(s);
}

// Y <- (Y ^ x[0]) * H^k ^ x[1] * H^(k-1) ^ ... ^ x[k-1] * H, k <= 8, one
// reduction for all of them.
QZ_X86 inline __m128i gh_blocks(const qz_gcm_ctx *c, __m128i y, const __m128i *x, int k)
{
    gh_acc a;
    gh_zero(a);
    gh_add(a, xor2(x[0], y), c, k);
#pragma GCC unroll 8
    for (int j = 1; j < k; j++)
        gh_add(a, x[j], c, k - j);
    return gh_reduce(a);
}

// GHASH over a byte string, the last chunk zero-padded (public data only).
QZ_X86 __m128i gh_bytes(const qz_gcm_ctx *c, __m128i y, const uint8_t *p, size_t n)
{
    const __m128i rev = rev16();
    __m128i x[8];
    while (n >= 128) {
#pragma GCC unroll 8
        for (int j = 0; j < 8; j++)
            x[j] = _mm_shuffle_epi8(ld(p + 16 * j), rev);
        y = gh_blocks(c, y, x, 8);
        p += 128;
        n -= 128;
    }
    if (n > 0) {
        const int full = (int)(n / 16), k = (int)((n + 15) / 16);
        for (int j = 0; j < full; j++)
            x[j] = _mm_shuffle_epi8(ld(p + 16 * j), rev);
        if (n % 16 != 0) {
            uint8_t blk[16] = {};
            std::memcpy(blk, p + 16 * full, n % 16);
            x[full] = _mm_shuffle_epi8(ld(blk), rev);
        }
        y = gh_blocks(c, y, x, k);
    }
    return y;
}

// GCM counter mode from src to dst, counter blocks iv || ctr0, ctr0 + 1,
// ... (the 32-bit counter wraps by itself, as inc32 does). With Hash, the
// ciphertext it produces is hashed into *y on the way (sealing).
template <bool Hash>
QZ_X86 void gcm_ctr(const qz_gcm_ctx *c, __m128i *y, uint32_t ctr0, uint8_t *dst,
                    const uint8_t *src, size_t n)
{
    const uint8_t *xk = c->aes.xk;
    const int nr = c->aes.nr;
    const __m128i rev = rev16(), cmask = rev_ctr32(), one = _mm_set_epi32(1, 0, 0, 0);
    uint8_t cb[16];
    qz_gcm_counter_block(c, ctr0, cb);
    __m128i ctr = _mm_shuffle_epi8(ld(cb), cmask);
    __m128i yv = Hash ? *y : _mm_setzero_si128();
    while (n >= 128) {
        __m128i x[8]; // registers only: the loops are unrolled
#pragma GCC unroll 8
        for (int j = 0; j < 8; j++) {
            x[j] = _mm_shuffle_epi8(ctr, cmask);
            ctr = _mm_add_epi32(ctr, one);
        }
        aes_n<8>(xk, nr, x);
#pragma GCC unroll 8
        for (int j = 0; j < 8; j++) {
            x[j] = xor2(x[j], ld(src + 16 * j));
            st(dst + 16 * j, x[j]);
            if (Hash)
                x[j] = _mm_shuffle_epi8(x[j], rev);
        }
        if (Hash)
            yv = gh_blocks(c, yv, x, 8);
        src += 128;
        dst += 128;
        n -= 128;
    }
    if (n > 0) {
        // One batch of eight for the last 1..8 blocks; unused ones are
        // dropped. The batch is indexed by a variable, so it lives in
        // memory: wiped after, like the portable code's keystream block.
        const int full = (int)(n / 16), k = (int)((n + 15) / 16);
        const size_t rest = n % 16;
        __m128i t[8];
#pragma GCC unroll 8
        for (int j = 0; j < 8; j++) {
            t[j] = _mm_shuffle_epi8(ctr, cmask);
            ctr = _mm_add_epi32(ctr, one);
        }
        aes_n<8>(xk, nr, t);
        for (int j = 0; j < full; j++) {
            t[j] = xor2(t[j], ld(src + 16 * j));
            st(dst + 16 * j, t[j]);
            if (Hash)
                t[j] = _mm_shuffle_epi8(t[j], rev);
        }
        if (rest != 0) {
            uint8_t blk[16] = {};
            std::memcpy(blk, src + 16 * full, rest);
            st(blk, xor2(t[full], ld(blk)));
            std::memcpy(dst + 16 * full, blk, rest);
            // Hash the ciphertext zero-padded, not the keystream behind it.
            std::memset(blk + rest, 0, sizeof blk - rest);
            if (Hash)
                t[full] = _mm_shuffle_epi8(ld(blk), rev);
            crypto_wipe(blk, sizeof blk);
        }
        if (Hash)
            yv = gh_blocks(c, yv, t, k);
        crypto_wipe(t, sizeof t);
    }
    if (Hash)
        *y = yv;
}

// tag = AES_K(iv || 1) XOR GHASH, with the length block hashed last.
QZ_X86 void gcm_finish(const qz_gcm_ctx *c, __m128i y, uint64_t aadlen, uint64_t n, uint8_t tag[16])
{
    const __m128i len = _mm_set_epi64x((long long)(aadlen * 8), (long long)(n * 8));
    y = gh_blocks(c, y, &len, 1);
    uint8_t j0[16];
    qz_gcm_counter_block(c, 1, j0);
    __m128i e[1] = {ld(j0)};
    aes_n<1>(c->aes.xk, c->aes.nr, e);
    st(tag, xor2(e[0], _mm_shuffle_epi8(y, rev16())));
}

// ---- wide kernels ------------------------------------------------------------

QZ_X86W inline __m256i ldw(const void *p)
{
    return _mm256_loadu_si256(static_cast<const __m256i *>(p));
}

QZ_X86W inline void stw(void *p, __m256i v)
{
    _mm256_storeu_si256(static_cast<__m256i *>(p), v);
}

QZ_X86W inline __m256i both(__m128i v)
{
    return _mm256_broadcastsi128_si256(v);
}

// The round keys, each in both lanes; secret, so wiped by the user.
struct wide_keys {
    __m256i k[15];
};

QZ_X86W inline void wide_keys_load(const uint8_t *xk, int nr, wide_keys &w)
{
    for (int r = 0; r <= nr; r++)
        w.k[r] = both(ld(xk + 16 * r));
}

// Four registers of two blocks each through every round.
QZ_X86W inline void aes_w4(const wide_keys &w, int nr, __m256i (&x)[4])
{
#pragma GCC unroll 4
    for (int j = 0; j < 4; j++)
        x[j] = _mm256_xor_si256(x[j], w.k[0]);
    for (int r = 1; r < nr; r++) {
#pragma GCC unroll 4
        for (int j = 0; j < 4; j++)
            x[j] = _mm256_aesenc_epi128(x[j], w.k[r]);
    }
#pragma GCC unroll 4
    for (int j = 0; j < 4; j++)
        x[j] = _mm256_aesenclast_epi128(x[j], w.k[nr]);
}

QZ_X86W inline __m128i fold_lanes(__m256i v)
{
    return xor2(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// Eight registers of two blocks each through every round.
QZ_X86W inline void aes_w8(const wide_keys &w, int nr, __m256i (&x)[8])
{
#pragma GCC unroll 8
    for (int j = 0; j < 8; j++)
        x[j] = _mm256_xor_si256(x[j], w.k[0]);
    for (int r = 1; r < nr; r++) {
        const __m256i k = w.k[r];
#pragma GCC unroll 8
        for (int j = 0; j < 8; j++)
            x[j] = _mm256_aesenc_epi128(x[j], k);
    }
#pragma GCC unroll 8
    for (int j = 0; j < 8; j++)
        x[j] = _mm256_aesenclast_epi128(x[j], w.k[nr]);
}

// GCM counter mode over whole batches of sixteen blocks from src to dst, as
// gcm_ctr; the bytes it did (a multiple of 256) are returned, the rest is
// the caller's.
template <bool Hash>
QZ_X86W size_t gcm_ctr_wide(const qz_gcm_ctx *c, __m128i *y, uint32_t ctr0, uint8_t *dst,
                            const uint8_t *src, size_t n)
{
    constexpr int R = 8; // registers per batch
    const size_t batches = n / (32 * R);
    if (batches == 0)
        return 0;
    const int nr = c->aes.nr;
    wide_keys wk;
    wide_keys_load(c->aes.xk, nr, wk);
    // Register j holds blocks 2j (low lane) and 2j + 1 of a batch, which
    // GHASH multiplies by H^(16-2j) and H^(15-2j).
    __m256i hw[R];
#pragma GCC unroll 8
    for (int j = 0; j < R; j++)
        hw[j] = _mm256_set_m128i(ld(c->hp[2 * R - 2 - 2 * j]), ld(c->hp[2 * R - 1 - 2 * j]));
    const __m256i rev = both(rev16()), cmask = both(rev_ctr32());
    const __m256i step = _mm256_set_epi32(2 * R, 0, 0, 0, 2 * R, 0, 0, 0);
    uint8_t cb[16];
    qz_gcm_counter_block(c, ctr0, cb);
    const __m256i c0 = both(_mm_shuffle_epi8(ld(cb), rev_ctr32()));
    __m256i ctr[R];
#pragma GCC unroll 8
    for (int j = 0; j < R; j++)
        ctr[j] = _mm256_add_epi32(c0, _mm256_set_epi32(2 * j + 1, 0, 0, 0, 2 * j, 0, 0, 0));
    __m256i yv = Hash ? _mm256_zextsi128_si256(*y) : _mm256_setzero_si256();
    for (size_t i = 0; i < batches; i++) {
        __m256i x[R];
#pragma GCC unroll 8
        for (int j = 0; j < R; j++) {
            x[j] = _mm256_shuffle_epi8(ctr[j], cmask);
            ctr[j] = _mm256_add_epi32(ctr[j], step);
        }
        aes_w8(wk, nr, x);
        __m256i lo = _mm256_setzero_si256(), hi = lo, mid = lo;
#pragma GCC unroll 8
        for (int j = 0; j < R; j++) {
            x[j] = _mm256_xor_si256(x[j], ldw(src + 32 * j));
            stw(dst + 32 * j, x[j]);
            if (Hash) {
                __m256i h = _mm256_shuffle_epi8(x[j], rev);
                if (j == 0)
                    h = _mm256_xor_si256(h, yv);
                lo = _mm256_xor_si256(lo, _mm256_clmulepi64_epi128(h, hw[j], 0x00));
                hi = _mm256_xor_si256(hi, _mm256_clmulepi64_epi128(h, hw[j], 0x11));
                mid = _mm256_xor_si256(mid, _mm256_clmulepi64_epi128(h, hw[j], 0x01));
                mid = _mm256_xor_si256(mid, _mm256_clmulepi64_epi128(h, hw[j], 0x10));
            }
        }
        if (Hash) {
            // gh_reduce takes Karatsuba's middle term, which holds lo and hi too.
            gh_acc a;
            a.lo = fold_lanes(lo);
            a.hi = fold_lanes(hi);
            a.mid = xor2(fold_lanes(mid), xor2(a.lo, a.hi));
            yv = _mm256_zextsi128_si256(gh_reduce(a));
        }
        src += 32 * R;
        dst += 32 * R;
    }
    if (Hash)
        *y = _mm256_castsi256_si128(yv);
    crypto_wipe(&wk, sizeof wk);
    return 32 * R * batches;
}

// The 128-bit little-endian counters of both lanes plus eight each, carrying
// by mask as add8_128 does.
QZ_X86W inline __m256i add8_w(__m256i c)
{
    c = _mm256_add_epi64(c, _mm256_set_epi64x(0, 8, 0, 8));
    const __m256i low = _mm256_and_si256(c, _mm256_set_epi64x(0, ~7LL, 0, ~7LL));
    const __m256i wrapped = _mm256_cmpeq_epi64(low, _mm256_setzero_si256());
    return _mm256_sub_epi64(c, _mm256_bslli_epi128(wrapped, 8));
}

// CTR over whole batches of eight blocks; *c is the counter byte-reversed
// (a little-endian number) and advances by the blocks done, which are
// returned.
QZ_X86W size_t ctr_wide(const qz_aes_ctx *a, __m128i *c, uint8_t *dst, const uint8_t *src,
                        size_t nblocks)
{
    const size_t batches = nblocks / 8;
    if (batches == 0)
        return 0;
    const int nr = a->nr;
    wide_keys wk;
    wide_keys_load(a->xk, nr, wk);
    const __m256i rev = both(rev16());
    __m128i one[8];
    one[0] = *c;
#pragma GCC unroll 8
    for (int j = 1; j < 8; j++)
        one[j] = inc128(one[j - 1]);
    __m256i cs[4];
#pragma GCC unroll 4
    for (int j = 0; j < 4; j++)
        cs[j] = _mm256_set_m128i(one[2 * j + 1], one[2 * j]);
    for (size_t i = 0; i < batches; i++) {
        __m256i x[4];
#pragma GCC unroll 4
        for (int j = 0; j < 4; j++) {
            x[j] = _mm256_shuffle_epi8(cs[j], rev);
            cs[j] = add8_w(cs[j]);
        }
        aes_w4(wk, nr, x);
#pragma GCC unroll 4
        for (int j = 0; j < 4; j++)
            stw(dst + 32 * j, _mm256_xor_si256(x[j], ldw(src + 32 * j)));
        src += 128;
        dst += 128;
    }
    *c = _mm256_castsi256_si128(cs[0]);
    crypto_wipe(&wk, sizeof wk);
    return 8 * batches;
}

} // namespace

QZ_X86 uint32_t qz_x86_subword(uint32_t w)
{
    // With the word in all four columns ShiftRows moves nothing, so the
    // last round against a zero key is SubBytes alone.
    const __m128i x = _mm_aesenclast_si128(_mm_set1_epi32((int)w), _mm_setzero_si128());
    return (uint32_t)_mm_cvtsi128_si32(x);
}

QZ_X86 void qz_x86_aes_block(const uint8_t *xk, int nr, const uint8_t in[16], uint8_t out[16])
{
    __m128i x[1] = {ld(in)};
    aes_n<1>(xk, nr, x);
    st(out, x[0]);
}

QZ_X86 void qz_x86_ctr_blocks(const qz_aes_ctx *a, uint8_t ctr[16], uint8_t *dst,
                              const uint8_t *src, size_t nblocks)
{
    const uint8_t *xk = a->xk;
    const int nr = a->nr;
    const __m128i rev = rev16();
    __m128i c = _mm_shuffle_epi8(ld(ctr), rev);
    if (a->wide) {
        const size_t done = ctr_wide(a, &c, dst, src, nblocks);
        dst += 16 * done;
        src += 16 * done;
        nblocks -= done;
    }
    if (nblocks >= 8) {
        // Eight counters step by eight each, side by side: no chain of
        // increments across the batch.
        __m128i cs[8];
        cs[0] = c;
#pragma GCC unroll 8
        for (int j = 1; j < 8; j++)
            cs[j] = inc128(cs[j - 1]);
        while (nblocks >= 8) {
            __m128i x[8]; // registers only: the loops are unrolled
#pragma GCC unroll 8
            for (int j = 0; j < 8; j++) {
                x[j] = _mm_shuffle_epi8(cs[j], rev);
                cs[j] = add8_128(cs[j]);
            }
            aes_n<8>(xk, nr, x);
#pragma GCC unroll 8
            for (int j = 0; j < 8; j++)
                st(dst + 16 * j, xor2(x[j], ld(src + 16 * j)));
            src += 128;
            dst += 128;
            nblocks -= 8;
        }
        c = cs[0];
    }
    if (nblocks > 0) {
        // The last 1..7 blocks from one batch of eight, in memory (indexed
        // by a variable) and wiped after.
        __m128i t[8];
        __m128i cc = c;
#pragma GCC unroll 8
        for (int j = 0; j < 8; j++) {
            t[j] = _mm_shuffle_epi8(cc, rev);
            cc = inc128(cc);
        }
        aes_n<8>(xk, nr, t);
        for (size_t j = 0; j < nblocks; j++) {
            st(dst + 16 * j, xor2(t[j], ld(src + 16 * j)));
            c = inc128(c);
        }
        crypto_wipe(t, sizeof t);
    }
    st(ctr, _mm_shuffle_epi8(c, rev));
}

QZ_X86 void qz_x86_gcm_powers(qz_gcm_ctx *c)
{
    // Reflected H is the 128-bit number Hh:Hl. Times x^-1 in reflected form
    // is a left shift, the bit shifted out folded back by mask.
    const __m128i h = _mm_set_epi64x((long long)c->Hh, (long long)c->Hl);
    const __m128i carry = _mm_slli_si128(_mm_srli_epi64(h, 63), 8);
    const __m128i top = _mm_shuffle_epi32(_mm_srai_epi32(h, 31), 0xff);
    const __m128i poly = _mm_set_epi64x((long long)0xc200000000000000ULL, 1);
    const __m128i h1 = xor2(_mm_or_si128(_mm_slli_epi64(h, 1), carry), _mm_and_si128(top, poly));
    __m128i p = h1;
    for (int i = 0; i < 16; i++) {
        if (i > 0)
            p = gh_mul(p, h1);
        st(c->hp[i], p);
        c->hk[i] = c->hp[i][0] ^ c->hp[i][1];
    }
}

QZ_X86 void qz_x86_gcm_ghash(const qz_gcm_ctx *c, uint8_t y[16], const uint8_t *p, size_t n)
{
    st(y, gh_bytes(c, ld(y), p, n));
}

QZ_X86 void qz_x86_gcm_part(const qz_gcm_ctx *c, uint8_t y[16], uint32_t ctr, uint8_t *dst,
                            const uint8_t *src, size_t n, int seal)
{
    __m128i v = seal ? ld(y) : _mm_setzero_si128();
    if (c->aes.wide) {
        const size_t done = seal ? gcm_ctr_wide<true>(c, &v, ctr, dst, src, n)
                                 : gcm_ctr_wide<false>(c, nullptr, ctr, dst, src, n);
        ctr += (uint32_t)(done / 16);
        dst += done;
        src += done;
        n -= done;
    }
    if (seal) {
        gcm_ctr<true>(c, &v, ctr, dst, src, n);
        st(y, v);
    } else {
        gcm_ctr<false>(c, nullptr, ctr, dst, src, n);
    }
}

QZ_X86 void qz_x86_gcm_finish(const qz_gcm_ctx *c, const uint8_t y[16], uint64_t aadlen, uint64_t n,
                              uint8_t tag[16])
{
    gcm_finish(c, ld(y), aadlen, n, tag);
}

#endif // __x86_64__
