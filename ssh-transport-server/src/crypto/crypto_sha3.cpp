// crypto_sha3 — the Keccak-f[1600] permutation and the sponge over it:
// SHA3-256, SHA3-512, SHAKE128 and SHAKE256 (FIPS 202).
//
// One portable implementation on 64-bit lanes. The state is 25 lanes, lane
// (x, y) at a[x + 5y]; a byte string enters and leaves it little-endian per
// lane. The round constants and rotation offsets are computed at compile time
// from their definitions (the LFSR rc(t) and the walk (x, y) -> (y, 2x + 3y)),
// so no table is typed in by hand.
//
// Constant time: the permutation is a fixed sequence of XOR, AND, NOT and
// rotations by constants; nothing in it branches on or indexes by the state.
// Only the byte position within the block and the lengths decide control
// flow, and those are public. A context holds the secret material a caller
// fed (keys, seeds), so finals wipe it and SHAKE callers wipe with
// qz_shake_wipe.
#include "crypto.h"

#include <array>
#include <cstring>

namespace {

constexpr int ROUNDS = 24;
constexpr size_t STATE_BYTES = 200;
constexpr uint8_t SUFFIX_SHA3 = 0x06;  // the bits 01, then the first pad bit
constexpr uint8_t SUFFIX_SHAKE = 0x1f; // the bits 1111, then the first pad bit

// rc(t) of FIPS 202: bit 0 of an 8-bit LFSR with taps at 0, 4, 5, 6 fed
// from bit 8, the register's bit i in bit i of the integer.
constexpr int rc_bit(int t)
{
    if (t % 255 == 0)
        return 1;
    unsigned r = 1;
    for (int i = 1; i <= t % 255; i++) {
        r <<= 1;
        const unsigned b8 = (r >> 8) & 1;
        r ^= b8 | (b8 << 4) | (b8 << 5) | (b8 << 6);
        r &= 0xff;
    }
    return (int)(r & 1);
}

constexpr std::array<uint64_t, ROUNDS> round_constants()
{
    std::array<uint64_t, ROUNDS> rc{};
    for (int i = 0; i < ROUNDS; i++)
        for (int j = 0; j <= 6; j++)
            rc[i] |= (uint64_t)rc_bit(j + 7 * i) << ((1 << j) - 1);
    return rc;
}

// rho's offset of lane (x, y), at index x + 5y.
constexpr std::array<int, 25> rho_offsets()
{
    std::array<int, 25> r{};
    int x = 1, y = 0;
    for (int t = 0; t < 24; t++) {
        r[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
        const int nx = y, ny = (2 * x + 3 * y) % 5;
        x = nx;
        y = ny;
    }
    return r;
}

constexpr auto RC = round_constants();
constexpr auto RHO = rho_offsets();
static_assert(RC[0] == 1 && RC[1] == 0x8082 && RC[23] == 0x8000000080008008ull);
static_assert(RHO[1] == 1 && RHO[2] == 62 && RHO[5 * 4 + 4] == 14);

constexpr uint64_t rotl(uint64_t v, int n)
{
    return n == 0 ? v : (v << n) | (v >> (64 - n));
}

// The loops over x and y are unrolled so that every index is a constant.
void keccak_f(uint64_t a[25])
{
    for (int round = 0; round < ROUNDS; round++) {
        // theta
        uint64_t c[5], d[5];
#pragma GCC unroll 5
        for (int x = 0; x < 5; x++)
            c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
        for (int x = 0; x < 5; x++)
            d[x] = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
        // rho and pi: lane (x, y) moves to (y, 2x + 3y)
        uint64_t b[25];
#pragma GCC unroll 5
        for (int y = 0; y < 5; y++)
#pragma GCC unroll 5
            for (int x = 0; x < 5; x++)
                b[y + 5 * ((2 * x + 3 * y) % 5)] = rotl(a[x + 5 * y] ^ d[x], RHO[x + 5 * y]);
        // chi
#pragma GCC unroll 5
        for (int y = 0; y < 5; y++)
#pragma GCC unroll 5
            for (int x = 0; x < 5; x++)
                a[x + 5 * y] =
                    b[x + 5 * y] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
        // iota
        a[0] ^= RC[round];
    }
}

uint64_t load64le(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

void store64le(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

void xor_byte(qz_sha3_ctx *c, size_t pos, uint8_t b)
{
    c->a[pos / 8] ^= (uint64_t)b << (8 * (pos % 8));
}

void sponge_init(qz_sha3_ctx *c, size_t rate, uint8_t suffix)
{
    std::memset(c->a, 0, sizeof c->a);
    c->rate = rate;
    c->pos = 0;
    c->dsuffix = suffix;
    c->squeezing = 0;
}

void sponge_absorb(qz_sha3_ctx *c, const uint8_t *p, size_t n)
{
    // Byte by byte up to a block boundary, then whole blocks a lane at a time.
    while (n > 0 && c->pos != 0) {
        xor_byte(c, c->pos, *p++);
        n--;
        if (++c->pos == c->rate) {
            keccak_f(c->a);
            c->pos = 0;
        }
    }
    while (n >= c->rate) {
        for (size_t i = 0; i < c->rate / 8; i++)
            c->a[i] ^= load64le(p + 8 * i);
        keccak_f(c->a);
        p += c->rate;
        n -= c->rate;
    }
    for (; n > 0; n--)
        xor_byte(c, c->pos++, *p++);
}

// The domain bits, pad10*1, and the permutation that starts the squeeze.
void sponge_pad(qz_sha3_ctx *c)
{
    xor_byte(c, c->pos, c->dsuffix);
    xor_byte(c, c->rate - 1, 0x80);
    keccak_f(c->a);
    c->pos = 0;
    c->squeezing = 1;
}

void sponge_squeeze(qz_sha3_ctx *c, uint8_t *out, size_t n)
{
    if (!c->squeezing)
        sponge_pad(c);
    while (n > 0) {
        if (c->pos == c->rate) {
            keccak_f(c->a);
            c->pos = 0;
        }
        size_t take = c->rate - c->pos;
        if (take > n)
            take = n;
        n -= take;
        // Whole lanes where the position allows, single bytes around them.
        for (; take > 0 && c->pos % 8 != 0; take--, c->pos++)
            *out++ = (uint8_t)(c->a[c->pos / 8] >> (8 * (c->pos % 8)));
        for (; take >= 8; take -= 8, c->pos += 8, out += 8)
            store64le(out, c->a[c->pos / 8]);
        for (; take > 0; take--, c->pos++)
            *out++ = (uint8_t)(c->a[c->pos / 8] >> (8 * (c->pos % 8)));
    }
}

} // namespace

void qz_sha3_init(qz_sha3_ctx *c, size_t digest_len)
{
    sponge_init(c, STATE_BYTES - 2 * (digest_len == 64 ? 64 : 32), SUFFIX_SHA3);
}

void qz_sha3_update(qz_sha3_ctx *c, const void *data, size_t n)
{
    sponge_absorb(c, static_cast<const uint8_t *>(data), n);
}

void qz_sha3_final(qz_sha3_ctx *c, uint8_t *out)
{
    sponge_squeeze(c, out, (STATE_BYTES - c->rate) / 2);
    qz_wipe(c, sizeof *c);
}

void qz_sha3_256(const void *data, size_t n, uint8_t out[32])
{
    qz_sha3_ctx c;
    qz_sha3_init(&c, 32);
    qz_sha3_update(&c, data, n);
    qz_sha3_final(&c, out);
}

void qz_sha3_512(const void *data, size_t n, uint8_t out[64])
{
    qz_sha3_ctx c;
    qz_sha3_init(&c, 64);
    qz_sha3_update(&c, data, n);
    qz_sha3_final(&c, out);
}

void qz_shake128_init(qz_sha3_ctx *c)
{
    sponge_init(c, STATE_BYTES - 2 * 16, SUFFIX_SHAKE);
}

void qz_shake256_init(qz_sha3_ctx *c)
{
    sponge_init(c, STATE_BYTES - 2 * 32, SUFFIX_SHAKE);
}

void qz_shake_absorb(qz_sha3_ctx *c, const void *data, size_t n)
{
    sponge_absorb(c, static_cast<const uint8_t *>(data), n);
}

void qz_shake_squeeze(qz_sha3_ctx *c, uint8_t *out, size_t n)
{
    sponge_squeeze(c, out, n);
}

void qz_shake_wipe(qz_sha3_ctx *c)
{
    qz_wipe(c, sizeof *c);
}
