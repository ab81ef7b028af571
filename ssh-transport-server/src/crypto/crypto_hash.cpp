// crypto_hash — SHA-256 (FIPS 180-4), HMAC-SHA-256 (RFC 2104), the
// SHA-256/SHA-512 switch, /dev/urandom, constant-time equality and wipe.
// No heap, no global state; every function is reentrant.
//
// SHA-256 compresses whole blocks straight from the caller's data, with the
// SHA extensions when the context was set up on a processor that has them
// (message schedule in registers only) or with the portable rounds (the
// schedule wiped after each run of blocks). Only a partial block is copied
// into buf.
#include "buf.h"
#include "crypto.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

static_assert(sizeof(crypto_sha512_ctx) <= sizeof(qz_hash_ctx::u.s512),
              "SHA-512 context does not fit the hash switch");
static_assert(alignof(crypto_sha512_ctx) <= alignof(decltype(qz_hash_ctx::u)),
              "SHA-512 context alignment exceeds the hash switch");

namespace {

constexpr uint32_t iv[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

constexpr uint32_t K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

inline uint32_t ror(uint32_t x, int r) { return (x >> r) | (x << (32 - r)); }

// The 64 rounds over nb consecutive blocks.
void compress_portable(uint32_t h[8], const uint8_t *p, size_t nb)
{
    uint32_t w[64];
    for (; nb > 0; nb--, p += 64) {
        for (int i = 0; i < 16; i++)
            w[i] = be32_load(p + 4 * i);
        for (int i = 16; i < 64; i++) {
            uint32_t s0 = ror(w[i - 15], 7) ^ ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = ror(w[i - 2], 17) ^ ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
        for (int i = 0; i < 64; i++) {
            uint32_t t1 = k + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + ((e & f) ^ (~e & g)) + K256[i] + w[i];
            uint32_t t2 = (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            k = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += k;
    }
    // The schedule holds message words, which may be key material (HMAC).
    crypto_wipe(w, sizeof w);
}

#if defined(__x86_64__)
#define QZ_SHA_NI __attribute__((target("sha,ssse3,sse4.1")))

// Four rounds: two SHA256RNDS2, each taking two of the four W+K words. The
// state lives as ABEF and CDGH, and each instruction hands back the new
// ABEF while the old one becomes CDGH, so the two swap roles in between.
QZ_SHA_NI inline void rounds4(__m128i &abef, __m128i &cdgh, __m128i w, int g)
{
    __m128i wk = _mm_add_epi32(w, _mm_loadu_si128(reinterpret_cast<const __m128i *>(K256 + 4 * g)));
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
    wk = _mm_shuffle_epi32(wk, 0x0e);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
}

// W[4g..4g+3] from the previous sixteen words: w0 = W(g-4) (overwritten),
// w1 = W(g-3), w2 = W(g-2), w3 = W(g-1).
QZ_SHA_NI inline void schedule(__m128i &w0, __m128i w1, __m128i w2, __m128i w3)
{
    const __m128i w7 = _mm_alignr_epi8(w3, w2, 4); // W[4g-7..4g-4]
    w0 = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), w7), w3);
}

// N independent chains, block by block from src[i]: the rounds of one lane
// wait on the latency of SHA256RNDS2, which the others' rounds fill.
template <int N>
QZ_SHA_NI void compress_lanes(uint32_t *const h[N], const uint8_t *const src[N], size_t nb)
{
    const __m128i bswap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    __m128i abef[N], cdgh[N];
    for (int i = 0; i < N; i++) {
        abef[i] = _mm_set_epi32((int)h[i][0], (int)h[i][1], (int)h[i][4], (int)h[i][5]);
        cdgh[i] = _mm_set_epi32((int)h[i][2], (int)h[i][3], (int)h[i][6], (int)h[i][7]);
    }
    for (size_t b = 0; b < nb; b++) {
        __m128i abef0[N], cdgh0[N], w[N][4];
        for (int i = 0; i < N; i++) {
            abef0[i] = abef[i];
            cdgh0[i] = cdgh[i];
            for (int j = 0; j < 4; j++)
                w[i][j] = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(src[i] + 64 * b + 16 * j)), bswap);
        }
        // Unrolled whole, so that w[i][g & 3] names a register.
#pragma GCC unroll 16
        for (int g = 0; g < 16; g++) {
            if (g >= 4)
                for (int i = 0; i < N; i++)
                    schedule(w[i][g & 3], w[i][(g + 1) & 3], w[i][(g + 2) & 3], w[i][(g + 3) & 3]);
            for (int i = 0; i < N; i++)
                rounds4(abef[i], cdgh[i], w[i][g & 3], g);
        }
        for (int i = 0; i < N; i++) {
            abef[i] = _mm_add_epi32(abef[i], abef0[i]);
            cdgh[i] = _mm_add_epi32(cdgh[i], cdgh0[i]);
        }
    }
    for (int i = 0; i < N; i++) {
        h[i][0] = (uint32_t)_mm_extract_epi32(abef[i], 3);
        h[i][1] = (uint32_t)_mm_extract_epi32(abef[i], 2);
        h[i][4] = (uint32_t)_mm_extract_epi32(abef[i], 1);
        h[i][5] = (uint32_t)_mm_extract_epi32(abef[i], 0);
        h[i][2] = (uint32_t)_mm_extract_epi32(cdgh[i], 3);
        h[i][3] = (uint32_t)_mm_extract_epi32(cdgh[i], 2);
        h[i][6] = (uint32_t)_mm_extract_epi32(cdgh[i], 1);
        h[i][7] = (uint32_t)_mm_extract_epi32(cdgh[i], 0);
    }
}
#endif

void compress(qz_sha256_ctx *c, const uint8_t *p, size_t nb)
{
#if defined(__x86_64__)
    if (c->accel) {
        uint32_t *const h[1] = {c->h};
        const uint8_t *const src[1] = {p};
        compress_lanes<1>(h, src, nb);
        return;
    }
#endif
    compress_portable(c->h, p, nb);
}

crypto_sha512_ctx *s512_of(qz_hash_ctx *c)
{
    return reinterpret_cast<crypto_sha512_ctx *>(c->u.s512);
}

} // namespace

// ---- SHA-256 -------------------------------------------------------------

void qz_sha256_init(qz_sha256_ctx *c)
{
    std::memcpy(c->h, iv, sizeof iv);
    c->len = 0;
    std::memset(c->buf, 0, sizeof c->buf);
    c->n = 0;
    c->accel = qz_crypto_accel(QZ_ACCEL_SHA);
}

namespace {

// Completes c's partial block, if it has one, from the front of p[0..n).
void top_up(qz_sha256_ctx *c, const uint8_t *&p, size_t &n)
{
    if (c->n == 0 || n == 0) // an empty update may have no buffer
        return;
    const size_t take = n < sizeof c->buf - c->n ? n : sizeof c->buf - c->n;
    std::memcpy(c->buf + c->n, p, take);
    c->n += take;
    c->len += take;
    p += take;
    n -= take;
    if (c->n == sizeof c->buf) {
        compress(c, c->buf, 1);
        c->n = 0;
    }
}

} // namespace

void qz_sha256_update(qz_sha256_ctx *c, const void *data, size_t n)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    top_up(c, p, n); // leaves n == 0 or an empty buffer
    c->len += n;
    if (n >= 64) {
        const size_t nb = n / 64;
        compress(c, p, nb);
        p += 64 * nb;
        n -= 64 * nb;
    }
    if (n > 0) {
        std::memcpy(c->buf, p, n);
        c->n = n;
    }
}

void qz_sha256_update2(qz_sha256_ctx *a, const void *da, size_t na, qz_sha256_ctx *b, const void *db, size_t nb)
{
    const uint8_t *pa = static_cast<const uint8_t *>(da), *pb = static_cast<const uint8_t *>(db);
    top_up(a, pa, na);
    top_up(b, pb, nb);
#if defined(__x86_64__)
    // Both buffers are empty now unless their data ran out (no common block).
    const size_t both = (na < nb ? na : nb) / 64;
    if (a->accel && b->accel && both > 0) {
        uint32_t *const h[2] = {a->h, b->h};
        const uint8_t *const src[2] = {pa, pb};
        compress_lanes<2>(h, src, both);
        a->len += 64 * both;
        b->len += 64 * both;
        pa += 64 * both;
        pb += 64 * both;
        na -= 64 * both;
        nb -= 64 * both;
    }
#endif
    qz_sha256_update(a, pa, na);
    qz_sha256_update(b, pb, nb);
}

void qz_sha256_final(qz_sha256_ctx *c, uint8_t out[32])
{
    // The bit count is taken before padding: 0x80, zeros up to 56 bytes in
    // the block (a second block when fewer than 9 bytes are left), then the
    // count big-endian.
    const uint64_t bits = c->len * 8;
    c->buf[c->n++] = 0x80;
    if (c->n > 56) {
        std::memset(c->buf + c->n, 0, sizeof c->buf - c->n);
        compress(c, c->buf, 1);
        c->n = 0;
    }
    std::memset(c->buf + c->n, 0, 56 - c->n);
    be64_store(c->buf + 56, bits);
    compress(c, c->buf, 1);
    for (int i = 0; i < 8; i++)
        be32_store(out + 4 * i, c->h[i]);
    // Single use: nothing usable (or secret) stays behind.
    crypto_wipe(c, sizeof *c);
}

void qz_sha256(const void *data, size_t n, uint8_t out[32])
{
    qz_sha256_ctx c;
    qz_sha256_init(&c);
    qz_sha256_update(&c, data, n);
    qz_sha256_final(&c, out);
}

// ---- HMAC-SHA-256 ----------------------------------------------------------

void qz_hmac256_init(qz_hmac256_ctx *c, const uint8_t *key, size_t klen)
{
    uint8_t k[64] = {};
    uint8_t pad[64];
    if (klen > sizeof k)
        qz_sha256(key, klen, k);
    else if (klen > 0)
        std::memcpy(k, key, klen);
    for (int i = 0; i < 64; i++)
        pad[i] = k[i] ^ 0x36;
    qz_sha256_init(&c->in);
    qz_sha256_update(&c->in, pad, sizeof pad);
    for (int i = 0; i < 64; i++)
        pad[i] = k[i] ^ 0x5c;
    qz_sha256_init(&c->out);
    qz_sha256_update(&c->out, pad, sizeof pad);
    crypto_wipe(k, sizeof k);
    crypto_wipe(pad, sizeof pad);
}

void qz_hmac256_update(qz_hmac256_ctx *c, const void *data, size_t n)
{
    qz_sha256_update(&c->in, data, n);
}

void qz_hmac256_update2(qz_hmac256_ctx *a, const void *da, size_t na, qz_hmac256_ctx *b, const void *db, size_t nb)
{
    qz_sha256_update2(&a->in, da, na, &b->in, db, nb);
}

void qz_hmac256_final(qz_hmac256_ctx *c, uint8_t out[32])
{
    uint8_t inner[32];
    qz_sha256_final(&c->in, inner);
    qz_sha256_update(&c->out, inner, sizeof inner);
    qz_sha256_final(&c->out, out);
    crypto_wipe(inner, sizeof inner);
}

// ---- hash switch -------------------------------------------------------------

void qz_hash_init(qz_hash_ctx *c, int is512)
{
    c->is512 = is512;
    if (is512)
        crypto_sha512_init(s512_of(c));
    else
        qz_sha256_init(&c->u.s256);
}

void qz_hash_update(qz_hash_ctx *c, const void *data, size_t n)
{
    if (c->is512)
        crypto_sha512_update(s512_of(c), static_cast<const uint8_t *>(data), n);
    else
        qz_sha256_update(&c->u.s256, data, n);
}

void qz_hash_final(qz_hash_ctx *c, uint8_t *out)
{
    if (c->is512)
        crypto_sha512_final(s512_of(c), out);
    else
        qz_sha256_final(&c->u.s256, out);
}

size_t qz_hash_len(int is512)
{
    return is512 ? 64 : 32;
}

void qz_sha512(const void *data, size_t n, uint8_t out[64])
{
    crypto_sha512(out, static_cast<const uint8_t *>(data), n);
}

// ---- randomness, constant time, wipe ------------------------------------------

int qz_random(void *buf, size_t n)
{
    // A fresh descriptor per call: nothing cached, safe on any thread. The
    // descriptor is close-on-exec so a command child never inherits it.
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    uint8_t *p = static_cast<uint8_t *>(buf);
    size_t got = 0;
    int rc = 0;
    while (got < n) {
        ssize_t r = read(fd, p + got, n - got);
        if (r <= 0) {
            rc = -1;
            break;
        }
        got += (size_t)r;
    }
    close(fd);
    return rc;
}

int qz_ct_eq(const void *a, const void *b, size_t n)
{
    // No early exit: the time depends on n only, never on where bytes differ.
    const volatile uint8_t *x = static_cast<const volatile uint8_t *>(a);
    const volatile uint8_t *y = static_cast<const volatile uint8_t *>(b);
    uint8_t acc = 0;
    for (size_t i = 0; i < n; i++)
        acc |= x[i] ^ y[i];
    return acc == 0;
}

void qz_wipe(void *p, size_t n)
{
    crypto_wipe(p, n);
}
