// AES, AES-CTR and AES-GCM: published vectors, the counter and nonce
// boundaries, and libcrypto as the oracle for random keys and lengths.
// Every case runs twice: on AES-NI/PCLMULQDQ (skipped on a processor
// without them) and on the portable code, forced.
#include "crypto.h"

#include "support/crypto_paths.h"
#include "support/testutil.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using qzt::bytes;
using qzt::random_bytes;
using qzt::unhex;

const EVP_CIPHER *ossl_ecb(int bits)
{
    // The key size must be 128 or 192 to be told apart; any other value selects AES-256.
    return bits == 128 ? EVP_aes_128_ecb() : bits == 192 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
}

// One EVP encryption of the whole input; the oracle for ECB and CTR.
bytes ossl_encrypt(const EVP_CIPHER *ciph, const bytes &key, const uint8_t *iv, const bytes &in)
{
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    // EVP may need up to one block more than the input. The spare 16 bytes are cut off at the end,
    // where l1 + l2 gives the real length.
    bytes out(in.size() + 16);
    int l1 = 0, l2 = 0;
    // The checks here are EXPECT because ASSERT returns without a value and cannot be used in a
    // function that returns one. `iv` may be null for ECB, which takes none.
    EXPECT_EQ(EVP_EncryptInit_ex(c, ciph, nullptr, key.data(), iv), 1);
    // With padding left on, ECB would add a whole block, and a 16-byte input would give 32 bytes
    // instead of the 16 to compare with.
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
    // A 16-byte key selects AES-128 and any other size AES-256. The nonce length needs no setting,
    // as 12 bytes is the GCM default.
    EXPECT_EQ(EVP_EncryptInit_ex(c, key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(),
                                 nullptr, key.data(), iv),
              1);
    if (!aad.empty()) {
        // A null output pointer tells EVP that the data is AAD: it is authenticated and nothing is
        // written.
        EXPECT_EQ(EVP_EncryptUpdate(c, nullptr, &l, aad.data(), (int)aad.size()), 1);
    }
    if (!pt.empty()) {
        EXPECT_EQ(EVP_EncryptUpdate(c, s.ct.data(), &l, pt.data(), (int)pt.size()), 1);
    }
    EXPECT_EQ(EVP_EncryptFinal_ex(c, nullptr, &l), 1);
    // The tag can be fetched only after the final call has completed the hash.
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, s.tag.data()), 1);
    EVP_CIPHER_CTX_free(c);
    return s;
}

// Adds one to the 64-bit invocation counter in bytes 4-11, as a reference.
void next_nonce(uint8_t iv[12])
{
    // The counter is big-endian. It wraps from all ones to zero within its 8 bytes, and the carry
    // is never passed to bytes 0-3: ...00ff becomes ...0100, and ffffffffffffffff becomes 0.
    uint64_t v = 0;
    for (int i = 4; i < 12; i++)
        v = v << 8 | iv[i];
    v++;
    for (int i = 11; i >= 4; i--, v >>= 8)
        iv[i] = (uint8_t)v;
}

// ---- both paths -----------------------------------------------------------------

// Ends a case's forcing of the 128-bit kernels, also when an assertion ends it early.
struct narrow_reset {
    // The destructor also runs when a failed ASSERT returns from the test, so the forced setting
    // cannot leak into the next one.
    ~narrow_reset() { qz_crypto_force_narrow(0); }
};

using OnPath = qzt::OnPath<QZ_ACCEL_AES>;
using qzt::path;

// The three classes add nothing to the fixture; they give each group its own suite name.
// `want_accel()` tells a case which path it is expected to be on.
class Aes : public OnPath {};
class AesCtr : public OnPath {};
class AesGcm : public OnPath {};
QZ_ON_BOTH_PATHS(Aes);
QZ_ON_BOTH_PATHS(AesCtr);
QZ_ON_BOTH_PATHS(AesGcm);

// ---- block cipher ------------------------------------------------------------

TEST_P(Aes, Fips197AppendixC)
{
    // One 32-byte key serves all rows: the key setup reads the first 16, 24 or 32 bytes according
    // to `bits`.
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
        // The number of rounds is 128/32 + 6 = 10, 192/32 + 6 = 12 and 256/32 + 6 = 14.
        EXPECT_EQ(a.nr, r.bits / 32 + 6);
        EXPECT_EQ(a.accel, want_accel());
        bytes out(16);
        qz_aes_encrypt(&a, pt.data(), out.data());
        EXPECT_EQ(out, unhex(r.ct)) << r.bits;
        // In place gives the same block.
        bytes inplace = pt;
        // Source and destination are the same buffer, so the input must be fully read before any
        // output is stored.
        qz_aes_encrypt(&a, inplace.data(), inplace.data());
        EXPECT_EQ(inplace, unhex(r.ct)) << r.bits;
    }
}

TEST_P(Aes, RandomKeysAndBlocksMatchLibcrypto)
{
    // The fixed seed makes a failure repeatable: the key size and index printed on failure
    // identify the same key and block in every run.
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

TEST(AesPathChoice, ScheduleIsTheSameOnBothPathsAndForcingAppliesToNewKeys)
{
    // The accelerated schedule takes SubWord from the AES instruction; its
    // words must be the table's, for every key size.
    if (!qz_crypto_accel(QZ_ACCEL_AES))
        GTEST_SKIP() << "no AES-NI/PCLMULQDQ here";
    std::mt19937_64 rng(0x5c4);
    for (int bits : {128, 192, 256}) {
        for (int i = 0; i < 20; i++) {
            const bytes key = random_bytes(rng, (size_t)bits / 8);
            qz_aes_ctx fast, slow;
            qz_aes_setkey(&fast, key.data(), bits);
            // The switch is read when a key is set up, so it surrounds only the second setup. It
            // is turned off before the first ASSERT, so a failure cannot leave later tests forced
            // onto the portable path.
            qz_crypto_force_portable(1);
            qz_aes_setkey(&slow, key.data(), bits);
            qz_crypto_force_portable(0);
            ASSERT_EQ(fast.accel, 1);
            ASSERT_EQ(slow.accel, 0);
            ASSERT_EQ(fast.nr, slow.nr);
            // Compares just the round keys in use, four words for each of nr + 1 keys: 44 words
            // for 10 rounds, 52 for 12 and 60 for 14.
            ASSERT_EQ(std::memcmp(fast.rk, slow.rk, sizeof(uint32_t) * 4 * (size_t)(fast.nr + 1)), 0)
                << bits << " " << i;
            // A key set up while forced keeps its path after the switch is off.
            uint8_t blk[16] = {1, 2, 3}, a[16], b[16];
            qz_aes_encrypt(&fast, blk, a);
            qz_aes_encrypt(&slow, blk, b);
            ASSERT_EQ(std::memcmp(a, b, 16), 0);
        }
    }
}

// ---- CTR ---------------------------------------------------------------------

TEST_P(AesCtr, StreamsSplitAnywhereMatchLibcrypto)
{
    // The receiver decrypts a packet's first block alone and the rest later:
    // the keystream must continue exactly across any split. Lengths reach
    // past several batches of eight blocks.
    std::mt19937_64 rng(0xc7);
    for (int bits : {128, 256}) {
        for (int i = 0; i < 150; i++) {
            bytes key = random_bytes(rng, (size_t)bits / 8);
            bytes iv = random_bytes(rng, 16);
            if (i % 5 == 0) { // force carries across several counter bytes
                // Between 1 and 12 trailing bytes become 0xff, so the step from the first block to
                // the second carries through all of them.
                const size_t run = 1 + rng() % 12;
                std::memset(iv.data() + 16 - run, 0xff, run);
            }
            bytes pt = random_bytes(rng, rng() % (i % 3 == 0 ? 1200 : 300));
            bytes d = pt;
            qz_aesctr_ctx c;
            qz_aesctr_init(&c, key.data(), bits, iv.data());
            ASSERT_EQ(c.aes.accel, want_accel());
            size_t off = 0;
            while (off < d.size()) {
                // About a third of the calls have length zero, which must leave the keystream
                // position alone. Odd rounds use pieces under 40 bytes, so several calls share one
                // block; even rounds reach 399 bytes and so pass the 128 bytes of an eight-block
                // batch.
                size_t take = rng() % 3 == 0 ? 0 : rng() % (i % 2 ? 40 : 400);
                if (take > d.size() - off)
                    take = d.size() - off;
                // Encrypts in place in `d`, while `pt` keeps the plaintext for the oracle, which
                // handles it in one call.
                qz_aesctr_xor(&c, d.data() + off, take);
                off += take;
            }
            const EVP_CIPHER *ciph = bits == 128 ? EVP_aes_128_ctr() : EVP_aes_256_ctr();
            ASSERT_EQ(d, ossl_encrypt(ciph, key, iv.data(), pt)) << bits << " " << i;
        }
    }
}

TEST_P(AesCtr, StreamRunsAgainFromWhereItWasTold)
{
    // A position told at any byte (inside a block too) and sought later,
    // after the stream went on, gives the same keystream from there; the
    // context sought into may be a fresh one or the stream itself.
    std::mt19937_64 rng(0x7e11);
    for (int bits : {128, 256}) {
        const bytes key = random_bytes(rng, (size_t)bits / 8), iv = random_bytes(rng, 16);
        for (size_t at : {0u, 5u, 16u, 37u, 300u}) {
            qz_aesctr_ctx c;
            qz_aesctr_init(&c, key.data(), bits, iv.data());
            bytes head(at, 0), first(700, 0), again(700, 0);
            qz_aesctr_xor(&c, head.data(), head.size());
            qz_aesctr_pos pos;
            qz_aesctr_tell(&c, &pos);
            qz_aesctr_xor(&c, first.data(), first.size());
            qz_aesctr_ctx fresh;
            qz_aesctr_init(&fresh, random_bytes(rng, 32).data(), 256, iv.data());
            qz_aesctr_seek(&c, &pos, &fresh);
            ASSERT_EQ(fresh.aes.accel, want_accel());
            qz_aesctr_xor(&fresh, again.data(), 3);
            qz_aesctr_xor(&fresh, again.data() + 3, again.size() - 3);
            EXPECT_EQ(again, first) << bits << " at " << at;
            qz_aesctr_seek(&c, &pos, &c);
            bytes self(700, 0);
            qz_aesctr_xor(&c, self.data(), self.size());
            EXPECT_EQ(self, first) << bits << " at " << at << ", into itself";
        }
    }
}

TEST_P(AesCtr, SplitSixteenOneTwentyThreeEqualsOneCall)
{
    const bytes key(16, 0x42);
    const uint8_t iv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // Encrypting zeros leaves the bare keystream in the buffers, so any slip in position shows
    // directly.
    bytes whole(40, 0), parts(40, 0);
    qz_aesctr_ctx a, b;
    qz_aesctr_init(&a, key.data(), 128, iv);
    qz_aesctr_xor(&a, whole.data(), 40);
    qz_aesctr_init(&b, key.data(), 128, iv);
    // The first call ends on a block boundary, the second takes one byte of block two, and the
    // third uses its other 15 bytes and 8 of block three.
    qz_aesctr_xor(&b, parts.data(), 16);
    qz_aesctr_xor(&b, parts.data() + 16, 1);
    qz_aesctr_xor(&b, parts.data() + 17, 23);
    EXPECT_EQ(whole, parts);
    // The saved state must agree as well as the output, or a later call would continue differently
    // after a split.
    EXPECT_EQ(std::memcmp(a.ctr, b.ctr, 16), 0);
    EXPECT_EQ(a.ksn, b.ksn);
}

TEST_P(AesCtr, CounterCarriesInsideABatchMatchLibcrypto)
{
    // Carries that happen in the middle of a batch of eight blocks: into
    // byte 7 (the upper half of the counter), through all 16 bytes (the
    // wrap to zero), and a low byte only.
    struct {
        // In the first row blocks 1 to 3 use ..fd, ..fe and ..ff, and the fourth carries into byte
        // 7, making 07 into 08. The second carries into byte 6 at its second block. The third uses
        // ..fa to ..ff for six blocks and zero for the seventh. The last carries only from byte 15
        // into byte 14, at its fifth block.
        const char *iv;
        size_t len;
    } rows[] = {
        {"0001020304050607fffffffffffffffd", 20 * 16 + 5},
        {"00010203040506ffffffffffffffffff", 9 * 16},
        {"fffffffffffffffffffffffffffffffa", 16 * 16 + 1},
        {"000102030405060708090a0b0c0d0efc", 17 * 16},
    };
    const bytes key(16, 0x3c);
    std::mt19937_64 rng(0xca7);
    for (auto &r : rows) {
        const bytes iv = unhex(r.iv), pt = random_bytes(rng, r.len);
        bytes d = pt;
        qz_aesctr_ctx c;
        qz_aesctr_init(&c, key.data(), 128, iv.data());
        qz_aesctr_xor(&c, d.data(), d.size());
        EXPECT_EQ(d, ossl_encrypt(EVP_aes_128_ctr(), key, iv.data(), pt)) << r.iv;
    }
}

TEST_P(AesCtr, AllOnesCounterWrapsToZero)
{
    const bytes key(32, 0x17);
    uint8_t iv[16];
    std::memset(iv, 0xff, 16);
    qz_aesctr_ctx c;
    qz_aesctr_init(&c, key.data(), 256, iv);
    ASSERT_EQ(c.aes.accel, want_accel());
    bytes ks(32, 0);
    // XOR with zeros yields the two keystream blocks themselves, which can then be compared with
    // single block encryptions of the counter values.
    qz_aesctr_xor(&c, ks.data(), 32);

    qz_aes_ctx a;
    qz_aes_setkey(&a, key.data(), 256);
    uint8_t zero[16] = {}, one[16] = {};
    one[15] = 1;
    bytes want(32);
    qz_aes_encrypt(&a, iv, want.data());        // AES(ff..ff)
    qz_aes_encrypt(&a, zero, want.data() + 16); // then AES(00..00)
    EXPECT_EQ(ks, want);
    // The context holds the counter of the next block: after ff..ff and 00..00 have been used,
    // that is 1.
    EXPECT_EQ(std::memcmp(c.ctr, one, 16), 0);
}

TEST_P(AesCtr, OutOfPlaceFromUnalignedBuffersMatchesLibcryptoAndLeavesTheSource)
{
    // Source and destination at unrelated offsets in their buffers, lengths
    // that end inside a block, the stream cut into pieces at random, counters
    // that carry across bytes inside a batch: the destination holds
    // libcrypto's ciphertext, nothing past it is written and the source is
    // unchanged. On AES-NI both the wide and the 128-bit kernels.
    std::mt19937_64 rng(0x0c7);
    // Fills the destination before the call; a byte outside the target range that no longer has
    // this value was written to.
    const uint8_t GUARD = 0xa5;
    // Declared before the first forcing, so that every way out of the test undoes it.
    const narrow_reset reset;
    for (int narrow : {0, 1}) {
        // Must come before the key setup, because the choice of kernel is recorded in the context
        // as `wide`. On the portable path both rounds expect `wide` to be 0.
        qz_crypto_force_narrow(narrow);
        for (int bits : {128, 256}) {
            for (size_t len : {1u, 15u, 17u, 127u, 129u, 255u, 1000u, 4099u}) {
                for (size_t so : {0u, 1u, 7u, 15u}) {
                    // Keeps the two offsets different: source offsets 0, 1, 7 and 15 give
                    // destination offsets 3, 8, 6 and 14.
                    const size_t dof = (so * 5 + 3) % 16;
                    const bytes key = random_bytes(rng, (size_t)bits / 8);
                    bytes iv = random_bytes(rng, 16);
                    if (so % 2 == 1) { // the low 64 bits, or all 128, about to wrap
                        // Offsets 1 and 15 fill the low 8 bytes with ones and offset 7 fills all
                        // 16. With the last byte set to 0xfd the fourth block is the first past
                        // the wrap, in the middle of a batch.
                        const size_t run = so == 7 ? 16 : 8;
                        std::memset(iv.data() + 16 - run, 0xff, run);
                        iv[15] = 0xfd;
                    }
                    const bytes pt = random_bytes(rng, len);
                    // The source has `so` filler bytes in front of the plaintext. The destination
                    // has guard bytes on both sides, 16 of them at the end, enough to catch a
                    // kernel that stores a whole last block.
                    bytes src(so), dst(dof + len + 16, GUARD);
                    src.insert(src.end(), pt.begin(), pt.end());
                    const bytes src_before = src;
                    qz_aesctr_ctx c;
                    qz_aesctr_init(&c, key.data(), bits, iv.data());
                    ASSERT_EQ(c.aes.accel, want_accel());
                    ASSERT_EQ(c.aes.wide, want_accel() && !narrow && qz_crypto_accel(QZ_ACCEL_WIDE));
                    size_t off = 0;
                    while (off < len) {
                        // A piece may be empty or up to 299 bytes long, so pieces start and end
                        // inside blocks and some contain whole batches.
                        const size_t take = std::min(len - off, (size_t)(rng() % 300));
                        qz_aesctr_crypt(&c, dst.data() + dof + off, src.data() + so + off, take);
                        off += take;
                    }
                    const EVP_CIPHER *ciph = bits == 128 ? EVP_aes_128_ctr() : EVP_aes_256_ctr();
                    EXPECT_EQ(bytes(dst.begin() + (long)dof, dst.begin() + (long)(dof + len)),
                              ossl_encrypt(ciph, key, iv.data(), pt))
                        << narrow << " " << bits << " " << len << " " << so;
                    EXPECT_EQ(src, src_before);
                    for (size_t i = 0; i < dst.size(); i++) {
                        if (i < dof || i >= dof + len) {
                            ASSERT_EQ(dst[i], GUARD) << "written at " << i;
                        }
                    }
                }
            }
        }
    }
}

// ---- GCM ---------------------------------------------------------------------

TEST_P(AesGcm, NistTestCase3)
{
    const bytes key = unhex("feffe9928665731c6d6a8f9467308308");
    const bytes iv = unhex("cafebabefacedbaddecaf888");
    bytes d = unhex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
    const bytes pt = d;
    qz_gcm_ctx c;
    qz_gcm_init(&c, key.data(), 128, iv.data());
    ASSERT_EQ(c.aes.accel, want_accel());
    uint8_t tag[16];
    qz_gcm_seal(&c, nullptr, 0, d.data(), d.size(), tag);
    EXPECT_EQ(d, unhex("42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
                       "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985"));
    EXPECT_EQ(bytes(tag, tag + 16), unhex("4d5c2af327cd64a62cf35abd2ba6fab4"));

    // Opening needs a context of its own: sealing has moved the nonce in `c` on, while the tag was
    // made under the starting one.
    qz_gcm_ctx o;
    qz_gcm_init(&o, key.data(), 128, iv.data());
    ASSERT_EQ(qz_gcm_open(&o, nullptr, 0, d.data(), d.size(), tag), 0);
    EXPECT_EQ(d, pt);
}

TEST_P(AesGcm, SealAndOpenMatchLibcryptoAcrossLengthsAndNonces)
{
    // Every payload length 0..100 (0: the tag covers the AAD alone; 17: two
    // counter blocks) with random AAD; several packets per context, so each
    // one is checked under the advanced nonce, including its 64-bit wrap.
    // Then lengths around batches of eight blocks, up to a full packet.
    std::vector<size_t> lens;
    for (size_t len = 0; len <= 100; len++)
        lens.push_back(len);
    // 127 to 129 and 255 to 257 lie around one and two batches of 128 bytes.
    for (size_t len : {127u, 128u, 129u, 143u, 255u, 256u, 257u, 1000u, 4111u, 32768u, 35004u})
        lens.push_back(len);
    std::mt19937_64 rng(0x6c3);
    for (int bits : {128, 256}) {
        for (size_t len : lens) {
            bytes key = random_bytes(rng, (size_t)bits / 8);
            uint8_t iv[12];
            for (auto &x : iv)
                x = (uint8_t)rng();
            // Applies to lengths such as 0, 10 and 1000. The first packet then uses the counter
            // ffffffffffffffff and the second uses 0, so the wrap is checked by real packets.
            if (len % 10 == 0) // invocation counter about to wrap
                std::memset(iv + 4, 0xff, 8);
            qz_gcm_ctx s, o;
            // Sealing and opening each advance their own context, so two are needed to follow the
            // same sequence of nonces.
            qz_gcm_init(&s, key.data(), bits, iv);
            qz_gcm_init(&o, key.data(), bits, iv);
            ASSERT_EQ(s.aes.accel, want_accel());
            for (int pkt = 0; pkt < 3; pkt++) {
                bytes aad = random_bytes(rng, rng() % (len > 100 ? 300 : 101));
                bytes pt = random_bytes(rng, len);
                // The oracle takes the nonce from the local `iv`, which is advanced separately by
                // `next_nonce`. A context that moved its nonce wrongly would therefore fail on the
                // next packet.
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

TEST_P(AesGcm, TamperedPacketsAreRefusedAndChangeNothing)
{
    std::mt19937_64 rng(0x7a3);
    enum { CT, AAD, TAG };
    for (int what : {CT, AAD, TAG}) {
        for (int i = 0; i < 60; i++) {
            const int bits = i % 2 ? 256 : 128;
            bytes key = random_bytes(rng, (size_t)bits / 8);
            bytes iv = random_bytes(rng, 12);
            // AAD and data have at least one byte each, so there is always one to flip and the
            // modulo below never divides by zero.
            bytes aad = random_bytes(rng, 1 + rng() % 100);
            bytes d = random_bytes(rng, 1 + rng() % (i % 3 == 0 ? 2000 : 100));
            qz_gcm_ctx s, o;
            qz_gcm_init(&s, key.data(), bits, iv.data());
            qz_gcm_init(&o, key.data(), bits, iv.data());
            uint8_t tag[16];
            qz_gcm_seal(&s, aad.data(), aad.size(), d.data(), d.size(), tag);

            // For TAG this reference is not used, as the flip goes straight into `tag`.
            bytes &target = what == CT ? d : aad;
            if (what == TAG)
                tag[rng() % 16] ^= (uint8_t)(1u << (rng() % 8));
            else
                target[rng() % target.size()] ^= (uint8_t)(1u << (rng() % 8));
            // Taken after the tampering, because the check is that a refused open leaves the
            // ciphertext exactly as it received it, without any decrypted bytes.
            const bytes before = d;
            ASSERT_EQ(qz_gcm_open(&o, aad.data(), aad.size(), d.data(), d.size(), tag), -1)
                << what << " " << i;
            EXPECT_EQ(d, before);
            // The nonce must stay put as well: `o` still holds the starting value although the
            // sealing context has moved on.
            EXPECT_EQ(bytes(o.iv, o.iv + 12), iv);
        }
    }
}

TEST_P(AesGcm, NonceCounterCarriesAndWrapsWithoutTouchingTheFixedField)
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
        // A packet without AAD or data still uses up a nonce, which makes it the shortest way to
        // advance the counter by one. In the third row the carry passes through seven bytes:
        // 00ffffffffffffff becomes 0100000000000000.
        qz_gcm_seal(&c, nullptr, 0, nullptr, 0, tag);
        EXPECT_EQ(bytes(c.iv, c.iv + 12), unhex(r.after)) << r.before;
    }
}

TEST_P(AesGcm, OutOfPlaceSealInPiecesAndOpenMatchLibcrypto)
{
    // A packet sealed from one buffer into another in three pieces (the
    // first two whole blocks, the last of any length), and the same in one
    // call, at unaligned addresses; then opened out of place into a third
    // buffer. Ciphertext and tag are libcrypto's; sources stay unchanged and
    // nothing beyond the destination is written; a refused open writes
    // nothing and leaves the nonce.
    std::mt19937_64 rng(0x6d4);
    const uint8_t GUARD = 0x5a;
    const narrow_reset reset;
    for (int narrow : {0, 1}) {
        qz_crypto_force_narrow(narrow);
        for (int bits : {128, 256}) {
            for (size_t len : {0u, 1u, 15u, 16u, 17u, 100u, 128u, 129u, 1000u, 4111u, 32773u}) {
                // Both offsets follow from the length, so alignment varies from case to case:
                // length 16 gives 4 and 5, length 100 gives 10 and 5.
                const size_t so = 1 + len % 13, dof = 3 + len % 7;
                const bytes key = random_bytes(rng, (size_t)bits / 8);
                uint8_t iv[12];
                for (auto &x : iv)
                    x = (uint8_t)rng();
                const bytes aad = random_bytes(rng, 4), pt = random_bytes(rng, len);
                const sealed want = ossl_gcm_seal(key, iv, aad, pt);
                bytes src(so);
                src.insert(src.end(), pt.begin(), pt.end());
                const bytes src_before = src;

                qz_gcm_ctx s1, s2, o;
                qz_gcm_init(&s1, key.data(), bits, iv);
                qz_gcm_init(&s2, key.data(), bits, iv);
                qz_gcm_init(&o, key.data(), bits, iv);
                ASSERT_EQ(s1.aes.accel, want_accel());
                ASSERT_EQ(s1.aes.wide, want_accel() && !narrow && qz_crypto_accel(QZ_ACCEL_WIDE));
                bytes d1(dof + len + 16, GUARD), d2 = d1;
                // Both cuts are multiples of 16, since only the last piece may end inside a block.
                // For length 100, cut1 is one of 0, 16, ... 96; if it is 32, cut2 lies between 32
                // and 96. Below 16 bytes both cuts are 0, so the first two pieces are empty and
                // the last holds everything.
                const size_t cut1 = 16 * (rng() % (len / 16 + 1));
                const size_t cut2 = cut1 + 16 * (rng() % ((len - cut1) / 16 + 1));
                qz_gcm_msg m;
                // The calls must run in this order: begin takes the AAD, the parts follow in
                // stream order, and end produces the tag. `m` carries the state of the packet
                // between them.
                qz_gcm_seal_begin(&s1, &m, aad.data(), aad.size());
                qz_gcm_seal_part(&s1, &m, d1.data() + dof, src.data() + so, cut1);
                qz_gcm_seal_part(&s1, &m, d1.data() + dof + cut1, src.data() + so + cut1, cut2 - cut1);
                qz_gcm_seal_part(&s1, &m, d1.data() + dof + cut2, src.data() + so + cut2, len - cut2);
                uint8_t tag1[16], tag2[16];
                qz_gcm_seal_end(&s1, &m, tag1);
                qz_gcm_seal_to(&s2, aad.data(), aad.size(), d2.data() + dof, src.data() + so, len, tag2);
                const std::string at = std::to_string(narrow) + " " + std::to_string(bits) + " " +
                                       std::to_string(len) + " cuts " +
                                       std::to_string(cut1) + "," + std::to_string(cut2);
                for (const bytes *d : {&d1, &d2}) {
                    ASSERT_EQ(bytes(d->begin() + (long)dof, d->begin() + (long)(dof + len)), want.ct) << at;
                    for (size_t i = 0; i < d->size(); i++) {
                        if (i < dof || i >= dof + len) {
                            ASSERT_EQ((*d)[i], GUARD) << at << ": written at " << i;
                        }
                    }
                }
                EXPECT_EQ(bytes(tag1, tag1 + 16), want.tag) << at;
                EXPECT_EQ(bytes(tag2, tag2 + 16), want.tag) << at;
                EXPECT_EQ(src, src_before);
                // `iv` itself is kept unchanged, because the refused open below is compared with
                // it.
                uint8_t next[12];
                std::memcpy(next, iv, 12);
                next_nonce(next);
                EXPECT_EQ(std::memcmp(s1.iv, next, 12), 0);

                const bytes ct = d1;
                // Two guard bytes lie before the output and three after it, so the output starts
                // at an address that differs from the ciphertext's.
                bytes plain(len + 5, GUARD);
                uint8_t bad[16];
                std::memcpy(bad, tag1, 16);
                // The damaged tag byte moves with the length, for example byte 1 for length 17, so
                // the comparison is tried at several positions of the tag.
                bad[len % 16] ^= 0x20;
                uint8_t *out = plain.data() + 2;
                const uint8_t *in = d1.data() + dof;
                // The refused open comes first on the same context. The good one after it can
                // succeed only if the refusal left the nonce where it was.
                ASSERT_EQ(qz_gcm_open_to(&o, aad.data(), aad.size(), out, in, len, bad), -1);
                EXPECT_EQ(plain, bytes(len + 5, GUARD));
                EXPECT_EQ(std::memcmp(o.iv, iv, 12), 0);
                ASSERT_EQ(qz_gcm_open_to(&o, aad.data(), aad.size(), out, in, len, tag1), 0);
                EXPECT_EQ(bytes(plain.begin() + 2, plain.begin() + 2 + (long)len), pt) << at;
                EXPECT_EQ(plain[0], GUARD);
                EXPECT_EQ(plain[len + 2], GUARD);
                EXPECT_EQ(d1, ct);
                EXPECT_EQ(std::memcmp(o.iv, next, 12), 0);
            }
        }
    }
}

TEST(AesPathChoice, EachPathOpensWhatTheOtherSealed)
{
    // The two sides of a connection may run on different machines: packets
    // sealed on one path must open on the other, in both directions, with
    // the nonces advancing in step; likewise CTR across a split stream.
    if (!qz_crypto_accel(QZ_ACCEL_AES))
        GTEST_SKIP() << "no AES-NI/PCLMULQDQ here";
    std::mt19937_64 rng(0x2a7);
    for (int bits : {128, 256}) {
        // One 16-byte value serves both modes: GCM takes the first 12 bytes as its nonce and CTR
        // uses all 16 as its starting counter.
        const bytes key = random_bytes(rng, (size_t)bits / 8), iv = random_bytes(rng, 16);
        qz_gcm_ctx fs, fo, ss, so;
        qz_aesctr_ctx fc, sc;
        // These three contexts are set up before the portable path is forced and the other three
        // while it is, so both kinds can be used side by side afterwards.
        qz_gcm_init(&fs, key.data(), bits, iv.data());
        qz_gcm_init(&fo, key.data(), bits, iv.data());
        qz_aesctr_init(&fc, key.data(), bits, iv.data());
        qz_crypto_force_portable(1);
        qz_gcm_init(&ss, key.data(), bits, iv.data());
        qz_gcm_init(&so, key.data(), bits, iv.data());
        qz_aesctr_init(&sc, key.data(), bits, iv.data());
        qz_crypto_force_portable(0);
        ASSERT_EQ(fs.aes.accel + fo.aes.accel + fc.aes.accel, 3);
        ASSERT_EQ(ss.aes.accel + so.aes.accel + sc.aes.accel, 0);
        for (int pkt = 0; pkt < 6; pkt++) {
            const bytes aad = random_bytes(rng, 4), pt = random_bytes(rng, rng() % 3000);
            bytes d = pt;
            uint8_t tag[16];
            const bool fast_seals = pkt % 2 == 0;
            // Even packets are sealed on the accelerated path and opened on the portable one; odd
            // packets go the other way.
            qz_gcm_seal(fast_seals ? &fs : &ss, aad.data(), aad.size(), d.data(), d.size(), tag);
            ASSERT_EQ(qz_gcm_open(fast_seals ? &so : &fo, aad.data(), aad.size(), d.data(),
                                  d.size(), tag),
                      0)
                << bits << " " << pkt;
            ASSERT_EQ(d, pt);
            // The other pair advances too, so both pairs stay on one nonce.
            bytes e = pt;
            qz_gcm_seal(fast_seals ? &ss : &fs, aad.data(), aad.size(), e.data(), e.size(), tag);
            ASSERT_EQ(qz_gcm_open(fast_seals ? &fo : &so, aad.data(), aad.size(), e.data(),
                                  e.size(), tag),
                      0);

            // An empty packet takes cut 0, as a modulo by its size would divide by zero.
            const size_t cut = pt.empty() ? 0 : rng() % pt.size();
            bytes f = pt;
            // CTR encrypts and decrypts with the same XOR, so the portable call undoes the two
            // accelerated ones. Neither context is set up again between packets, so a packet that
            // ends inside a block makes the next one start there on both paths.
            qz_aesctr_xor(&fc, f.data(), cut);
            qz_aesctr_xor(&fc, f.data() + cut, f.size() - cut);
            qz_aesctr_xor(&sc, f.data(), f.size());
            ASSERT_EQ(f, pt) << bits << " " << pkt;
        }
    }
}

} // namespace
