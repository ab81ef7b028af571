// sntrup761: the published known-answer vectors (key pair, ciphertext and
// key from their deterministic generator), round trips of fresh keys, the
// rejection key for every kind of altered ciphertext, and the random
// source's failures and retries. libcrypto's SHA-512 is the oracle for the
// rejection key.
#include "crypto.h"

#include "support/testutil.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using qzt::bytes;
using qzt::unhex;

// That is 3044 bytes. test_source compares each request's length with this value to decide whether
// to cut the request into single words.
constexpr size_t WORDS = 4 * 761; // one request for a random polynomial

// ---- the vectors' generator --------------------------------------------------

// The generator of the published vectors: AES-256 CTR_DRBG without a
// derivation function, seeded with 48 bytes, no reseeding. Each request
// ends with an update that discards the rest of its last block, so the
// bytes depend on how a stream is cut into requests.
struct ctr_drbg {
    // The whole state of the generator: the AES key and a 128-bit counter. Both change after every
    // request, so two instances agree only if they were seeded alike and asked for the same
    // lengths in the same order.
    uint8_t key[32] = {}, v[16] = {};

    // The counter is stepped before it is encrypted, so the stored v is the last value used, not
    // the next one. The schedule in a must belong to the current key; the callers build it once
    // per request or update.
    void next_block(const qz_aes_ctx *a, uint8_t out[16])
    {
        // Adds one to v as a big-endian number, with the work done in the loop condition. A byte
        // that wraps to 0 carries into the one before it: an ending of 01 ff becomes 02 00 and the
        // loop stops there. Sixteen ff bytes wrap to all zero.
        for (int j = 15; j >= 0 && ++v[j] == 0; j--) {
        }
        qz_aes_encrypt(a, v, out);
    }
    // Replaces key and counter with 48 fresh bytes of output, XORed with the 48 bytes at provided
    // if there are any. A null pointer means no extra input, which is how generate calls it.
    void update(const uint8_t *provided)
    {
        qz_aes_ctx a;
        qz_aes_setkey(&a, key, 256);
        // Three blocks are collected here first because all of them must come from the old key and
        // counter; writing into v directly would disturb the count between blocks.
        uint8_t t[48];
        for (int i = 0; i < 3; i++)
            next_block(&a, t + 16 * i);
        for (int i = 0; provided != nullptr && i < 48; i++)
            t[i] ^= provided[i];
        std::memcpy(key, t, 32);
        std::memcpy(v, t + 32, 16);
    }
    // Starts from an all-zero key and counter, so an object that was already used can be seeded
    // again and gives the same stream as a new one.
    void init(const uint8_t seed[48])
    {
        std::memset(key, 0, sizeof key);
        std::memset(v, 0, sizeof v);
        update(seed);
    }
    // A request of n bytes encrypts n / 16 blocks, rounded up, and then three more in the update.
    // A 4-byte request therefore costs four encryptions and drops 12 bytes of its only output
    // block.
    void generate(uint8_t *out, size_t n)
    {
        qz_aes_ctx a;
        qz_aes_setkey(&a, key, 256);
        while (n > 0) {
            uint8_t b[16];
            next_block(&a, b);
            // The last block may be used in part: for n = 20 the copies are 16 and then 4 bytes.
            size_t k = n < 16 ? n : 16;
            std::memcpy(out, b, k);
            out += k;
            n -= k;
        }
        // Even a request that ends on a block boundary changes key and counter here, so two
        // requests of 16 bytes differ from one of 32 after the first block.
        update(nullptr);
    }
};

// What the scheme's random source is handed in these tests. Requests are
// numbered from 0; fail_at makes one fail, zero_g answers the first few
// with words that make g = 0 (not invertible) without touching the DRBG.
struct source_state {
    // The counter includes requests that fail. The default fail_at of -1 matches no request, as
    // numbering starts at 0, and zero_g = 0 sends every request to the DRBG.
    ctr_drbg drbg;
    int requests = 0;
    int fail_at = -1;
    int zero_g = 0;
};
// Global because the callback receives only a buffer and a length, with no context pointer. Tests
// that pass test_source call reset_source first, so nothing carries over from an earlier test.
source_state S;

// The seed must hold 48 bytes, since init reads that many without a length. The assignment also
// clears fail_at and zero_g, so a test sets those after this call, not before.
void reset_source(const bytes &seed)
{
    S = source_state{};
    S.drbg.init(seed.data());
}

int test_source(void *buf, size_t n)
{
    // Counted before the failure check, so the failing request is included: with fail_at = 2 the
    // count stands at 3 when the caller sees the error.
    const int k = S.requests++;
    auto *p = static_cast<uint8_t *>(buf);
    // Fails before writing to the buffer or advancing the DRBG.
    if (k == S.fail_at)
        return -1;
    // Setting every fourth byte to 0x20 gives the little-endian word 0x20000000, which is 2^29.
    // Tripled and shifted right by 30 bits, that is 1.5 rounded down to 1.
    if (k < S.zero_g) {
        // ((w & 0x3fffffff) * 3) >> 30 is 1 for w = 2^29: every coefficient 0.
        for (size_t i = 0; i < n; i++)
            p[i] = i % 4 == 3 ? 0x20 : 0;
        return 0;
    }
    // The vectors' generator was asked for each 32-bit word on its own; the
    // scheme asks for all of a polynomial's words at once.
    if (n == WORDS) {
        // This makes 761 separate requests, each with its own update. A single request for 3044
        // bytes would agree in the first word and then diverge, and the published keys would not
        // come out.
        for (size_t i = 0; i < n; i += 4)
            S.drbg.generate(p + i, 4);
    } else {
        S.drbg.generate(p, n);
    }
    return 0;
}

// The digest comes from the project's own qz_sha256, so a mismatch in the vector test can also
// point to that function. The byte-for-byte checks of vector 0 do not depend on it.
bytes sha256_of(const uint8_t *p, size_t n)
{
    bytes d(32);
    qz_sha256(p, n, d.data());
    return d;
}

// Hashes the byte b, then x, then the optional y, and keeps the first 32 of SHA-512's 64 bytes.
// The leading byte keeps uses apart: the rejection test passes 3 to hash rho and 0 to derive the
// key.
bytes sha512_prefix(uint8_t b, const bytes &x, const uint8_t *y = nullptr, size_t yn = 0)
{
    bytes in{b};
    in.insert(in.end(), x.begin(), x.end());
    if (y != nullptr)
        in.insert(in.end(), y, y + yn);
    // EVP_Digest writes the full 64 bytes, so the buffer is cut to 32 only afterwards.
    bytes out(64);
    unsigned len = 0;
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
    // cannot be used in a function that returns one.
    EXPECT_EQ(EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_sha512(), nullptr), 1);
    out.resize(32);
    return out;
}

// The buffers are sized up front because the key functions are given bare pointers and no lengths.
struct keypair {
    bytes pk = bytes(QZ_SNTRUP761_PK), sk = bytes(QZ_SNTRUP761_SK);
};

// Draws from qz_random, so the keys differ from run to run. Tests built on them can check only how
// outputs relate to each other, not fixed bytes.
keypair fresh_keys()
{
    keypair k;
    EXPECT_EQ(qz_sntrup761_keygen(k.pk.data(), k.sk.data(), qz_random), 0);
    return k;
}

// ---- published vectors ---------------------------------------------------------

// The first two known-answer vectors of the third-round submission (as the
// IETF draft on sntrup761 reprints them). Vector 0 is kept whole, vector 1
// as SHA-256 digests of its key pair and ciphertext.
const char *const V0_SEED = "061550234d158c5ec95595fe04ef7a25767f2e24cc2bc479"
                            "d09d86dc9abcfde7056a8c266f9ef97ed08541dbd2e1ffa1";
// The public key lies inside the secret key at bytes 382 to 1539, which is why vector 0 has no
// separate public key constant. The 191 bytes of rho follow it, at 1540 to 1730.
const char *const V0_SK =
    "55565515155545556569159955a255545545616145059455655691505589561554885295"
    "5456550098544995555aa5465400a5555558956510a6515596559665996a449154154144"
    "65565555551105624156954944626940555555165665955555a515915559565915656515"
    "42404089195454566955859064258656285054569505a6a9569494466614155801155650"
    "55485955259049a5545525455504526a195455554185525a899625525556582484644514"
    "55658965625851545915018508154a51a0448959112a286212608a52911a949119a28956"
    "64165900a861541a200a52104029544600425a5a1198101a1a50a094a551425a484959a1"
    "506486a618555a89905615029622a2a46696a2a6595a46682622525050489a8040562808"
    "168156854185026540a1059a94aaa291811948a259816991110951802409aa5a2a062900"
    "92451446655608404096898aa56220562285150891914066110a0905a841044865042a26"
    "88aa12441aaa46064669155555a2109659299922820036c969cf1008a6aa9551a784941c"
    "65a9bf68c2dc33fa36b5d266b25171b346679f2d22bf3123a79c790d6dec68e1bc44420a"
    "6824f5357c78e3c336fee0551e620dcb975f563682a312a3353b521c727f57cabed0c322"
    "8f09317cae8b58158ebf5b26bdc6e6365aa601acad2abd37f5830d0bbfe355705c0a62b7"
    "6a5c910ad04e55e5dad749c7393d2e2e8ab643e62e4757ad2201caa33203f53b4a9d4757"
    "e7274d72bdb036a31d7de11e5d1c66cf3059f33b6a2972c1e1d9c9fb2aebc78b2c055d48"
    "d79c3a7c996c08b7def0791cde895053885d8da1d254ee19c090af34f4720b0b77139108"
    "d8498982feab0b54934cee3dcd24b049f981a84c928028a64a26cdf87052313c3e50b2e1"
    "f539394502433c0962996c3599189b15174281b6595b567b8c4cd80902860e613ae1906a"
    "55607cbf0e11ad6c0c0df38c006a5f535fa6e6fb49d10b78b9cb6473bf0630518db6fdec"
    "fd70ded201c7e35ffb3bb78d8aec181f6de960c316fe354b7cc69e8048201965aafef4ea"
    "3f808737ff45255a1779de57a4b68db587263d7b7f6cb07d8b01224dd291237efd9c0167"
    "6e30154a2a7d60174536580fe64efedda5fb42c13ed8c5768a3cbcae7a2343b3128cd5c1"
    "c663a07c7dc0e1e2642c0d9a02f349c964154a6c4308d8ecf30f47e9a81eed2a32a2bb44"
    "dfc36a28a66ae77bb139fa416b6327eefe33632469ccc21229587573c4f7752ce1cc79ca"
    "0c6bda08cd79e25720d2d9092ea2ab13f31e9a3af1c69fc6379d8e2ad2b87b514c817a08"
    "7338b7b0736b8954de9223225b40079c92601248c14b2104901e74f849d9eee9f5636c1d"
    "ad6031ab477c573197e7eb6ce535d9f0f69183dd9df5521595e5c9e98d846ce08aa655b7"
    "0cc0d8041401929690298f645d9112dbb03b189cdb1fcf4d512f6874b409bf55ee1cc284"
    "a05b698b8818f043c2591c9f4aba29cf4259915d6a0be71b6b93963c618cbb567838e5ea"
    "de6500de9ad250083a01eb3eb44c00eecb2b0f874cda165faa6524ca13d435c938db9469"
    "292fe97283c69222107ea2f9efca1b6d41dca5b149b2a8cc2244a1bc54261cc11742acd2"
    "7b7f2352c33fb83fe143386479d78d6d5c3e51684b60a56714182449c94327139b0289b9"
    "bde0ae3fef319fe2c605ab5507c894d2c2761a3bd3ea30f4ba928f9f23303061617e2f04"
    "2dcf229aff2c9345a6b3cdcf90d3e3bcc3a1110c85616bd585c31cde3e69adc12a18bfa5"
    "797df0543435a7c874a8acf3786fccba4a6ceaa65e5666230aa7206ae78eb1b98cb52365"
    "08e6357e18cccfaec5693532be4ee38022c48fe94f62b0293a088bf4d737f48748f23bcb"
    "338b58b4d666ad3c64e9ecd07265f971b07af716d4a5b719c3f5fe35744734cba5430381"
    "661e372b6f6510d61b11e4697a1a961589949dba53b5bc5bdb76fa09324387d799536506"
    "182eff7078034b34e1ddd2612b0a40e7f1a294fba869da2e46c4c36bb08c7e9bef09a944"
    "59e8fc2d3cc579d15284df1f19ef77e03041511acc39bf9ca8ac8de6a0e5eea0bbd4289b"
    "6dae38e9e82eb50a0397b3ee6c52fbdc7deea2c376825e89016c859b09488548bf76ca62"
    "d696df94a61e8f0e13c69ee816ce5aa2768987b0a782d74c673ec0059fa532ae97f8bdf9"
    "0f90130926654fb8b469d772049d72a8375cd8459d06cc1b90633eb3a899685d21491b50"
    "62a9fc73fb6e878d7a73198efa0b569d9ce665ce126ffdc9862eb00d11f457a7995555f7"
    "c92011c24e1cec45c270fb5f121f08177f97fc3f631c0ef86a92e99d557fb69a0f6fcd8b"
    "1c0ef94aa7429b3a8a11614d847202d3d04a98313fc0d63abf9fd75ca321c879458bf883"
    "7b7e74ccf5179c7714fa9800d1821ee3f9639d28136b7910872631f85ae7b6dd289e0103"
    "4217210859d4e53c65487ce38aff621da76ba1c4e2e77ed5380b47b8d983ccb5bb793e";
// The first 1007 bytes are the rounded polynomial and the confirmation hash follows them. The
// rejection test picks the bytes it alters by this boundary.
const char *const V0_CT =
    "84f327d38929039ef84366ab796a96e6cc268454d5ad8d05410d3e969b6d228b6ced2cba"
    "d7bab3b4b7ee453747d3331d43b21cd2ecc3bf557d696e81773ee69f687fe1f61e63742a"
    "f913a35418575467118409d4ffdbbac5ca062dff3f04d76154d17ec34212debfca967a91"
    "e461f73786d949d6a9765140b9dc7849639a487058f45dda919576090d35e783804ba7b8"
    "b33b5c6a8c1ebb7c39f042696cf9f2b624d26ea5d6d101489e242cc35126b573928b6b8b"
    "f9945269ad22e7da70ccb7dc374f75641978d5f6d5f540a1169eb098570a7cfd65c9257c"
    "4c196f42c6da4f4466d8f11a17c6a75a9bdd45b5ac77a8367b005ed22141a81b995a19e4"
    "dc9e6743b4b45e0329e7a00d3ff90c7a917cdc9ca75a34fffdd9a321751b5c8b2ab9e1ea"
    "037cf45c04b412a97f52e7c6d66508456d9117961257b4f50bb9f500de99b6f061c377d4"
    "4f495d711ab2ed3e88ccf14df10f8c60bd00e29cd83ad160faef2984fac7e897cbb8cda1"
    "44d50e4c1ad20238a2617598da6efe786aa82e0931b0b5d1a7fa024b856353afaedb0a11"
    "50a42da182353ce5a00403bb6b7a13effc14b0fd97e1117302ed8a66faaed88b43b34cfc"
    "73cb33e49a4c34d0bfdee2feadc2b4c8bb1ec41215586fc66550d496373305b99cee254e"
    "ac71d3cdac689a777062acae65b031b5a1a973835be6a4bb061f178531c45de3b33e7763"
    "b483621821e037fe5ef48fd971d8d2befda63250e9b1181d8b8086bed9cda8cde6644cde"
    "8ebf7c1f1038afe798a2a4c492b603b7f4f8805d0fdf19d8274888cebec3043cc9acf024"
    "bd30d8b0d28d311985930110386598775cf84e0848b11e090905a65f56142fc17d257353"
    "6fc51e7d5b2e0ff7b09471155008561156fbaec215031ed0d844eb14d6c609173355fff8"
    "ae22c6e5bccd19b2832e5fbe625c2c0e516e1369d1fcf49a5fdbaf8cf572f04317db8ed7"
    "0ee1605b96d077b4f054c72b139f5bcaa5bb627e39be5bcc97af922c5e70835bd918281b"
    "95e557fc86a43c75980a0d9f0f9162f230014cd867dd07db23260934546c04499d6b8627"
    "b8d5dec73fa45327f84983529baf3aa10e885724fe76055099d136ccaacc159b4ce38784"
    "404cc9b04723910f990af77c64d42a29d784fc897955758f1d2a12bb7c6f6a8e5b94efa7"
    "40f662cf0da2d099c61ee1cc6b661a64f0887b805af53c7b64c4456daf228582c1b2212a"
    "8f718e56df6b72d7efa0c5d26582ce96aefce13cb2830c3fb32e5115aacc20d3a335f7a4"
    "c12e0cd1de532d8d9d42d69bc2d0be0ac7df3b8f416b9a53db261c47272725a8a8829867"
    "8351b42103219092076b6ece744d993388a8f2c475079cb8bc4dc492a4797147c01ea350"
    "8225826f7a3d32bf502b0f4552f36fc9f6fb91e82db1949338b45436ec0ff63b53f900f2"
    "7f8147d420f93d33c83794980e94143fd361f944ddb56d3114ee974c96a155";
const char *const V0_SS = "344ca5e25f6da5ea95e4a695b1c5446eca9859334532e4a9537669f012c743a2";

// The fields are hex strings of two kinds: seed and ss are the values themselves, while pk, sk and
// ct are SHA-256 digests of the values.
struct vector_digests {
    const char *seed, *pk, *sk, *ct, *ss;
};
// The order matters: the generator test draws the seeds one after another from a single stream, so
// a vector added or moved out of sequence would fail there.
const vector_digests VECTORS[] = {
    {V0_SEED, "d1736cf321592955c718fa191ef5b1137dd7593ff3b18d5ed733ac96e7d65ce9",
     "8f8f45cef184cc93e387edc54720102e7f95247ec052ad8440d65c932d4f973d",
     "beec3df6e2d1d64eb7fa4c95605ff32aff38ab0e23ff79ff61bbc9832c31e885", V0_SS},
    {"d81c4d8d734fcbfbeade3d3f8a039faa2a2c9957e835ad55"
     "b22e75bf57bb556ac81adde6aeeb4a5a875c3bfcadfa958f",
     "0957045d6d7f8863107eaec76158bb99c9e2db4b623ca4cb8a32dc14a0abddc8",
     "243b86261ba6aca015d41da37f87efd5b94ac391ebba936c579f39cc295f7f0a",
     "033ae13a0c75c54cc47a14cbfcab8f88ab9e2995528e00a71514e5ef6e3d3bd0",
     "16c15126f734e51268ba916ce3b39a72e171ae79b8c2b6a68b34ab0dc5621b7e"},
};

TEST(Sntrup761Vectors, TheTestGeneratorDrawsThePublishedSeeds)
{
    // The vectors' seeds come from the same DRBG seeded with bytes 0..47;
    // matching them shows the fixture's generator is the vectors' own.
    bytes entropy(48);
    for (int i = 0; i < 48; i++)
        entropy[i] = (uint8_t)i;
    // One generator serves the whole loop. Each seed is a 48-byte request of its own, so the
    // second seed also depends on the update that ended the first.
    ctr_drbg d;
    d.init(entropy.data());
    for (const auto &v : VECTORS) {
        bytes seed(48);
        d.generate(seed.data(), seed.size());
        EXPECT_EQ(seed, unhex(v.seed));
    }
}

TEST(Sntrup761Vectors, KeygenThenEncapsReproduceEachVector)
{
    for (const auto &v : VECTORS) {
        SCOPED_TRACE(v.seed);
        // Seeded once per vector, before keygen only. Encaps goes on in the same stream, and
        // seeding again between the two would change r and with it the ciphertext and the key.
        reset_source(unhex(v.seed));
        keypair k;
        ASSERT_EQ(qz_sntrup761_keygen(k.pk.data(), k.sk.data(), test_source), 0);
        bytes ct(QZ_SNTRUP761_CT), ss(QZ_SNTRUP761_SS);
        ASSERT_EQ(qz_sntrup761_encaps(k.pk.data(), ct.data(), ss.data(), test_source), 0);
        EXPECT_EQ(S.requests, 4); // g (invertible at once in both), f, rho; r
        EXPECT_EQ(sha256_of(k.pk.data(), k.pk.size()), unhex(v.pk));
        EXPECT_EQ(sha256_of(k.sk.data(), k.sk.size()), unhex(v.sk));
        EXPECT_EQ(sha256_of(ct.data(), ct.size()), unhex(v.ct));
        EXPECT_EQ(ss, unhex(v.ss));
    }
    // Vector 0 byte for byte, so that a mismatch shows where it starts.
    reset_source(unhex(V0_SEED));
    keypair k;
    ASSERT_EQ(qz_sntrup761_keygen(k.pk.data(), k.sk.data(), test_source), 0);
    bytes ct(QZ_SNTRUP761_CT), ss(QZ_SNTRUP761_SS);
    ASSERT_EQ(qz_sntrup761_encaps(k.pk.data(), ct.data(), ss.data(), test_source), 0);
    EXPECT_EQ(k.sk, unhex(V0_SK));
    // Decaps is handed no public key, so the secret key has to carry a copy. The slice runs from
    // 382 to 382 + 1158 = 1540 and must equal the key that keygen returned separately.
    EXPECT_EQ(bytes(k.sk.begin() + 382, k.sk.begin() + 382 + 1158), k.pk);
    EXPECT_EQ(ct, unhex(V0_CT));
}

// Starts from the published bytes alone, so a failure here points to decapsulation and not to
// keygen, encaps or the random source.
TEST(Sntrup761Vectors, DecapsOfTheVectorCiphertextGivesItsKey)
{
    const bytes sk = unhex(V0_SK), ct = unhex(V0_CT);
    bytes ss(QZ_SNTRUP761_SS);
    qz_sntrup761_decaps(sk.data(), ct.data(), ss.data());
    EXPECT_EQ(ss, unhex(V0_SS));
}

// ---- round trips and rejection -------------------------------------------------

TEST(Sntrup761, FreshKeysRoundTrip)
{
    for (int round = 0; round < 4; round++) {
        keypair k = fresh_keys();
        bytes ct1(QZ_SNTRUP761_CT), ss1(32), ct2(QZ_SNTRUP761_CT), ss2(32), got(32);
        ASSERT_EQ(qz_sntrup761_encaps(k.pk.data(), ct1.data(), ss1.data(), qz_random), 0);
        ASSERT_EQ(qz_sntrup761_encaps(k.pk.data(), ct2.data(), ss2.data(), qz_random), 0);
        // Both ciphertexts are for the same public key, so they differ only because each call
        // draws its own r.
        EXPECT_NE(ct1, ct2);
        EXPECT_NE(ss1, ss2);
        qz_sntrup761_decaps(k.sk.data(), ct1.data(), got.data());
        EXPECT_EQ(got, ss1);
        // The same buffer is used again on purpose: as ss1 and ss2 differ, a call that left the
        // old contents in place would fail the next check.
        qz_sntrup761_decaps(k.sk.data(), ct2.data(), got.data());
        EXPECT_EQ(got, ss2);
    }
}

// A rejected ciphertext brings no error, only a different key, so the test computes that key
// itself: SHA-512 over 0, the hash of rho and the ciphertext as received, cut to 32 bytes.
TEST(Sntrup761, AlteredCiphertextGetsTheRejectionKey)
{
    keypair k = fresh_keys();
    keypair other = fresh_keys();
    bytes ct(QZ_SNTRUP761_CT), ss(32), foreign(QZ_SNTRUP761_CT), fss(32);
    ASSERT_EQ(qz_sntrup761_encaps(k.pk.data(), ct.data(), ss.data(), qz_random), 0);
    ASSERT_EQ(qz_sntrup761_encaps(other.pk.data(), foreign.data(), fss.data(), qz_random), 0);
    // rho is read straight from the secret key, 1731 - 1540 = 191 bytes. These offsets must follow
    // any change to the key layout.
    const bytes rho(k.sk.begin() + 1540, k.sk.begin() + 1731);
    const bytes hrho = sha512_prefix(3, rho);

    struct alteration {
        const char *what;
        bytes ct;
    };
    // Works on a copy, so every case differs from the genuine ciphertext by its own single bit and
    // ct stays intact for the last check.
    auto flip = [&](size_t at, uint8_t bit) {
        bytes c = ct;
        c[at] ^= bit;
        return c;
    };
    // The positions cover both sides of the boundary: 1006 is the last polynomial byte, and 1007 +
    // 17 = 1024 lies within the hash. The foreign ciphertext is well formed, so it is refused only
    // because it belongs to another key.
    const alteration cases[] = {
        {"first byte of the rounded polynomial", flip(0, 0x01)},
        {"inside the rounded polynomial", flip(500, 0x80)},
        {"last byte of the rounded polynomial", flip(1006, 0x04)},
        {"confirmation hash", flip(1007 + 17, 0x10)},
        {"made for another key", foreign},
        {"all zero", bytes(QZ_SNTRUP761_CT, 0)},
        {"all ones", bytes(QZ_SNTRUP761_CT, 0xff)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bytes got(32);
        qz_sntrup761_decaps(k.sk.data(), c.ct.data(), got.data());
        // The altered ciphertext goes into the hash, not the original one, so each case has its
        // own expected key.
        EXPECT_EQ(got, sha512_prefix(0, hrho, c.ct.data(), c.ct.size()));
        EXPECT_NE(got, ss);
    }
    // The untouched ciphertext still opens to its own key.
    bytes got(32);
    // Runs after seven rejections with the same secret key, which shows that none of them changed
    // it.
    qz_sntrup761_decaps(k.sk.data(), ct.data(), got.data());
    EXPECT_EQ(got, ss);
}

TEST(Sntrup761, AnyPublicKeyBytesEncapsulate)
{
    // A client's public key is never checked: every byte string decodes to
    // some polynomial, and encapsulating to it must stay in bounds.
    std::mt19937_64 rng(761);
    const bytes keys[] = {bytes(QZ_SNTRUP761_PK, 0xff), bytes(QZ_SNTRUP761_PK, 0),
                          qzt::random_bytes(rng, QZ_SNTRUP761_PK)};
    // Only the return value is compared; an access out of bounds would show as a crash or a
    // sanitizer report.
    for (const auto &pk : keys) {
        bytes ct(QZ_SNTRUP761_CT), ss(32);
        EXPECT_EQ(qz_sntrup761_encaps(pk.data(), ct.data(), ss.data(), qz_random), 0);
    }
}

// ---- the random source ---------------------------------------------------------

TEST(Sntrup761, KeygenRedrawsUntilGIsInvertible)
{
    // Two non-invertible candidates first: the key pair is then the one
    // vector 0 gets from the stream that follows them.
    reset_source(unhex(V0_SEED));
    S.zero_g = 2;
    keypair k;
    ASSERT_EQ(qz_sntrup761_keygen(k.pk.data(), k.sk.data(), test_source), 0);
    // Two refused candidates, the good g, f and rho. The refused ones did not advance the DRBG, so
    // the secret key still matches vector 0.
    EXPECT_EQ(S.requests, 5);
    EXPECT_EQ(k.sk, unhex(V0_SK));

    // A source that never yields an invertible g ends the search.
    reset_source(unhex(V0_SEED));
    // Any number above the limit on attempts will do; the count checked below puts that limit at
    // 32 draws, all spent on g.
    S.zero_g = 1000;
    // Filled with a value other than zero, so that the zeros expected afterwards can only have
    // been written by keygen.
    std::memset(k.pk.data(), 0xaa, k.pk.size());
    std::memset(k.sk.data(), 0xaa, k.sk.size());
    EXPECT_EQ(qz_sntrup761_keygen(k.pk.data(), k.sk.data(), test_source), -1);
    EXPECT_EQ(S.requests, 32);
    EXPECT_EQ(k.pk, bytes(QZ_SNTRUP761_PK, 0));
    EXPECT_EQ(k.sk, bytes(QZ_SNTRUP761_SK, 0));
}

TEST(Sntrup761, SourceFailureIsReportedWithOutputsZeroed)
{
    const bytes seed = unhex(V0_SEED);
    for (int fail_at : {0, 1, 2}) { // g's words, f's words, rho
        SCOPED_TRACE(fail_at);
        reset_source(seed);
        S.fail_at = fail_at;
        keypair k;
        std::memset(k.pk.data(), 0xaa, k.pk.size());
        std::memset(k.sk.data(), 0xaa, k.sk.size());
        EXPECT_EQ(qz_sntrup761_keygen(k.pk.data(), k.sk.data(), test_source), -1);
        // Keygen must stop at the failing request: with fail_at = 1 it asks for g and f and never
        // reaches rho. The count relies on this seed giving an invertible g at the first draw.
        EXPECT_EQ(S.requests, fail_at + 1);
        EXPECT_EQ(k.pk, bytes(QZ_SNTRUP761_PK, 0));
        EXPECT_EQ(k.sk, bytes(QZ_SNTRUP761_SK, 0));
    }
    // These keys come from qz_random and leave S alone, so request 0 after the reset is the one
    // encaps makes for r.
    const keypair k = fresh_keys();
    reset_source(seed);
    S.fail_at = 0;
    bytes ct(QZ_SNTRUP761_CT, 0xaa), ss(32, 0xaa);
    EXPECT_EQ(qz_sntrup761_encaps(k.pk.data(), ct.data(), ss.data(), test_source), -1);
    EXPECT_EQ(ct, bytes(QZ_SNTRUP761_CT, 0));
    EXPECT_EQ(ss, bytes(32, 0));
}

} // namespace
