// The crypto facade's semantics, the SSH wire buffers and name-lists, the
// runtime's log ring, defaults and platform helpers.
#include "buf.h"
#include "crypto_sodium.h"
#include "plat.h"
#include "server.h"

#include "support/testutil.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace {

using qzt::unhex;

std::vector<uint8_t> bytes_of(const wbuf &b)
{
    return std::vector<uint8_t>(b.p, b.p + b.len);
}

// ---- facade -------------------------------------------------------------

TEST(Facade, Chacha20NullInputIsKeystreamAndReturnsNextCounter)
{
    uint8_t key[32] = {}, nonce[8] = {};
    uint8_t ks[64];
    EXPECT_EQ(crypto_chacha20_djb(ks, nullptr, sizeof ks, key, nonce, 0), 1u);
    // The all-zero key, nonce and counter give the same first block in both
    // nonce layouts.
    EXPECT_EQ(std::vector<uint8_t>(ks, ks + 64),
              unhex("76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
                    "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"));

    struct { size_t size; uint64_t ctr, next; } rows[] = {
        {0, 5, 5}, {1, 5, 6}, {63, 0, 1}, {64, 0, 1}, {65, 0, 2}, {128, 7, 9}, {129, 7, 10},
    };
    std::vector<uint8_t> buf(200);
    for (auto &r : rows)
        EXPECT_EQ(crypto_chacha20_djb(buf.data(), nullptr, r.size, key, nonce, r.ctr), r.next)
            << r.size;
}

TEST(Facade, Chacha20LayoutIsDjb64BitNonceAnd64BitCounter)
{
    // Compare each block with OpenSSL's ChaCha20, whose 16-byte IV is the
    // block's 64-bit counter followed by our 8-byte nonce in the DJB layout.
    std::mt19937_64 rng(7);
    uint8_t key[32], nonce[8];
    for (auto &b : key) b = (uint8_t)rng();
    for (auto &b : nonce) b = (uint8_t)rng();
    const uint64_t ctr = 0xfffffffeULL; // the counter crosses 32 bits
    std::vector<uint8_t> msg(3 * 64 + 17), ours(msg.size());
    for (auto &b : msg) b = (uint8_t)rng();
    EXPECT_EQ(crypto_chacha20_djb(ours.data(), msg.data(), msg.size(), key, nonce, ctr), ctr + 4);

    for (size_t blk = 0; blk * 64 < msg.size(); blk++) {
        uint8_t iv[16];
        uint64_t c = ctr + blk;
        for (int i = 0; i < 8; i++) iv[i] = (uint8_t)(c >> (8 * i));
        std::memcpy(iv + 8, nonce, 8);
        EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
        ASSERT_EQ(EVP_EncryptInit_ex(x, EVP_chacha20(), nullptr, key, iv), 1);
        size_t n = std::min<size_t>(64, msg.size() - blk * 64);
        uint8_t ref[64];
        int outl = 0;
        ASSERT_EQ(EVP_EncryptUpdate(x, ref, &outl, msg.data() + blk * 64, (int)n), 1);
        EVP_CIPHER_CTX_free(x);
        EXPECT_EQ(0, std::memcmp(ref, ours.data() + blk * 64, n)) << "block " << blk;
    }

    // Splitting at a block boundary and continuing from the returned counter
    // gives the same stream; in-place operation works.
    std::vector<uint8_t> split = msg;
    uint64_t next = crypto_chacha20_djb(split.data(), split.data(), 64, key, nonce, ctr);
    crypto_chacha20_djb(split.data() + 64, split.data() + 64, split.size() - 64, key, nonce, next);
    EXPECT_EQ(split, ours);
}

TEST(Facade, Ed25519KeyPairWipesSeedAndLaysOutSeedThenPublic)
{
    auto seed_v = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    auto pub_v = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    uint8_t seed[32], sk[64], pk[32];
    std::memcpy(seed, seed_v.data(), 32);
    crypto_ed25519_key_pair(sk, pk, seed);
    EXPECT_EQ(std::vector<uint8_t>(seed, seed + 32), std::vector<uint8_t>(32, 0));
    EXPECT_EQ(std::vector<uint8_t>(pk, pk + 32), pub_v);
    EXPECT_EQ(std::vector<uint8_t>(sk, sk + 32), seed_v);
    EXPECT_EQ(std::vector<uint8_t>(sk + 32, sk + 64), pub_v);

    uint8_t sig[64];
    crypto_ed25519_sign(sig, sk, nullptr, 0);
    EXPECT_EQ(std::vector<uint8_t>(sig, sig + 64),
              unhex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                    "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
    EXPECT_EQ(crypto_ed25519_check(sig, pk, nullptr, 0), 0);
    const uint8_t m = 'x';
    EXPECT_EQ(crypto_ed25519_check(sig, pk, &m, 1), -1);
    sig[10] ^= 1;
    EXPECT_EQ(crypto_ed25519_check(sig, pk, nullptr, 0), -1);
}

TEST(Facade, X25519KnownAnswerAndLowOrderPointGivesZero)
{
    auto a = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    auto b_pub = unhex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    uint8_t shared[32], a_pub[32];
    crypto_x25519(shared, a.data(), b_pub.data());
    EXPECT_EQ(std::vector<uint8_t>(shared, shared + 32),
              unhex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
    crypto_x25519_public_key(a_pub, a.data());
    EXPECT_EQ(std::vector<uint8_t>(a_pub, a_pub + 32),
              unhex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));

    uint8_t zero_point[32] = {};
    std::memset(shared, 0xaa, sizeof shared);
    crypto_x25519(shared, a.data(), zero_point);
    EXPECT_EQ(std::vector<uint8_t>(shared, shared + 32), std::vector<uint8_t>(32, 0));
}

TEST(Facade, Poly1305AndSha512KnownAnswers)
{
    auto key = unhex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
    const char *msg = "Cryptographic Forum Research Group";
    uint8_t tag[16];
    crypto_poly1305(tag, (const uint8_t *)msg, std::strlen(msg), key.data());
    EXPECT_EQ(std::vector<uint8_t>(tag, tag + 16), unhex("a8061dc1305136c6c22b8baf0c0127a9"));

    auto abc = unhex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    uint8_t h[64];
    crypto_sha512(h, (const uint8_t *)"abc", 3);
    EXPECT_EQ(std::vector<uint8_t>(h, h + 64), abc);

    crypto_sha512_ctx ctx;
    crypto_sha512_init(&ctx);
    crypto_sha512_update(&ctx, (const uint8_t *)"a", 1);
    crypto_sha512_update(&ctx, nullptr, 0);
    crypto_sha512_update(&ctx, (const uint8_t *)"bc", 2);
    crypto_sha512_final(&ctx, h);
    EXPECT_EQ(std::vector<uint8_t>(h, h + 64), abc);
    crypto_sha512_ctx zero{};
    EXPECT_EQ(0, std::memcmp(&ctx, &zero, sizeof ctx)) << "final wipes the context";
}

// A wipe right before an object's lifetime ends is a dead store that an
// optimiser may drop; crypto_wipe must survive it. The storage outlives the
// object, so the test may look at it afterwards.
struct Secret {
    uint8_t k[64];
};

__attribute__((noinline)) void use_and_end_secret(unsigned char *storage)
{
    auto *s = new (storage) Secret;
    for (size_t i = 0; i < sizeof s->k; i++)
        s->k[i] = (uint8_t)(0xa5 ^ i);
    volatile uint8_t sink = s->k[3];
    (void)sink;
    crypto_wipe(s->k, sizeof s->k);
    s->~Secret();
}

TEST(Facade, WipeSurvivesTheEndOfTheObject)
{
    alignas(Secret) unsigned char storage[sizeof(Secret)];
    std::memset(storage, 0x11, sizeof storage);
    use_and_end_secret(storage);
    for (unsigned char c : storage)
        ASSERT_EQ(c, 0);
    crypto_wipe(nullptr, 0); // harmless
}

// ---- wire buffers -------------------------------------------------------

TEST(Wbuf, CapAndStickyFailure)
{
    wbuf b;
    wb_init(&b, 8);
    for (int i = 0; i < 8; i++)
        wb_u8(&b, (uint8_t)i);
    EXPECT_FALSE(b.oom);
    EXPECT_EQ(b.len, 8u);
    wb_u8(&b, 9);
    EXPECT_TRUE(b.oom);
    EXPECT_EQ(b.len, 8u);
    wb_u8(&b, 1);
    EXPECT_EQ(b.len, 8u);
    EXPECT_EQ(wb_reserve(&b, 0), -1) << "sticky";
    wb_reset(&b);
    EXPECT_FALSE(b.oom);
    EXPECT_EQ(b.len, 0u);
    wb_free(&b);
    EXPECT_EQ(b.p, nullptr);

    wb_init(&b, 0);
    EXPECT_EQ(b.max, WB_DEFAULT_MAX);
    wb_u8(&b, 1);
    EXPECT_EQ(b.cap, 256u);
    wb_put(&b, std::string(300, 'x').data(), 300);
    EXPECT_EQ(b.cap, 512u);
    EXPECT_EQ(wb_reserve(&b, SIZE_MAX), -1);
    EXPECT_TRUE(b.oom);
    wb_free(&b);
}

TEST(Wbuf, TypesAndMpint)
{
    struct { const char *in; const char *out; } rows[] = {
        {"000080", "000000020080"},
        {"0000", "00000000"},
        {"", "00000000"},
        {"7f", "000000017f"},
        {"80", "000000020080"},
        {"0102", "000000020102"},
    };
    for (auto &r : rows) {
        wbuf b;
        wb_init(&b, 0);
        auto in = unhex(r.in);
        wb_mpint(&b, in.data(), in.size());
        EXPECT_EQ(bytes_of(b), unhex(r.out)) << r.in;
        wb_free(&b);
    }

    wbuf b;
    wb_init(&b, 0);
    wb_u32(&b, 0x01020304);
    wb_u64(&b, 0x0506070809101112ULL);
    wb_cstr(&b, "ab");
    wb_str(&b, nullptr, 0);
    EXPECT_EQ(bytes_of(b), unhex("01020304050607080910111200000002616200000000"));
    wb_consume(&b, 4);
    EXPECT_EQ(b.len, 18u);
    EXPECT_EQ(b.p[0], 0x05);
    size_t cap = b.cap;
    wb_consume(&b, 1000);
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(b.cap, cap);
    wb_free(&b);
}

TEST(Rbuf, ReadsAndStickyErrors)
{
    auto d = unhex("0000000300000501" "00000001ff");
    rbuf r;
    rb_init(&r, d.data(), d.size());
    size_t n = 99;
    const uint8_t *p = rb_mpint(&r, &n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(p[0], 5);
    EXPECT_EQ(rb_bool(&r), 1);
    EXPECT_EQ(rb_mpint(&r, &n), nullptr) << "negative mpint";
    EXPECT_TRUE(r.err);
    EXPECT_EQ(rb_left(&r), 0u);

    auto z = unhex("00000000");
    rb_init(&r, z.data(), z.size());
    n = 7;
    EXPECT_NE(rb_mpint(&r, &n), nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(r.err);

    auto s = unhex("00000005616263" "01");
    rb_init(&r, s.data(), s.size());
    n = 42;
    EXPECT_EQ(rb_str(&r, &n), nullptr);
    EXPECT_EQ(n, 42u) << "length left alone on failure";
    EXPECT_EQ(rb_u8(&r), 0) << "every later read fails too";

    auto t = unhex("00000003616263" "00000004616263640000000361006200000002");
    rb_init(&r, t.data(), t.size());
    char out[4] = "zz";
    EXPECT_EQ(rb_cstr(&r, out, sizeof out), 0);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(rb_cstr(&r, out, sizeof out), -1);
    EXPECT_STREQ(out, "");
    rb_init(&r, t.data() + 15, t.size() - 15);
    EXPECT_EQ(rb_cstr(&r, out, sizeof out), -1) << "NUL inside";
    rb_init(&r, t.data() + 22, t.size() - 22);
    EXPECT_EQ(rb_cstr(&r, out, sizeof out), -1) << "declared length past the end";

    rb_init(&r, d.data(), 3);
    EXPECT_EQ(rb_u32(&r), 0u);
    EXPECT_TRUE(r.err);
    EXPECT_EQ(rb_raw(&r, 0), nullptr);
}

TEST(NameList, ContainsAndPick)
{
    const char *l = "ext-info-c,x";
    EXPECT_EQ(nl_contains(l, 12, "ext-info-c"), 1);
    EXPECT_EQ(nl_contains(l, 12, "ext-info"), 0);
    EXPECT_EQ(nl_contains(l, 12, "x"), 1);
    EXPECT_EQ(nl_contains("", 0, ""), 1) << "the empty list holds an empty entry";
    EXPECT_EQ(nl_contains("a,,b", 4, ""), 1);

    std::string big(128, 'q');
    struct { std::string client; const char *server; int rc; const char *pick; } rows[] = {
        {"b,a", "a,b", 0, "b"},
        {",x", "x", 0, "x"},
        {"", "a", -1, ""},
        {"c,d", "a,b", -1, ""},
        {big, big.c_str(), -1, ""},
        {big + ",a", "a", 0, "a"},
        {"A", "a", -1, ""},
    };
    for (auto &r : rows) {
        char out[256] = "";
        EXPECT_EQ(nl_pick(r.client.data(), r.client.size(), r.server, out, sizeof out), r.rc)
            << r.client;
        if (r.rc == 0) {
            EXPECT_STREQ(out, r.pick);
        }
    }
    char small[4];
    EXPECT_EQ(nl_pick("abcd,ab", 7, "abcd,ab", small, sizeof small), 0);
    EXPECT_STREQ(small, "ab") << "entries that do not fit are skipped";
}

// ---- runtime state ------------------------------------------------------

TEST(Runtime, DefaultsApplyOnceAndVersion)
{
    g_init();
    {
        plat_lock lk(G.mu);
        EXPECT_EQ(G.max_conns, 16);
        EXPECT_EQ(G.idle_s, 600);
        EXPECT_EQ(G.grace_s, 60);
        EXPECT_EQ(G.rekey_bytes, 1073741824LL);
        EXPECT_EQ(G.rekey_s, 3600);
        EXPECT_EQ(G.exec_timeout_ms, 30000);
        EXPECT_EQ(G.exec_max_out, 16777216);
    }
    ASSERT_EQ(qzsshs_set_limits(16, 5, 60), 0);
    g_init();
    {
        plat_lock lk(G.mu);
        EXPECT_EQ(G.idle_s, 5) << "defaults are never re-applied";
    }
    ASSERT_EQ(qzsshs_set_limits(16, 600, 60), 0);
    EXPECT_STREQ(qzsshs_version(), "1.0.2");
    set_err("%s: %d", "x", 1);
    EXPECT_STREQ(qzsshs_last_error(), "x: 1");
    set_err("%s", std::string(600, 'e').c_str());
    EXPECT_EQ(std::strlen(qzsshs_last_error()), 511u);
}

TEST(Runtime, LogRingWrapsAndCuts)
{
    int before = qzsshs_log_count();
    for (int i = 0; i < 300; i++)
        slog(QZSSHS_LOG_INFO, "line %d", i);
    EXPECT_EQ(qzsshs_log_count(), 256);
    ASSERT_EQ(before, 0) << "this test needs a fresh log";
    EXPECT_STREQ(qzsshs_log_line(0), "line 44") << "the 45th line logged is the oldest kept";
    EXPECT_STREQ(qzsshs_log_line(255), "line 299");
    EXPECT_STREQ(qzsshs_log_line(256), "");
    EXPECT_STREQ(qzsshs_log_line(-1), "");
    slog(QZSSHS_LOG_INFO, "%s", std::string(400, 'L').c_str());
    EXPECT_EQ(std::strlen(qzsshs_log_line(255)), 319u);
    EXPECT_EQ(qzsshs_log_to_stderr(0), 0);
}

TEST(Platform, PollSeesPeerCloseAsReadableAndClockMoves)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(plat_sock_nonblock(sv[0]), 0);
    EXPECT_EQ(plat_poll1(sv[0], PLAT_POLL_IN, 0), 0);
    EXPECT_EQ(plat_poll1(sv[0], PLAT_POLL_IN | PLAT_POLL_OUT, 0), PLAT_POLL_OUT);
    char c;
    EXPECT_EQ(recv(sv[0], &c, 1, 0), -1);
    EXPECT_EQ(plat_would_block(), 1);
    close(sv[1]);
    EXPECT_EQ(plat_poll1(sv[0], PLAT_POLL_IN, 1000) & PLAT_POLL_IN, PLAT_POLL_IN);
    EXPECT_EQ(recv(sv[0], &c, 1, 0), 0);
    plat_sock_close(sv[0]);
    plat_sock_close(-1);

    uint64_t t0 = plat_now_ms();
    plat_sleep_ms(20);
    EXPECT_GE(plat_now_ms() - t0, 19u);
}

} // namespace
