// AES, AES-CTR and AES-GCM: published vectors, the counter and nonce
// boundaries, and libcrypto as the oracle for random keys and lengths.
#include "crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bytes unhex(const char *h)
{
    bytes out;
    for (size_t i = 0; h[i] && h[i + 1]; i += 2)
        out.push_back((uint8_t)std::stoi(std::string(h + i, 2), nullptr, 16));
    return out;
}

bytes random_bytes(std::mt19937_64 &rng, size_t n)
{
    bytes b(n);
    for (auto &x : b)
        x = (uint8_t)rng();
    return b;
}

const EVP_CIPHER *ossl_ecb(int bits)
{
    return bits == 128 ? EVP_aes_128_ecb() : bits == 192 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
}

// One EVP encryption of the whole input; the oracle for ECB and CTR.
bytes ossl_encrypt(const EVP_CIPHER *ciph, const bytes &key, const uint8_t *iv, const bytes &in)
{
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    bytes out(in.size() + 16);
    int l1 = 0, l2 = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(c, ciph, nullptr, key.data(), iv), 1);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EXPECT_EQ(EVP_EncryptUpdate(c, out.data(), &l1, in.data(), (int)in.size()), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(c, out.data() + l1, &l2), 1);
    EVP_CIPHER_CTX_free(c);
    out.resize((size_t)(l1 + l2));
    return out;
}

struct sealed {
    bytes ct, tag;
};

sealed ossl_gcm_seal(const bytes &key, const uint8_t iv[12], const bytes &aad, const bytes &pt)
{
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    sealed s{bytes(pt.size()), bytes(16)};
    int l = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(c, key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(),
                                 nullptr, key.data(), iv),
              1);
    if (!aad.empty()) {
        EXPECT_EQ(EVP_EncryptUpdate(c, nullptr, &l, aad.data(), (int)aad.size()), 1);
    }
    if (!pt.empty()) {
        EXPECT_EQ(EVP_EncryptUpdate(c, s.ct.data(), &l, pt.data(), (int)pt.size()), 1);
    }
    EXPECT_EQ(EVP_EncryptFinal_ex(c, nullptr, &l), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, s.tag.data()), 1);
    EVP_CIPHER_CTX_free(c);
    return s;
}

// Adds one to the 64-bit invocation counter in bytes 4-11, as a reference.
void next_nonce(uint8_t iv[12])
{
    uint64_t v = 0;
    for (int i = 4; i < 12; i++)
        v = v << 8 | iv[i];
    v++;
    for (int i = 11; i >= 4; i--, v >>= 8)
        iv[i] = (uint8_t)v;
}

// ---- block cipher ------------------------------------------------------------

TEST(Aes, Fips197AppendixC)
{
    const bytes key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const bytes pt = unhex("00112233445566778899aabbccddeeff");
    struct {
        int bits;
        const char *ct;
    } rows[] = {
        {128, "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {192, "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {256, "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (auto &r : rows) {
        qz_aes_ctx a;
        qz_aes_setkey(&a, key.data(), r.bits);
        EXPECT_EQ(a.nr, r.bits / 32 + 6);
        bytes out(16);
        qz_aes_encrypt(&a, pt.data(), out.data());
        EXPECT_EQ(out, unhex(r.ct)) << r.bits;
        // In place gives the same block.
        bytes inplace = pt;
        qz_aes_encrypt(&a, inplace.data(), inplace.data());
        EXPECT_EQ(inplace, unhex(r.ct)) << r.bits;
    }
}

TEST(Aes, RandomKeysAndBlocksMatchLibcrypto)
{
    std::mt19937_64 rng(0xae5);
    for (int bits : {128, 192, 256}) {
        for (int i = 0; i < 200; i++) {
            bytes key = random_bytes(rng, (size_t)bits / 8);
            bytes blk = random_bytes(rng, 16);
            qz_aes_ctx a;
            qz_aes_setkey(&a, key.data(), bits);
            bytes out(16);
            qz_aes_encrypt(&a, blk.data(), out.data());
            ASSERT_EQ(out, ossl_encrypt(ossl_ecb(bits), key, nullptr, blk)) << bits << " " << i;
        }
    }
}

// ---- CTR ---------------------------------------------------------------------

TEST(AesCtr, StreamsSplitAnywhereMatchLibcrypto)
{
    // The receiver decrypts a packet's first block alone and the rest later:
    // the keystream must continue exactly across any split.
    std::mt19937_64 rng(0xc7);
    for (int bits : {128, 256}) {
        for (int i = 0; i < 150; i++) {
            bytes key = random_bytes(rng, (size_t)bits / 8);
            bytes iv = random_bytes(rng, 16);
            if (i % 5 == 0) { // force carries across several counter bytes
                const size_t run = 1 + rng() % 8;
                std::memset(iv.data() + 16 - run, 0xff, run);
            }
            bytes pt = random_bytes(rng, rng() % 300);
            bytes d = pt;
            qz_aesctr_ctx c;
            qz_aesctr_init(&c, key.data(), bits, iv.data());
            size_t off = 0;
            while (off < d.size()) {
                size_t take = rng() % 3 == 0 ? 0 : rng() % 40;
                if (take > d.size() - off)
                    take = d.size() - off;
                qz_aesctr_xor(&c, d.data() + off, take);
                off += take;
            }
            const EVP_CIPHER *ciph = bits == 128 ? EVP_aes_128_ctr() : EVP_aes_256_ctr();
            ASSERT_EQ(d, ossl_encrypt(ciph, key, iv.data(), pt)) << bits << " " << i;
        }
    }
}

TEST(AesCtr, SplitSixteenOneTwentyThreeEqualsOneCall)
{
    const bytes key(16, 0x42);
    const uint8_t iv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    bytes whole(40, 0), parts(40, 0);
    qz_aesctr_ctx a, b;
    qz_aesctr_init(&a, key.data(), 128, iv);
    qz_aesctr_xor(&a, whole.data(), 40);
    qz_aesctr_init(&b, key.data(), 128, iv);
    qz_aesctr_xor(&b, parts.data(), 16);
    qz_aesctr_xor(&b, parts.data() + 16, 1);
    qz_aesctr_xor(&b, parts.data() + 17, 23);
    EXPECT_EQ(whole, parts);
    EXPECT_EQ(std::memcmp(a.ctr, b.ctr, 16), 0);
    EXPECT_EQ(a.ksn, b.ksn);
}

TEST(AesCtr, AllOnesCounterWrapsToZero)
{
    const bytes key(32, 0x17);
    uint8_t iv[16];
    std::memset(iv, 0xff, 16);
    qz_aesctr_ctx c;
    qz_aesctr_init(&c, key.data(), 256, iv);
    bytes ks(32, 0);
    qz_aesctr_xor(&c, ks.data(), 32);

    qz_aes_ctx a;
    qz_aes_setkey(&a, key.data(), 256);
    uint8_t zero[16] = {}, one[16] = {};
    one[15] = 1;
    bytes want(32);
    qz_aes_encrypt(&a, iv, want.data());        // AES(ff..ff)
    qz_aes_encrypt(&a, zero, want.data() + 16); // then AES(00..00)
    EXPECT_EQ(ks, want);
    EXPECT_EQ(std::memcmp(c.ctr, one, 16), 0);
}

// ---- GCM ---------------------------------------------------------------------

TEST(AesGcm, NistTestCase3)
{
    const bytes key = unhex("feffe9928665731c6d6a8f9467308308");
    const bytes iv = unhex("cafebabefacedbaddecaf888");
    bytes d = unhex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
    const bytes pt = d;
    qz_gcm_ctx c;
    qz_gcm_init(&c, key.data(), 128, iv.data());
    uint8_t tag[16];
    qz_gcm_seal(&c, nullptr, 0, d.data(), d.size(), tag);
    EXPECT_EQ(d, unhex("42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
                       "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985"));
    EXPECT_EQ(bytes(tag, tag + 16), unhex("4d5c2af327cd64a62cf35abd2ba6fab4"));

    qz_gcm_ctx o;
    qz_gcm_init(&o, key.data(), 128, iv.data());
    ASSERT_EQ(qz_gcm_open(&o, nullptr, 0, d.data(), d.size(), tag), 0);
    EXPECT_EQ(d, pt);
}

TEST(AesGcm, SealAndOpenMatchLibcryptoAcrossLengthsAndNonces)
{
    // Every payload length 0..100 (0: the tag covers the AAD alone; 17: two
    // counter blocks) with random AAD; several packets per context, so each
    // one is checked under the advanced nonce, including its 64-bit wrap.
    std::mt19937_64 rng(0x6c3);
    for (int bits : {128, 256}) {
        for (size_t len = 0; len <= 100; len++) {
            bytes key = random_bytes(rng, (size_t)bits / 8);
            uint8_t iv[12];
            for (auto &x : iv)
                x = (uint8_t)rng();
            if (len % 10 == 0) // invocation counter about to wrap
                std::memset(iv + 4, 0xff, 8);
            qz_gcm_ctx s, o;
            qz_gcm_init(&s, key.data(), bits, iv);
            qz_gcm_init(&o, key.data(), bits, iv);
            for (int pkt = 0; pkt < 3; pkt++) {
                bytes aad = random_bytes(rng, rng() % 101);
                bytes pt = random_bytes(rng, len);
                sealed want = ossl_gcm_seal(key, iv, aad, pt);
                bytes d = pt;
                uint8_t tag[16];
                qz_gcm_seal(&s, aad.data(), aad.size(), d.data(), d.size(), tag);
                ASSERT_EQ(d, want.ct) << bits << " " << len << " " << pkt;
                ASSERT_EQ(bytes(tag, tag + 16), want.tag) << bits << " " << len << " " << pkt;
                next_nonce(iv);
                ASSERT_EQ(std::memcmp(s.iv, iv, 12), 0);
                ASSERT_EQ(qz_gcm_open(&o, aad.data(), aad.size(), d.data(), d.size(), tag), 0);
                ASSERT_EQ(d, pt);
                ASSERT_EQ(std::memcmp(o.iv, iv, 12), 0);
            }
        }
    }
}

TEST(AesGcm, TamperedPacketsAreRefusedAndChangeNothing)
{
    std::mt19937_64 rng(0x7a3);
    enum { CT, AAD, TAG };
    for (int what : {CT, AAD, TAG}) {
        for (int i = 0; i < 60; i++) {
            const int bits = i % 2 ? 256 : 128;
            bytes key = random_bytes(rng, (size_t)bits / 8);
            bytes iv = random_bytes(rng, 12);
            bytes aad = random_bytes(rng, 1 + rng() % 100);
            bytes d = random_bytes(rng, 1 + rng() % 100);
            qz_gcm_ctx s, o;
            qz_gcm_init(&s, key.data(), bits, iv.data());
            qz_gcm_init(&o, key.data(), bits, iv.data());
            uint8_t tag[16];
            qz_gcm_seal(&s, aad.data(), aad.size(), d.data(), d.size(), tag);

            bytes &target = what == CT ? d : aad;
            if (what == TAG)
                tag[rng() % 16] ^= (uint8_t)(1u << (rng() % 8));
            else
                target[rng() % target.size()] ^= (uint8_t)(1u << (rng() % 8));
            const bytes before = d;
            ASSERT_EQ(qz_gcm_open(&o, aad.data(), aad.size(), d.data(), d.size(), tag), -1)
                << what << " " << i;
            EXPECT_EQ(d, before);
            EXPECT_EQ(bytes(o.iv, o.iv + 12), iv);
        }
    }
}

TEST(AesGcm, NonceCounterCarriesAndWrapsWithoutTouchingTheFixedField)
{
    struct {
        const char *before, *after;
    } rows[] = {
        {"a1a2a3a4" "0000000000000000", "a1a2a3a4" "0000000000000001"},
        {"a1a2a3a4" "00000000000000ff", "a1a2a3a4" "0000000000000100"},
        {"a1a2a3a4" "00ffffffffffffff", "a1a2a3a4" "0100000000000000"},
        {"a1a2a3a4" "ffffffffffffffff", "a1a2a3a4" "0000000000000000"},
    };
    const bytes key(16, 1);
    for (auto &r : rows) {
        qz_gcm_ctx c;
        qz_gcm_init(&c, key.data(), 128, unhex(r.before).data());
        uint8_t tag[16];
        qz_gcm_seal(&c, nullptr, 0, nullptr, 0, tag);
        EXPECT_EQ(bytes(c.iv, c.iv + 12), unhex(r.after)) << r.before;
    }
}

} // namespace
