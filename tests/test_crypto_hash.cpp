// SHA-256, HMAC-SHA-256, the hash switch, randomness and the constant-time
// helpers: published vectors, then libcrypto as the oracle for every length.
// The SHA-256 cases run on the SHA extensions (skipped on a processor
// without them) and on the portable rounds, forced.
#include "crypto.h"

#include "support/crypto_paths.h"
#include "support/testutil.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using qzt::bytes;
using qzt::random_bytes;
using qzt::unhex;

bytes of(const std::string &s)
{
    return bytes(s.begin(), s.end());
}

bytes ossl_digest(const EVP_MD *md, const bytes &m)
{
    bytes out(EVP_MD_size(md));
    unsigned len = 0;
    EXPECT_EQ(EVP_Digest(m.data(), m.size(), out.data(), &len, md, nullptr), 1);
    return out;
}

bytes ossl_hmac(const bytes &key, const bytes &m)
{
    bytes out(32);
    unsigned len = 0;
    // An empty key must still be a valid pointer for HMAC().
    static const uint8_t none = 0;
    EXPECT_NE(HMAC(EVP_sha256(), key.empty() ? &none : key.data(), (int)key.size(), m.data(),
                   m.size(), out.data(), &len),
              nullptr);
    return out;
}

// Splits n bytes into random pieces, zero-length pieces included.
template <class Feed> void feed_in_pieces(std::mt19937_64 &rng, const bytes &m, Feed feed)
{
    size_t off = 0;
    while (off < m.size()) {
        size_t left = m.size() - off;
        size_t take = rng() % 4 == 0 ? 0 : 1 + rng() % (left < 80 ? left : 80);
        if (take > left)
            take = left;
        feed(m.data() + off, take);
        off += take;
    }
    feed(m.data() + off, 0);
}

bytes sha256_pieces(std::mt19937_64 &rng, const bytes &m)
{
    qz_sha256_ctx c;
    qz_sha256_init(&c);
    feed_in_pieces(rng, m, [&](const uint8_t *p, size_t n) { qz_sha256_update(&c, p, n); });
    bytes out(32);
    qz_sha256_final(&c, out.data());
    return out;
}

bytes hmac_pieces(std::mt19937_64 &rng, const bytes &key, const bytes &m)
{
    qz_hmac256_ctx c;
    qz_hmac256_init(&c, key.data(), key.size());
    feed_in_pieces(rng, m, [&](const uint8_t *p, size_t n) { qz_hmac256_update(&c, p, n); });
    bytes out(32);
    qz_hmac256_final(&c, out.data());
    return out;
}

// ---- both paths ------------------------------------------------------------

using OnPath = qzt::OnPath<QZ_ACCEL_SHA>;
using qzt::path;

class Sha256 : public OnPath {};
class HashSwitch : public OnPath {};
class Hmac256 : public OnPath {};
QZ_ON_BOTH_PATHS(Sha256);
QZ_ON_BOTH_PATHS(HashSwitch);
QZ_ON_BOTH_PATHS(Hmac256);

// ---- SHA-256 / SHA-512 ------------------------------------------------------

TEST_P(Sha256, PublishedVectors)
{
    struct {
        std::string msg;
        const char *digest;
    } rows[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the padding no longer fits, a second block is compressed.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (auto &r : rows) {
        bytes out(32);
        qz_sha256(r.msg.data(), r.msg.size(), out.data());
        EXPECT_EQ(out, unhex(r.digest)) << r.msg.size();
    }
}

TEST_P(Sha256, EveryLengthUpTo300MatchesLibcryptoWhateverThePieces)
{
    // Every length, so the padding boundaries 55/56, 63/64 and 119/120 are
    // all crossed: one-shot, byte by byte, and random pieces with 0-byte
    // updates must all agree with the oracle.
    std::mt19937_64 rng(0x5a256);
    for (size_t len = 0; len <= 300; len++) {
        bytes m = random_bytes(rng, len);
        bytes want = ossl_digest(EVP_sha256(), m);
        bytes one(32);
        qz_sha256(m.data(), m.size(), one.data());
        EXPECT_EQ(one, want) << len;

        qz_sha256_ctx c;
        qz_sha256_init(&c);
        ASSERT_EQ(c.accel, want_accel());
        for (uint8_t b : m)
            qz_sha256_update(&c, &b, 1);
        bytes bybyte(32);
        qz_sha256_final(&c, bybyte.data());
        EXPECT_EQ(bybyte, want) << len;

        for (int k = 0; k < 3; k++)
            EXPECT_EQ(sha256_pieces(rng, m), want) << len;
    }
}

TEST_P(Sha256, TwoLanesMatchLibcryptoWhateverEachLaneHoldsAlready)
{
    // Each lane starts with its own partial block (or none) and the two take
    // different lengths, so that the common whole blocks, each lane's rest
    // and the empty cases are all crossed; the lanes never mix.
    std::mt19937_64 rng(0x2a2e);
    const size_t lens[] = {0, 1, 63, 64, 65, 128, 1000, 32768 + 4, 35000};
    for (size_t la : lens)
        for (size_t lb : lens) {
            const bytes pa = random_bytes(rng, rng() % 130), pb = random_bytes(rng, rng() % 3 == 0 ? 0 : rng() % 130);
            const bytes ma = random_bytes(rng, la), mb = random_bytes(rng, lb);
            qz_sha256_ctx a, b;
            qz_sha256_init(&a);
            qz_sha256_init(&b);
            ASSERT_EQ(a.accel, want_accel());
            qz_sha256_update(&a, pa.data(), pa.size());
            qz_sha256_update(&b, pb.data(), pb.size());
            qz_sha256_update2(&a, ma.data(), ma.size(), &b, mb.data(), mb.size());
            bytes oa(32), ob(32);
            qz_sha256_final(&a, oa.data());
            qz_sha256_final(&b, ob.data());
            bytes wa = pa, wb = pb;
            wa.insert(wa.end(), ma.begin(), ma.end());
            wb.insert(wb.end(), mb.begin(), mb.end());
            EXPECT_EQ(oa, ossl_digest(EVP_sha256(), wa)) << pa.size() << "+" << la << " / " << pb.size() << "+" << lb;
            EXPECT_EQ(ob, ossl_digest(EVP_sha256(), wb)) << pa.size() << "+" << la << " / " << pb.size() << "+" << lb;
        }
}

TEST_P(HashSwitch, LengthsSelectorAndSha512)
{
    EXPECT_EQ(qz_hash_len(0), 32u);
    EXPECT_EQ(qz_hash_len(1), 64u);
    EXPECT_EQ(qz_hash_len(512), 64u);

    bytes abc512(64);
    qz_sha512("abc", 3, abc512.data());
    EXPECT_EQ(abc512, unhex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"));

    // Final writes exactly qz_hash_len bytes: the canary behind them survives.
    std::mt19937_64 rng(0x5a512);
    for (int is512 : {0, 1, 7}) {
        for (size_t len : {0u, 1u, 111u, 112u, 127u, 128u, 129u, 300u}) {
            bytes m = random_bytes(rng, len);
            qz_hash_ctx c;
            qz_hash_init(&c, is512);
            feed_in_pieces(rng, m, [&](const uint8_t *p, size_t n) { qz_hash_update(&c, p, n); });
            bytes out(80, 0xa5);
            qz_hash_final(&c, out.data());
            const size_t hl = qz_hash_len(is512);
            EXPECT_EQ(bytes(out.begin(), out.begin() + (long)hl),
                      ossl_digest(is512 ? EVP_sha512() : EVP_sha256(), m))
                << is512 << " " << len;
            EXPECT_EQ(bytes(out.begin() + (long)hl, out.end()), bytes(80 - hl, 0xa5));
        }
    }
}

// ---- HMAC-SHA-256 ------------------------------------------------------------

TEST_P(Hmac256, Rfc4231Vectors)
{
    struct {
        bytes key, data;
        const char *mac;
    } rows[] = {
        {bytes(20, 0x0b), of("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {of("Jefe"), of("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        // A 131-byte key is hashed first.
        {bytes(131, 0xaa), of("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (auto &r : rows) {
        qz_hmac256_ctx c;
        qz_hmac256_init(&c, r.key.data(), r.key.size());
        ASSERT_EQ(c.in.accel + c.out.accel, 2 * want_accel());
        qz_hmac256_update(&c, r.data.data(), r.data.size());
        bytes out(32);
        qz_hmac256_final(&c, out.data());
        EXPECT_EQ(out, unhex(r.mac)) << r.key.size();
    }
}

TEST_P(Hmac256, EveryKeyLengthUpTo200MatchesLibcrypto)
{
    // Keys of 64 bytes are used as they are, 65 and longer hashed first; the
    // sweep crosses that boundary with messages of random lengths and pieces.
    std::mt19937_64 rng(0x4ac);
    for (size_t klen = 0; klen <= 200; klen++) {
        bytes key = random_bytes(rng, klen);
        for (int k = 0; k < 12; k++) {
            bytes m = random_bytes(rng, k == 0 ? 0 : rng() % 301);
            EXPECT_EQ(hmac_pieces(rng, key, m), ossl_hmac(key, m))
                << "klen " << klen << " mlen " << m.size();
        }
    }
}

TEST_P(Hmac256, TwoPacketMacsAtOnceMatchLibcrypto)
{
    // As the transport pairs two packets: one keyed state copied for each,
    // a 4-byte sequence number, then both packets through the two lanes.
    std::mt19937_64 rng(0x2ac);
    const bytes key = random_bytes(rng, 32);
    qz_hmac256_ctx keyed;
    qz_hmac256_init(&keyed, key.data(), key.size());
    for (int k = 0; k < 40; k++) {
        const size_t la = 16 + 16 * (rng() % 2100), lb = k % 4 == 0 ? la : 16 + 16 * (rng() % 2100);
        const bytes sa = random_bytes(rng, 4), sb = random_bytes(rng, 4);
        const bytes ma = random_bytes(rng, la), mb = random_bytes(rng, lb);
        qz_hmac256_ctx a = keyed, b = keyed;
        qz_hmac256_update(&a, sa.data(), 4);
        qz_hmac256_update(&b, sb.data(), 4);
        qz_hmac256_update2(&a, ma.data(), ma.size(), &b, mb.data(), mb.size());
        bytes ta(32), tb(32);
        qz_hmac256_final(&a, ta.data());
        qz_hmac256_final(&b, tb.data());
        bytes wa = sa, wb = sb;
        wa.insert(wa.end(), ma.begin(), ma.end());
        wb.insert(wb.end(), mb.begin(), mb.end());
        EXPECT_EQ(ta, ossl_hmac(key, wa)) << la << " / " << lb;
        EXPECT_EQ(tb, ossl_hmac(key, wb)) << la << " / " << lb;
    }
}

// ---- constant time, randomness -------------------------------------------------

TEST(CtEq, ComparesEveryByte)
{
    uint8_t a[33], b[33];
    for (int i = 0; i < 33; i++)
        a[i] = b[i] = (uint8_t)(i * 7);
    EXPECT_EQ(qz_ct_eq(a, b, 0), 1);
    EXPECT_EQ(qz_ct_eq(a, b, 33), 1);
    for (int pos : {0, 16, 32}) {
        for (uint8_t flip : {0x01, 0x80}) {
            b[pos] ^= flip;
            EXPECT_EQ(qz_ct_eq(a, b, 33), 0) << pos;
            b[pos] ^= flip;
        }
    }
    // Only the first n bytes count.
    b[32] ^= 1;
    EXPECT_EQ(qz_ct_eq(a, b, 32), 1);
}

TEST(Random, FillsAndZeroLengthSucceeds)
{
    EXPECT_EQ(qz_random(nullptr, 0), 0);
    uint8_t a[64] = {}, b[64] = {};
    ASSERT_EQ(qz_random(a, sizeof a), 0);
    ASSERT_EQ(qz_random(b, sizeof b), 0);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    // A large request is completed across short reads.
    std::vector<uint8_t> big(1 << 20, 0);
    ASSERT_EQ(qz_random(big.data(), big.size()), 0);
    size_t zeros = 0;
    for (uint8_t x : big)
        zeros += x == 0;
    EXPECT_LT(zeros, big.size() / 128); // about 1/256 expected
}

// Runs in a child with no descriptors left, so the open must fail; even a
// zero-byte request opens the device first.
[[noreturn]] void random_without_descriptors()
{
    struct rlimit rl = {0, 0};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
        _exit(2);
    uint8_t buf[8];
    const int rc0 = qz_random(buf, 0);
    const int rc8 = qz_random(buf, sizeof buf);
    _exit(rc0 == -1 && rc8 == -1 ? 0 : 1);
}

TEST(RandomDeathTest, DeviceThatCannotBeOpenedFails)
{
    EXPECT_EXIT(random_without_descriptors(), testing::ExitedWithCode(0), "");
}

} // namespace
