// Authorized-key lines and signatures: lines printed by ssh-keygen, and
// signatures cross-checked both ways with libcrypto.
#include "buf.h"
#include "keys.h"

#include "support/testutil.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using qzt::bytes;
using qzt::random_bytes;
using qzt::slurp;
using qzt::words;
using qzt::TempDir;

// The public-key line of a key made by ssh-keygen, without its line feed.
std::string keygen_line(const TempDir &d, const std::string &name, const std::string &args)
{
    // The passphrase is given on the command line, so ssh-keygen does not stop to prompt for one.
    std::string f = qzt::ssh_keygen(d, name, args + " -N ''");
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so
    // compile only in void functions. After a failure the function goes on to read the key file.
    EXPECT_FALSE(f.empty()) << "ssh-keygen " << args;
    return qzt::pubkey_line(d.file(name));
}

// Text of b on one line. Base64 takes 4 characters per 3 bytes begun, so 2n + 8 is ample even for
// tiny inputs: 1 byte needs 4 characters and gets room for 10. A failed encoding gives an empty
// string.
std::string b64(const bytes &b)
{
    std::string s(2 * b.size() + 8, '\0');
    int r = b64_encode(b.data(), b.size(), s.data(), s.size(), 1);
    s.resize(r < 0 ? 0 : (size_t)r);
    return s;
}

// Bytes of base64 text. Decoded data is never longer than its text, and the extra byte keeps the
// buffer from being empty for empty input. A decoding error gives an empty result, which a caller
// cannot tell from the decoding of nothing.
bytes unb64(const std::string &s)
{
    bytes b(s.size() + 1);
    int n = b64_decode(s.data(), s.size(), b.data(), b.size());
    b.resize(n < 0 ? 0 : (size_t)n);
    return b;
}

// Small builder for blobs and signature blobs.
struct Wire {
    // Owned by the builder and freed by its destructor. The calls chain on a temporary that lives
    // until the end of the full expression, so get() must copy the bytes out for the result to
    // outlive it.
    wbuf b;
    Wire() { wb_init(&b, 0); }
    ~Wire() { wb_free(&b); }
    Wire &str(const std::string &s) { wb_str(&b, s.data(), s.size()); return *this; }
    Wire &str(const bytes &s) { wb_str(&b, s.data(), s.size()); return *this; }
    // Takes an unsigned big-endian number. When its top bit is set the encoding gains a zero byte
    // in front, so 256 bytes starting with 0x80 or more take 4 + 257 bytes.
    Wire &mpint(const bytes &s) { wb_mpint(&b, s.data(), s.size()); return *this; }
    // Appends without a length prefix. The tests use it to take over a finished blob and put a
    // stray byte after it.
    Wire &raw(const bytes &s) { wb_put(&b, s.data(), s.size()); return *this; }
    bytes get() const { return bytes(b.p, b.p + b.len); }
};

// The exponent comes before the modulus in an ssh-rsa blob, the reverse of the usual "n and e".
// Swapping them would still give a well-formed blob, but of a different key.
bytes rsa_blob(const bytes &e, const bytes &n) { return Wire().str("ssh-rsa").mpint(e).mpint(n).get(); }
bytes ed_blob(const bytes &pub) { return Wire().str("ssh-ed25519").str(pub).get(); }
bytes sig_blob(const std::string &alg, const bytes &sig) { return Wire().str(alg).str(sig).get(); }

// One number of a libcrypto key. The getter allocates the BIGNUM because bn starts as null, so it
// is freed here. BN_num_bytes counts no leading zeros, so the size of the result is the true
// length of the number.
bytes bn_bytes(const EVP_PKEY *pk, const char *name)
{
    BIGNUM *bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(pk, name, &bn), 1) << name;
    bytes b((size_t)BN_num_bytes(bn));
    BN_bn2bin(bn, b.data());
    BN_free(bn);
    return b;
}

// An RSA key made by libcrypto, with its numbers as big-endian bytes.
struct OsslRsa {
    // Owned here and freed in the destructor. Copying is deleted because two objects would free
    // the same key.
    EVP_PKEY *pk = nullptr;
    bytes n, e, d;
    explicit OsslRsa(unsigned bits)
    {
        pk = EVP_RSA_gen(bits);
        EXPECT_NE(pk, nullptr);
        n = bn_bytes(pk, OSSL_PKEY_PARAM_RSA_N);
        e = bn_bytes(pk, OSSL_PKEY_PARAM_RSA_E);
        d = bn_bytes(pk, OSSL_PKEY_PARAM_RSA_D);
    }
    ~OsslRsa() { EVP_PKEY_free(pk); }
    OsslRsa(const OsslRsa &) = delete;
    OsslRsa &operator=(const OsslRsa &) = delete;
};

// A public RSA key for libcrypto from our n and e.
EVP_PKEY *ossl_rsa_public(const uint8_t *n, size_t nl, const uint8_t *e, size_t el)
{
    // The builder refers to these two numbers until OSSL_PARAM_BLD_to_param has run, so they must
    // not be freed before that. The arguments are plain big-endian bytes, without SSH length
    // prefixes.
    BIGNUM *bn = BN_bin2bn(n, (int)nl, nullptr), *be = BN_bin2bn(e, (int)el, nullptr);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *pk = nullptr;
    // Either step failing ends in a null key, so callers have one thing to check. A key that is
    // returned belongs to the caller, who frees it with EVP_PKEY_free.
    if (EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &pk, EVP_PKEY_PUBLIC_KEY, params) != 1)
        pk = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    BN_free(be);
    return pk;
}

// The digest that belongs to a signature algorithm name. Ed25519 does its own hashing and
// libcrypto wants a null digest for it, so null is a proper answer here and not an error.
const EVP_MD *md_of(const std::string &alg)
{
    if (alg == "rsa-sha2-512") return EVP_sha512();
    if (alg == "rsa-sha2-256") return EVP_sha256();
    if (alg == "ssh-rsa") return EVP_sha1();
    return nullptr; // Ed25519
}

// Uses the one-shot call, since libcrypto has no update-and-finish form for Ed25519. Only a result
// of 1 counts: 0 (mismatch) and negative values (errors) both come back as false.
bool ossl_verify(EVP_PKEY *pk, const EVP_MD *md, const bytes &sig, const bytes &m)
{
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(c, nullptr, md, nullptr, pk) == 1 &&
              EVP_DigestVerify(c, sig.data(), sig.size(), m.data(), m.size()) == 1;
    EVP_MD_CTX_free(c);
    return ok;
}

// Signs in two calls: the first, with a null buffer, asks for the room needed, the second writes
// the signature. On failure the result is empty, which is why the tests check its size before
// using it.
bytes ossl_sign(EVP_PKEY *pk, const EVP_MD *md, const bytes &m)
{
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    size_t len = 0;
    bytes sig;
    if (EVP_DigestSignInit(c, nullptr, md, nullptr, pk) == 1 &&
        EVP_DigestSign(c, nullptr, &len, m.data(), m.size()) == 1) {
        sig.resize(len);
        // The length is set to zero on failure so that the resize below empties the buffer instead
        // of handing back unfinished bytes.
        if (EVP_DigestSign(c, sig.data(), &len, m.data(), m.size()) != 1) len = 0;
        sig.resize(len);
    }
    EVP_MD_CTX_free(c);
    return sig;
}

// A host-key record from libcrypto's numbers, as key_load_rsa would fill it.
void hostkey_from(const OsslRsa &r, hostkey *k)
{
    *k = hostkey{};
    // Each number gets its own malloc block, so the record does not point into the vectors of r,
    // and the tests can end it with key_free just like a record that was loaded from a file.
    auto copy = [](const bytes &b) {
        auto *p = static_cast<uint8_t *>(malloc(b.size()));
        memcpy(p, b.data(), b.size());
        return p;
    };
    k->type = KEY_RSA;
    k->rsa_n = copy(r.n);
    k->rsa_e = copy(r.e);
    k->rsa_d = copy(r.d);
    k->rsa_nlen = r.n.size();
    k->rsa_elen = r.e.size();
    k->rsa_dlen = r.d.size();
    // With a 3-byte exponent, a 2048-bit key gives 11 (type name) + 7 (e) + 261 (n with its
    // leading zero byte) = 279 bytes. The blob must hold the same e and n as the fields above,
    // because the tests check signatures against it.
    bytes blob = rsa_blob(r.e, r.n);
    memcpy(k->blob, blob.data(), blob.size());
    k->bloblen = blob.size();
}

// The signature string of a signature blob made by key_sign, after checking
// that the blob is exactly string alg, string signature.
bytes sig_of(const wbuf &sb, const std::string &alg)
{
    rbuf r;
    rb_init(&r, sb.p, sb.len);
    char name[64];
    EXPECT_EQ(rb_cstr(&r, name, sizeof name), 0);
    EXPECT_EQ(alg, name);
    // The string is read in place inside sb and copied on return, so the result stays valid after
    // wb_free. If the string is missing the result is empty and the caller's own checks fail too.
    size_t n = 0;
    const uint8_t *s = rb_str(&r, &n);
    EXPECT_NE(s, nullptr);
    // Nothing may follow the signature string; a stray byte after it would otherwise go unnoticed.
    EXPECT_EQ(rb_left(&r), 0u);
    return s != nullptr ? bytes(s, s + n) : bytes{};
}

// Passes the vectors on to key_verify with their sizes. The tests expect 0 for a signature that
// verifies and -1 for every refusal.
int verify(const bytes &blob, const std::string &alg, const bytes &sigblob, const bytes &m)
{
    return key_verify(blob.data(), blob.size(), alg.c_str(), sigblob.data(), sigblob.size(),
                      m.data(), m.size());
}

// ---- authorized-key lines ------------------------------------------------------

class KeysAuthorized : public ::testing::Test {
protected:
    // Runs once for the whole suite, because generating RSA keys is slow; the tests only read the
    // lines. The directory has to exist before the first key is written into it.
    static void SetUpTestSuite()
    {
        dir = new TempDir;
        ed = keygen_line(*dir, "ed", "-t ed25519");
        rsa2048 = keygen_line(*dir, "rsa2048", "-t rsa -b 2048");
        rsa3072 = keygen_line(*dir, "rsa3072", "-t rsa -b 3072");
        // This key and the ECDSA one below are well-formed output of ssh-keygen that the parser
        // must refuse; the three above must be accepted.
        rsa1024 = keygen_line(*dir, "rsa1024", "-t rsa -b 1024");
        ecdsa = keygen_line(*dir, "ecdsa", "-t ecdsa");
    }
    static void TearDownTestSuite() { delete dir; }
    // Static because gtest builds a new fixture object for each test, while these must outlast all
    // of them.
    static TempDir *dir;
    static std::string ed, rsa2048, rsa3072, rsa1024, ecdsa;
};
TempDir *KeysAuthorized::dir;
std::string KeysAuthorized::ed, KeysAuthorized::rsa2048, KeysAuthorized::rsa3072,
    KeysAuthorized::rsa1024, KeysAuthorized::ecdsa;

TEST_F(KeysAuthorized, SshKeygenLinesAreAcceptedInEveryLayout)
{
    std::string fixture = slurp(std::string(QZ_SOURCE_DIR) + "/tests/fixtures/keys/rsa8192.pub");
    for (const std::string &line : {ed, rsa2048, rsa3072, fixture}) {
        auto w = words(line);
        ASSERT_GE(w.size(), 2u);
        // The expected blob is decoded apart from the line parser, so the comparison below also
        // catches a parser that accepts a line but cuts or shifts its key.
        bytes blob = unb64(w[1]);
        int type = w[0] == "ssh-ed25519" ? KEY_ED25519 : KEY_RSA;
        const std::string &t = w[0], &k = w[1];
        // The same key must come out whatever surrounds it: blanks or tabs in front and between, a
        // comment with blanks inside or none at all, and an end of line of nothing, LF or CR LF.
        for (const std::string &v : {
                 line,
                 t + " " + k + " user@host comment\n",
                 t + " " + k,
                 t + " " + k + "\n",
                 t + " " + k + "\r\n",
                 t + " " + k + " comment\r\n",
                 " \t  " + t + " \t " + k + "   spaced   comment  ",
                 t + "\t" + k + "\tc",
             }) {
            SCOPED_TRACE(v);
            authkey a{};
            ASSERT_EQ(key_parse_authorized(v.c_str(), &a), 0);
            EXPECT_EQ(a.type, type);
            EXPECT_EQ(bytes(a.blob, a.blob + a.bloblen), blob);
        }
    }
}

TEST_F(KeysAuthorized, OtherKeysOptionsAndMalformedBlobsAreRefused)
{
    // A fixed seed, so a failing row fails again with the same bytes.
    std::mt19937 rng(3);
    bytes edpub = unb64(words(ed)[1]);
    bytes rsablob = unb64(words(rsa2048)[1]);
    bytes pub32 = random_bytes(rng, 32);
    bytes n256 = random_bytes(rng, 256), e3 = {1, 0, 1};
    // The top bit makes n a full 2048 bits. It also serves the negative row, where n is written as
    // a plain string: without the zero byte in front, a set top bit means a negative mpint.
    n256[0] |= 0x80;
    auto line = [](const std::string &t, const bytes &b) { return t + " " + b64(b) + " c"; };
    // A properly framed DSA blob with four numbers, so it is the key type and not broken framing
    // that gets it refused.
    bytes dss = Wire().str("ssh-dss").mpint(random_bytes(rng, 128)).mpint(random_bytes(rng, 20))
                    .mpint(random_bytes(rng, 128)).mpint(random_bytes(rng, 128)).get();
    // 1500 characters decode to 1500 / 4 * 3 = 1125 bytes, more than the 1100 a key blob may have.
    std::string big(1500, 'A');

    // Sizes are picked so that one limit is crossed at a time. The modulus of 1025 bytes starts
    // with 0x55 and needs no zero byte, so its blob is 11 + 7 + 1029 = 1047 bytes, within the blob
    // limit. The 1101-byte blob has a permitted modulus and passes the limit by one through its
    // exponent: 11 + (4 + 57) + (4 + 1025). The type name with a zero byte is built with an
    // explicit length, since a C string would end before it.
    struct { const char *name; std::string line; } rows[] = {
        {"ecdsa", ecdsa},
        {"dsa", line("ssh-dss", dss)},
        {"rsa 1024", rsa1024},
        {"options", "no-pty " + ed},
        {"quoted options", "from=\"127.0.0.1\" " + ed},
        {"type word differs from blob", line("ssh-rsa", edpub)},
        {"rsa word on ed25519 blob", line("ssh-ed25519", rsablob)},
        {"ed25519 trailing byte", line("ssh-ed25519", Wire().raw(edpub).raw({0}).get())},
        {"rsa trailing byte", line("ssh-rsa", Wire().raw(rsablob).raw({0}).get())},
        {"ed25519 key of 31", line("ssh-ed25519", Wire().str("ssh-ed25519").str(bytes(31, 1)).get())},
        {"ed25519 key of 33", line("ssh-ed25519", Wire().str("ssh-ed25519").str(bytes(33, 1)).get())},
        {"rsa n of 255 bytes", line("ssh-rsa", rsa_blob(e3, bytes(n256.begin() + 1, n256.end())))},
        {"rsa n of 1025 bytes", line("ssh-rsa", rsa_blob(e3, bytes(1025, 0x55)))},
        {"rsa without n", line("ssh-rsa", Wire().str("ssh-rsa").mpint(e3).get())},
        {"rsa negative n", line("ssh-rsa", Wire().str("ssh-rsa").mpint(e3).str(n256).get())},
        {"blob type with a zero", line("ssh-ed25519", Wire().str(std::string("ssh-ed25519\0", 12)).str(pub32).get())},
        {"blob of 1101 bytes", line("ssh-rsa", rsa_blob(bytes(57, 0x11), bytes(1024, 0xd5)))},
        {"base64 of 1125 bytes", "ssh-rsa " + big},
        {"base64 of nothing", "ssh-ed25519 ==== c"},
        {"no base64", "ssh-ed25519  "},
        {"type only", "ssh-ed25519"},
        {"type with line feed", "ssh-ed25519\n"},
        {"bad base64", "ssh-ed25519 AAAA*AAA"},
        {"long type word", std::string(64, 's') + " AAAA"},
        {"uppercase type", "SSH-ED25519 " + words(ed)[1]},
        {"empty", ""},
        {"blanks", " \t "},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        authkey a{};
        // A marker value: a refused line must leave the caller's record as it was, so 77 has to be
        // there still after the call.
        a.type = 77;
        EXPECT_EQ(key_parse_authorized(r.line.c_str(), &a), -1) << r.line.substr(0, 80);
        EXPECT_EQ(a.type, 77);
    }
    authkey a{};
    // A null line is refused like a malformed one instead of being read.
    EXPECT_EQ(key_parse_authorized(nullptr, &a), -1);
}

TEST_F(KeysAuthorized, RsaModulusAndBlobBoundsAreInclusive)
{
    std::mt19937 rng(4);
    bytes n256 = random_bytes(rng, 256), n1024 = random_bytes(rng, 1024);
    // With the top bits set, both moduli have their full bit length and gain a zero byte in the
    // blob, which the sum below counts as 1025.
    n256[0] |= 0x80;
    n1024[0] |= 0x80;
    // 11 + (4 + 56) + (4 + 1025) = 1100 bytes.
    for (const bytes &blob : {rsa_blob({3}, n256), rsa_blob({1, 0, 1}, n1024),
                              rsa_blob(bytes(56, 0x11), n1024)}) {
        authkey a{};
        std::string l = "ssh-rsa " + b64(blob);
        ASSERT_EQ(key_parse_authorized(l.c_str(), &a), 0) << blob.size();
        EXPECT_EQ(a.bloblen, blob.size());
        EXPECT_EQ(a.type, KEY_RSA);
    }
}

// ---- signing and verifying ---------------------------------------------------------

TEST(KeysSign, Ed25519CrossChecksWithLibcryptoBothWays)
{
    TempDir d;
    hostkey k{};
    char err[256];
    // Nothing has been stored under this name in the new directory, so the call takes its creating
    // path.
    ASSERT_EQ(key_load_or_create_ed25519(d.file("hk").c_str(), &k, err, sizeof err), 0) << err;
    bytes blob(k.blob, k.blob + k.bloblen);
    // Libcrypto gets the raw public key from the record, not from the blob, so the record and the
    // blob are checked separately: this key judges our signatures, and the blob goes through
    // key_verify.
    EVP_PKEY *ours = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, k.ed_pub, 32);
    ASSERT_NE(ours, nullptr);
    EVP_PKEY *theirs = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    ASSERT_NE(theirs, nullptr);
    bytes tpub(32);
    size_t tl = 32;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(theirs, tpub.data(), &tl), 1);
    bytes tblob = ed_blob(tpub);

    std::mt19937 rng(9);
    for (size_t len : {0u, 1u, 32u, 64u, 200u, 1000u}) {
        SCOPED_TRACE(len);
        // Length 0 is a case of its own: the vector's data pointer may then be null, and signing
        // and verifying must cope with that.
        bytes m = random_bytes(rng, len);
        wbuf sb;
        wb_init(&sb, 0);
        ASSERT_EQ(key_sign(&k, "ssh-ed25519", m.data(), m.size(), &sb), 0);
        ASSERT_FALSE(sb.oom);
        bytes sig = sig_of(sb, "ssh-ed25519");
        ASSERT_EQ(sig.size(), 64u);
        EXPECT_TRUE(ossl_verify(ours, nullptr, sig, m));
        EXPECT_EQ(verify(blob, "ssh-ed25519", bytes(sb.p, sb.p + sb.len), m), 0);
        wb_free(&sb);

        bytes ts = ossl_sign(theirs, nullptr, m);
        ASSERT_EQ(ts.size(), 64u);
        EXPECT_EQ(verify(tblob, "ssh-ed25519", sig_blob("ssh-ed25519", ts), m), 0);
        // One zero byte more makes a different message, so a verifier that ignored the message
        // length would be caught here.
        bytes m2 = m;
        m2.push_back(0);
        EXPECT_EQ(verify(tblob, "ssh-ed25519", sig_blob("ssh-ed25519", ts), m2), -1);
        // The position moves with the length: 0, 1, 32, 0, 8 and 40 for the six sizes. That
        // damages both halves of the signature, R in bytes 0 to 31 and S in bytes 32 to 63.
        ts[len % 64] ^= 0x04;
        EXPECT_EQ(verify(tblob, "ssh-ed25519", sig_blob("ssh-ed25519", ts), m), -1);
    }
    EVP_PKEY_free(ours);
    EVP_PKEY_free(theirs);
    key_free(&k);
}

TEST(KeysSign, RsaCrossChecksWithLibcryptoBothWays)
{
    std::mt19937 rng(10);
    for (unsigned bits : {2048u, 3072u}) {
        SCOPED_TRACE(bits);
        OsslRsa r(bits);
        hostkey k;
        // Clears the record before filling it, so k needs no initializer above.
        hostkey_from(r, &k);
        bytes blob(k.blob, k.blob + k.bloblen);
        for (const std::string alg : {"rsa-sha2-256", "rsa-sha2-512"}) {
            SCOPED_TRACE(alg);
            const std::string other = alg == "rsa-sha2-256" ? "rsa-sha2-512" : "rsa-sha2-256";
            for (size_t len : {0u, 32u, 64u, 333u}) {
                bytes m = random_bytes(rng, len);
                wbuf sb;
                wb_init(&sb, 0);
                ASSERT_EQ(key_sign(&k, alg.c_str(), m.data(), m.size(), &sb), 0);
                bytes sig = sig_of(sb, alg);
                // An RSA signature is as wide as the modulus, 256 or 384 bytes here, even when its
                // number is small enough to start with zero bytes.
                EXPECT_EQ(sig.size(), r.n.size());
                EXPECT_TRUE(ossl_verify(r.pk, md_of(alg), sig, m));
                // The signature must be bound to the digest its name promises; if key_sign always
                // used one digest, one of the two algorithms would fail here.
                EXPECT_FALSE(ossl_verify(r.pk, md_of(other), sig, m));
                wb_free(&sb);

                bytes ts = ossl_sign(r.pk, md_of(alg), m);
                ASSERT_EQ(ts.size(), r.n.size());
                EXPECT_EQ(verify(blob, alg, sig_blob(alg, ts), m), 0);
                // The blob is relabelled with the other name, so the two names agree and only the
                // digest inside the signature can cause the refusal.
                EXPECT_EQ(verify(blob, other, sig_blob(other, ts), m), -1);
                ts[7] ^= 1;
                EXPECT_EQ(verify(blob, alg, sig_blob(alg, ts), m), -1);
            }
        }
        key_free(&k);
    }
}

TEST(KeysSign, LoadedRsaHostKeysSignWhatLibcryptoAccepts)
{
    TempDir d;
    std::string f = d.file("rsa");
    int st = system(("ssh-keygen -q -t rsa -b 2048 -N '' -f " + f + " >/dev/null 2>&1").c_str());
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first.
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    std::string fixture = std::string(QZ_SOURCE_DIR) + "/tests/fixtures/keys/rsa8192";
    bytes m = {'e', 'x', 'c', 'h', 'a', 'n', 'g', 'e', ' ', 'h', 'a', 's', 'h'};
    for (const std::string &path : {f, fixture}) {
        SCOPED_TRACE(path);
        hostkey k{};
        char err[256];
        ASSERT_EQ(key_load_rsa(path.c_str(), &k, err, sizeof err), 0) << err;
        // The public key is rebuilt from the n and e that were loaded. If they did not belong to
        // the private exponent used for signing, libcrypto would reject the signature.
        EVP_PKEY *pk = ossl_rsa_public(k.rsa_n, k.rsa_nlen, k.rsa_e, k.rsa_elen);
        ASSERT_NE(pk, nullptr);
        wbuf sb;
        wb_init(&sb, 0);
        ASSERT_EQ(key_sign(&k, "rsa-sha2-512", m.data(), m.size(), &sb), 0);
        EXPECT_TRUE(ossl_verify(pk, EVP_sha512(), sig_of(sb, "rsa-sha2-512"), m));
        EXPECT_EQ(verify(bytes(k.blob, k.blob + k.bloblen), "rsa-sha2-512",
                         bytes(sb.p, sb.p + sb.len), m), 0);
        wb_free(&sb);
        EVP_PKEY_free(pk);
        key_free(&k);
    }
}

TEST(KeysSign, RefusedPairsAppendNothing)
{
    TempDir d;
    // The third record stays zeroed and holds no key, so it must be refused for both kinds of
    // algorithm.
    hostkey ed{}, rsa, none{};
    char err[256];
    ASSERT_EQ(key_load_or_create_ed25519(d.file("hk").c_str(), &ed, err, sizeof err), 0);
    OsslRsa r(2048);
    hostkey_from(r, &rsa);
    // An RSA key signs with SHA-2 names only, so plain "ssh-rsa" is refused even though it is the
    // key's own type name. Names are matched exactly, with case.
    struct { const hostkey *k; const char *alg; } rows[] = {
        {&ed, "rsa-sha2-256"}, {&ed, "ssh-rsa"},       {&ed, "SSH-ED25519"}, {&ed, ""},
        {&rsa, "ssh-rsa"},     {&rsa, "ssh-ed25519"},  {&rsa, "rsa-sha2-384"},
        {&none, "ssh-ed25519"}, {&none, "rsa-sha2-256"},
    };
    const uint8_t m[32] = {};
    for (auto &row : rows) {
        SCOPED_TRACE(row.alg);
        wbuf sb;
        wb_init(&sb, 0);
        // Something is in the buffer beforehand, so the comparison below shows both that nothing
        // was added and that a refusal does not clear what the caller had already written.
        wb_cstr(&sb, "before");
        bytes before(sb.p, sb.p + sb.len);
        EXPECT_EQ(key_sign(row.k, row.alg, m, sizeof m, &sb), -1);
        EXPECT_EQ(bytes(sb.p, sb.p + sb.len), before);
        EXPECT_FALSE(sb.oom);
        wb_free(&sb);
    }
    key_free(&ed);
    key_free(&rsa);
}

TEST(KeysVerify, SignaturesThatMustNotVerify)
{
    std::mt19937 rng(12);
    OsslRsa r(2048);
    bytes rblob = rsa_blob(r.e, r.n);
    bytes m = random_bytes(rng, 64);
    bytes s256 = ossl_sign(r.pk, EVP_sha256(), m);
    bytes sha1 = ossl_sign(r.pk, EVP_sha1(), m);
    ASSERT_EQ(s256.size(), 256u);
    ASSERT_EQ(sha1.size(), 256u);
    ASSERT_TRUE(ossl_verify(r.pk, EVP_sha1(), sha1, m)); // a real SHA-1 signature

    EVP_PKEY *edk = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    bytes epub(32);
    size_t el = 32;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(edk, epub.data(), &el), 1);
    bytes eblob = ed_blob(epub);
    bytes esig = ossl_sign(edk, nullptr, m);
    EVP_PKEY_free(edk);
    // The untouched pairs must verify first. Otherwise the rows below could be refused for some
    // unrelated reason and the test would prove nothing.
    ASSERT_EQ(verify(eblob, "ssh-ed25519", sig_blob("ssh-ed25519", esig), m), 0);
    ASSERT_EQ(verify(rblob, "rsa-sha2-256", sig_blob("rsa-sha2-256", s256), m), 0);

    bytes n_plus = r.n; // a signature value equal to the modulus
    // The same number as the valid signature, but 257 bytes long. It must be refused, whereas a
    // signature that is too short for lack of its leading zero is accepted, as the last test
    // shows.
    bytes zero_lead = {0};
    zero_lead.insert(zero_lead.end(), s256.begin(), s256.end());
    // Apart from the deliberate defect each row uses real signatures over m. In the SHA-1 row even
    // the cryptography is right, so the refusal must come from the algorithm name. The long name
    // is the same in the argument and in the blob, so a mismatch cannot explain that refusal.
    struct { const char *name; bytes blob; std::string alg; bytes sigblob; } rows[] = {
        {"ssh-rsa with SHA-1", rblob, "ssh-rsa", sig_blob("ssh-rsa", sha1)},
        {"ssh-rsa naming a SHA-256 sig", rblob, "ssh-rsa", sig_blob("ssh-rsa", s256)},
        {"blob names another alg", rblob, "rsa-sha2-256", sig_blob("rsa-sha2-512", s256)},
        {"sha-256 sig as sha-512", rblob, "rsa-sha2-512", sig_blob("rsa-sha2-512", s256)},
        {"rsa trailing byte", rblob, "rsa-sha2-256", Wire().raw(sig_blob("rsa-sha2-256", s256)).raw({0}).get()},
        {"rsa sig longer than n", rblob, "rsa-sha2-256", sig_blob("rsa-sha2-256", zero_lead)},
        {"rsa sig equal to n", rblob, "rsa-sha2-256", sig_blob("rsa-sha2-256", n_plus)},
        {"rsa alg on ed25519 blob", eblob, "rsa-sha2-256", sig_blob("rsa-sha2-256", s256)},
        {"ed25519 alg on rsa blob", rblob, "ssh-ed25519", sig_blob("ssh-ed25519", esig)},
        {"ed25519 sig of 63", eblob, "ssh-ed25519", sig_blob("ssh-ed25519", bytes(esig.begin(), esig.end() - 1))},
        {"ed25519 sig of 65", eblob, "ssh-ed25519", sig_blob("ssh-ed25519", Wire().raw(esig).raw({0}).get())},
        {"ed25519 trailing byte", eblob, "ssh-ed25519", Wire().raw(sig_blob("ssh-ed25519", esig)).raw({0}).get()},
        {"ed25519 key of 31", ed_blob(bytes(epub.begin(), epub.end() - 1)), "ssh-ed25519", sig_blob("ssh-ed25519", esig)},
        {"empty key blob", {}, "ssh-ed25519", sig_blob("ssh-ed25519", esig)},
        {"empty sig blob", eblob, "ssh-ed25519", {}},
        {"long alg name", eblob, std::string(40, 'a'), sig_blob(std::string(40, 'a'), esig)},
        {"rsa blob without n", Wire().str("ssh-rsa").mpint(r.e).get(), "rsa-sha2-256", sig_blob("rsa-sha2-256", s256)},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(verify(row.blob, row.alg, row.sigblob, m), -1);
    }

    // Every prefix of a valid signature blob is refused.
    bytes good = sig_blob("ssh-ed25519", esig);
    // The whole blob is 4 + 11 + 4 + 64 = 83 bytes, so the cuts run from 0 to 82 and end inside
    // each length field and each string in turn. ASSERT stops at the first prefix that is
    // accepted.
    for (size_t cut = 0; cut < good.size(); cut++)
        ASSERT_EQ(verify(eblob, "ssh-ed25519", bytes(good.begin(), good.begin() + (long)cut), m), -1)
            << cut;
}

TEST(KeysVerify, RsaSignatureWithoutItsLeadingZeroStillVerifies)
{
    OsslRsa r(2048);
    bytes blob = rsa_blob(r.e, r.n);
    std::mt19937 rng(13);
    // About one signature in 256 or fewer starts with a zero byte; the loop
    // is bounded far above that.
    for (int i = 0; i < 20000; i++) {
        bytes m = random_bytes(rng, 32);
        bytes s = ossl_sign(r.pk, EVP_sha256(), m);
        ASSERT_EQ(s.size(), 256u);
        // Libcrypto pads to the full 256 bytes, so a small signature value shows up as a zero
        // first byte and not as a shorter result.
        if (s[0] != 0) continue;
        // The same number in 255 bytes. The verifier must compare the value, not insist on the
        // width, so both forms have to pass.
        bytes stripped(s.begin() + 1, s.end());
        EXPECT_EQ(verify(blob, "rsa-sha2-256", sig_blob("rsa-sha2-256", s), m), 0);
        EXPECT_EQ(verify(blob, "rsa-sha2-256", sig_blob("rsa-sha2-256", stripped), m), 0);
        return;
    }
    // Reached only if no signature was usable. Failing here keeps the test from passing without
    // having checked anything.
    FAIL() << "no signature with a leading zero byte found";
}

} // namespace
