// crypto_mlkem — ML-KEM-768 (FIPS 203): key generation from the seeds
// (d, z), encapsulation with the encapsulation-key checks, decapsulation with
// implicit rejection. Parameters k = 3, eta1 = eta2 = 2, du = 10, dv = 4.
//
// Polynomials hold 256 coefficients in [0, q), q = 3329, always fully
// reduced: every sum and product is brought back at once. The matrix A-hat
// is never stored; each entry is sampled when it is used (nine SHAKE128
// streams per operation), which keeps the stack small.
//
// Constant time. Secret: d, z, sigma, the noise polynomials s, e, y, e1, e2,
// the message m, the seed r, K, the decrypted w and m', and whatever is
// computed from them before it becomes the public key or ciphertext. Public:
// rho, the encapsulation key, the ciphertext, all lengths and loop counts.
//   - Reductions are arithmetic: a product is divided by q with Barrett's
//     multiply-and-shift, and a value in [0, 2q) drops to [0, q) by
//     subtracting q under a mask made from the sign bit; nothing branches.
//   - Compression divides by q with a multiply-and-shift whose exactness is
//     checked at compile time for every input; never a division instruction.
//   - Sampling from the noise distribution adds bit counts; no table.
//   - Only SampleNTT branches (rejection of values >= q), and it reads the
//     public rho's stream.
//   - Decapsulation always re-encrypts, compares the whole ciphertext with
//     qz_ct_eq and chooses between K' and the rejection key by a mask that
//     the compiler cannot see through.
// Every secret temporary lives in one scratch record per call, wiped on
// return; each SHAKE context is wiped where it is used. Decapsulation takes
// dk as key generation wrote it: the hash of the embedded ek is not checked.
#include "crypto.h"

#include <array>
#include <cstring>

namespace {

constexpr int N = 256;
constexpr int K = 3;
constexpr uint32_t Q = 3329;
constexpr int DU = 10;
constexpr int DV = 4;
constexpr size_t POLY12 = 384;        // ByteEncode12 of one polynomial
constexpr size_t T_BYTES = K * POLY12; // t-hat in ek, s-hat in dk
constexpr size_t C1_BYTES = 32 * DU * K;
constexpr size_t PRF_BYTES = 64 * 2;  // eta = 2 for both noise draws
static_assert(QZ_MLKEM768_EK == T_BYTES + 32);
static_assert(QZ_MLKEM768_DK == T_BYTES + QZ_MLKEM768_EK + 32 + 32);
static_assert(QZ_MLKEM768_CT == C1_BYTES + 32 * DV);

struct poly {
    uint16_t c[N];
};

// ---- arithmetic mod q -------------------------------------------------------

// x in [0, 2q) to x mod q: subtract q, add it back under the borrow's mask.
inline uint32_t csubq(uint32_t x)
{
    x -= Q;
    return x + (Q & (0u - (x >> 31)));
}

// x < 2^26 to x mod q. t = floor(x * floor(2^32 / q) / 2^32) is floor(x / q)
// or one less, so x - t q lies in [0, 2q).
constexpr uint64_t BARRETT = (1ull << 32) / Q;
inline uint32_t reduce(uint32_t x)
{
    const uint32_t t = (uint32_t)(((uint64_t)x * BARRETT) >> 32);
    return csubq(x - t * Q);
}

inline uint32_t mulq(uint32_t a, uint32_t b)
{
    return reduce(a * b);
}

// ---- constants: zetas, compression ------------------------------------------

// For the tables only (public constants, evaluated by the compiler).
constexpr uint32_t powq(uint32_t b, unsigned e)
{
    uint32_t r = 1;
    for (unsigned i = 0; i < e; i++)
        r = r * b % Q;
    return r;
}

constexpr unsigned bitrev7(unsigned i)
{
    unsigned r = 0;
    for (int b = 0; b < 7; b++)
        r |= ((i >> b) & 1) << (6 - b);
    return r;
}

constexpr uint32_t ZETA_ROOT = 17; // a primitive 256th root of unity mod q
constexpr uint32_t INV128 = 3303;  // 128^-1 mod q, for the inverse transform
static_assert(powq(ZETA_ROOT, 128) == Q - 1);
static_assert(128 * INV128 % Q == 1);

// ZETA[i] = 17^BitRev7(i): the transform's twiddles. GAMMA[i] =
// 17^(2 BitRev7(i) + 1): the moduli X^2 - GAMMA[i] of the base products.
constexpr std::array<uint16_t, 128> make_zetas(bool gamma)
{
    std::array<uint16_t, 128> z{};
    for (unsigned i = 0; i < 128; i++)
        z[i] = (uint16_t)powq(ZETA_ROOT, gamma ? 2 * bitrev7(i) + 1 : bitrev7(i));
    return z;
}
constexpr auto ZETA = make_zetas(false);
constexpr auto GAMMA = make_zetas(true);

// Compress_d(x) = round(2^d x / q) mod 2^d for x in [0, q). q is odd, so
// there is no tie and the rounding is floor((2^d x + (q - 1) / 2) / q); the
// division is a product with ceil(2^35 / q) and a shift, exact for every
// numerator below 2^23 (verified below for every x and every d used).
constexpr int CSHIFT = 35;
constexpr uint64_t CMUL = ((1ull << CSHIFT) + Q - 1) / Q;
constexpr uint32_t compress(uint32_t x, int d)
{
    const uint64_t num = ((uint64_t)x << d) + (Q - 1) / 2;
    return (uint32_t)((num * CMUL) >> CSHIFT) & ((1u << d) - 1);
}

// Decompress_d(y) = round(q y / 2^d), halves rounded up.
constexpr uint32_t decompress(uint32_t y, int d)
{
    return (y * Q + (1u << (d - 1))) >> d;
}

constexpr bool compress_exact(int d)
{
    for (uint32_t x = 0; x < Q; x++) {
        const uint32_t want = (uint32_t)((((uint64_t)x << d) + (Q - 1) / 2) / Q) % (1u << d);
        if (compress(x, d) != want)
            return false;
    }
    return true;
}
constexpr bool decompress_exact(int d)
{
    // r is the nearest integer to q y / 2^d: |r 2^d - q y| <= 2^(d-1), and
    // at a tie r lies above.
    for (int64_t y = 0; y < (1 << d); y++) {
        const int64_t err = ((int64_t)decompress((uint32_t)y, d) << d) - Q * y;
        if (2 * err > (1 << d) || 2 * err <= -(1 << d))
            return false;
    }
    return true;
}
static_assert(compress_exact(1) && compress_exact(DU) && compress_exact(DV));
static_assert(decompress_exact(DU) && decompress_exact(DV));
static_assert(compress(1664, 1) == 1 && compress(833, 1) == 1 && compress(832, 1) == 0);

// ---- polynomials ---------------------------------------------------------------

void poly_add(poly *r, const poly *a)
{
    for (int i = 0; i < N; i++)
        r->c[i] = (uint16_t)csubq((uint32_t)r->c[i] + a->c[i]);
}

void poly_sub(poly *r, const poly *a)
{
    for (int i = 0; i < N; i++)
        r->c[i] = (uint16_t)csubq((uint32_t)r->c[i] + Q - a->c[i]);
}

// One layer of the forward transform: Cooley-Tukey butterflies at distance
// LEN, the twiddles ZETA[k..]. LEN is a template argument so that the
// compiler sees the distance and vectorises the wide layers.
template <int LEN> void ntt_layer(poly *f, int *k)
{
    for (int start = 0; start < N; start += 2 * LEN) {
        const uint32_t z = ZETA[(*k)++];
        for (int j = start; j < start + LEN; j++) {
            const uint32_t t = mulq(z, f->c[j + LEN]);
            const uint32_t a = f->c[j];
            f->c[j + LEN] = (uint16_t)csubq(a + Q - t);
            f->c[j] = (uint16_t)csubq(a + t);
        }
    }
}

// One layer of the inverse: Gentleman-Sande butterflies, twiddles ZETA[k..]
// downwards.
template <int LEN> void ntt_inv_layer(poly *f, int *k)
{
    for (int start = 0; start < N; start += 2 * LEN) {
        const uint32_t z = ZETA[(*k)--];
        for (int j = start; j < start + LEN; j++) {
            const uint32_t a = f->c[j], b = f->c[j + LEN];
            f->c[j] = (uint16_t)csubq(a + b);
            f->c[j + LEN] = (uint16_t)mulq(z, csubq(b + Q - a));
        }
    }
}

// The forward transform, in place: seven layers, distance 128 down to 2.
void ntt(poly *f)
{
    int k = 1;
    ntt_layer<128>(f, &k);
    ntt_layer<64>(f, &k);
    ntt_layer<32>(f, &k);
    ntt_layer<16>(f, &k);
    ntt_layer<8>(f, &k);
    ntt_layer<4>(f, &k);
    ntt_layer<2>(f, &k);
}

// The inverse transform, in place: distance 2 up to 128, then the factor
// 1/128.
void ntt_inv(poly *f)
{
    int k = 127;
    ntt_inv_layer<2>(f, &k);
    ntt_inv_layer<4>(f, &k);
    ntt_inv_layer<8>(f, &k);
    ntt_inv_layer<16>(f, &k);
    ntt_inv_layer<32>(f, &k);
    ntt_inv_layer<64>(f, &k);
    ntt_inv_layer<128>(f, &k);
    for (int i = 0; i < N; i++)
        f->c[i] = (uint16_t)mulq(f->c[i], INV128);
}

// r += a * b in the transform domain: 128 products of degree-one
// polynomials modulo X^2 - GAMMA[i].
void poly_basemul_acc(poly *r, const poly *a, const poly *b)
{
    for (int i = 0; i < N / 2; i++) {
        const uint32_t a0 = a->c[2 * i], a1 = a->c[2 * i + 1];
        const uint32_t b0 = b->c[2 * i], b1 = b->c[2 * i + 1];
        const uint32_t c0 = reduce(a0 * b0 + mulq(a1, b1) * GAMMA[i]);
        const uint32_t c1 = reduce(a0 * b1 + a1 * b0);
        r->c[2 * i] = (uint16_t)csubq(r->c[2 * i] + c0);
        r->c[2 * i + 1] = (uint16_t)csubq(r->c[2 * i + 1] + c1);
    }
}

// ---- encodings -------------------------------------------------------------------

// ByteEncode_d: 256 values of d bits, least significant bit first.
void pack(uint8_t *out, const uint16_t *v, int d)
{
    uint32_t acc = 0;
    int bits = 0;
    for (int i = 0; i < N; i++) {
        acc |= (uint32_t)v[i] << bits;
        for (bits += d; bits >= 8; bits -= 8) {
            *out++ = (uint8_t)acc;
            acc >>= 8;
        }
    }
}

// ByteDecode_d without the reduction: 256 values of d bits.
void unpack(uint16_t *v, const uint8_t *in, int d)
{
    uint32_t acc = 0;
    int bits = 0;
    for (int i = 0; i < N; i++) {
        for (; bits < d; bits += 8)
            acc |= (uint32_t)*in++ << bits;
        v[i] = (uint16_t)(acc & ((1u << d) - 1));
        acc >>= d;
        bits -= d;
    }
}

// ByteDecode12 with its reduction mod q (one subtraction: 4095 < 2q).
void decode12(poly *f, const uint8_t in[POLY12])
{
    unpack(f->c, in, 12);
    for (int i = 0; i < N; i++)
        f->c[i] = (uint16_t)csubq(f->c[i]);
}

void compress_pack(uint8_t *out, const poly *f, int d, poly *tmp)
{
    for (int i = 0; i < N; i++)
        tmp->c[i] = (uint16_t)compress(f->c[i], d);
    pack(out, tmp->c, d);
}

void unpack_decompress(poly *f, const uint8_t *in, int d)
{
    unpack(f->c, in, d);
    for (int i = 0; i < N; i++)
        f->c[i] = (uint16_t)decompress(f->c[i], d);
}

// ---- sampling ---------------------------------------------------------------------

// A-hat[row][col] = SampleNTT(rho || col || row): uniform values below q by
// rejection from SHAKE128. rho is public, so the rejection may branch.
void sample_ntt(poly *a, const uint8_t rho[32], uint8_t row, uint8_t col)
{
    uint8_t seed[34];
    std::memcpy(seed, rho, 32);
    seed[32] = col;
    seed[33] = row;
    qz_sha3_ctx x;
    qz_shake128_init(&x);
    qz_shake_absorb(&x, seed, sizeof seed);
    // Three blocks give 336 candidates, enough for 256 nearly always; more
    // blocks follow as long as needed (the stream rejects about 19%).
    uint8_t buf[3 * 168];
    qz_shake_squeeze(&x, buf, sizeof buf);
    size_t have = sizeof buf, pos = 0;
    int j = 0;
    while (j < N) {
        if (pos + 3 > have) {
            qz_shake_squeeze(&x, buf, 168);
            have = 168;
            pos = 0;
        }
        const uint32_t d1 = buf[pos] | ((uint32_t)(buf[pos + 1] & 0x0f) << 8);
        const uint32_t d2 = (buf[pos + 1] >> 4) | ((uint32_t)buf[pos + 2] << 4);
        pos += 3;
        if (d1 < Q)
            a->c[j++] = (uint16_t)d1;
        if (d2 < Q && j < N)
            a->c[j++] = (uint16_t)d2;
    }
    qz_shake_wipe(&x);
}

// SamplePolyCBD_2(PRF_2(s, n)): each coefficient is (b0 + b1) - (b2 + b3)
// over four bits of SHAKE256(s || n).
void sample_cbd(poly *f, const uint8_t s[32], uint8_t n, uint8_t prf[PRF_BYTES])
{
    qz_sha3_ctx x;
    qz_shake256_init(&x);
    qz_shake_absorb(&x, s, 32);
    qz_shake_absorb(&x, &n, 1);
    qz_shake_squeeze(&x, prf, PRF_BYTES);
    qz_shake_wipe(&x);
    for (size_t w = 0; w < PRF_BYTES / 4; w++) {
        const uint32_t t = (uint32_t)prf[4 * w] | (uint32_t)prf[4 * w + 1] << 8 |
                           (uint32_t)prf[4 * w + 2] << 16 | (uint32_t)prf[4 * w + 3] << 24;
        // Each 2-bit field of d is the sum of that field's two bits.
        const uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
        for (int k = 0; k < 8; k++) {
            const uint32_t a = (d >> (4 * k)) & 3, b = (d >> (4 * k + 2)) & 3;
            f->c[8 * w + (size_t)k] = (uint16_t)csubq(a + Q - b);
        }
    }
}

// ---- K-PKE -------------------------------------------------------------------------

struct enc_scratch {
    poly t[K];      // t-hat from the key (public)
    poly y[K];      // y, then y-hat
    poly e1[K], e2; // noise
    poly acc, a, tmp;
    uint8_t prf[PRF_BYTES];
};

// K-PKE.Encrypt(ek, m, r) into ct; ek's coefficients are reduced mod q as
// they are decoded.
void kpke_encrypt(const uint8_t ek[QZ_MLKEM768_EK], const uint8_t m[32], const uint8_t r[32],
                  uint8_t ct[QZ_MLKEM768_CT], enc_scratch *s)
{
    const uint8_t *rho = ek + T_BYTES;
    for (int i = 0; i < K; i++)
        decode12(&s->t[i], ek + POLY12 * (size_t)i);
    uint8_t n = 0;
    for (int i = 0; i < K; i++)
        sample_cbd(&s->y[i], r, n++, s->prf);
    for (int i = 0; i < K; i++)
        sample_cbd(&s->e1[i], r, n++, s->prf);
    sample_cbd(&s->e2, r, n, s->prf);
    for (int i = 0; i < K; i++)
        ntt(&s->y[i]);

    // u[i] = NTT^-1(sum_j A-hat[j][i] * y-hat[j]) + e1[i]
    for (int i = 0; i < K; i++) {
        std::memset(&s->acc, 0, sizeof s->acc);
        for (int j = 0; j < K; j++) {
            sample_ntt(&s->a, rho, (uint8_t)j, (uint8_t)i);
            poly_basemul_acc(&s->acc, &s->a, &s->y[j]);
        }
        ntt_inv(&s->acc);
        poly_add(&s->acc, &s->e1[i]);
        compress_pack(ct + 32 * DU * (size_t)i, &s->acc, DU, &s->tmp);
    }

    // v = NTT^-1(t-hat . y-hat) + e2 + Decompress_1(m)
    std::memset(&s->acc, 0, sizeof s->acc);
    for (int j = 0; j < K; j++)
        poly_basemul_acc(&s->acc, &s->t[j], &s->y[j]);
    ntt_inv(&s->acc);
    poly_add(&s->acc, &s->e2);
    for (int i = 0; i < N; i++) {
        const uint32_t bit = (m[i / 8] >> (i % 8)) & 1;
        s->tmp.c[i] = (uint16_t)((0u - bit) & ((Q + 1) / 2));
    }
    poly_add(&s->acc, &s->tmp);
    compress_pack(ct + C1_BYTES, &s->acc, DV, &s->tmp);
}

struct dec_scratch {
    poly s;       // one s-hat entry
    poly u;       // one u', then its transform
    poly w;       // sum of s-hat * u-hat, then w
    poly v;
};

// K-PKE.Decrypt(dk_pke, ct) into m.
void kpke_decrypt(const uint8_t dk[T_BYTES], const uint8_t ct[QZ_MLKEM768_CT], uint8_t m[32],
                  dec_scratch *s)
{
    std::memset(&s->w, 0, sizeof s->w);
    for (int i = 0; i < K; i++) {
        unpack_decompress(&s->u, ct + 32 * DU * (size_t)i, DU);
        ntt(&s->u);
        decode12(&s->s, dk + POLY12 * (size_t)i);
        poly_basemul_acc(&s->w, &s->s, &s->u);
    }
    ntt_inv(&s->w);
    unpack_decompress(&s->v, ct + C1_BYTES, DV);
    poly_sub(&s->v, &s->w);
    std::memset(m, 0, 32);
    for (int i = 0; i < N; i++)
        m[i / 8] |= (uint8_t)(compress(s->v.c[i], 1) << (i % 8));
}

// Scratch wiped at scope exit, whatever the path.
template <class T> struct wiped {
    T v;
    wiped() { std::memset(&v, 0, sizeof v); }
    ~wiped() { qz_wipe(&v, sizeof v); }
    wiped(const wiped &) = delete;
    wiped &operator=(const wiped &) = delete;
};

} // namespace

void qz_mlkem768_keygen(const uint8_t d[32], const uint8_t z[32], uint8_t ek[QZ_MLKEM768_EK],
                        uint8_t dk[QZ_MLKEM768_DK])
{
    struct scratch {
        uint8_t g_in[33];
        uint8_t g[64]; // rho || sigma
        poly s[K], e[K], t, a;
        uint8_t prf[PRF_BYTES];
    };
    wiped<scratch> w;
    scratch &s = w.v;
    // (rho, sigma) = G(d || k)
    std::memcpy(s.g_in, d, 32);
    s.g_in[32] = K;
    qz_sha3_512(s.g_in, sizeof s.g_in, s.g);
    const uint8_t *rho = s.g, *sigma = s.g + 32;

    uint8_t n = 0;
    for (int i = 0; i < K; i++)
        sample_cbd(&s.s[i], sigma, n++, s.prf);
    for (int i = 0; i < K; i++)
        sample_cbd(&s.e[i], sigma, n++, s.prf);
    for (int i = 0; i < K; i++) {
        ntt(&s.s[i]);
        ntt(&s.e[i]);
    }
    // t-hat[i] = sum_j A-hat[i][j] * s-hat[j] + e-hat[i]
    for (int i = 0; i < K; i++) {
        s.t = s.e[i];
        for (int j = 0; j < K; j++) {
            sample_ntt(&s.a, rho, (uint8_t)i, (uint8_t)j);
            poly_basemul_acc(&s.t, &s.a, &s.s[j]);
        }
        pack(ek + POLY12 * (size_t)i, s.t.c, 12);
        pack(dk + POLY12 * (size_t)i, s.s[i].c, 12);
    }
    std::memcpy(ek + T_BYTES, rho, 32);

    // dk = dk_pke || ek || H(ek) || z
    uint8_t *p = dk + T_BYTES;
    std::memcpy(p, ek, QZ_MLKEM768_EK);
    qz_sha3_256(ek, QZ_MLKEM768_EK, p + QZ_MLKEM768_EK);
    std::memcpy(p + QZ_MLKEM768_EK + 32, z, 32);
}

int qz_mlkem768_check_ek(const uint8_t *ek, size_t len)
{
    if (ek == nullptr || len != QZ_MLKEM768_EK)
        return -1;
    // ByteEncode12(ByteDecode12(ek)) == ek exactly when every value is below q.
    uint16_t v[N];
    uint32_t bad = 0;
    for (int i = 0; i < K; i++) {
        unpack(v, ek + POLY12 * (size_t)i, 12);
        for (int j = 0; j < N; j++)
            bad |= (Q - 1 - v[j]) >> 31;
    }
    return bad ? -1 : 0;
}

int qz_mlkem768_encaps(const uint8_t ek[QZ_MLKEM768_EK], const uint8_t m[32],
                       uint8_t ct[QZ_MLKEM768_CT], uint8_t ss[QZ_MLKEM768_SS])
{
    if (qz_mlkem768_check_ek(ek, QZ_MLKEM768_EK) != 0) {
        std::memset(ct, 0, QZ_MLKEM768_CT);
        std::memset(ss, 0, QZ_MLKEM768_SS);
        return -1;
    }
    struct scratch {
        uint8_t g_in[64]; // m || H(ek)
        uint8_t g[64];    // K || r
        enc_scratch enc;
    };
    wiped<scratch> w;
    scratch &s = w.v;
    // (K, r) = G(m || H(ek))
    std::memcpy(s.g_in, m, 32);
    qz_sha3_256(ek, QZ_MLKEM768_EK, s.g_in + 32);
    qz_sha3_512(s.g_in, sizeof s.g_in, s.g);
    kpke_encrypt(ek, m, s.g + 32, ct, &s.enc);
    std::memcpy(ss, s.g, QZ_MLKEM768_SS);
    return 0;
}

void qz_mlkem768_decaps(const uint8_t dk[QZ_MLKEM768_DK], const uint8_t ct[QZ_MLKEM768_CT],
                        uint8_t ss[QZ_MLKEM768_SS])
{
    const uint8_t *ek = dk + T_BYTES;
    const uint8_t *h = ek + QZ_MLKEM768_EK;
    const uint8_t *z = h + 32;
    struct scratch {
        uint8_t g_in[64]; // m' || h
        uint8_t g[64];    // K' || r'
        uint8_t kbar[32];
        uint8_t ct2[QZ_MLKEM768_CT];
        dec_scratch dec;
        enc_scratch enc;
    };
    wiped<scratch> w;
    scratch &s = w.v;
    kpke_decrypt(dk, ct, s.g_in, &s.dec);
    std::memcpy(s.g_in + 32, h, 32);
    qz_sha3_512(s.g_in, sizeof s.g_in, s.g);

    // K-bar = J(z || c), the answer to a ciphertext that does not re-encrypt.
    qz_sha3_ctx x;
    qz_shake256_init(&x);
    qz_shake_absorb(&x, z, 32);
    qz_shake_absorb(&x, ct, QZ_MLKEM768_CT);
    qz_shake_squeeze(&x, s.kbar, sizeof s.kbar);
    qz_shake_wipe(&x);

    kpke_encrypt(ek, s.g_in, s.g + 32, s.ct2, &s.enc);
    // Select by mask: whether the ciphertext re-encrypts depends on the key.
    const uint32_t reject = qz_ct_opaque(0u - (uint32_t)(qz_ct_eq(ct, s.ct2, QZ_MLKEM768_CT) ^ 1));
    const uint8_t mask = (uint8_t)reject;
    for (size_t i = 0; i < QZ_MLKEM768_SS; i++)
        ss[i] = (uint8_t)((s.g[i] & ~mask) | (s.kbar[i] & mask));
}
