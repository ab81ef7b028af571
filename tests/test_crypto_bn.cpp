// Big numbers, Montgomery exponentiation and RSA PKCS #1 v1.5 signatures:
// the byte-string limits, the refusals (which must leave the result alone),
// and libcrypto as the oracle for modexp and for signatures both ways.
#include "crypto.h"

#include "support/testutil.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using qzt::bytes;
using qzt::random_bytes;
using qzt::unhex;

// A random value of exactly `bits` bits (top bit set), optionally odd.
bytes random_bits(std::mt19937_64 &rng, int bits, bool odd)
{
    bytes b = random_bytes(rng, ((size_t)bits + 7) / 8);
    const int top = (bits - 1) % 8;
    b[0] &= (uint8_t)((2u << top) - 1);
    b[0] |= (uint8_t)(1u << top);
    if (odd)
        b.back() |= 1;
    return b;
}

qz_bn bn(const bytes &b)
{
    qz_bn a;
    EXPECT_EQ(qz_bn_from_bytes(&a, b.data(), b.size()), 0);
    return a;
}

bytes to_bytes(const qz_bn &a, size_t len)
{
    bytes out(len);
    qz_bn_to_bytes(&a, out.data(), len);
    return out;
}

// A record full of garbage, to see what an operation writes or leaves alone.
qz_bn dirty()
{
    qz_bn a;
    std::memset(&a, 0xa5, sizeof a);
    return a;
}

bool same_record(const qz_bn &a, const qz_bn &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Normalised, with every limb from n upward zero.
bool well_formed(const qz_bn &a)
{
    if (a.n < 0 || a.n > QZ_BN_LIMBS || (a.n > 0 && a.v[a.n - 1] == 0))
        return false;
    for (int i = a.n; i < QZ_BN_LIMBS; i++)
        if (a.v[i] != 0)
            return false;
    return true;
}

bytes ossl_modexp(const bytes &b, const bytes &e, const bytes &m)
{
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *B = BN_bin2bn(b.data(), (int)b.size(), nullptr);
    BIGNUM *E = BN_bin2bn(e.data(), (int)e.size(), nullptr);
    BIGNUM *M = BN_bin2bn(m.data(), (int)m.size(), nullptr);
    BIGNUM *R = BN_new();
    EXPECT_EQ(BN_mod_exp(R, B, E, M, ctx), 1);
    bytes out(m.size());
    EXPECT_EQ(BN_bn2binpad(R, out.data(), (int)out.size()), (int)out.size());
    BN_free(B);
    BN_free(E);
    BN_free(M);
    BN_free(R);
    BN_CTX_free(ctx);
    return out;
}

// ---- RSA keys from libcrypto, one per size per run ---------------------------

struct rsa_key {
    EVP_PKEY *pk = nullptr;
    bytes n, e, d;
};

// Keys are made once per run and released at exit.
struct key_cache {
    std::map<int, rsa_key> keys;
    ~key_cache()
    {
        for (auto &kv : keys)
            EVP_PKEY_free(kv.second.pk);
    }
};

bytes bn_param(EVP_PKEY *pk, const char *name)
{
    BIGNUM *v = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(pk, name, &v), 1);
    bytes out((size_t)BN_num_bytes(v));
    BN_bn2bin(v, out.data());
    BN_free(v);
    return out;
}

const rsa_key &key_of(int bits)
{
    static key_cache cache;
    auto &keys = cache.keys;
    auto it = keys.find(bits);
    if (it != keys.end())
        return it->second;
    rsa_key k;
    k.pk = EVP_RSA_gen((unsigned)bits);
    EXPECT_NE(k.pk, nullptr);
    k.n = bn_param(k.pk, OSSL_PKEY_PARAM_RSA_N);
    k.e = bn_param(k.pk, OSSL_PKEY_PARAM_RSA_E);
    k.d = bn_param(k.pk, OSSL_PKEY_PARAM_RSA_D);
    return keys.emplace(bits, k).first->second;
}

const EVP_MD *md_of(int hash_alg)
{
    return hash_alg == 512 ? EVP_sha512() : EVP_sha256();
}

bytes ossl_sign(const rsa_key &k, int hash_alg, const bytes &msg)
{
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    size_t len = 0;
    EXPECT_EQ(EVP_DigestSignInit(c, nullptr, md_of(hash_alg), nullptr, k.pk), 1);
    EXPECT_EQ(EVP_DigestSign(c, nullptr, &len, msg.data(), msg.size()), 1);
    bytes sig(len);
    EXPECT_EQ(EVP_DigestSign(c, sig.data(), &len, msg.data(), msg.size()), 1);
    sig.resize(len);
    EVP_MD_CTX_free(c);
    return sig;
}

bool ossl_verify(const rsa_key &k, int hash_alg, const bytes &msg, const bytes &sig)
{
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestVerifyInit(c, nullptr, md_of(hash_alg), nullptr, k.pk), 1);
    const int ok = EVP_DigestVerify(c, sig.data(), sig.size(), msg.data(), msg.size());
    EVP_MD_CTX_free(c);
    return ok == 1;
}

// m^d mod n by libcrypto without any padding: a signature over whatever
// block the test writes.
bytes ossl_raw_private(const rsa_key &k, const bytes &block)
{
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k.pk, nullptr);
    EXPECT_EQ(EVP_PKEY_sign_init(c), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING), 1);
    size_t len = k.n.size();
    bytes sig(len);
    EXPECT_EQ(EVP_PKEY_sign(c, sig.data(), &len, block.data(), block.size()), 1);
    sig.resize(len);
    EVP_PKEY_CTX_free(c);
    return sig;
}

// The PKCS #1 v1.5 block of a SHA-256 signature over msg, k bytes, with its
// first two bytes as given.
bytes pkcs1_block(size_t k, uint8_t b0, uint8_t b1, const bytes &msg)
{
    static const uint8_t di[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                   0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    uint8_t h[32];
    EXPECT_EQ(EVP_Digest(msg.data(), msg.size(), h, nullptr, EVP_sha256(), nullptr), 1);
    bytes em(k, 0xff);
    em[0] = b0;
    em[1] = b1;
    em[k - 52] = 0x00;
    std::memcpy(em.data() + k - 51, di, sizeof di);
    std::memcpy(em.data() + k - 32, h, sizeof h);
    return em;
}

int our_verify(const bytes &n, const bytes &e, int hash_alg, const bytes &msg, const bytes &sig)
{
    return qz_rsa_verify(n.data(), n.size(), e.data(), e.size(), hash_alg, msg.data(), msg.size(),
                         sig.data(), sig.size());
}

// ---- byte strings and small operations -----------------------------------------

TEST(Bn, FromBytesAcceptsUpTo1040SignificantBytes)
{
    bytes max1040(30, 0x00); // leading zeros do not count
    max1040.resize(30 + 1040, 0xff);
    bytes over1041(1041, 0x00);
    over1041[0] = 0x01;
    struct {
        const char *name;
        bytes in;
        int rc, bits;
    } rows[] = {
        {"empty", {}, 0, 0},
        {"zeros", bytes(7, 0), 0, 0},
        {"one", {0, 0, 1}, 0, 1},
        {"limb edge", {1, 0, 0, 0, 0}, 0, 33},
        {"1040 bytes", max1040, 0, 8320},
        {"1041 bytes", over1041, -1, 0},
    };
    for (auto &r : rows) {
        qz_bn a = dirty();
        const qz_bn before = a;
        ASSERT_EQ(qz_bn_from_bytes(&a, r.in.data(), r.in.size()), r.rc) << r.name;
        if (r.rc != 0) {
            EXPECT_TRUE(same_record(a, before)) << r.name;
            continue;
        }
        EXPECT_TRUE(well_formed(a)) << r.name;
        EXPECT_EQ(qz_bn_bits(&a), r.bits) << r.name;
        EXPECT_EQ(qz_bn_bytes(&a), ((size_t)r.bits + 7) / 8) << r.name;
        EXPECT_EQ(qz_bn_is_zero(&a), r.bits == 0) << r.name;
        // Written back at the input's length, the value is the input.
        EXPECT_EQ(to_bytes(a, r.in.size()), r.in) << r.name;
    }
}

TEST(Bn, ToBytesPadsOnTheLeftAndKeepsTheLowBytes)
{
    struct {
        const char *value;
        size_t len;
        const char *want;
    } rows[] = {
        {"01", 4, "00000001"},
        {"0102030405", 4, "02030405"},
        {"0102030405", 8, "0000000102030405"},
        {"", 3, "000000"},
    };
    for (auto &r : rows) {
        qz_bn a = bn(unhex(r.value));
        bytes out(r.len + 2, 0xee);
        qz_bn_to_bytes(&a, out.data(), r.len);
        bytes want = unhex(r.want);
        want.push_back(0xee);
        want.push_back(0xee);
        EXPECT_EQ(out, want) << r.value << " into " << r.len;
    }
}

TEST(Bn, CompareSetAndSubtract)
{
    struct {
        const char *a, *b;
        int cmp;
    } cmps[] = {
        {"", "", 0},         {"", "01", -1},           {"0100000000", "ffffffff", 1},
        {"0102", "0103", -1}, {"ff00000001", "ff00000001", 0}, {"ff00000001", "fe00000002", 1},
    };
    for (auto &c : cmps) {
        qz_bn a = bn(unhex(c.a)), b = bn(unhex(c.b));
        EXPECT_EQ(qz_bn_cmp(&a, &b), c.cmp) << c.a << " " << c.b;
        EXPECT_EQ(qz_bn_cmp(&b, &a), -c.cmp) << c.a << " " << c.b;
    }

    qz_bn z = dirty();
    qz_bn_set_u32(&z, 0);
    EXPECT_TRUE(well_formed(z));
    EXPECT_TRUE(qz_bn_is_zero(&z));
    qz_bn s = dirty();
    qz_bn_set_u32(&s, 0x80000001u);
    EXPECT_TRUE(well_formed(s));
    EXPECT_EQ(qz_bn_bits(&s), 32);

    struct {
        const char *a;
        uint32_t x;
        const char *want;
    } subs[] = {
        {"05", 5, ""},
        {"010000000000000000", 1, "ffffffffffffffff"}, // borrow across two limbs
        {"0100000000", 2, "fffffffe"},
        {"123456789a", 0x1a, "1234567880"},
    };
    for (auto &r : subs) {
        qz_bn a = bn(unhex(r.a));
        qz_bn_sub_u32(&a, r.x);
        EXPECT_TRUE(well_formed(a)) << r.a;
        const qz_bn want = bn(unhex(r.want));
        EXPECT_EQ(qz_bn_cmp(&a, &want), 0) << r.a;
    }
}

// ---- modular exponentiation -------------------------------------------------------

TEST(Modexp, KnownAnswersAndZeroExponent)
{
    qz_bn b, e, r;
    qz_bn_set_u32(&b, 3);
    qz_bn_set_u32(&e, 200);
    bytes m127(16, 0xff);
    m127[0] = 0x7f;
    qz_bn m = bn(m127);
    ASSERT_EQ(qz_bn_modexp(&r, &b, &e, &m), 0);
    EXPECT_EQ(to_bytes(r, 16), unhex("08221debd28e3482d638cb0c2ea5d889"));

    std::mt19937_64 rng(0xe0);
    qz_bn zero;
    qz_bn_set_u32(&zero, 0);
    for (int bits : {2, 31, 127, 2048}) {
        qz_bn mod = bn(random_bits(rng, bits, true));
        qz_bn base = bn(random_bits(rng, bits - 1, false));
        qz_bn out = dirty();
        ASSERT_EQ(qz_bn_modexp(&out, &base, &zero, &mod), 0) << bits;
        EXPECT_TRUE(well_formed(out));
        EXPECT_EQ(out.n, 1);
        EXPECT_EQ(out.v[0], 1u) << bits;
    }
}

TEST(Modexp, RefusalsLeaveTheResultUntouched)
{
    const qz_bn m = bn(unhex("00c3")), big = bn(unhex("0100000000000000c3"));
    struct {
        const char *name;
        qz_bn b, m;
    } rows[] = {
        {"zero modulus", bn(unhex("02")), bn({})},
        {"even modulus", bn(unhex("02")), bn(unhex("c4"))},
        {"even modulus, many limbs", bn(unhex("02")), bn(unhex("0100000000000000c4"))},
        {"base equal to modulus", m, m},
        {"base above modulus", bn(unhex("c4")), m},
        {"base with more limbs", big, m},
        {"same limbs, larger top", bn(unhex("0200000000000000c3")), big},
    };
    qz_bn e;
    qz_bn_set_u32(&e, 65537);
    for (auto &r : rows) {
        qz_bn out = dirty();
        const qz_bn before = out;
        EXPECT_EQ(qz_bn_modexp(&out, &r.b, &e, &r.m), -1) << r.name;
        EXPECT_TRUE(same_record(out, before)) << r.name;
    }
}

TEST(Modexp, MatchesLibcrypto)
{
    // The Diffie-Hellman sizes with 512-bit exponents, then odd sizes from
    // one limb to the 8320-bit maximum; bases include 0, 1 and m - 1.
    struct {
        int mbits, ebits, count;
    } rows[] = {
        {2048, 512, 6}, {4096, 512, 4}, {3, 7, 4},    {32, 40, 4},  {33, 64, 4},
        {64, 100, 4},   {127, 127, 4},  {1000, 300, 4}, {8320, 64, 2},
    };
    std::mt19937_64 rng(0xb19);
    for (auto &r : rows) {
        for (int i = 0; i < r.count; i++) {
            const bytes mb = random_bits(rng, r.mbits, true);
            const bytes eb = random_bits(rng, 1 + (int)(rng() % (uint64_t)r.ebits), false);
            bytes bb = random_bytes(rng, mb.size());
            bb[0] &= (uint8_t)(mb[0] >> 1); // below m
            if (i == 1)
                bb.assign(1, 0);
            if (i == 2)
                bb.assign(1, 1);
            if (i == 3) {
                bb = mb;
                bb.back() ^= 1; // m - 1 (m is odd)
            }
            const bytes want = ossl_modexp(bb, eb, mb);

            qz_bn b = bn(bb), e = bn(eb), m = bn(mb), out = dirty();
            ASSERT_EQ(qz_bn_modexp(&out, &b, &e, &m), 0) << r.mbits << " " << i;
            EXPECT_TRUE(well_formed(out));
            ASSERT_EQ(to_bytes(out, mb.size()), want) << r.mbits << " " << i;

            // The result may be any of the inputs.
            if (r.mbits <= 2048) {
                qz_bn b2 = b, e2 = e, m2 = m;
                ASSERT_EQ(qz_bn_modexp(&b2, &b2, &e, &m), 0);
                ASSERT_EQ(qz_bn_modexp(&e2, &b, &e2, &m), 0);
                ASSERT_EQ(qz_bn_modexp(&m2, &b, &e, &m2), 0);
                EXPECT_EQ(to_bytes(b2, mb.size()), want);
                EXPECT_EQ(to_bytes(e2, mb.size()), want);
                EXPECT_EQ(to_bytes(m2, mb.size()), want);
            }
        }
    }
}

TEST(Modexp, WindowAndLimbEdgesMatchLibcrypto)
{
    // The exponent is walked in windows whose width depends on its length
    // (1 bit up to 24, then 3, 4 and 5 bits), the top window being the
    // narrower one: lengths on each side of the width changes and of the
    // window boundaries, with exponents of all ones (every table entry used
    // at its largest), a single top bit, and random bits. Moduli with an odd
    // number of 32-bit limbs are padded to wide limbs internally.
    const int mbits_rows[] = {3, 33, 95, 2047, 4096};
    const int ebits_rows[] = {1, 2, 3, 4, 5, 6, 24, 25, 26, 96, 97, 98, 768, 769, 770, 2048};
    std::mt19937_64 rng(0x3d0);
    for (int mbits : mbits_rows) {
        const bytes mb = random_bits(rng, mbits, true);
        bytes bb = random_bytes(rng, mb.size());
        bb[0] &= (uint8_t)(mb[0] >> 1);
        const qz_bn m = bn(mb), b = bn(bb);
        for (int ebits : ebits_rows) {
            if (mbits == 4096 && ebits > 800)
                continue; // 4096-bit moduli with long exponents add time, not cases
            bytes ones((size_t)(ebits + 7) / 8, 0xff);
            ones[0] = (uint8_t)(0xff >> (8 * ones.size() - (size_t)ebits));
            bytes top(ones.size(), 0);
            top[0] = (uint8_t)(1u << ((ebits - 1) % 8));
            for (const bytes &eb : {ones, top, random_bits(rng, ebits, false)}) {
                const qz_bn e = bn(eb);
                ASSERT_EQ(qz_bn_bits(&e), ebits);
                qz_bn out = dirty();
                ASSERT_EQ(qz_bn_modexp(&out, &b, &e, &m), 0) << mbits << " " << ebits;
                EXPECT_TRUE(well_formed(out));
                ASSERT_EQ(to_bytes(out, mb.size()), ossl_modexp(bb, eb, mb)) << mbits << " " << ebits;
            }
        }
    }
}

TEST(Modexp, ModulusOneGivesZero)
{
    // Everything is 0 modulo 1, the zero power included; the base must be 0.
    const qz_bn one = bn({1}), zero = bn({});
    for (const char *e : {"", "01", "ffffffffffffffffff"}) {
        const qz_bn ex = bn(unhex(e));
        qz_bn out = dirty();
        ASSERT_EQ(qz_bn_modexp(&out, &zero, &ex, &one), 0) << e;
        EXPECT_TRUE(well_formed(out)) << e;
        EXPECT_TRUE(qz_bn_is_zero(&out)) << e;
    }
}

// ---- RSA ---------------------------------------------------------------------------

TEST(Rsa, SignaturesInteroperateWithLibcrypto)
{
    // PKCS #1 v1.5 is deterministic: our signature must be libcrypto's, byte
    // for byte, and each side must accept the other's.
    std::mt19937_64 rng(0x85a);
    for (int bits : {2048, 3072, 4096, 8192}) {
        const rsa_key &k = key_of(bits);
        ASSERT_EQ(k.n.size(), (size_t)bits / 8);
        for (int hash_alg : {256, 512}) {
            const bytes msg = random_bytes(rng, rng() % 200);
            const bytes theirs = ossl_sign(k, hash_alg, msg);
            EXPECT_EQ(our_verify(k.n, k.e, hash_alg, msg, theirs), 0) << bits << " " << hash_alg;
            // A signature under the other hash, or over another message, fails.
            EXPECT_EQ(our_verify(k.n, k.e, hash_alg == 256 ? 512 : 256, msg, theirs), -1);
            bytes other = msg;
            other.push_back(0);
            EXPECT_EQ(our_verify(k.n, k.e, hash_alg, other, theirs), -1);
            bytes flipped = theirs;
            flipped[flipped.size() / 2] ^= 0x10;
            EXPECT_EQ(our_verify(k.n, k.e, hash_alg, msg, flipped), -1);

            // Our own signing costs seconds at 8192 bits; once there is enough.
            if (bits == 8192 && hash_alg == 256)
                continue;
            bytes ours(1024, 0);
            ASSERT_EQ(qz_rsa_sign(k.n.data(), k.n.size(), k.d.data(), k.d.size(), hash_alg,
                                  msg.data(), msg.size(), ours.data()),
                      bits / 8);
            ours.resize((size_t)bits / 8);
            EXPECT_EQ(ours, theirs) << bits << " " << hash_alg;
            EXPECT_TRUE(ossl_verify(k, hash_alg, msg, ours)) << bits << " " << hash_alg;
        }
    }
}

TEST(Rsa, ModulusSizeLimits)
{
    // 2040 bits is 255 bytes: refused; 2041 bits is 256 bytes: accepted.
    const bytes msg = {'h', 'i'};
    const rsa_key &k255 = key_of(2040), &k256 = key_of(2041);
    ASSERT_EQ(k255.n.size(), 255u);
    ASSERT_EQ(k256.n.size(), 256u);
    uint8_t sig[1100];
    EXPECT_EQ(qz_rsa_sign(k255.n.data(), k255.n.size(), k255.d.data(), k255.d.size(), 256,
                          msg.data(), msg.size(), sig),
              -1);
    EXPECT_EQ(our_verify(k255.n, k255.e, 256, msg, ossl_sign(k255, 256, msg)), -1);

    ASSERT_EQ(qz_rsa_sign(k256.n.data(), k256.n.size(), k256.d.data(), k256.d.size(), 256,
                          msg.data(), msg.size(), sig),
              256);
    EXPECT_TRUE(ossl_verify(k256, 256, msg, bytes(sig, sig + 256)));
    EXPECT_EQ(our_verify(k256.n, k256.e, 256, msg, bytes(sig, sig + 256)), 0);

    // 1025 bytes: past the signing and verification limit (no real key needed).
    std::mt19937_64 rng(0x1025);
    const bytes n1025 = random_bits(rng, 8200, true), d = random_bits(rng, 8000, false);
    EXPECT_EQ(qz_rsa_sign(n1025.data(), n1025.size(), d.data(), d.size(), 256, msg.data(),
                          msg.size(), sig),
              -1);
    EXPECT_EQ(our_verify(n1025, {1, 0, 1}, 256, msg, bytes(1025, 1)), -1);
    // An even modulus of a valid size fails in the exponentiation.
    bytes even = k256.n;
    even.back() ^= 1;
    EXPECT_EQ(qz_rsa_sign(even.data(), even.size(), k256.d.data(), k256.d.size(), 256, msg.data(),
                          msg.size(), sig),
              -1);
}

TEST(Rsa, VerificationRefusalsAndShortSignatures)
{
    const rsa_key &k = key_of(2048);
    // A libcrypto signature whose first byte is zero, found by trying
    // messages (about one in 256 qualifies; the bound makes a miss negligible).
    bytes msg, sig;
    for (uint32_t i = 0; i < 8000; i++) {
        msg = {'m', (uint8_t)i, (uint8_t)(i >> 8)};
        sig = ossl_sign(k, 256, msg);
        if (sig[0] == 0)
            break;
    }
    ASSERT_EQ(sig[0], 0);
    const bytes stripped(sig.begin() + 1, sig.end());

    bytes longer = sig;
    longer.insert(longer.begin(), 0);
    bytes ones(sig.size(), 0xff);
    // Raw blocks through libcrypto's private operation: the correct one (as
    // a check of the construction) and ones whose leading bytes are wrong.
    const bytes raw_ok = ossl_raw_private(k, pkcs1_block(k.n.size(), 0x00, 0x01, msg));
    const bytes raw_02 = ossl_raw_private(k, pkcs1_block(k.n.size(), 0x00, 0x02, msg));
    const bytes raw_00 = ossl_raw_private(k, pkcs1_block(k.n.size(), 0x00, 0x00, msg));
    const bytes raw_01 = ossl_raw_private(k, pkcs1_block(k.n.size(), 0x01, 0x01, msg));
    struct {
        const char *name;
        bytes e, sig;
        int rc;
    } rows[] = {
        {"valid", k.e, sig, 0},
        {"leading zero removed", k.e, stripped, 0},
        {"one byte longer than the modulus", k.e, longer, -1},
        {"equal to the modulus", k.e, k.n, -1},
        {"above the modulus", k.e, ones, -1},
        {"zero exponent", {0}, sig, -1},
        {"empty exponent", {}, sig, -1},
        {"wrong exponent", {3}, sig, -1},
        {"empty signature", k.e, {}, -1},
        {"raw block 00 01", k.e, raw_ok, 0},
        {"raw block 00 02", k.e, raw_02, -1},
        {"raw block 00 00", k.e, raw_00, -1},
        {"raw block 01 01", k.e, raw_01, -1},
    };
    for (auto &r : rows)
        EXPECT_EQ(our_verify(k.n, r.e, 256, msg, r.sig), r.rc) << r.name;
}

} // namespace
