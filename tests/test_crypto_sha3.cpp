// SHA3-256, SHA3-512, SHAKE128 and SHAKE256: published digests, then
// libcrypto as the oracle for every input length 0..300, fed one-shot, byte
// by byte and in random pieces, with SHAKE's output squeezed in random
// pieces across several blocks.
#include "crypto.h"

#include "support/testutil.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>

namespace {

using qzt::bytes;
using qzt::random_bytes;
using qzt::unhex;

enum class fn { sha3_256, sha3_512, shake128, shake256 };

struct fn_row {
    fn f;
    const char *name;
    size_t rate;
};

constexpr fn_row FUNCTIONS[] = {
    {fn::sha3_256, "SHA3-256", 136},
    {fn::sha3_512, "SHA3-512", 72},
    {fn::shake128, "SHAKE128", 168},
    {fn::shake256, "SHAKE256", 136},
};

bool is_shake(fn f)
{
    return f == fn::shake128 || f == fn::shake256;
}

const EVP_MD *ossl_md(fn f)
{
    switch (f) {
    case fn::sha3_256:
        return EVP_sha3_256();
    case fn::sha3_512:
        return EVP_sha3_512();
    case fn::shake128:
        return EVP_shake128();
    case fn::shake256:
        return EVP_shake256();
    }
    return nullptr;
}

// outlen is the digest size for SHA-3, any length for SHAKE.
bytes ossl_hash(fn f, const bytes &m, size_t outlen)
{
    bytes out(outlen);
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestInit_ex(c, ossl_md(f), nullptr), 1);
    EXPECT_EQ(EVP_DigestUpdate(c, m.data(), m.size()), 1);
    if (is_shake(f)) {
        EXPECT_EQ(EVP_DigestFinalXOF(c, out.data(), out.size()), 1);
    } else {
        unsigned len = 0;
        EXPECT_EQ(EVP_DigestFinal_ex(c, out.data(), &len), 1);
        EXPECT_EQ(len, outlen);
    }
    EVP_MD_CTX_free(c);
    return out;
}

size_t digest_len(fn f)
{
    return f == fn::sha3_512 ? 64 : 32;
}

void init(fn f, qz_sha3_ctx *c)
{
    switch (f) {
    case fn::sha3_256:
        qz_sha3_init(c, 32);
        break;
    case fn::sha3_512:
        qz_sha3_init(c, 64);
        break;
    case fn::shake128:
        qz_shake128_init(c);
        break;
    case fn::shake256:
        qz_shake256_init(c);
        break;
    }
}

void absorb(fn f, qz_sha3_ctx *c, const uint8_t *p, size_t n)
{
    if (is_shake(f))
        qz_shake_absorb(c, p, n);
    else
        qz_sha3_update(c, p, n);
}

// A piece length for splitting: a quarter are empty, the rest up to 200
// bytes so that pieces both fall inside a block and span several.
size_t piece(std::mt19937_64 &rng, size_t left)
{
    if (rng() % 4 == 0)
        return 0;
    const size_t take = 1 + rng() % 200;
    return take < left ? take : left;
}

// Absorbs m in pieces chosen by `mode` (0 one call, 1 byte by byte, 2
// random), then takes outlen bytes: a SHA-3 final, or SHAKE squeezes in
// random pieces (one piece in mode 0).
bytes run(fn f, std::mt19937_64 &rng, const bytes &m, size_t outlen, int mode)
{
    qz_sha3_ctx c;
    init(f, &c);
    size_t off = 0;
    while (off < m.size()) {
        const size_t take = mode == 0 ? m.size() : mode == 1 ? 1 : piece(rng, m.size() - off);
        absorb(f, &c, m.data() + off, take);
        off += take;
    }
    absorb(f, &c, m.data() + off, 0);
    bytes out(outlen);
    if (!is_shake(f)) {
        qz_sha3_final(&c, out.data());
        return out;
    }
    off = 0;
    while (off < outlen) {
        const size_t take = mode == 0 ? outlen : piece(rng, outlen - off);
        qz_shake_squeeze(&c, out.data() + off, take);
        off += take;
    }
    qz_shake_squeeze(&c, out.data() + off, 0);
    qz_shake_wipe(&c);
    return out;
}

TEST(Sha3, PublishedDigests)
{
    struct {
        fn f;
        std::string msg;
        const char *digest;
    } rows[] = {
        {fn::sha3_256, "", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
        {fn::sha3_256, "abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
        {fn::sha3_512, "abc",
         "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
         "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"},
        {fn::shake128, "", "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"},
        {fn::shake256, "",
         "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"
         "d75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be"},
    };
    std::mt19937_64 rng(1);
    for (auto &r : rows) {
        const bytes want = unhex(r.digest);
        EXPECT_EQ(run(r.f, rng, bytes(r.msg.begin(), r.msg.end()), want.size(), 0), want)
            << (int)r.f << " " << r.msg;
    }
    // The one-shot forms.
    bytes d256(32), d512(64);
    qz_sha3_256("abc", 3, d256.data());
    qz_sha3_512("abc", 3, d512.data());
    EXPECT_EQ(d256, unhex(rows[1].digest));
    EXPECT_EQ(d512, unhex(rows[2].digest));
}

TEST(Sha3, EveryLengthUpTo300MatchesLibcryptoWhateverThePieces)
{
    // Every length crosses all three rates' padding boundaries (rate - 1 puts
    // the domain bits and the final pad bit in one byte). SHAKE outputs of
    // up to three blocks and a bit, in random squeezes, cover the permutation
    // between output blocks.
    std::mt19937_64 rng(0x5a3);
    for (const fn_row &row : FUNCTIONS) {
        for (size_t len = 0; len <= 300; len++) {
            const bytes m = random_bytes(rng, len);
            const size_t outlen = is_shake(row.f) ? 1 + rng() % (3 * row.rate + 17)
                                                  : digest_len(row.f);
            const bytes want = ossl_hash(row.f, m, outlen);
            for (int mode : {0, 1, 2, 2})
                ASSERT_EQ(run(row.f, rng, m, outlen, mode), want)
                    << row.name << " len " << len << " out " << outlen << " mode " << mode;
        }
    }
}

TEST(Sha3, ShakeOutputIsOneStreamAtEveryBlockEdge)
{
    // Squeezes that end exactly on a block edge, just before it and just
    // after it, then a long tail: the stream equals one long squeeze.
    std::mt19937_64 rng(0x5a4);
    const bytes m = random_bytes(rng, 33);
    for (const fn_row &row : FUNCTIONS) {
        if (!is_shake(row.f))
            continue;
        const size_t total = 5 * row.rate;
        const bytes want = ossl_hash(row.f, m, total);
        for (size_t first : {row.rate - 1, row.rate, row.rate + 1, 2 * row.rate}) {
            qz_sha3_ctx c;
            init(row.f, &c);
            absorb(row.f, &c, m.data(), m.size());
            bytes out(total);
            qz_shake_squeeze(&c, out.data(), first);
            qz_shake_squeeze(&c, out.data() + first, row.rate);
            qz_shake_squeeze(&c, out.data() + first + row.rate, total - first - row.rate);
            qz_shake_wipe(&c);
            EXPECT_EQ(out, want) << row.name << " first " << first;
        }
    }
}

TEST(Sha3, FinalWritesOnlyTheDigestAndWipesTheContext)
{
    for (const fn_row &row : FUNCTIONS) {
        if (is_shake(row.f))
            continue;
        qz_sha3_ctx c;
        init(row.f, &c);
        qz_sha3_update(&c, "secret key material", 19);
        bytes out(80, 0xa5);
        qz_sha3_final(&c, out.data());
        const size_t dl = digest_len(row.f);
        EXPECT_EQ(bytes(out.begin(), out.begin() + (long)dl),
                  ossl_hash(row.f, bytes{'s', 'e', 'c', 'r', 'e', 't', ' ', 'k', 'e', 'y', ' ',
                                         'm', 'a', 't', 'e', 'r', 'i', 'a', 'l'},
                            dl));
        EXPECT_EQ(bytes(out.begin() + (long)dl, out.end()), bytes(80 - dl, 0xa5)) << row.name;
        const bytes zero(sizeof c, 0);
        EXPECT_EQ(std::memcmp(&c, zero.data(), sizeof c), 0) << row.name;
    }
}

} // namespace
