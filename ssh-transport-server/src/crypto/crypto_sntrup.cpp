// crypto_sntrup — Streamlined NTRU Prime sntrup761 as a key encapsulation:
// key generation, encapsulation and decapsulation with the third-round
// encodings and hash prefixes (the variant SSH's sntrup761x25519-sha512
// speaks), SHA-512 through the facade.
//
// Ring R = Z[x]/(x^p - x - 1) with p = 761; R/q (q = 4591) is a field, R/3
// is not. A "small" polynomial has coefficients in {-1, 0, 1}, a "short" one
// is small with exactly w = 286 nonzero coefficients. Elements of R/q are
// kept as int16 in -2295..2295, of R/3 as int8 in -1..1.
//
//   public key   Encode(h), h = g / (3f) in R/q                 1158 bytes
//   secret key   f, 1/g in R/3, the public key, rho, Hash4(pk)  1763 bytes
//   ciphertext   Encode(Round(h r)), Hash2(Hash3(r), Hash4(pk)) 1039 bytes
//   session key  Hash1(Hash3(r), ciphertext), or Hash0(Hash3(rho), ...)
// where Hashb(x) is the first 32 bytes of SHA-512(b || x).
//
// Constant time. Secret: g, f, 1/g, 1/(3f), the short r of an encapsulation
// and what decryption recovers, rho, every product computed from them, and
// whether a ciphertext re-encrypts to itself. None of these chooses a branch
// or an array index:
// - a short polynomial comes from sorting 761 random words whose low bits
//   carry the coefficients; the sort is a fixed network (Batcher's merge
//   exchange) of compare-exchanges whose min and max are arithmetic;
// - reciprocals run a fixed 2p - 1 division steps; the step's swap is a mask
//   and both polynomials are always touched in full;
// - reduction mod q and mod 3 multiplies by a fixed-point reciprocal and
//   corrects by masks: no division instruction ever sees a secret;
// - decryption's weight check substitutes a fixed short polynomial by mask,
//   and decapsulation picks r or rho, and the hash prefix 1 or 0, by mask,
//   so a forged ciphertext runs exactly the code a good one runs;
// - encoding loops are governed by the moduli alone (public).
// What may vary: whether a random g was invertible in R/3 (the rejected g
// is discarded and a fresh one drawn); the random source's failure; and
// decoding, which reads only public bytes (a public key, a ciphertext) and
// so divides freely.
//
// Scratch lives on the stack (about 20 KiB at most) and is wiped before each
// function returns, on every path.
#include "crypto.h"

#include <cstring>

namespace {

constexpr int P = 761;
constexpr int Q = 4591;
constexpr int W = 286;
constexpr int Q12 = (Q - 1) / 2;
constexpr int ROUNDED_M = (Q - 1) / 3 + 1; // radix of a rounded coefficient
constexpr int ENCODE_LIMIT = 16384;         // radices stay below this

constexpr size_t SMALL_BYTES = (P + 3) / 4;
constexpr size_t HASH_BYTES = 32;
constexpr size_t WORDS_BYTES = 4 * (size_t)P; // one request of random words
// A random g is nearly always invertible in R/3; 32 misses in a row mean a
// broken source.
constexpr int KEYGEN_TRIES = 32;

typedef int16_t fq;   // -Q12..Q12
typedef int8_t small; // -1..1

// Bytes the mixed-radix encoding of n values below m takes: the encoder's
// control flow, which depends on the radices only.
constexpr size_t encoded_len(uint32_t m, int n)
{
    uint32_t ms[P] = {};
    for (int i = 0; i < n; i++)
        ms[i] = m;
    size_t len = 0;
    while (n > 1) {
        for (int i = 0; i + 1 < n; i += 2) {
            uint32_t mm = ms[i] * ms[i + 1];
            while (mm >= ENCODE_LIMIT) {
                len++;
                mm = (mm + 255) >> 8;
            }
            ms[i / 2] = mm;
        }
        if (n & 1)
            ms[n / 2] = ms[n - 1];
        n = (n + 1) / 2;
    }
    for (uint32_t mm = ms[0]; mm > 1; mm = (mm + 255) >> 8)
        len++;
    return len;
}

constexpr size_t RQ_BYTES = encoded_len(Q, P);
constexpr size_t ROUNDED_BYTES = encoded_len(ROUNDED_M, P);
static_assert(RQ_BYTES == QZ_SNTRUP761_PK);
static_assert(ROUNDED_BYTES + HASH_BYTES == QZ_SNTRUP761_CT);
static_assert(2 * SMALL_BYTES + QZ_SNTRUP761_PK + SMALL_BYTES + HASH_BYTES == QZ_SNTRUP761_SK);
static_assert(QZ_SNTRUP761_SS == HASH_BYTES);
static_assert(Q < ENCODE_LIMIT && ROUNDED_M < ENCODE_LIMIT);
static_assert(Q12 % 3 == 0); // rounded coefficients reach both ends exactly

// Offsets inside the secret key.
constexpr size_t SK_F = 0;
constexpr size_t SK_V = SMALL_BYTES;
constexpr size_t SK_PK = 2 * SMALL_BYTES;
constexpr size_t SK_RHO = SK_PK + QZ_SNTRUP761_PK;
constexpr size_t SK_CACHE = SK_RHO + SMALL_BYTES;

// Wipes a block of scratch at scope exit, whichever way the scope ends.
template <class T> struct wiped {
    T v{};
    wiped() = default;
    wiped(const wiped &) = delete;
    wiped &operator=(const wiped &) = delete;
    ~wiped() { qz_wipe(&v, sizeof v); }
};

// ---- masks and reductions ----------------------------------------------------

// -1 when x != 0, else 0 (x well inside int32).
inline int32_t nonzero_mask(int32_t x)
{
    return -(int32_t)((uint32_t)(x | -x) >> 31);
}

// -1 when x < 0, else 0.
inline int32_t negative_mask(int32_t x)
{
    return x >> 31;
}

// x mod q in -Q12..Q12, for every int32 x. 935519 / 2^32 is 1/q less an
// error that moves the quotient estimate by at most one either way, so the
// remainder lands in -q..2q-1 and three masked corrections finish it.
inline fq fq_freeze(int32_t x)
{
    int32_t t = (int32_t)(((int64_t)x * 935519) >> 32);
    int32_t r = x - t * Q;
    r += Q & negative_mask(r);
    r -= Q & ~negative_mask(r - Q);
    r -= Q & negative_mask(Q12 - r);
    return (fq)r;
}

// x mod 3 in -1..1, for |x| < 2^15 (21845 / 2^16 as 1/3, as above).
inline small f3_freeze(int32_t x)
{
    int32_t t = (x * 21845) >> 16;
    int32_t r = x - 3 * t;
    r += 3 & negative_mask(r);
    r -= 3 & ~negative_mask(r - 3);
    r -= 3 & negative_mask(1 - r);
    return (small)r;
}

// 1/a mod q as a^(q-2); the exponent is public, so is the ladder's shape.
fq fq_recip(fq a)
{
    int32_t result = 1, base = a;
    for (int e = Q - 2; e > 0; e >>= 1) {
        if (e & 1)
            result = fq_freeze(result * base);
        base = fq_freeze(base * base);
    }
    return (fq)result;
}

constexpr int32_t INV3 = -1530; // 1/3 mod q
static_assert((3 * INV3 - 1) % Q == 0);

// ---- constant-time sort ------------------------------------------------------

// After the call a <= b; which way they went shows in no branch: the borrow
// of b - a, taken in 64 bits, is the swap mask.
inline void minmax(uint32_t &a, uint32_t &b)
{
    uint32_t swap = -(uint32_t)(((uint64_t)b - (uint64_t)a) >> 63);
    uint32_t t = swap & (a ^ b);
    a ^= t;
    b ^= t;
}

// Batcher's merge exchange (Knuth, vol. 3, 5.2.2, algorithm M): the pairs
// compared depend on n alone. For each (p, d) it compares x[i] with x[i+d]
// for the i whose bit p equals r; those i form runs of p, walked directly.
void sort_u32(uint32_t *x, int n)
{
    int t = 0;
    while ((1 << t) < n)
        t++;
    for (int p = 1 << (t - 1); p > 0; p >>= 1) {
        int q = 1 << (t - 1), r = 0, d = p;
        for (;;) {
            for (int b = r; b < n - d; b += 2 * p) {
                int end = b + p < n - d ? b + p : n - d;
                for (int i = b; i < end; i++)
                    minmax(x[i], x[i + d]);
            }
            if (q == p)
                break;
            d = q - p;
            q >>= 1;
            r = p;
        }
    }
}

// ---- random polynomials -------------------------------------------------------

// The random source is asked for p little-endian 32-bit words at once.
[[nodiscard]] int random_words(qz_sntrup761_random_fn rnd, uint32_t L[P], uint8_t buf[WORDS_BYTES])
{
    if (rnd(buf, WORDS_BYTES) != 0)
        return -1;
    for (int i = 0; i < P; i++)
        L[i] = (uint32_t)buf[4 * i] | (uint32_t)buf[4 * i + 1] << 8 |
               (uint32_t)buf[4 * i + 2] << 16 | (uint32_t)buf[4 * i + 3] << 24;
    return 0;
}

// Each coefficient uniform in -1..1 (up to 2^-30): the top of 3 * (30 bits).
void small_from_words(small out[P], const uint32_t L[P])
{
    for (int i = 0; i < P; i++)
        out[i] = (small)((((L[i] & 0x3fffffff) * (uint64_t)3) >> 30) - 1);
}

// w words are made even (coefficient -1 or 1 from bit 1), the rest 1 mod 4
// (coefficient 0); sorting scatters them, and the low two bits minus one are
// the coefficients. L is scratch and left sorted.
void short_from_words(small out[P], uint32_t L[P])
{
    for (int i = 0; i < W; i++)
        L[i] &= ~(uint32_t)1;
    for (int i = W; i < P; i++)
        L[i] = (L[i] & ~(uint32_t)3) | 1;
    sort_u32(L, P);
    for (int i = 0; i < P; i++)
        out[i] = (small)((L[i] & 3) - 1);
}

// ---- ring arithmetic -----------------------------------------------------------

// Products are computed on arrays padded with zeros to PAD coefficients, a
// whole number of vectors, so the compiler turns the inner loops into
// vector code without scalar tails.
constexpr int PAD = 768;
static_assert(PAD >= P + 1 && PAD % 16 == 0);

// h = a * b in R/q, b small. Rows of a * b are summed in int16 lanes, ROWS
// at a time (ROWS * Q12 < 2^15), then added into int32 sums (at most
// p * Q12 per coefficient, thrice that after folding x^p = x + 1), reduced
// once per coefficient.
void rq_mult_small(fq h[P], const fq a[P], const small b[P])
{
    constexpr int ROWS = 8;
    static_assert(ROWS * Q12 < 32768 && 3 * P * Q12 < (1 << 30));
    struct s {
        int16_t bb[PAD];
        int16_t acc[2 * PAD];
        int32_t c[2 * PAD];
    };
    wiped<s> w;
    for (int j = 0; j < P; j++)
        w.v.bb[j] = b[j];
    for (int i0 = 0; i0 < P; i0 += ROWS) {
        for (int k = 0; k < PAD + ROWS; k++)
            w.v.acc[i0 + k] = 0;
        for (int i = i0; i < i0 + ROWS && i < P; i++) {
            const int16_t ai = a[i];
            for (int j = 0; j < PAD; j++)
                w.v.acc[i + j] = (int16_t)(w.v.acc[i + j] + ai * w.v.bb[j]);
        }
        for (int k = 0; k < PAD + ROWS; k++)
            w.v.c[i0 + k] += w.v.acc[i0 + k];
    }
    // Top down, x^i = x^(i-p) (x + 1): the folded terms land below p.
    for (int i = 2 * P - 2; i >= P; i--) {
        w.v.c[i - P] += w.v.c[i];
        w.v.c[i - P + 1] += w.v.c[i];
    }
    for (int i = 0; i < P; i++)
        h[i] = fq_freeze(w.v.c[i]);
}

// h = a * b in R/3 (sums stay below 3p, far inside f3_freeze's range).
void r3_mult(small h[P], const small a[P], const small b[P])
{
    struct s {
        int16_t bb[PAD];
        int16_t c[2 * PAD];
    };
    wiped<s> w;
    for (int j = 0; j < P; j++)
        w.v.bb[j] = b[j];
    for (int i = 0; i < P; i++) {
        const int16_t ai = a[i];
        for (int j = 0; j < PAD; j++)
            w.v.c[i + j] = (int16_t)(w.v.c[i + j] + ai * w.v.bb[j]);
    }
    for (int i = 2 * P - 2; i >= P; i--) {
        w.v.c[i - P] = (int16_t)(w.v.c[i - P] + w.v.c[i]);
        w.v.c[i - P + 1] = (int16_t)(w.v.c[i - P + 1] + w.v.c[i]);
    }
    for (int i = 0; i < P; i++)
        h[i] = f3_freeze(w.v.c[i]);
}

// Reciprocals by division steps on the reversed polynomials: f starts as
// the reversed modulus 1 - x^(p-1) - x^p, g as the reversed input, and each
// of 2p - 1 steps swaps them when delta > 0 and g(0) != 0 (by mask), then
// cancels g's constant term and divides g by x. v and r track multipliers
// with f = v x^(1-k) in and g = r x^(-k) in after k steps; v is multiplied
// by x instead of r being divided. When delta ends at 0, f is a nonzero
// constant and the reversed v over it is the reciprocal. T is the
// coefficient type, Freeze its reduction.
template <class T, T (*Freeze)(int32_t)> struct divsteps {
    // Coefficients p + 1 and up are zero and stay zero; they only round the
    // loops up to whole vectors.
    T f[PAD], g[PAD], v[PAD], r[PAD];

    // 0 when the input was invertible.
    int run(const small in[P], T r0)
    {
        for (int i = 0; i < PAD; i++)
            f[i] = g[i] = v[i] = r[i] = 0;
        r[0] = r0;
        f[0] = 1;
        f[P - 1] = f[P] = -1;
        for (int i = 0; i < P; i++)
            g[P - 1 - i] = in[i];
        int32_t delta = 1;
        for (int loop = 0; loop < 2 * P - 1; loop++) {
            std::memmove(v + 1, v, P * sizeof(T));
            v[0] = 0;
            const int32_t swap = negative_mask(-delta) & nonzero_mask(g[0]);
            delta ^= swap & (delta ^ -delta);
            delta += 1;
            const T sw = (T)swap;
            for (int i = 0; i < PAD; i++) {
                T t = (T)(sw & (f[i] ^ g[i]));
                f[i] = (T)(f[i] ^ t);
                g[i] = (T)(g[i] ^ t);
                t = (T)(sw & (v[i] ^ r[i]));
                v[i] = (T)(v[i] ^ t);
                r[i] = (T)(r[i] ^ t);
            }
            const int32_t f0 = f[0], g0 = g[0];
            for (int i = 0; i < PAD; i++) {
                g[i] = Freeze(f0 * g[i] - g0 * f[i]);
                r[i] = Freeze(f0 * r[i] - g0 * v[i]);
            }
            std::memmove(g, g + 1, P * sizeof(T));
            g[P] = 0;
        }
        return nonzero_mask(delta);
    }
};

// x mod 3 in -1..1 for x in -2..2, all a division step over R/3 produces.
inline small f3_freeze_step(int32_t x)
{
    return (small)(x + (3 & negative_mask(x + 1)) - (3 & negative_mask(1 - x)));
}

// out = 1/in in R/3; 0, or -1 when in is not invertible.
int r3_recip(small out[P], const small in[P])
{
    wiped<divsteps<small, f3_freeze_step>> d;
    int rc = d.v.run(in, 1);
    int32_t scale = d.v.f[0]; // +-1, its own reciprocal
    for (int i = 0; i < P; i++)
        out[i] = f3_freeze(scale * d.v.v[P - 1 - i]);
    return rc;
}

// out = 1/(3 in) in R/q. Every nonzero in is invertible (R/q is a field).
void rq_recip3(fq out[P], const small in[P])
{
    wiped<divsteps<fq, fq_freeze>> d;
    (void)d.v.run(in, (fq)INV3);
    int32_t scale = fq_recip(d.v.f[0]);
    for (int i = 0; i < P; i++)
        out[i] = fq_freeze(scale * d.v.v[P - 1 - i]);
}

// 0 when r has weight w, else -1.
int32_t weight_mask(const small r[P])
{
    int32_t weight = 0;
    for (int i = 0; i < P; i++)
        weight += r[i] & 1;
    return nonzero_mask(weight - W);
}

// ---- encodings -----------------------------------------------------------------

// Mixed radix: neighbours merge pairwise into one value below the product of
// their radices, whose low bytes are written out until the radix is below
// 2^14; the merged values are encoded the same way until one is left.
// Only the radices steer the loops, so secret values encode in constant time.
// 0 <= R[i] < m < 2^14. Returns the bytes written.
size_t encode(uint8_t *out, const uint16_t R[P], uint32_t m)
{
    wiped<uint32_t[P]> r;
    uint32_t ms[P];
    for (int i = 0; i < P; i++) {
        r.v[i] = R[i];
        ms[i] = m;
    }
    uint8_t *o = out;
    int n = P;
    while (n > 1) {
        for (int i = 0; i + 1 < n; i += 2) {
            uint32_t mm = ms[i] * ms[i + 1];
            uint32_t x = r.v[i] + ms[i] * r.v[i + 1];
            while (mm >= ENCODE_LIMIT) {
                *o++ = (uint8_t)x;
                x >>= 8;
                mm = (mm + 255) >> 8;
            }
            r.v[i / 2] = x;
            ms[i / 2] = mm;
        }
        if (n & 1) {
            r.v[n / 2] = r.v[n - 1];
            ms[n / 2] = ms[n - 1];
        }
        n = (n + 1) / 2;
    }
    uint32_t x = r.v[0];
    for (uint32_t mm = ms[0]; mm > 1; mm = (mm + 255) >> 8) {
        *o++ = (uint8_t)x;
        x >>= 8;
    }
    return (size_t)(o - out);
}

// The inverse of encode for public bytes: any input yields values below m
// (an out-of-range merged value is reduced, as the encoding's definition
// says), so a hostile public key or ciphertext is just another polynomial.
// Reads exactly encoded_len(m, P) bytes.
void decode(uint16_t out[P], const uint8_t *s, uint32_t m)
{
    // Level k holds ceil(p / 2^k) values: under 2p + MAXLV in all, as each
    // level rounds up by less than one.
    constexpr int MAXLV = 12;
    static_assert((1 << (MAXLV - 1)) >= P);
    uint32_t ms[2 * P + MAXLV];   // radices of every level, one after another
    uint32_t rs[2 * P + MAXLV];   // values of every level, same places
    uint32_t low[P], scale[P];    // bytes read for each pair, and their weight
    int len[MAXLV], mo[MAXLV], po[MAXLV];
    int L = 0;
    len[0] = P;
    mo[0] = 0;
    po[0] = 0;
    for (int i = 0; i < P; i++)
        ms[i] = m;
    while (len[L] > 1) {
        const int n = len[L];
        const uint32_t *M = ms + mo[L];
        uint32_t *M2 = ms + mo[L] + n;
        for (int i = 0; i + 1 < n; i += 2) {
            uint32_t mm = M[i] * M[i + 1], x = 0, t = 1;
            while (mm >= ENCODE_LIMIT) {
                x += *s++ * t;
                t <<= 8;
                mm = (mm + 255) >> 8;
            }
            low[po[L] + i / 2] = x;
            scale[po[L] + i / 2] = t;
            M2[i / 2] = mm;
        }
        if (n & 1)
            M2[n / 2] = M[n - 1];
        len[L + 1] = (n + 1) / 2;
        mo[L + 1] = mo[L] + n;
        po[L + 1] = po[L] + n / 2;
        L++;
    }
    uint32_t top = 0, t = 1;
    for (uint32_t mm = ms[mo[L]]; mm > 1; mm = (mm + 255) >> 8) {
        top += *s++ * t;
        t <<= 8;
    }
    rs[mo[L]] = top % ms[mo[L]];
    for (int l = L - 1; l >= 0; l--) {
        const int n = len[l];
        const uint32_t *M = ms + mo[l];
        const uint32_t *up = rs + mo[l + 1];
        uint32_t *R = rs + mo[l];
        for (int i = 0; i + 1 < n; i += 2) {
            uint32_t x = low[po[l] + i / 2] + scale[po[l] + i / 2] * up[i / 2];
            R[i] = x % M[i];
            R[i + 1] = (x / M[i]) % M[i + 1];
        }
        if (n & 1)
            R[n - 1] = up[n / 2];
    }
    for (int i = 0; i < P; i++)
        out[i] = (uint16_t)rs[i];
}

void rq_encode(uint8_t out[QZ_SNTRUP761_PK], const fq h[P])
{
    wiped<uint16_t[P]> R;
    for (int i = 0; i < P; i++)
        R.v[i] = (uint16_t)(h[i] + Q12);
    (void)encode(out, R.v, Q);
}

void rq_decode(fq h[P], const uint8_t in[QZ_SNTRUP761_PK])
{
    uint16_t R[P];
    decode(R, in, Q);
    for (int i = 0; i < P; i++)
        h[i] = (fq)(R[i] - Q12);
}

// c's coefficients are multiples of 3 in -Q12..Q12; (c + Q12) / 3 is exact,
// and exact division by 3 of 3k (k < 2^15) is k = 3k * 10923 >> 15.
void rounded_encode(uint8_t out[ROUNDED_BYTES], const fq c[P])
{
    wiped<uint16_t[P]> R;
    for (int i = 0; i < P; i++)
        R.v[i] = (uint16_t)(((c[i] + Q12) * 10923) >> 15);
    (void)encode(out, R.v, ROUNDED_M);
}

void rounded_decode(fq c[P], const uint8_t in[ROUNDED_BYTES])
{
    uint16_t R[P];
    decode(R, in, ROUNDED_M);
    for (int i = 0; i < P; i++)
        c[i] = (fq)(3 * R[i] - Q12);
}

// Four coefficients a byte, each plus one in two bits, lowest first.
void small_encode(uint8_t out[SMALL_BYTES], const small f[P])
{
    for (size_t i = 0; i < SMALL_BYTES; i++) {
        uint8_t b = 0;
        for (int j = 0; j < 4; j++) {
            int k = 4 * (int)i + j;
            if (k < P)
                b = (uint8_t)(b | (f[k] + 1) << (2 * j));
        }
        out[i] = b;
    }
}

void small_decode(small f[P], const uint8_t in[SMALL_BYTES])
{
    for (int k = 0; k < P; k++)
        f[k] = (small)(((in[k / 4] >> (2 * (k % 4))) & 3) - 1);
}

// ---- hashes --------------------------------------------------------------------

// out = first 32 bytes of SHA-512(b || x || y).
void hash_prefix(uint8_t out[HASH_BYTES], uint8_t b, const uint8_t *x, size_t xn,
                 const uint8_t *y = nullptr, size_t yn = 0)
{
    crypto_sha512_ctx c;
    crypto_sha512_init(&c);
    crypto_sha512_update(&c, &b, 1);
    crypto_sha512_update(&c, x, xn);
    if (yn != 0)
        crypto_sha512_update(&c, y, yn);
    wiped<uint8_t[64]> h;
    crypto_sha512_final(&c, h.v);
    std::memcpy(out, h.v, HASH_BYTES);
}

// ---- the scheme ----------------------------------------------------------------

// The ciphertext of short r under pk (with cache = Hash4(pk)), and r's
// encoding: Round(h r) encoded, then Hash2(Hash3(r_enc) || cache).
void hide(uint8_t ct[QZ_SNTRUP761_CT], uint8_t r_enc[SMALL_BYTES], const small r[P],
          const uint8_t pk[QZ_SNTRUP761_PK], const uint8_t cache[HASH_BYTES])
{
    struct s {
        fq h[P], c[P];
        uint8_t x[2 * HASH_BYTES];
    };
    wiped<s> w;
    small_encode(r_enc, r);
    rq_decode(w.v.h, pk);
    rq_mult_small(w.v.c, w.v.h, r);
    for (int i = 0; i < P; i++)
        w.v.c[i] = (fq)(w.v.c[i] - f3_freeze(w.v.c[i])); // nearest multiple of 3
    rounded_encode(ct, w.v.c);
    hash_prefix(w.v.x, 3, r_enc, SMALL_BYTES);
    std::memcpy(w.v.x + HASH_BYTES, cache, HASH_BYTES);
    hash_prefix(ct + ROUNDED_BYTES, 2, w.v.x, sizeof w.v.x);
}

// The session key Hash_b(Hash3(y) || ct).
void hash_session(uint8_t ss[HASH_BYTES], uint8_t b, const uint8_t y[SMALL_BYTES],
                  const uint8_t ct[QZ_SNTRUP761_CT])
{
    wiped<uint8_t[HASH_BYTES]> h;
    hash_prefix(h.v, 3, y, SMALL_BYTES);
    hash_prefix(ss, b, h.v, HASH_BYTES, ct, QZ_SNTRUP761_CT);
}

// r = the short polynomial inside ct, or 1 + x + ... + x^(w-1) when what
// decryption finds is not of weight w (chosen by mask).
void decrypt(small r[P], const uint8_t ct[ROUNDED_BYTES], const small f[P], const small v[P])
{
    struct s {
        fq c[P], cf[P];
        small e[P], ev[P];
    };
    wiped<s> w;
    rounded_decode(w.v.c, ct);
    rq_mult_small(w.v.cf, w.v.c, f);
    for (int i = 0; i < P; i++)
        w.v.e[i] = f3_freeze(fq_freeze(3 * w.v.cf[i]));
    r3_mult(w.v.ev, w.v.e, v);
    const int32_t bad = weight_mask(w.v.ev);
    for (int i = 0; i < W; i++)
        r[i] = (small)(((w.v.ev[i] ^ 1) & ~bad) ^ 1);
    for (int i = W; i < P; i++)
        r[i] = (small)(w.v.ev[i] & ~bad);
}

} // namespace

int qz_sntrup761_keygen(uint8_t pk[QZ_SNTRUP761_PK], uint8_t sk[QZ_SNTRUP761_SK],
                        qz_sntrup761_random_fn rnd)
{
    struct s {
        small g[P], v[P], f[P];
        fq finv[P], h[P];
        uint32_t L[P];
        uint8_t buf[WORDS_BYTES];
    };
    wiped<s> w;
    int rc = -1;
    // Rejection sampling: only whether a g was invertible shows, and that g
    // is never used.
    for (int tries = 0; tries < KEYGEN_TRIES; tries++) {
        if (random_words(rnd, w.v.L, w.v.buf) != 0)
            break;
        small_from_words(w.v.g, w.v.L);
        if (r3_recip(w.v.v, w.v.g) == 0) {
            rc = 0;
            break;
        }
    }
    if (rc == 0 && random_words(rnd, w.v.L, w.v.buf) != 0)
        rc = -1;
    if (rc == 0) {
        short_from_words(w.v.f, w.v.L);
        rq_recip3(w.v.finv, w.v.f);
        rq_mult_small(w.v.h, w.v.finv, w.v.g);
        rq_encode(pk, w.v.h);
        small_encode(sk + SK_F, w.v.f);
        small_encode(sk + SK_V, w.v.v);
        std::memcpy(sk + SK_PK, pk, QZ_SNTRUP761_PK);
        if (rnd(sk + SK_RHO, SMALL_BYTES) != 0)
            rc = -1;
        hash_prefix(sk + SK_CACHE, 4, pk, QZ_SNTRUP761_PK);
    }
    if (rc != 0) {
        qz_wipe(pk, QZ_SNTRUP761_PK);
        qz_wipe(sk, QZ_SNTRUP761_SK);
    }
    return rc;
}

int qz_sntrup761_encaps(const uint8_t pk[QZ_SNTRUP761_PK], uint8_t ct[QZ_SNTRUP761_CT],
                        uint8_t ss[QZ_SNTRUP761_SS], qz_sntrup761_random_fn rnd)
{
    struct s {
        small r[P];
        uint32_t L[P];
        uint8_t buf[WORDS_BYTES];
        uint8_t r_enc[SMALL_BYTES];
        uint8_t cache[HASH_BYTES];
    };
    wiped<s> w;
    if (random_words(rnd, w.v.L, w.v.buf) != 0) {
        qz_wipe(ct, QZ_SNTRUP761_CT);
        qz_wipe(ss, QZ_SNTRUP761_SS);
        return -1;
    }
    short_from_words(w.v.r, w.v.L);
    hash_prefix(w.v.cache, 4, pk, QZ_SNTRUP761_PK);
    hide(ct, w.v.r_enc, w.v.r, pk, w.v.cache);
    hash_session(ss, 1, w.v.r_enc, ct);
    return 0;
}

void qz_sntrup761_decaps(const uint8_t sk[QZ_SNTRUP761_SK], const uint8_t ct[QZ_SNTRUP761_CT],
                         uint8_t ss[QZ_SNTRUP761_SS])
{
    struct s {
        small f[P], v[P], r[P];
        uint8_t cnew[QZ_SNTRUP761_CT];
        uint8_t r_enc[SMALL_BYTES];
    };
    wiped<s> w;
    small_decode(w.v.f, sk + SK_F);
    small_decode(w.v.v, sk + SK_V);
    decrypt(w.v.r, ct, w.v.f, w.v.v);
    hide(w.v.cnew, w.v.r_enc, w.v.r, sk + SK_PK, sk + SK_CACHE);
    // Select by mask: a ciphertext that does not re-encrypt to itself keys
    // the session with rho and prefix 0, on the same path as a good one.
    const uint8_t ok = (uint8_t)qz_ct_eq(w.v.cnew, ct, QZ_SNTRUP761_CT);
    const uint8_t bad = (uint8_t)(ok - 1);
    for (size_t i = 0; i < SMALL_BYTES; i++)
        w.v.r_enc[i] = (uint8_t)(w.v.r_enc[i] ^ (bad & (w.v.r_enc[i] ^ sk[SK_RHO + i])));
    hash_session(ss, ok, w.v.r_enc, ct);
}
