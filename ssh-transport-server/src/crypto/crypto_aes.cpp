// crypto_aes — the AES block cipher (FIPS-197), forward direction only.
//
// Only qz_aes_setkey and qz_aes_encrypt have external linkage here, and
// nothing else in the engine may come to depend on this file: a test links
// its own pair of those two functions in place of this object. The one table
// is the S-box, built at run time exactly once; MixColumns uses xtime.
//
// qz_aes_setkey also picks the key's path: on a processor with AES-NI the
// schedule takes its SubWord from the AES instruction (no table look-up
// indexed by key bytes), the round keys are laid out for the instruction,
// and accel tells qz_aes_encrypt and the modes to use crypto_x86.cpp.
#include "crypto.h"

#include <pthread.h>

#include <cstring>

namespace {

uint8_t SBOX[256];
int aes_ready;
pthread_once_t sbox_once = PTHREAD_ONCE_INIT;

// Multiplication by 2 in GF(2^8) mod x^8 + x^4 + x^3 + x + 1.
inline uint8_t xt(uint8_t x)
{
    return (uint8_t)((x << 1) ^ ((x >> 7) * 0x1b));
}

inline uint8_t rotl8(uint8_t x, int r)
{
    return (uint8_t)((x << r) | (x >> (8 - r)));
}

// p walks the powers of 3 and q, in step, the powers of 3^-1, so q is the
// multiplicative inverse of p; the affine map of the S-box is applied to it.
void aes_init_tables()
{
    uint8_t p = 1, q = 1;
    do {
        p = (uint8_t)(p ^ xt(p));
        q ^= (uint8_t)(q << 1);
        q ^= (uint8_t)(q << 2);
        q ^= (uint8_t)(q << 4);
        if (q & 0x80)
            q ^= 0x09;
        SBOX[p] = (uint8_t)(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63);
    } while (p != 1);
    SBOX[0] = 0x63;
    aes_ready = 1;
}

inline uint32_t sub_word(uint32_t w, int accel)
{
#if defined(__x86_64__)
    if (accel)
        return qz_x86_subword(w);
#else
    (void)accel;
#endif
    return (uint32_t)SBOX[w >> 24] << 24 | (uint32_t)SBOX[(w >> 16) & 0xff] << 16 |
           (uint32_t)SBOX[(w >> 8) & 0xff] << 8 | SBOX[w & 0xff];
}

// State bytes are column-major: st[4c + r] is row r of column c.
inline void add_round_key(uint8_t st[16], const uint32_t *w)
{
    for (int c = 0; c < 4; c++) {
        st[4 * c] ^= (uint8_t)(w[c] >> 24);
        st[4 * c + 1] ^= (uint8_t)(w[c] >> 16);
        st[4 * c + 2] ^= (uint8_t)(w[c] >> 8);
        st[4 * c + 3] ^= (uint8_t)w[c];
    }
}

// SubBytes and ShiftRows together, through the caller's scratch t.
inline void sub_shift(uint8_t st[16], uint8_t t[16])
{
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++)
            t[4 * c + r] = SBOX[st[4 * ((c + r) & 3) + r]];
    for (int i = 0; i < 16; i++)
        st[i] = t[i];
}

inline void mix_columns(uint8_t st[16])
{
    for (int c = 0; c < 4; c++) {
        uint8_t *s = st + 4 * c;
        uint8_t a0 = s[0], a1 = s[1], a2 = s[2], a3 = s[3];
        uint8_t all = a0 ^ a1 ^ a2 ^ a3;
        s[0] = (uint8_t)(a0 ^ all ^ xt(a0 ^ a1));
        s[1] = (uint8_t)(a1 ^ all ^ xt(a1 ^ a2));
        s[2] = (uint8_t)(a2 ^ all ^ xt(a2 ^ a3));
        s[3] = (uint8_t)(a3 ^ all ^ xt(a3 ^ a0));
    }
}

} // namespace

void qz_aes_setkey(qz_aes_ctx *c, const uint8_t *key, int keybits)
{
    const int accel = qz_crypto_accel(QZ_ACCEL_AES);
    // The table must be complete before any thread reads it, and written once.
    if (!accel)
        pthread_once(&sbox_once, aes_init_tables);
    const int nk = keybits / 32;
    c->nr = nk + 6;
    c->accel = accel;
    c->wide = 0; // the modes' inits decide
    for (int i = 0; i < nk; i++)
        c->rk[i] = (uint32_t)key[4 * i] << 24 | (uint32_t)key[4 * i + 1] << 16 |
                   (uint32_t)key[4 * i + 2] << 8 | key[4 * i + 3];
    uint8_t rcon = 1;
    for (int i = nk; i < 4 * (c->nr + 1); i++) {
        uint32_t temp = c->rk[i - 1];
        if (i % nk == 0) {
            temp = sub_word(temp << 8 | temp >> 24, accel) ^ (uint32_t)rcon << 24;
            rcon = xt(rcon);
        } else if (nk > 6 && i % nk == 4) {
            temp = sub_word(temp, accel);
        }
        c->rk[i] = c->rk[i - nk] ^ temp;
    }
    // AES-NI takes each round key as the 16 bytes of its four words in order.
    std::memset(c->xk, 0, sizeof c->xk);
    for (int i = 0; accel && i < 4 * (c->nr + 1); i++) {
        const uint32_t w = c->rk[i];
        c->xk[4 * i] = (uint8_t)(w >> 24);
        c->xk[4 * i + 1] = (uint8_t)(w >> 16);
        c->xk[4 * i + 2] = (uint8_t)(w >> 8);
        c->xk[4 * i + 3] = (uint8_t)w;
    }
}

void qz_aes_encrypt(const qz_aes_ctx *c, const uint8_t in[16], uint8_t out[16])
{
#if defined(__x86_64__)
    if (c->accel) {
        qz_x86_aes_block(c->xk, c->nr, in, out);
        return;
    }
#endif
    uint8_t st[16], t[16];
    for (int i = 0; i < 16; i++)
        st[i] = in[i];
    add_round_key(st, c->rk);
    for (int round = 1; round < c->nr; round++) {
        sub_shift(st, t);
        mix_columns(st);
        add_round_key(st, c->rk + 4 * round);
    }
    sub_shift(st, t);
    add_round_key(st, c->rk + 4 * c->nr);
    for (int i = 0; i < 16; i++)
        out[i] = st[i];
    // t ends as the ciphertext XOR the last round key: with the output it
    // would give that key away, so it does not stay on the stack.
    crypto_wipe(t, sizeof t);
}
