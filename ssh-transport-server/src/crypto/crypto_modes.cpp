// crypto_modes — AES-CTR (RFC 4344) and AES-GCM with the SSH nonce rule
// (NIST SP 800-38D, RFC 5647). Both use only the forward block cipher.
//
// GHASH multiplies bit by bit with masks: no tables, no branch on a secret
// bit. Open authenticates before it decrypts and changes nothing on failure.
//
// A context whose key runs on AES-NI (aes.accel, set by qz_aes_setkey) goes
// to the kernels of crypto_x86.cpp for whole blocks and for GCM; the state
// they leave (counter, keystream position, nonce) is the portable code's,
// except a sealed message's running GHASH value, which each path keeps in
// its own form.
//
// Everything reads from src and writes to dst, byte by byte or block by
// block in order, so dst == src works in place.
#include "buf.h"
#include "crypto.h"

#include <cstring>

namespace {

// X <- X * H in GF(2^128), SP 800-38D Algorithm 1. The multiplier bits and
// the reduction bit are secret, so both conditional XORs are masks.
void gf_mul(const qz_gcm_ctx *c, uint64_t *xh, uint64_t *xl)
{
    uint64_t zh = 0, zl = 0, vh = c->Hh, vl = c->Hl;
    const uint64_t x[2] = {*xh, *xl};
    for (int half = 0; half < 2; half++) {
        for (int b = 63; b >= 0; b--) {
            const uint64_t m = 0 - ((x[half] >> b) & 1);
            zh ^= vh & m;
            zl ^= vl & m;
            const uint64_t red = 0 - (vl & 1);
            vl = (vl >> 1) | (vh << 63);
            vh = (vh >> 1) ^ (0xe100000000000000ULL & red);
        }
    }
    *xh = zh;
    *xl = zl;
}

// Y ^= each 16-byte chunk (the last one zero-padded), then Y *= H.
void ghash_blocks(const qz_gcm_ctx *c, uint64_t *yh, uint64_t *yl, const uint8_t *p, size_t n)
{
    while (n > 0) {
        uint8_t blk[16] = {};
        const size_t take = n < 16 ? n : 16;
        std::memcpy(blk, p, take);
        *yh ^= be64_load(blk);
        *yl ^= be64_load(blk + 8);
        gf_mul(c, yh, yl);
        p += take;
        n -= take;
    }
}

// Y ^= the length block, Y *= H, tag = AES_K(J0) XOR Y.
void gcm_tag_end(const qz_gcm_ctx *c, uint64_t yh, uint64_t yl, uint64_t aadlen, uint64_t n,
                 uint8_t tag[16])
{
    yh ^= aadlen * 8;
    yl ^= n * 8;
    gf_mul(c, &yh, &yl);
    uint8_t j0[16];
    qz_gcm_counter_block(c, 1, j0);
    uint8_t ek[16];
    qz_aes_encrypt(&c->aes, j0, ek);
    be64_store(tag, be64_load(ek) ^ yh);
    be64_store(tag + 8, be64_load(ek + 8) ^ yl);
    crypto_wipe(ek, sizeof ek);
}

void gcm_tag(const qz_gcm_ctx *c, const uint8_t *aad, size_t aadlen, const uint8_t *ct, size_t n,
             uint8_t tag[16])
{
    uint64_t yh = 0, yl = 0;
    ghash_blocks(c, &yh, &yl, aad, aadlen);
    ghash_blocks(c, &yh, &yl, ct, n);
    gcm_tag_end(c, yh, yl, aadlen, n, tag);
}

// Counter blocks nonce || 32-bit big-endian counter from ctr upward.
void gcm_crypt(const qz_gcm_ctx *c, uint32_t ctr, uint8_t *dst, const uint8_t *src, size_t n)
{
    uint8_t cb[16], ks[16];
    while (n > 0) {
        qz_gcm_counter_block(c, ctr, cb);
        qz_aes_encrypt(&c->aes, cb, ks);
        const size_t take = n < 16 ? n : 16;
        for (size_t i = 0; i < take; i++)
            dst[i] = src[i] ^ ks[i];
        dst += take;
        src += take;
        n -= take;
        ctr++;
    }
    crypto_wipe(ks, sizeof ks);
}

// The invocation counter (bytes 4-11) advances and wraps; bytes 0-3 never change.
void gcm_inc_iv(uint8_t iv[12])
{
    for (int i = 11; i >= 4; i--)
        if (++iv[i] != 0)
            break;
}

} // namespace

// ---- CTR -------------------------------------------------------------------

void qz_aesctr_init(qz_aesctr_ctx *c, const uint8_t *key, int keybits, const uint8_t iv[16])
{
    qz_aes_setkey(&c->aes, key, keybits);
    c->aes.wide = c->aes.accel && qz_crypto_accel(QZ_ACCEL_WIDE);
    std::memcpy(c->ctr, iv, 16);
    std::memset(c->ks, 0, sizeof c->ks);
    c->ksn = 16;
}

void qz_aesctr_tell(const qz_aesctr_ctx *c, qz_aesctr_pos *pos)
{
    std::memcpy(pos->ctr, c->ctr, sizeof pos->ctr);
    std::memcpy(pos->ks, c->ks, sizeof pos->ks);
    pos->ksn = c->ksn;
}

void qz_aesctr_seek(const qz_aesctr_ctx *c, const qz_aesctr_pos *pos, qz_aesctr_ctx *out)
{
    if (out != c)
        out->aes = c->aes;
    std::memcpy(out->ctr, pos->ctr, sizeof out->ctr);
    std::memcpy(out->ks, pos->ks, sizeof out->ks);
    out->ksn = pos->ksn;
}

// The keystream position lives in the context, so a packet may be decrypted
// in pieces (its first block alone, then the rest) with the same result.
void qz_aesctr_crypt(qz_aesctr_ctx *c, uint8_t *dst, const uint8_t *src, size_t n)
{
#if defined(__x86_64__)
    if (c->aes.accel) {
        while (c->ksn < 16 && n > 0) {
            *dst++ = *src++ ^ c->ks[c->ksn++];
            n--;
        }
        const size_t nb = n / 16;
        if (nb > 0) {
            qz_x86_ctr_blocks(&c->aes, c->ctr, dst, src, nb);
            dst += 16 * nb;
            src += 16 * nb;
            n -= 16 * nb;
        }
        if (n > 0) {
            // A partial block: its keystream stays for the next call.
            std::memset(c->ks, 0, sizeof c->ks);
            qz_x86_ctr_blocks(&c->aes, c->ctr, c->ks, c->ks, 1);
            c->ksn = 0;
            while (n > 0) {
                *dst++ = *src++ ^ c->ks[c->ksn++];
                n--;
            }
        }
        return;
    }
#endif
    for (size_t i = 0; i < n; i++) {
        if (c->ksn == 16) {
            qz_aes_encrypt(&c->aes, c->ctr, c->ks);
            c->ksn = 0;
            for (int j = 15; j >= 0; j--)
                if (++c->ctr[j] != 0)
                    break;
        }
        dst[i] = src[i] ^ c->ks[c->ksn++];
    }
}

// ---- GCM -------------------------------------------------------------------

void qz_gcm_init(qz_gcm_ctx *c, const uint8_t *key, int keybits, const uint8_t iv[12])
{
    qz_aes_setkey(&c->aes, key, keybits);
    c->aes.wide = c->aes.accel && qz_crypto_accel(QZ_ACCEL_WIDE);
    uint8_t h[16] = {};
    qz_aes_encrypt(&c->aes, h, h);
    c->Hh = be64_load(h);
    c->Hl = be64_load(h + 8);
    crypto_wipe(h, sizeof h);
    std::memcpy(c->iv, iv, 12);
    std::memset(c->hp, 0, sizeof c->hp);
    std::memset(c->hk, 0, sizeof c->hk);
#if defined(__x86_64__)
    if (c->aes.accel)
        qz_x86_gcm_powers(c);
#endif
}

void qz_gcm_seal_begin(const qz_gcm_ctx *c, qz_gcm_msg *m, const uint8_t *aad, size_t aadlen)
{
    std::memset(m->y, 0, sizeof m->y);
    m->ctr = 2;
    m->aadlen = aadlen;
    m->n = 0;
#if defined(__x86_64__)
    if (c->aes.accel) {
        qz_x86_gcm_ghash(c, m->y, aad, aadlen);
        return;
    }
#endif
    uint64_t yh = 0, yl = 0;
    ghash_blocks(c, &yh, &yl, aad, aadlen);
    be64_store(m->y, yh);
    be64_store(m->y + 8, yl);
}

void qz_gcm_seal_part(const qz_gcm_ctx *c, qz_gcm_msg *m, uint8_t *dst, const uint8_t *src,
                      size_t n)
{
#if defined(__x86_64__)
    if (c->aes.accel) {
        qz_x86_gcm_part(c, m->y, m->ctr, dst, src, n, 1);
    } else
#endif
    {
        uint64_t yh = be64_load(m->y), yl = be64_load(m->y + 8);
        gcm_crypt(c, m->ctr, dst, src, n);
        ghash_blocks(c, &yh, &yl, dst, n);
        be64_store(m->y, yh);
        be64_store(m->y + 8, yl);
    }
    m->ctr += (uint32_t)((n + 15) / 16);
    m->n += n;
}

void qz_gcm_seal_end(qz_gcm_ctx *c, qz_gcm_msg *m, uint8_t tag[16])
{
#if defined(__x86_64__)
    if (c->aes.accel)
        qz_x86_gcm_finish(c, m->y, m->aadlen, m->n, tag);
    else
#endif
        gcm_tag_end(c, be64_load(m->y), be64_load(m->y + 8), m->aadlen, m->n, tag);
    crypto_wipe(m, sizeof *m);
    gcm_inc_iv(c->iv);
}

void qz_gcm_seal_to(qz_gcm_ctx *c, const uint8_t *aad, size_t aadlen, uint8_t *dst,
                    const uint8_t *src, size_t n, uint8_t tag[16])
{
    qz_gcm_msg m;
    qz_gcm_seal_begin(c, &m, aad, aadlen);
    qz_gcm_seal_part(c, &m, dst, src, n);
    qz_gcm_seal_end(c, &m, tag);
}

int qz_gcm_open_to(qz_gcm_ctx *c, const uint8_t *aad, size_t aadlen, uint8_t *dst,
                   const uint8_t *src, size_t n, const uint8_t tag[16])
{
    // Checked before decrypting: a forged packet costs one GHASH and changes
    // nothing, so the caller can refuse it with its state intact.
    uint8_t want[16];
#if defined(__x86_64__)
    if (c->aes.accel) {
        alignas(16) uint8_t y[16] = {};
        qz_x86_gcm_ghash(c, y, aad, aadlen);
        qz_x86_gcm_ghash(c, y, src, n);
        qz_x86_gcm_finish(c, y, aadlen, n, want);
        crypto_wipe(y, sizeof y);
    } else
#endif
        gcm_tag(c, aad, aadlen, src, n, want);
    const int ok = qz_ct_eq(want, tag, 16);
    crypto_wipe(want, sizeof want);
    if (!ok)
        return -1;
#if defined(__x86_64__)
    if (c->aes.accel)
        qz_x86_gcm_part(c, nullptr, 2, dst, src, n, 0);
    else
#endif
        gcm_crypt(c, 2, dst, src, n);
    gcm_inc_iv(c->iv);
    return 0;
}
