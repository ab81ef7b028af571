// crypto_chacha — chacha20-poly1305@openssh.com per packet, and ChaCha20 and
// Poly1305 on the kernel level the processor allows (crypto.h has the
// contract).
//
// The portable level is the facade's libsodium. The vector levels take the
// kernels of crypto_chacha_avx2.cpp and crypto_chacha_avx512.cpp through a
// table, with the scalar code here for what no kernel takes: the two blocks
// of the length key and the Poly1305 key, the powers of r, the last blocks
// of a message after the lanes are summed, and the final reduction.
// Sealing encrypts a stretch and authenticates it while it is still in the
// first-level cache; opening authenticates the whole packet before it
// decrypts a byte.
#include "crypto.h"
#include "crypto_chacha_kern.h"

#include <cstring>

namespace {

// ---- the portable level --------------------------------------------------------

void packet_nonce(uint32_t seq, uint8_t nonce[8])
{
    std::memset(nonce, 0, 4);
    nonce[4] = (uint8_t)(seq >> 24);
    nonce[5] = (uint8_t)(seq >> 16);
    nonce[6] = (uint8_t)(seq >> 8);
    nonce[7] = (uint8_t)seq;
}

void seal_portable(const uint8_t k1[32], const uint8_t k2[32], const uint8_t nonce[8], uint8_t *p,
                   size_t pktlen, const qz_chachapoly_piece *pieces, size_t npieces)
{
    uint8_t pk[32] = {};
    crypto_chacha20_djb(pk, pk, 32, k2, nonce, 0);
    crypto_chacha20_djb(p, p, 4, k1, nonce, 0);
    uint64_t ctr = 1;
    size_t at = 0;
    for (size_t i = 0; i < npieces; i++) {
        if (pieces[i].n != 0)
            ctr = crypto_chacha20_djb(p + 4 + at, pieces[i].src, pieces[i].n, k2, nonce, ctr);
        at += pieces[i].n;
    }
    crypto_poly1305(p + 4 + pktlen, p, 4 + pktlen, pk);
    qz_wipe(pk, sizeof pk);
}

// Whether the computed tag `want` is `tag`, in constant time; wipes want.
// Checked before anything is decrypted, so a forged packet costs one MAC
// and reveals nothing.
bool tag_matches(uint8_t want[16], const uint8_t tag[16])
{
    const bool ok = qz_ct_eq(want, tag, 16) != 0;
    qz_wipe(want, 16);
    return ok;
}

int open_portable(const uint8_t k1[32], const uint8_t k2[32], const uint8_t nonce[8], uint8_t *p,
                  size_t pktlen, const uint8_t tag[16])
{
    uint8_t pk[32] = {}, want[16];
    crypto_chacha20_djb(pk, pk, 32, k2, nonce, 0);
    crypto_poly1305(want, p, 4 + pktlen, pk);
    qz_wipe(pk, sizeof pk);
    if (!tag_matches(want, tag))
        return -1;
    crypto_chacha20_djb(p, p, 4, k1, nonce, 0);
    crypto_chacha20_djb(p + 4, p + 4, pktlen, k2, nonce, 1);
    return 0;
}

} // namespace

#if defined(__x86_64__)

namespace {

using qz_cp::fe44;
using qz_cp::kernels;

// Bytes encrypted before they are authenticated: whole batches of the
// widest keystream kernels (32 blocks), and small enough that the stretch
// is still in the first-level cache when the MAC reads it back.
constexpr size_t BATCH_MAX = 32 * 64;
constexpr size_t STRETCH = 2048;
static_assert(STRETCH % BATCH_MAX == 0, "stretches are whole batches of the widest kernels");

__extension__ typedef unsigned __int128 u128;
constexpr uint64_t M44 = (1ULL << 44) - 1, M42 = (1ULL << 42) - 1;

uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint64_t le64(const uint8_t *p)
{
    return (uint64_t)le32(p) | (uint64_t)le32(p + 4) << 32;
}

void put_le64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++, v >>= 8)
        p[i] = (uint8_t)v;
}

// ---- kernel levels ----------------------------------------------------------

const kernels *kernels_of(int level)
{
    using namespace qz_cp;
    static constexpr kernels TABLE[3] = {
        {xor_avx2, LANES_AVX2, poly_init_avx2, poly_blocks_avx2, poly_lanes_avx2},
        {xor_avx512, LANES_AVX2, poly_init_avx2, poly_blocks_avx2, poly_lanes_avx2},
        {xor_avx512, LANES_IFMA, poly_init_ifma, poly_blocks_ifma, poly_lanes_ifma},
    };
    static_assert(QZ_CP_AVX2 == 1 && QZ_CP_AVX512_IFMA == 3, "one row per vector level");
    if (level >= QZ_CP_AVX2 && level <= QZ_CP_AVX512_IFMA)
        return &TABLE[level - QZ_CP_AVX2];
    return nullptr;
}

// ---- ChaCha20 ----------------------------------------------------------------

// The 16 input words for key, the 64-bit nonce and the 64-bit block counter.
void chacha_state(uint32_t st[16], const uint8_t key[32], const uint8_t nonce[8], uint64_t ctr)
{
    st[0] = 0x61707865;
    st[1] = 0x3320646e;
    st[2] = 0x79622d32;
    st[3] = 0x6b206574;
    for (int i = 0; i < 8; i++)
        st[4 + i] = le32(key + 4 * i);
    st[12] = (uint32_t)ctr;
    st[13] = (uint32_t)(ctr >> 32);
    st[14] = le32(nonce);
    st[15] = le32(nonce + 4);
}

inline uint32_t rotl32(uint32_t v, int n)
{
    return v << n | v >> (32 - n);
}

inline void quarter(uint32_t *x, int a, int b, int c, int d)
{
    x[a] += x[b];
    x[d] = rotl32(x[d] ^ x[a], 16);
    x[c] += x[d];
    x[b] = rotl32(x[b] ^ x[c], 12);
    x[a] += x[b];
    x[d] = rotl32(x[d] ^ x[a], 8);
    x[c] += x[d];
    x[b] = rotl32(x[b] ^ x[c], 7);
}

// One block of keystream for st (its counter word as it stands).
void chacha_block(const uint32_t st[16], uint8_t out[64])
{
    uint32_t x[16];
    std::memcpy(x, st, sizeof x);
    for (int i = 0; i < 10; i++) {
        quarter(x, 0, 4, 8, 12);
        quarter(x, 1, 5, 9, 13);
        quarter(x, 2, 6, 10, 14);
        quarter(x, 3, 7, 11, 15);
        quarter(x, 0, 5, 10, 15);
        quarter(x, 1, 6, 11, 12);
        quarter(x, 2, 7, 8, 13);
        quarter(x, 3, 4, 9, 14);
    }
    for (int i = 0; i < 16; i++) {
        const uint32_t w = x[i] + st[i];
        out[4 * i] = (uint8_t)w;
        out[4 * i + 1] = (uint8_t)(w >> 8);
        out[4 * i + 2] = (uint8_t)(w >> 16);
        out[4 * i + 3] = (uint8_t)(w >> 24);
    }
    qz_wipe(x, sizeof x);
}

// Steps the 32-bit counter word past n bytes (whole blocks, a partial last one).
void advance(uint32_t st[16], size_t n)
{
    st[12] += (uint32_t)((n + 63) / 64);
}

// ---- Poly1305 ------------------------------------------------------------------
//
// Scalar arithmetic in base 2^44 (three limbs, 64 x 64-bit products): the
// powers of r for the kernels, the lanes' sum, the tail, the reduction.

// a * b mod p, carried but for a carry of at most 2^20 left in limb 1.
// Limbs of a and b below 2^48.
fe44 fe_mul(const fe44 &a, const fe44 &b)
{
    const uint64_t *x = a.v, *y = b.v;
    // 2^132 = 4 * 2^130 = 20 mod p: the products that reach 2^132 wrap
    // to the bottom times 20.
    const uint64_t s1 = 20 * y[1], s2 = 20 * y[2];
    const u128 d0 = (u128)x[0] * y[0] + (u128)x[1] * s2 + (u128)x[2] * s1;
    u128 d1 = (u128)x[0] * y[1] + (u128)x[1] * y[0] + (u128)x[2] * s2;
    u128 d2 = (u128)x[0] * y[2] + (u128)x[1] * y[1] + (u128)x[2] * y[0];
    fe44 r;
    r.v[0] = (uint64_t)d0 & M44;
    d1 += (uint64_t)(d0 >> 44);
    r.v[1] = (uint64_t)d1 & M44;
    d2 += (uint64_t)(d1 >> 44);
    r.v[2] = (uint64_t)d2 & M42;
    r.v[0] += 5 * (uint64_t)(d2 >> 42);
    r.v[1] += r.v[0] >> 44;
    r.v[0] &= M44;
    return r;
}

// Limbs below 2^44, 2^44, 2^42 (value below 2^130, not necessarily below p).
void fe_carry(fe44 &a)
{
    uint64_t *h = a.v;
    for (int pass = 0; pass < 2; pass++) {
        h[1] += h[0] >> 44;
        h[0] &= M44;
        h[2] += h[1] >> 44;
        h[1] &= M44;
        h[0] += 5 * (h[2] >> 42);
        h[2] &= M42;
    }
}

struct poly {
    fe44 r, h;
    uint8_t s[16];
    const kernels *k;      // set while the lanes are in use
    fe44 pw[qz_cp::LANES_MAX]; // r^1 .. r^W, with the lanes
    qz_cp::poly_vec v;
};

// Messages at least this many batches long go through the lanes: below it
// the powers of r and the sum of the lanes cost more than they save.
constexpr size_t VEC_MIN_BATCHES = 4;

void poly_begin(poly *p, const uint8_t key[32], const kernels *k, size_t total)
{
    // r clamped (RFC 8439 2.5), split into 44, 44 and 40 bits.
    const uint64_t t0 = le64(key) & 0x0ffffffc0fffffffULL, t1 = le64(key + 8) & 0x0ffffffc0ffffffcULL;
    p->r.v[0] = t0 & M44;
    p->r.v[1] = (t0 >> 44 | t1 << 20) & M44;
    p->r.v[2] = t1 >> 24;
    p->h = fe44{{0, 0, 0}};
    std::memcpy(p->s, key + 16, 16);
    p->k = nullptr;
    if (k != nullptr && total >= VEC_MIN_BATCHES * 16 * (size_t)k->lanes) {
        p->k = k;
        p->pw[0] = p->r;
        for (int i = 1; i < k->lanes; i++) {
            p->pw[i] = fe_mul(p->pw[i - 1], p->r);
            fe_carry(p->pw[i]);
        }
        k->poly_init(&p->v, p->pw);
    }
}

// h = (h + m) * r for one 16-byte block; hibit is 2^128's bit, 0 for a
// final block that carries its own padding byte.
void poly_block(poly *p, const uint8_t *m, uint64_t hibit)
{
    const uint64_t t0 = le64(m), t1 = le64(m + 8);
    uint64_t *h = p->h.v;
    h[0] += t0 & M44;
    h[1] += (t0 >> 44 | t1 << 20) & M44;
    h[2] += t1 >> 24 | hibit << 40;
    p->h = fe_mul(p->h, p->r);
}

// Folds the lanes into h: lane i times r^(W - i), summed.
void poly_fold(poly *p)
{
    const kernels *k = p->k;
    fe44 lanes[qz_cp::LANES_MAX];
    k->poly_lanes(&p->v, lanes);
    fe44 sum{{0, 0, 0}};
    for (int i = 0; i < k->lanes; i++) {
        const fe44 t = fe_mul(lanes[i], p->pw[k->lanes - 1 - i]);
        for (int l = 0; l < 3; l++)
            sum.v[l] += t.v[l];
    }
    fe_carry(sum);
    p->h = sum;
    p->k = nullptr;
    qz_wipe(lanes, sizeof lanes);
}

// Authenticates a prefix of m[0..n): whole batches while the lanes are in
// use, else whole blocks. Returns how many bytes it took.
size_t poly_update(poly *p, const uint8_t *m, size_t n)
{
    if (p->k != nullptr) {
        const size_t batch = 16 * (size_t)p->k->lanes;
        const size_t nb = n / batch;
        if (nb != 0)
            p->k->poly_blocks(&p->v, m, nb);
        return nb * batch;
    }
    size_t done = 0;
    for (; n - done >= 16; done += 16)
        poly_block(p, m + done, 1);
    return done;
}

// The rest of the message (any length), then the tag; wipes p.
void poly_final(poly *p, const uint8_t *m, size_t n, uint8_t tag[16])
{
    if (p->k != nullptr)
        poly_fold(p);
    const size_t whole = poly_update(p, m, n);
    if (n > whole) {
        uint8_t last[16] = {};
        std::memcpy(last, m + whole, n - whole);
        last[n - whole] = 1;
        poly_block(p, last, 0);
        qz_wipe(last, sizeof last);
    }
    fe44 h = p->h;
    fe_carry(h);
    // h mod p: h + 5 - 2^130 when that does not go negative, chosen by mask.
    uint64_t g0 = h.v[0] + 5;
    uint64_t g1 = h.v[1] + (g0 >> 44);
    g0 &= M44;
    const uint64_t g2 = h.v[2] + (g1 >> 44) - (1ULL << 42);
    g1 &= M44;
    const uint64_t keep_g = (g2 >> 63) - 1; // all ones when h >= p
    const uint64_t h0 = (h.v[0] & ~keep_g) | (g0 & keep_g);
    const uint64_t h1 = (h.v[1] & ~keep_g) | (g1 & keep_g);
    const uint64_t h2 = (h.v[2] & ~keep_g) | (g2 & keep_g);
    // The low 128 bits plus s, mod 2^128.
    const u128 v = ((u128)(h0 | h1 << 44) | (u128)(h1 >> 20 | h2 << 24) << 64) +
                   ((u128)le64(p->s) | (u128)le64(p->s + 8) << 64);
    put_le64(tag, (uint64_t)v);
    put_le64(tag + 8, (uint64_t)(v >> 64));
    qz_wipe(&h, sizeof h);
    qz_wipe(p, sizeof *p);
}

// ---- the packet construction ------------------------------------------------------

// The state of K_2 at block 1 and the Poly1305 key from its block 0.
void payload_key(const uint8_t k2[32], const uint8_t nonce[8], uint32_t st[16], uint8_t pk[32])
{
    uint8_t blk[64];
    chacha_state(st, k2, nonce, 0);
    chacha_block(st, blk);
    std::memcpy(pk, blk, 32);
    qz_wipe(blk, sizeof blk);
    st[12] = 1;
}

// XORs the four length bytes at p with K_1's block 0.
void length_xor(const uint8_t k1[32], const uint8_t nonce[8], uint8_t p[4])
{
    uint32_t st[16];
    uint8_t blk[64];
    chacha_state(st, k1, nonce, 0);
    chacha_block(st, blk);
    for (int i = 0; i < 4; i++)
        p[i] ^= blk[i];
    qz_wipe(blk, sizeof blk);
    qz_wipe(st, sizeof st);
}

// dst = a XOR b for n bytes (dst may be a).
void xor_bytes(uint8_t *dst, const uint8_t *a, const uint8_t *b, size_t n)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        x ^= y;
        std::memcpy(dst + i, &x, 8);
    }
    for (; i < n; i++)
        dst[i] = (uint8_t)(a[i] ^ b[i]);
}

// Reads the payload's plaintext from the pieces in order.
struct piece_reader {
    const qz_chachapoly_piece *pieces;
    size_t left_pieces;
    size_t off; // into the current piece

    // The current piece's remaining bytes (skipping empty pieces).
    const uint8_t *peek(size_t *avail)
    {
        while (left_pieces != 0 && off == pieces->n) {
            pieces++;
            left_pieces--;
            off = 0;
        }
        *avail = left_pieces != 0 ? pieces->n - off : 0;
        return left_pieces != 0 ? pieces->src + off : nullptr;
    }
};

// Encrypts one stretch of payload to dst, read from the pieces: straight
// through the kernel where one piece holds all of it, else through a
// stretch of keystream in ks, so that the kernel still works on whole
// batches. True when ks was used (and so holds keystream).
bool stretch_xor(const kernels *k, uint8_t *dst, size_t n, piece_reader &in, const uint32_t st[16],
                 uint8_t ks[STRETCH])
{
    size_t avail;
    const uint8_t *src = in.peek(&avail);
    if (avail >= n) {
        k->xor_stream(dst, src, n, st);
        in.off += n;
        return false;
    }
    std::memset(ks, 0, n);
    k->xor_stream(ks, ks, n, st);
    for (size_t done = 0; done < n;) {
        src = in.peek(&avail);
        const size_t take = avail < n - done ? avail : n - done;
        xor_bytes(dst + done, src, ks + done, take);
        in.off += take;
        done += take;
    }
    return true;
}

void seal_fused(const kernels *k, const uint8_t k1[32], const uint8_t k2[32],
                const uint8_t nonce[8], uint8_t *p, size_t pktlen,
                const qz_chachapoly_piece *pieces, size_t npieces)
{
    uint32_t st[16];
    uint8_t pk[32];
    payload_key(k2, nonce, st, pk);
    length_xor(k1, nonce, p);
    poly mac;
    poly_begin(&mac, pk, k, 4 + pktlen);
    qz_wipe(pk, sizeof pk);
    piece_reader in{pieces, npieces, 0};
    alignas(64) uint8_t ks[STRETCH];
    bool ks_used = false;
    // at: payload bytes encrypted; macd: bytes of p authenticated, which
    // trail the encryption by less than a batch of the lanes.
    size_t macd = 0;
    for (size_t at = 0; at < pktlen;) {
        const size_t n = pktlen - at < STRETCH ? pktlen - at : STRETCH;
        ks_used |= stretch_xor(k, p + 4 + at, n, in, st, ks);
        advance(st, n);
        at += n;
        macd += poly_update(&mac, p + macd, 4 + at - macd);
    }
    poly_final(&mac, p + macd, 4 + pktlen - macd, p + 4 + pktlen);
    if (ks_used)
        qz_wipe(ks, sizeof ks);
    qz_wipe(st, sizeof st);
}


int open_vec(const kernels *k, const uint8_t k1[32], const uint8_t k2[32], const uint8_t nonce[8],
             uint8_t *p, size_t pktlen, const uint8_t tag[16])
{
    uint32_t st[16];
    uint8_t pk[32], want[16];
    payload_key(k2, nonce, st, pk);
    poly mac;
    poly_begin(&mac, pk, k, 4 + pktlen);
    qz_wipe(pk, sizeof pk);
    const size_t took = poly_update(&mac, p, 4 + pktlen);
    poly_final(&mac, p + took, 4 + pktlen - took, want);
    const bool ok = tag_matches(want, tag);
    if (ok) {
        length_xor(k1, nonce, p);
        k->xor_stream(p + 4, p + 4, pktlen, st);
    }
    qz_wipe(st, sizeof st);
    return ok ? 0 : -1;
}

// ChaCha20 on the kernel. The kernels step the low counter word only: a
// call is cut where it wraps, and the high word is set afresh.
uint64_t chacha20_vec(const kernels *k, uint8_t *dst, const uint8_t *src, size_t n,
                      const uint8_t key[32], const uint8_t nonce[8], uint64_t ctr)
{
    uint32_t st[16];
    while (n != 0) {
        chacha_state(st, key, nonce, ctr);
        const uint64_t blocks_to_wrap = (1ULL << 32) - st[12];
        const size_t take = (uint64_t)n / 64 >= blocks_to_wrap ? (size_t)(blocks_to_wrap * 64) : n;
        k->xor_stream(dst, src, take, st);
        ctr += (take + 63) / 64;
        dst += take;
        src += take;
        n -= take;
    }
    qz_wipe(st, sizeof st);
    return ctr;
}

// The kernels of the level calls take now; null for the portable one.
const kernels *kernels_now()
{
    return kernels_of(qz_chachapoly_level());
}

} // namespace

#endif

int qz_chachapoly_level()
{
    if (qz_crypto_accel(QZ_ACCEL_AVX512 | QZ_ACCEL_IFMA))
        return QZ_CP_AVX512_IFMA;
    if (qz_crypto_accel(QZ_ACCEL_AVX512))
        return QZ_CP_AVX512;
    if (qz_crypto_accel(QZ_ACCEL_AVX2))
        return QZ_CP_AVX2;
    return QZ_CP_PORTABLE;
}

uint64_t qz_chacha20_xor(uint8_t *dst, const uint8_t *src, size_t n, const uint8_t key[32],
                         const uint8_t nonce[8], uint64_t ctr)
{
#if defined(__x86_64__)
    if (const kernels *k = kernels_now())
        return chacha20_vec(k, dst, src, n, key, nonce, ctr);
#endif
    return crypto_chacha20_djb(dst, src, n, key, nonce, ctr);
}

void qz_poly1305(uint8_t tag[16], const uint8_t *m, size_t n, const uint8_t key[32])
{
#if defined(__x86_64__)
    if (const kernels *k = kernels_now()) {
        poly mac;
        poly_begin(&mac, key, k, n);
        const size_t took = n != 0 ? poly_update(&mac, m, n) : 0;
        poly_final(&mac, m + took, n - took, tag);
        return;
    }
#endif
    crypto_poly1305(tag, m, n, key);
}

void qz_chachapoly_seal(const uint8_t k1[32], const uint8_t k2[32], uint32_t seq, uint8_t *p,
                        size_t pktlen, const qz_chachapoly_piece *pieces, size_t npieces)
{
    uint8_t nonce[8];
    packet_nonce(seq, nonce);
#if defined(__x86_64__)
    if (const kernels *k = kernels_now()) {
        seal_fused(k, k1, k2, nonce, p, pktlen, pieces, npieces);
        return;
    }
#endif
    seal_portable(k1, k2, nonce, p, pktlen, pieces, npieces);
}

uint32_t qz_chachapoly_length(const uint8_t k1[32], uint32_t seq, const uint8_t enc[4])
{
    uint8_t nonce[8], b[4];
    packet_nonce(seq, nonce);
    std::memcpy(b, enc, 4);
#if defined(__x86_64__)
    if (kernels_now() != nullptr)
        length_xor(k1, nonce, b);
    else
#endif
        crypto_chacha20_djb(b, b, 4, k1, nonce, 0);
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

int qz_chachapoly_open(const uint8_t k1[32], const uint8_t k2[32], uint32_t seq, uint8_t *p,
                       size_t pktlen, const uint8_t tag[16])
{
    uint8_t nonce[8];
    packet_nonce(seq, nonce);
#if defined(__x86_64__)
    if (const kernels *k = kernels_now())
        return open_vec(k, k1, k2, nonce, p, pktlen, tag);
#endif
    return open_portable(k1, k2, nonce, p, pktlen, tag);
}
