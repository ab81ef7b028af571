// crypto_bn — unsigned big numbers of at most 8320 bits, modular
// exponentiation by Montgomery multiplication (odd moduli only), and RSA
// PKCS #1 v1.5 signatures (RFC 8017) with SHA-256 or SHA-512.
//
// Every operation that produces a qz_bn leaves it normalised with all limbs
// at index n and above zero. Exponentiation and RSA take their working
// storage from one zeroed heap block per call; the secret-bearing ones are
// wiped before they are freed, on every path. Nothing here writes messages.
#include "crypto.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int L = QZ_BN_LIMBS;
constexpr size_t RSA_MIN_BYTES = 256;
constexpr size_t RSA_MAX_BYTES = 1024;
static_assert(RSA_MAX_BYTES <= QZ_BN_MAX_BYTES);
static_assert(QZ_BN_MAX_BYTES == 4 * (size_t)QZ_BN_LIMBS);

// DigestInfo prefixes of RFC 8017 section 9.2, note 1.
constexpr uint8_t DI256[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                               0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr uint8_t DI512[19] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                               0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

struct mx {
    uint32_t R2[L], x[L], acc[L], tmp[L];
    uint32_t t[L + 2];
    uint32_t one[L], bb[L];
};

struct rv {
    qz_bn N, E, S, M;
    uint8_t em[RSA_MAX_BYTES];
    uint8_t got[RSA_MAX_BYTES];
};

struct rs {
    qz_bn N, D, M, S;
    uint8_t em[RSA_MAX_BYTES];
};

// Zeroed heap scratch, wiped (when it held secrets) and freed at scope exit.
template <class T, bool Secret> struct scratch {
    T *p = static_cast<T *>(std::calloc(1, sizeof(T)));
    scratch() = default;
    scratch(const scratch &) = delete;
    scratch &operator=(const scratch &) = delete;
    ~scratch()
    {
        if (p != nullptr) {
            if (Secret)
                crypto_wipe(p, sizeof(T));
            std::free(p);
        }
    }
};

void bn_norm(qz_bn *a)
{
    while (a->n > 0 && a->v[a->n - 1] == 0)
        a->n--;
}

// All-ones when x is nonzero, else zero; no branch.
inline uint32_t nz_mask(uint32_t x)
{
    return 0u - ((x | (0u - x)) >> 31);
}

// r = a*b*R^-1 mod m for a, b < m, R = 2^(32n), minv = -m^-1 mod 2^32,
// t holds n + 2 words. r may be a or b: it is written only at the end.
void mont_mul(uint32_t *r, const uint32_t *a, const uint32_t *b, const uint32_t *m, int n,
              uint32_t minv, uint32_t *t)
{
    std::memset(t, 0, sizeof(uint32_t) * (size_t)(n + 2));
    for (int i = 0; i < n; i++) {
        uint64_t c = 0;
        const uint64_t bi = b[i];
        for (int j = 0; j < n; j++) {
            c += (uint64_t)t[j] + (uint64_t)a[j] * bi;
            t[j] = (uint32_t)c;
            c >>= 32;
        }
        c += t[n];
        t[n] = (uint32_t)c;
        t[n + 1] += (uint32_t)(c >> 32);

        const uint64_t u = (uint32_t)(t[0] * minv);
        c = ((uint64_t)t[0] + (uint64_t)m[0] * u) >> 32; // low word is zero by construction
        for (int j = 1; j < n; j++) {
            c += (uint64_t)t[j] + (uint64_t)m[j] * u;
            t[j - 1] = (uint32_t)c;
            c >>= 32;
        }
        c += t[n];
        t[n - 1] = (uint32_t)c;
        c = (c >> 32) + t[n + 1];
        t[n] = (uint32_t)c;
        t[n + 1] = 0;
    }
    // Final subtraction by mask: both candidates are always computed, and
    // the choice depends on secret data, so it must not be a branch.
    uint32_t s[L];
    uint32_t borrow = 0;
    for (int j = 0; j < n; j++) {
        uint64_t d = (uint64_t)t[j] - m[j] - borrow;
        s[j] = (uint32_t)d;
        borrow = (uint32_t)(d >> 32) & 1;
    }
    const uint32_t take_s = nz_mask(t[n]) | (0u - (borrow ^ 1));
    for (int j = 0; j < n; j++)
        r[j] = (s[j] & take_s) | (t[j] & ~take_s);
    crypto_wipe(s, sizeof(uint32_t) * (size_t)n);
}

// a = 2a mod m for a < m. The reduction is selected by mask, as in
// mont_mul, so the cost depends on n only.
void mod_double(uint32_t *a, const uint32_t *m, int n)
{
    uint32_t carry = 0;
    for (int j = 0; j < n; j++) {
        uint32_t hi = a[j] >> 31;
        a[j] = (a[j] << 1) | carry;
        carry = hi;
    }
    uint32_t s[L];
    uint32_t borrow = 0;
    for (int j = 0; j < n; j++) {
        uint64_t d = (uint64_t)a[j] - m[j] - borrow;
        s[j] = (uint32_t)d;
        borrow = (uint32_t)(d >> 32) & 1;
    }
    const uint32_t take_s = (0u - carry) | (0u - (borrow ^ 1));
    for (int j = 0; j < n; j++)
        a[j] = (s[j] & take_s) | (a[j] & ~take_s);
}

// Writes the k-byte EMSA-PKCS1-v1_5 encoding of msg; callers ensure k >= 256.
void emsa_pkcs1(int hash_alg, const uint8_t *msg, size_t mlen, uint8_t *em, size_t k)
{
    uint8_t h[64];
    size_t hlen;
    const uint8_t *di;
    if (hash_alg == 512) {
        qz_sha512(msg, mlen, h);
        hlen = 64;
        di = DI512;
    } else {
        qz_sha256(msg, mlen, h);
        hlen = 32;
        di = DI256;
    }
    const size_t tlen = sizeof DI256 + hlen;
    em[0] = 0x00;
    em[1] = 0x01;
    std::memset(em + 2, 0xff, k - tlen - 3);
    em[k - tlen - 1] = 0x00;
    std::memcpy(em + k - tlen, di, sizeof DI256);
    std::memcpy(em + k - hlen, h, hlen);
}

} // namespace

// ---- big numbers -------------------------------------------------------------

int qz_bn_from_bytes(qz_bn *a, const uint8_t *be, size_t len)
{
    while (len > 0 && be[0] == 0) {
        be++;
        len--;
    }
    if (len > QZ_BN_MAX_BYTES)
        return -1;
    std::memset(a, 0, sizeof *a);
    for (size_t i = 0; i < len; i++) {
        size_t pos = len - 1 - i; // byte index from the least significant end
        a->v[pos / 4] |= (uint32_t)be[i] << (8 * (pos % 4));
    }
    a->n = (int)((len + 3) / 4);
    bn_norm(a);
    return 0;
}

int qz_bn_bits(const qz_bn *a)
{
    if (a->n == 0)
        return 0;
    uint32_t top = a->v[a->n - 1];
    int b = 0;
    while (top != 0) {
        b++;
        top >>= 1;
    }
    return 32 * (a->n - 1) + b;
}

size_t qz_bn_bytes(const qz_bn *a)
{
    return ((size_t)qz_bn_bits(a) + 7) / 8;
}

void qz_bn_to_bytes(const qz_bn *a, uint8_t *be, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        size_t pos = len - 1 - i;
        be[i] = pos / 4 < (size_t)a->n ? (uint8_t)(a->v[pos / 4] >> (8 * (pos % 4))) : 0;
    }
}

int qz_bn_cmp(const qz_bn *a, const qz_bn *b)
{
    if (a->n != b->n)
        return a->n < b->n ? -1 : 1;
    for (int i = a->n - 1; i >= 0; i--)
        if (a->v[i] != b->v[i])
            return a->v[i] < b->v[i] ? -1 : 1;
    return 0;
}

int qz_bn_is_zero(const qz_bn *a)
{
    return a->n == 0;
}

void qz_bn_set_u32(qz_bn *a, uint32_t x)
{
    std::memset(a, 0, sizeof *a);
    a->v[0] = x;
    a->n = x != 0 ? 1 : 0;
}

void qz_bn_sub_u32(qz_bn *a, uint32_t x)
{
    uint64_t borrow = x;
    for (int i = 0; i < a->n && borrow != 0; i++) {
        uint64_t d = (uint64_t)a->v[i] - borrow;
        a->v[i] = (uint32_t)d;
        borrow = (d >> 32) & 1;
    }
    bn_norm(a);
}

int qz_bn_modexp(qz_bn *r, const qz_bn *b, const qz_bn *e, const qz_bn *m)
{
    if (m->n == 0 || (m->v[0] & 1) == 0 || qz_bn_cmp(b, m) >= 0)
        return -1;
    scratch<mx, true> s;
    if (s.p == nullptr)
        return -1;
    mx &w = *s.p;
    const int n = m->n;

    // Newton's iteration for m0^-1 mod 2^32: 2 - m0 is right in 2 bits and
    // each step doubles the count.
    const uint32_t m0 = m->v[0];
    uint32_t inv = 2 - m0;
    for (int i = 0; i < 4; i++)
        inv *= 2 - m0 * inv;
    const uint32_t minv = 0u - inv;

    // R^2 mod m by 64n doublings of 1.
    w.acc[0] = 1;
    for (int i = 0; i < 64 * n; i++)
        mod_double(w.acc, m->v, n);
    std::memcpy(w.R2, w.acc, sizeof(uint32_t) * (size_t)n);

    std::memcpy(w.bb, b->v, sizeof(uint32_t) * (size_t)b->n);
    mont_mul(w.x, w.bb, w.R2, m->v, n, minv, w.t);
    w.one[0] = 1;
    mont_mul(w.acc, w.one, w.R2, m->v, n, minv, w.t);

    for (int i = qz_bn_bits(e) - 1; i >= 0; i--) {
        mont_mul(w.acc, w.acc, w.acc, m->v, n, minv, w.t);
        mont_mul(w.tmp, w.acc, w.x, m->v, n, minv, w.t);
        // Select by mask: the bit is secret for an RSA private exponent.
        const uint32_t take = 0u - ((e->v[i / 32] >> (i % 32)) & 1);
        for (int j = 0; j < n; j++)
            w.acc[j] = (w.tmp[j] & take) | (w.acc[j] & ~take);
    }
    mont_mul(w.tmp, w.acc, w.one, m->v, n, minv, w.t);

    // Every input has been read for the last time: r may alias any of them.
    std::memcpy(r->v, w.tmp, sizeof(uint32_t) * (size_t)n);
    std::memset(r->v + n, 0, sizeof(uint32_t) * (size_t)(L - n));
    r->n = n;
    bn_norm(r);
    return 0;
}

// ---- RSA ------------------------------------------------------------------------

int qz_rsa_sign(const uint8_t *n, size_t nlen, const uint8_t *d, size_t dlen, int hash_alg,
                const uint8_t *msg, size_t mlen, uint8_t *sig)
{
    scratch<rs, true> s;
    if (s.p == nullptr)
        return -1;
    rs &w = *s.p;
    if (qz_bn_from_bytes(&w.N, n, nlen) != 0 || qz_bn_from_bytes(&w.D, d, dlen) != 0)
        return -1;
    if (qz_bn_is_zero(&w.N))
        return -1;
    const size_t k = qz_bn_bytes(&w.N);
    if (k < RSA_MIN_BYTES || k > RSA_MAX_BYTES)
        return -1;
    emsa_pkcs1(hash_alg, msg, mlen, w.em, k);
    if (qz_bn_from_bytes(&w.M, w.em, k) != 0)
        return -1;
    if (qz_bn_modexp(&w.S, &w.M, &w.D, &w.N) != 0)
        return -1;
    qz_bn_to_bytes(&w.S, sig, k);
    return (int)k;
}

int qz_rsa_verify(const uint8_t *n, size_t nlen, const uint8_t *e, size_t elen, int hash_alg,
                  const uint8_t *msg, size_t mlen, const uint8_t *sig, size_t slen)
{
    scratch<rv, false> s;
    if (s.p == nullptr)
        return -1;
    rv &w = *s.p;
    if (qz_bn_from_bytes(&w.N, n, nlen) != 0 || qz_bn_from_bytes(&w.E, e, elen) != 0 ||
        qz_bn_from_bytes(&w.S, sig, slen) != 0)
        return -1;
    const size_t k = qz_bn_bytes(&w.N);
    if (slen > k || k < RSA_MIN_BYTES || k > RSA_MAX_BYTES)
        return -1;
    if (qz_bn_cmp(&w.S, &w.N) >= 0 || qz_bn_is_zero(&w.E))
        return -1;
    if (qz_bn_modexp(&w.M, &w.S, &w.E, &w.N) != 0)
        return -1;
    qz_bn_to_bytes(&w.M, w.got, k);
    emsa_pkcs1(hash_alg, msg, mlen, w.em, k);
    uint8_t acc = 0;
    for (size_t i = 0; i < k; i++)
        acc |= w.em[i] ^ w.got[i];
    return acc == 0 ? 0 : -1;
}
