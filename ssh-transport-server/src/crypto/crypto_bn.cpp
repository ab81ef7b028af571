// crypto_bn — unsigned big numbers of at most 8320 bits, modular
// exponentiation by Montgomery multiplication (odd moduli only), and RSA
// PKCS #1 v1.5 signatures (RFC 8017) with SHA-256 or SHA-512.
//
// Every operation that produces a qz_bn leaves it normalised with all limbs
// at index n and above zero. Exponentiation and RSA take their working
// storage from one zeroed heap block per call; the secret-bearing ones are
// wiped before they are freed, on every path. Nothing here writes messages.
//
// Exponentiation works internally on the widest limbs the compiler can
// multiply (64 bits where it has a 128-bit product) and walks the exponent
// in fixed windows: w squarings, then one product with a table entry chosen
// by masks from a scan of the whole table, whatever the window's value. Its
// time depends on the modulus and the exponent's bit length only.
#include "crypto.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t RSA_MIN_BYTES = 256;
constexpr size_t RSA_MAX_BYTES = 1024;
static_assert(RSA_MAX_BYTES <= QZ_BN_MAX_BYTES);
static_assert(QZ_BN_MAX_BYTES == 4 * (size_t)QZ_BN_LIMBS);

// DigestInfo prefixes of RFC 8017 section 9.2, note 1.
constexpr uint8_t DI256[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                               0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr uint8_t DI512[19] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                               0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

#if defined(__SIZEOF_INT128__)
typedef uint64_t limb;
__extension__ typedef unsigned __int128 dlimb;
constexpr int LOG2_LB = 6;
#else
typedef uint32_t limb;
typedef uint64_t dlimb;
constexpr int LOG2_LB = 5;
#endif
constexpr int LB = 8 * (int)sizeof(limb);
static_assert(LB == 1 << LOG2_LB);
constexpr int PER = (int)(sizeof(limb) / sizeof(uint32_t)); // qz_bn limbs per limb
constexpr int ML = QZ_BN_LIMBS / PER;
static_assert(ML * PER == QZ_BN_LIMBS);
constexpr int WIN_MAX = 5;
constexpr int TAB_MAX = 1 << WIN_MAX;

// Modexp scratch: the modulus, base and running values in wide limbs, the
// 2n words of mont_mul, and the table of base powers
// tab[k] = b^k in Montgomery form.
struct mx {
    limb m[ML], bb[ML], acc[ML], sel[ML], one[ML];
    limb t[2 * ML];
    limb tab[TAB_MAX][ML];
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
inline limb nz_mask(limb x)
{
    return qz_ct_opaque((limb)0 - ((x | ((limb)0 - x)) >> (LB - 1)));
}

// r = s when take is all-ones, else t, where s = t - m over n limbs; take
// is widened to "t >= m" (no borrow) or an extra top bit. Both candidates
// are computed and the choice is a mask: it depends on secret data. r must
// not be t (t is read after r is written); it may alias anything else.
inline void sub_select(limb *r, const limb *t, limb extra, const limb *m, int n)
{
    limb borrow = 0;
    for (int j = 0; j < n; j++) {
        const dlimb d = (dlimb)t[j] - m[j] - borrow;
        r[j] = (limb)d;
        borrow = (limb)(d >> LB) & 1;
    }
    const limb take = nz_mask(extra) | qz_ct_opaque((limb)0 - (borrow ^ 1));
    for (int j = 0; j < n; j++)
        r[j] = (r[j] & take) | (t[j] & ~take);
}

// A column sum of products: two words and a word of their carries.
struct acc3 {
    dlimb lo;
    limb hi;
};

inline void mac(acc3 &c, limb x, limb y)
{
    const dlimb p = (dlimb)x * y;
    c.lo += p;
    c.hi += (limb)(c.lo < p);
}

inline void add3(acc3 &c, const acc3 &d)
{
    c.lo += d.lo;
    c.hi += d.hi + (limb)(c.lo < d.lo);
}

// r = a*b*R^-1 mod m (a*a*R^-1 with Square, b unused) for a, b < m,
// R = 2^(LB*n), minv = -m^-1 mod 2^LB; t holds 2n words. r may be a or b:
// it is written only at the end.
//
// Product scanning: column k of a*b and of u*m is summed in two separate
// accumulators (independent carry chains), then u[k] is chosen to clear
// the column's low word, which is dropped; columns n.. are the result. A
// square sums each cross product once and doubles the column.
template <bool Square>
void mont(limb *r, const limb *a, const limb *b, const limb *m, int n, limb minv, limb *t)
{
    limb *u = t, *o = t + n;
    acc3 c{0, 0};
    for (int k = 0; k < 2 * n - 1; k++) {
        const int lo = k < n ? 0 : k - n + 1;
        if (Square) {
            acc3 sq{0, 0};
            int i = lo;
            for (; 2 * i < k; i++)
                mac(sq, a[i], a[k - i]);
            sq.hi = (sq.hi << 1) | (limb)(sq.lo >> (2 * LB - 1));
            sq.lo <<= 1;
            if (2 * i == k)
                mac(sq, a[i], a[i]);
            add3(c, sq);
        } else {
            const int hi = k < n ? k + 1 : n;
            for (int i = lo; i < hi; i++)
                mac(c, a[i], b[k - i]);
        }
        acc3 d{0, 0};
        const int uhi = k < n ? k : n;
        for (int i = lo; i < uhi; i++)
            mac(d, u[i], m[k - i]);
        add3(c, d);
        if (k < n) {
            u[k] = (limb)c.lo * minv;
            mac(c, u[k], m[0]);
        } else {
            o[k - n] = (limb)c.lo;
        }
        c.lo = (c.lo >> LB) | ((dlimb)c.hi << LB);
        c.hi = 0;
    }
    // The result is below 2m: n words and one more bit.
    o[n - 1] = (limb)c.lo;
    sub_select(r, o, (limb)(c.lo >> LB), m, n);
}

void mont_mul(limb *r, const limb *a, const limb *b, const limb *m, int n, limb minv, limb *t)
{
    mont<false>(r, a, b, m, n, minv, t);
}

void mont_sqr(limb *r, const limb *a, const limb *m, int n, limb minv, limb *t)
{
    mont<true>(r, a, a, m, n, minv, t);
}

// a = 2a mod m for a < m, through the scratch s; the reduction is chosen
// by mask, as in mont_mul.
void mod_double(limb *a, const limb *m, int n, limb *s)
{
    limb carry = 0;
    for (int j = 0; j < n; j++) {
        const limb hi = a[j] >> (LB - 1);
        a[j] = (limb)(a[j] << 1) | carry;
        carry = hi;
    }
    std::memcpy(s, a, sizeof(limb) * (size_t)n);
    sub_select(a, s, carry, m, n);
}

// out = tab[idx] for idx < 2^win, reading every entry: the index is made of
// exponent bits.
void ct_select(limb *out, const limb (*tab)[ML], int entries, uint32_t idx, int n)
{
    std::memset(out, 0, sizeof(limb) * (size_t)n);
    for (int k = 0; k < entries; k++) {
        const limb take = ~nz_mask((limb)((uint32_t)k ^ idx));
        for (int j = 0; j < n; j++)
            out[j] |= tab[k][j] & take;
    }
}

// win bits of e from bit pos upward (bits past the top are zero).
uint32_t window_bits(const qz_bn *e, int pos, int win)
{
    const int li = pos / 32, sh = pos % 32;
    uint32_t v = e->v[li] >> sh;
    if (sh + win > 32 && li + 1 < QZ_BN_LIMBS)
        v |= e->v[li + 1] << (32 - sh);
    return v & ((1u << win) - 1);
}

// Window width by exponent length (public): the table costs 2^win - 2
// products and each window saves win - 1 of them over bit by bit.
int window_for(int ebits)
{
    return ebits <= 24 ? 1 : ebits <= 96 ? 3 : ebits <= 768 ? 4 : WIN_MAX;
}

void to_limbs(limb *w, const qz_bn *a, int n)
{
    for (int i = 0; i < n; i++) {
        limb x = 0;
        for (int h = 0; h < PER; h++)
            x |= (limb)a->v[i * PER + h] << (32 * h);
        w[i] = x;
    }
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
    const int n = (m->n + PER - 1) / PER;
    to_limbs(w.m, m, n);
    to_limbs(w.bb, b, n);

    // Newton's iteration for m0^-1 mod 2^LB: 1 is right in one bit and each
    // step doubles the count.
    const limb m0 = w.m[0];
    limb inv = 1;
    for (int i = 0; i < LOG2_LB; i++)
        inv *= (limb)(2 - m0 * inv);
    const limb minv = (limb)0 - inv;

    // R mod m (the Montgomery form of 1) by doubling 2^(bits-1), which is
    // below m unless m is 1; then R^2 mod m: n more doublings make the
    // form of 2^n, and LOG2_LB squarings that of 2^(n*LB) = R. Only the
    // public modulus is involved.
    const int mbits = qz_bn_bits(m);
    if (mbits > 1)
        w.acc[(mbits - 1) / LB] = (limb)1 << ((mbits - 1) % LB);
    for (int i = 0; i < LB * n - (mbits - 1); i++)
        mod_double(w.acc, w.m, n, w.t);
    std::memcpy(w.tab[0], w.acc, sizeof(limb) * (size_t)n);
    for (int i = 0; i < n; i++)
        mod_double(w.acc, w.m, n, w.t);
    for (int i = 0; i < LOG2_LB; i++)
        mont_sqr(w.acc, w.acc, w.m, n, minv, w.t);

    const int ebits = qz_bn_bits(e);
    const int win = window_for(ebits);
    const int entries = 1 << win;
    mont_mul(w.tab[1], w.bb, w.acc, w.m, n, minv, w.t);
    for (int k = 2; k < entries; k++)
        mont_mul(w.tab[k], w.tab[k - 1], w.tab[1], w.m, n, minv, w.t);

    // The top window first (possibly narrower: the bits above are zero),
    // then win squarings and one product per window.
    std::memcpy(w.acc, w.tab[0], sizeof(limb) * (size_t)n);
    if (ebits > 0) {
        int pos = (ebits - 1) / win * win;
        ct_select(w.acc, w.tab, entries, window_bits(e, pos, win), n);
        for (pos -= win; pos >= 0; pos -= win) {
            for (int i = 0; i < win; i++)
                mont_sqr(w.acc, w.acc, w.m, n, minv, w.t);
            ct_select(w.sel, w.tab, entries, window_bits(e, pos, win), n);
            mont_mul(w.acc, w.acc, w.sel, w.m, n, minv, w.t);
        }
    }
    w.one[0] = 1;
    mont_mul(w.acc, w.acc, w.one, w.m, n, minv, w.t);

    // Every input has been read for the last time: r may alias any of them.
    std::memset(r->v, 0, sizeof r->v);
    for (int i = 0; i < n; i++)
        for (int h = 0; h < PER; h++)
            r->v[i * PER + h] = (uint32_t)(w.acc[i] >> (32 * h));
    r->n = n * PER;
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
