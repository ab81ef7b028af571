// Host-key files: Base64, fingerprints, creating and loading OpenSSH
// private-key files, checked against ssh-keygen, and hostile files.
#include "buf.h"
#include "keys.h"
#include "crypto_sodium.h"

#include "support/testutil.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using qzt::bytes;
using qzt::slurp;
using qzt::words;
using qzt::TempDir;

// Runs a shell command; its standard output, and the exit status in *rc.
std::string run(const std::string &cmd, int *rc = nullptr)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        if (rc) *rc = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    if (rc) *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

void spit(const std::string &path, const std::string &data, mode_t mode = 0600)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    close(fd);
}

std::string keygen(const TempDir &d, const std::string &name, const std::string &args)
{
    std::string f = qzt::ssh_keygen(d, name, args, "test-" + name);
    EXPECT_FALSE(f.empty()) << "ssh-keygen " << args;
    return f.empty() ? d.file(name) : f;
}

std::string b64(const uint8_t *p, size_t n, int pad = 1)
{
    std::string s(2 * n + 8, '\0');
    int r = b64_encode(p, n, s.data(), s.size(), pad);
    s.resize(r < 0 ? 0 : (size_t)r);
    return s;
}

// The armour as our writer lays it out, around any body.
std::string armour(const bytes &body, size_t line = 70, const char *eol = "\n")
{
    std::string t = b64(body.data(), body.size());
    std::string s = std::string("-----BEGIN OPENSSH PRIVATE KEY-----") + eol;
    for (size_t i = 0; i < t.size(); i += line)
        s += t.substr(i, line) + eol;
    return s + "-----END OPENSSH PRIVATE KEY-----" + eol;
}

bytes unarmour(const std::string &txt)
{
    bytes b(txt.size() + 1);
    int n = openssh_unarmor(txt.c_str(), b.data(), b.size());
    b.resize(n < 0 ? 0 : (size_t)n);
    return b;
}

bytes blob_of(const hostkey &k) { return bytes(k.blob, k.blob + k.bloblen); }

struct Loaded {
    int rc;
    std::string err;
};

Loaded load_ed(const std::string &path, hostkey *k)
{
    char err[256] = "";
    int rc = key_load_or_create_ed25519(path.c_str(), k, err, sizeof err);
    return {rc, err};
}

Loaded load_rsa(const std::string &path, hostkey *k)
{
    char err[256] = "";
    int rc = key_load_rsa(path.c_str(), k, err, sizeof err);
    return {rc, err};
}

bool all_zero(const void *p, size_t n)
{
    auto *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i] != 0) return false;
    return true;
}

// Every message the private-key body parser may give.
const std::set<std::string> PARSER_MESSAGES = {
    "not an openssh-key-v1 file",     "encrypted keys are not supported",
    "exactly one key expected",       "truncated key file",
    "check ints differ (encrypted or corrupt)", "key type is not ssh-ed25519",
    "key type is not ssh-rsa",        "bad ed25519 public",
    "bad ed25519 secret",             "ed25519 secret/public mismatch",
    "bad rsa key",                    "rsa key must be 2048..8192 bits",
    "oom",                            "rsa key too large",
};

// ---- Base64 and fingerprints ---------------------------------------------------

TEST(KeysBase64, Rfc4648VectorsPaddedAndUnpadded)
{
    struct { const char *in, *padded, *bare; } rows[] = {
        {"", "", ""},           {"f", "Zg==", "Zg"},       {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"}, {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    };
    for (auto &r : rows) {
        auto *in = reinterpret_cast<const uint8_t *>(r.in);
        EXPECT_EQ(b64(in, strlen(r.in), 1), r.padded);
        EXPECT_EQ(b64(in, strlen(r.in), 0), r.bare);
        uint8_t out[8];
        EXPECT_EQ(b64_decode(r.padded, strlen(r.padded), out, sizeof out), (int)strlen(r.in));
        EXPECT_EQ(0, memcmp(out, r.in, strlen(r.in)));
        EXPECT_EQ(b64_decode(r.bare, strlen(r.bare), out, sizeof out), (int)strlen(r.in));
    }
}

TEST(KeysBase64, MatchesLibcryptoAndRoundTripsEveryLength)
{
    std::mt19937 rng(11);
    for (size_t n = 0; n <= 300; n++) {
        bytes in(n);
        for (auto &b : in) b = (uint8_t)rng();
        std::string ref(4 * ((n + 2) / 3) + 1, '\0');
        int rl = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(ref.data()), in.data(), (int)n);
        ref.resize((size_t)rl);
        ASSERT_EQ(b64(in.data(), n, 1), ref) << n;
        bytes back(n + 1);
        ASSERT_EQ(b64_decode(ref.data(), ref.size(), back.data(), back.size()), (int)n);
        back.resize(n);
        ASSERT_EQ(back, in);
    }
}

TEST(KeysBase64, EncodeNeedsRoomAtEveryPositionAndForTheNul)
{
    uint8_t in[32] = {};
    char out[64];
    struct { size_t n; int pad; size_t cap; int want; } rows[] = {
        {0, 1, 1, 0},   {0, 1, 0, -1},   {32, 1, 45, 44}, {32, 1, 44, -1},
        {32, 0, 45, 43}, {32, 0, 44, -1}, // left-out positions still need room
        {3, 0, 5, 4},   {3, 0, 4, -1},
    };
    for (auto &r : rows) {
        memset(out, 'x', sizeof out);
        int got = b64_encode(in, r.n, out, r.cap, r.pad);
        EXPECT_EQ(got, r.want) << r.n << " pad " << r.pad << " cap " << r.cap;
        if (got >= 0) {
            EXPECT_EQ(strlen(out), (size_t)got);
        }
        for (size_t i = r.cap; i < sizeof out; i++)
            ASSERT_EQ(out[i], 'x') << "wrote past cap " << r.cap;
    }
    EXPECT_EQ(b64(in, 32, 1).back(), '=');
}

TEST(KeysBase64, DecodeSkipsBlanksStopsAtPadAndRefusesStrangers)
{
    struct { std::string in; int want; const char *bytes; } rows[] = {
        {"Zm9v\r\nYmFy", 6, "foobar"},
        {" Z m\t9 v ", 3, "foo"},
        {"Zm8=garbage!!", 2, "fo"},    // the first '=' ends the data
        {"Zm9vY", 3, "foo"},           // an incomplete last group is dropped
        {"Zm9v!", -1, nullptr},
        {std::string("Zm\0v", 4), -1, nullptr},
        {"Zm-v", -1, nullptr},          // URL-safe alphabet is not Base64
        {"", 0, ""},
    };
    for (auto &r : rows) {
        uint8_t out[16];
        int got = b64_decode(r.in.data(), r.in.size(), out, sizeof out);
        EXPECT_EQ(got, r.want) << r.in;
        if (r.bytes && got >= 0) {
            EXPECT_EQ(std::string((char *)out, (size_t)got), r.bytes);
        }
    }
    uint8_t small[5];
    EXPECT_EQ(b64_decode("Zm9vYmFy", 8, small, 5), -1);
    EXPECT_EQ(b64_decode("Zm9vYmE=", 8, small, 5), 5);
}

TEST(KeysFingerprint, FiftyCharactersAndTruncatedToCap)
{
    const uint8_t blob[] = "abc";
    char fp[80];
    key_fingerprint(blob, 3, fp, sizeof fp);
    // SHA-256("abc"), unpadded Base64.
    EXPECT_STREQ(fp, "SHA256:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0");
    EXPECT_EQ(strlen(fp), KEY_FINGERPRINT_LEN);
    char small[10];
    key_fingerprint(blob, 3, small, sizeof small);
    EXPECT_STREQ(small, "SHA256:un");
}

// ---- creating and loading the Ed25519 host key ------------------------------------

TEST(KeysHostFile, CreatedKeyIsWhatSshKeygenReadsAndLoadsAgain)
{
    TempDir d;
    std::string f = d.file("hostkey");
    hostkey k{};
    auto r = load_ed(f, &k);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(k.type, KEY_ED25519);
    EXPECT_EQ(k.bloblen, KEY_ED25519_BLOB_LEN);
    EXPECT_EQ(0, memcmp(k.ed_sec + 32, k.ed_pub, 32));

    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 411);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = slurp(f);
    std::vector<std::string> lines;
    for (size_t i = 0, j; i < text.size(); i = j + 1) {
        j = text.find('\n', i);
        ASSERT_NE(j, std::string::npos);
        lines.push_back(text.substr(i, j - i));
    }
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "-----BEGIN OPENSSH PRIVATE KEY-----");
    for (int i = 1; i <= 4; i++) EXPECT_EQ(lines[i].size(), 70u);
    EXPECT_EQ(lines[5].size(), 56u);
    EXPECT_EQ(lines[5].substr(54), "==");
    EXPECT_EQ(lines[6], "-----END OPENSSH PRIVATE KEY-----");
    bytes body = unarmour(text);
    EXPECT_EQ(body.size(), 250u);
    EXPECT_EQ(key_test_parse(body.data(), body.size()), 1);

    int rc = 0;
    auto pub = words(run("ssh-keygen -y -f " + f + " 2>/dev/null", &rc));
    ASSERT_EQ(rc, 0);
    ASSERT_GE(pub.size(), 2u);
    EXPECT_EQ(pub[0], "ssh-ed25519");
    EXPECT_EQ(pub[1], b64(k.blob, k.bloblen));
    auto fpl = words(run("ssh-keygen -l -E sha256 -f " + f + " 2>/dev/null", &rc));
    ASSERT_EQ(rc, 0);
    ASSERT_GE(fpl.size(), 2u);
    char fp[80];
    key_fingerprint(k.blob, k.bloblen, fp, sizeof fp);
    EXPECT_EQ(fpl[1], fp);

    // Loading again reads the same key and leaves the file as it was.
    hostkey k2{};
    r = load_ed(f, &k2);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(0, memcmp(k.ed_sec, k2.ed_sec, 64));
    EXPECT_EQ(blob_of(k), blob_of(k2));
    EXPECT_EQ(slurp(f), text);

    // Every creation is a new key.
    hostkey k3{};
    ASSERT_EQ(load_ed(d.file("other"), &k3).rc, 0);
    EXPECT_NE(blob_of(k), blob_of(k3));
    key_free(&k);
    key_free(&k2);
    key_free(&k3);
    EXPECT_TRUE(all_zero(&k, sizeof k));
}

class KeysSshKeygen : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new TempDir;
        ed = keygen(*dir, "ed", "-t ed25519 -N ''");
        rsa2048 = keygen(*dir, "rsa2048", "-t rsa -b 2048 -N ''");
        rsa4096 = keygen(*dir, "rsa4096", "-t rsa -b 4096 -N ''");
        ecdsa = keygen(*dir, "ecdsa", "-t ecdsa -N ''");
        ed_enc = keygen(*dir, "ed_enc", "-t ed25519 -N 'secret words'");
        rsa_enc = keygen(*dir, "rsa_enc", "-t rsa -b 2048 -N 'secret words'");
    }
    static void TearDownTestSuite() { delete dir; }
    static TempDir *dir;
    static std::string ed, rsa2048, rsa4096, ecdsa, ed_enc, rsa_enc;
};
TempDir *KeysSshKeygen::dir;
std::string KeysSshKeygen::ed, KeysSshKeygen::rsa2048, KeysSshKeygen::rsa4096,
    KeysSshKeygen::ecdsa, KeysSshKeygen::ed_enc, KeysSshKeygen::rsa_enc;

TEST_F(KeysSshKeygen, KeysLoadWithTheirPublicKeyAndFingerprint)
{
    const std::string fixture = std::string(QZ_SOURCE_DIR) + "/tests/fixtures/keys/rsa8192";
    struct { std::string priv, pub; bool rsa; size_t nbytes; } rows[] = {
        {ed, ed + ".pub", false, 0},
        {rsa2048, rsa2048 + ".pub", true, 256},
        {rsa4096, rsa4096 + ".pub", true, 512},
        {fixture, fixture + ".pub", true, 1024},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.priv);
        std::string before = slurp(r.priv);
        hostkey k{};
        auto got = r.rsa ? load_rsa(r.priv, &k) : load_ed(r.priv, &k);
        ASSERT_EQ(got.rc, 0) << got.err;
        EXPECT_EQ(k.type, r.rsa ? KEY_RSA : KEY_ED25519);
        if (r.rsa) {
            EXPECT_EQ(k.rsa_nlen, r.nbytes);
            EXPECT_GT(k.rsa_dlen, 200u);
            EXPECT_EQ(k.rsa_elen, 3u); // 65537
        }
        auto pub = words(slurp(r.pub));
        ASSERT_GE(pub.size(), 2u);
        EXPECT_EQ(pub[0], r.rsa ? "ssh-rsa" : "ssh-ed25519");
        EXPECT_EQ(pub[1], b64(k.blob, k.bloblen));
        int rc = 0;
        auto fpl = words(run("ssh-keygen -l -E sha256 -f " + r.pub, &rc));
        ASSERT_GE(fpl.size(), 2u);
        char fp[80];
        key_fingerprint(k.blob, k.bloblen, fp, sizeof fp);
        EXPECT_EQ(fpl[1], fp);
        EXPECT_EQ(slurp(r.priv), before);
        key_free(&k);
    }
}

TEST_F(KeysSshKeygen, WrongTypesAndEncryptedKeysAreRefused)
{
    struct { std::string path; bool rsa; const char *msg; } rows[] = {
        {ed_enc, false, "encrypted keys are not supported"},
        {rsa_enc, true, "encrypted keys are not supported"},
        {ecdsa, false, "key type is not ssh-ed25519"},
        {ecdsa, true, "key type is not ssh-rsa"},
        {rsa2048, false, "key type is not ssh-ed25519"},
        {ed, true, "key type is not ssh-rsa"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.path);
        std::string before = slurp(r.path);
        hostkey k{};
        auto got = r.rsa ? load_rsa(r.path, &k) : load_ed(r.path, &k);
        EXPECT_EQ(got.rc, -1);
        EXPECT_EQ(got.err, r.msg);
        if (r.rsa) {
            EXPECT_TRUE(all_zero(&k, sizeof k));
        }
        EXPECT_EQ(slurp(r.path), before);
        key_free(&k);
    }
}

TEST_F(KeysSshKeygen, RsaBodyParsesThroughTheTestEntry)
{
    bytes body = unarmour(slurp(rsa2048));
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(key_test_parse(body.data(), body.size()), 1);
    bytes noise(body.size());
    std::mt19937 rng(5);
    for (auto &b : noise) b = (uint8_t)rng();
    EXPECT_EQ(key_test_parse(noise.data(), noise.size()), 0);
    EXPECT_EQ(key_test_parse(nullptr, 0), 0);
}

// ---- the body parser, case by case ---------------------------------------------------

// Builds an openssh-key-v1 body; each field can be bent by a test row.
struct Body {
    std::string magic{"openssh-key-v1\0", 15};
    std::string cipher = "none", kdf = "none";
    uint32_t nkeys = 1;
    uint32_t c1 = 0x5eed5eed, c2 = 0x5eed5eed;
    std::string type = "ssh-ed25519";
    bytes keyfields;          // the key's own fields inside the private section
    bool with_private = true;
    bool tail = true;         // comment and padding after the key's fields

    bytes build() const
    {
        wbuf p, b;
        wb_init(&p, 0);
        wb_init(&b, 0);
        wb_u32(&p, c1);
        wb_u32(&p, c2);
        wb_str(&p, type.data(), type.size());
        wb_put(&p, keyfields.data(), keyfields.size());
        if (tail) {
            wb_cstr(&p, "comment");
            for (uint8_t i = 1; p.len % 8; i++) wb_u8(&p, i);
        }
        wb_put(&b, magic.data(), magic.size());
        wb_str(&b, cipher.data(), cipher.size());
        wb_str(&b, kdf.data(), kdf.size());
        wb_str(&b, nullptr, 0);
        wb_u32(&b, nkeys);
        wb_cstr(&b, "public blob, not looked at");
        if (with_private) wb_str(&b, p.p, p.len);
        bytes out(b.p, b.p + b.len);
        wb_free(&p);
        wb_free(&b);
        return out;
    }
};

struct EdPair {
    uint8_t sec[64], pub[32];
    EdPair()
    {
        uint8_t seed[32];
        for (int i = 0; i < 32; i++) seed[i] = (uint8_t)(i * 7 + 1);
        crypto_ed25519_key_pair(sec, pub, seed);
    }
};

bytes ed_fields(const uint8_t *pub, size_t pl, const uint8_t *sec, size_t sl)
{
    wbuf b;
    wb_init(&b, 0);
    wb_str(&b, pub, pl);
    wb_str(&b, sec, sl);
    bytes out(b.p, b.p + b.len);
    wb_free(&b);
    return out;
}

bytes rsa_fields(size_t nlen, size_t elen, bool with_d = true)
{
    bytes n(nlen, 0xa5), e(elen, 0x01), d(nlen, 0x37);
    n[0] = 0xc1;
    n.back() |= 1;
    wbuf b;
    wb_init(&b, 0);
    wb_mpint(&b, n.data(), n.size());
    wb_mpint(&b, e.data(), e.size());
    if (with_d) {
        wb_mpint(&b, d.data(), d.size());
        for (int i = 0; i < 3; i++) wb_mpint(&b, d.data(), 128); // iqmp, p, q
    }
    bytes out(b.p, b.p + b.len);
    wb_free(&b);
    return out;
}

TEST(KeysParser, EachRuleGivesItsMessage)
{
    EdPair kp;
    bytes good_ed = ed_fields(kp.pub, 32, kp.sec, 64);
    uint8_t other_sec[64];
    memcpy(other_sec, kp.sec, 64);
    other_sec[40] ^= 1;       // public half differs
    uint8_t bad_seed[64];
    memcpy(bad_seed, kp.sec, 64);
    bad_seed[3] ^= 0x10;      // seed no longer derives the public key

    struct Row {
        const char *name;
        Body body;
        const char *want; // key type asked for
        const char *msg;  // nullptr: accepted
    };
    auto with = [&](auto f) { Body b; b.keyfields = good_ed; f(b); return b; };
    std::vector<Row> rows = {
        {"good ed25519", with([](Body &) {}), "ssh-ed25519", nullptr},
        {"bad magic", with([](Body &b) { b.magic[3] = 'x'; }), "ssh-ed25519",
         "not an openssh-key-v1 file"},
        {"magic without its zero", with([](Body &b) { b.magic[14] = 'x'; }), "ssh-ed25519",
         "not an openssh-key-v1 file"},
        {"cipher", with([](Body &b) { b.cipher = "aes256-ctr"; }), "ssh-ed25519",
         "encrypted keys are not supported"},
        {"kdf", with([](Body &b) { b.kdf = "bcrypt"; }), "ssh-ed25519",
         "encrypted keys are not supported"},
        {"cipher of 64 bytes", with([](Body &b) { b.cipher = "none" + std::string(60, ' '); }),
         "ssh-ed25519", "encrypted keys are not supported"},
        {"cipher with a zero", with([](Body &b) { b.cipher = std::string("none\0", 5); }),
         "ssh-ed25519", "encrypted keys are not supported"},
        {"two keys", with([](Body &b) { b.nkeys = 2; }), "ssh-ed25519",
         "exactly one key expected"},
        {"no keys", with([](Body &b) { b.nkeys = 0; }), "ssh-ed25519",
         "exactly one key expected"},
        {"no private section", with([](Body &b) { b.with_private = false; }), "ssh-ed25519",
         "truncated key file"},
        {"check ints", with([](Body &b) { b.c2 ^= 0x100; }), "ssh-ed25519",
         "check ints differ (encrypted or corrupt)"},
        {"type", with([](Body &b) { b.type = "ssh-dss"; }), "ssh-ed25519",
         "key type is not ssh-ed25519"},
        {"type asked rsa", with([](Body &) {}), "ssh-rsa", "key type is not ssh-rsa"},
        {"public 31", with([&](Body &b) { b.keyfields = ed_fields(kp.pub, 31, kp.sec, 64); }),
         "ssh-ed25519", "bad ed25519 public"},
        {"secret 63", with([&](Body &b) { b.keyfields = ed_fields(kp.pub, 32, kp.sec, 63); }),
         "ssh-ed25519", "bad ed25519 secret"},
        {"secret's public half",
         with([&](Body &b) { b.keyfields = ed_fields(kp.pub, 32, other_sec, 64); }),
         "ssh-ed25519", "ed25519 secret/public mismatch"},
        {"seed", with([&](Body &b) { b.keyfields = ed_fields(kp.pub, 32, bad_seed, 64); }),
         "ssh-ed25519", "ed25519 secret/public mismatch"},
    };
    auto rsa = [&](bytes f) { Body b; b.type = "ssh-rsa"; b.keyfields = std::move(f); return b; };
    rows.push_back({"rsa 2048", rsa(rsa_fields(256, 3)), "ssh-rsa", nullptr});
    rows.push_back({"rsa 8192", rsa(rsa_fields(1024, 3)), "ssh-rsa", nullptr});
    rows.push_back({"rsa 2040", rsa(rsa_fields(255, 3)), "ssh-rsa", "rsa key must be 2048..8192 bits"});
    rows.push_back({"rsa 8200", rsa(rsa_fields(1025, 3)), "ssh-rsa", "rsa key must be 2048..8192 bits"});
    Body no_d = rsa(rsa_fields(256, 3, false));
    no_d.tail = false;
    rows.push_back({"rsa without d", no_d, "ssh-rsa", "bad rsa key"});
    rows.push_back({"rsa blob over 1100", rsa(rsa_fields(1024, 60)), "ssh-rsa", "rsa key too large"});
    rows.push_back({"rsa as ed25519", rsa(rsa_fields(256, 3)), "ssh-ed25519",
                    "key type is not ssh-ed25519"});

    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        bytes body = r.body.build();
        hostkey k{};
        char err[128] = "unchanged";
        int rc = openssh_parse(body.data(), body.size(), r.want, &k, err, sizeof err);
        if (r.msg == nullptr) {
            EXPECT_EQ(rc, 0) << err;
            EXPECT_STREQ(err, "unchanged");
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(err, r.msg);
        }
        if (r.body.type == r.want) {
            EXPECT_EQ(key_test_parse(body.data(), body.size()), r.msg == nullptr);
        }
        key_free(&k); // also releases what a failed RSA parse stored
    }
}

TEST(KeysParser, RsaBlobIsRebuiltWithMpintRules)
{
    Body b;
    b.type = "ssh-rsa";
    b.keyfields = rsa_fields(256, 3);
    bytes body = b.build();
    hostkey k{};
    char err[128];
    ASSERT_EQ(openssh_parse(body.data(), body.size(), "ssh-rsa", &k, err, sizeof err), 0) << err;
    // string "ssh-rsa", mpint e (3 bytes), mpint n (0x00 and 256 bytes: top bit set).
    ASSERT_EQ(k.bloblen, 11u + 7 + 4 + 257);
    EXPECT_EQ(k.blob[22], 0x00);
    EXPECT_EQ(k.blob[23], 0xc1);
    authkey a{};
    std::string line = "ssh-rsa " + b64(k.blob, k.bloblen);
    EXPECT_EQ(key_parse_authorized(line.c_str(), &a), 0);
    key_free(&k);
    EXPECT_TRUE(all_zero(&k, sizeof k));
}

TEST(KeysParser, ErrorTextIsCutToItsBuffer)
{
    bytes junk(20, 'x');
    hostkey k{};
    char err[8];
    EXPECT_EQ(openssh_parse(junk.data(), junk.size(), "ssh-ed25519", &k, err, sizeof err), -1);
    EXPECT_STREQ(err, "not an ");
    EXPECT_EQ(openssh_parse(junk.data(), junk.size(), "ssh-ed25519", &k, nullptr, 0), -1);
}

// ---- hostile files ---------------------------------------------------------------------

struct KeysHostile : public ::testing::Test {
    TempDir d;
    std::string good_text;
    bytes good_body;
    hostkey good{};
    void SetUp() override
    {
        std::string f = d.file("good");
        ASSERT_EQ(load_ed(f, &good).rc, 0);
        good_text = slurp(f);
        good_body = unarmour(good_text);
        ASSERT_EQ(good_body.size(), 250u);
    }
    void TearDown() override { key_free(&good); }

    // Loads text as the host key from a fresh file; the file must be left
    // exactly as it was, whatever happens.
    Loaded load_text(const std::string &text, hostkey *k)
    {
        std::string f = d.file("case");
        unlink(f.c_str());
        spit(f, text);
        Loaded r = load_ed(f, k);
        EXPECT_EQ(slurp(f), text) << "the file was changed";
        return r;
    }
};

TEST_F(KeysHostile, ArmourVariantsLoadTheSameKey)
{
    std::string crlf = armour(good_body, 70, "\r\n");
    std::string l64 = armour(good_body, 64);
    std::string lead = "Some text before the key\n-----BEGIN nothing\n" + good_text + "trailer\n";
    for (const std::string *t : {&crlf, &l64, &lead}) {
        hostkey k{};
        auto r = load_text(*t, &k);
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(blob_of(k), blob_of(good));
        EXPECT_EQ(0, memcmp(k.ed_sec, good.ed_sec, 64));
        key_free(&k);
    }
}

TEST_F(KeysHostile, BrokenArmourIsNotAPrivateKey)
{
    std::string no_end = good_text.substr(0, good_text.find("-----END"));
    std::string bad_char = good_text;
    bad_char[100] = '*';
    std::string pem = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
    for (const std::string *t : {&no_end, &bad_char, &pem}) {
        hostkey k{};
        auto r = load_text(*t, &k);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.err, "not an OpenSSH private key");
        key_free(&k);
    }
    hostkey k{};
    auto r = load_text("", &k);
    EXPECT_EQ(r.err, "not an OpenSSH private key");
}

TEST_F(KeysHostile, FileCutAtEveryOffsetFailsWithAMessage)
{
    // Only the final line feed may go.
    for (size_t cut = 0; cut + 1 < good_text.size(); cut++) {
        hostkey k{};
        auto r = load_text(good_text.substr(0, cut), &k);
        ASSERT_EQ(r.rc, -1) << cut;
        ASSERT_TRUE(r.err == "not an OpenSSH private key" || PARSER_MESSAGES.count(r.err))
            << cut << ": " << r.err;
        key_free(&k);
    }
    hostkey k{};
    EXPECT_EQ(load_text(good_text.substr(0, good_text.size() - 1), &k).rc, 0);
    key_free(&k);
}

TEST_F(KeysHostile, BodyCutAtEveryOffsetFailsWithAParserMessage)
{
    for (size_t cut = 0; cut < good_body.size(); cut++) {
        hostkey k{};
        char err[128] = "";
        ASSERT_EQ(openssh_parse(good_body.data(), cut, "ssh-ed25519", &k, err, sizeof err), -1)
            << cut;
        ASSERT_TRUE(PARSER_MESSAGES.count(err)) << cut << ": " << err;
        key_free(&k);
    }
    // The same through a file, re-armoured, for a few cuts inside the key.
    for (size_t cut : {15u, 60u, 120u, 200u, 249u}) {
        bytes part(good_body.begin(), good_body.begin() + (long)cut);
        hostkey k{};
        auto r = load_text(armour(part), &k);
        EXPECT_EQ(r.rc, -1);
        EXPECT_TRUE(PARSER_MESSAGES.count(r.err)) << r.err;
        key_free(&k);
    }
}

// A damaged body either fails with a parser message or still yields exactly
// the original key (the damage hit a field that is not read): never another
// key, never a crash.
TEST_F(KeysHostile, FlippedBitsAndAbsurdLengthsNeverGiveAnotherKey)
{
    auto check = [&](const bytes &body, const std::string &what) {
        hostkey k{};
        char err[128] = "";
        int rc = openssh_parse(body.data(), body.size(), "ssh-ed25519", &k, err, sizeof err);
        if (rc == 0) {
            EXPECT_EQ(0, memcmp(k.ed_sec, good.ed_sec, 64)) << what;
            EXPECT_EQ(blob_of(k), blob_of(good)) << what;
        } else {
            EXPECT_TRUE(PARSER_MESSAGES.count(err)) << what << ": " << err;
        }
        key_free(&k);
        return rc;
    };
    int loaded = 0;
    for (size_t i = 0; i < good_body.size(); i++)
        for (int bit = 0; bit < 8; bit++) {
            bytes b = good_body;
            b[i] ^= (uint8_t)(1 << bit);
            loaded += check(b, "flip " + std::to_string(i) + "." + std::to_string(bit)) == 0;
        }
    // Only the public blob, the comment and the padding are not read (and
    // the private section's length may shrink over them).
    EXPECT_GT(loaded, 0);
    EXPECT_LE(loaded, 8 * (51 + 4 + 14 + 7) + 8);
    for (uint32_t v : {0xffffffffu, 0x7fffffffu, 0x80000000u, 0x00010000u}) {
        for (size_t i = 0; i + 4 <= good_body.size(); i++) {
            bytes b = good_body;
            be32_store(b.data() + i, v);
            check(b, "length " + std::to_string(v) + " at " + std::to_string(i));
        }
    }
}

TEST_F(KeysHostile, SizeLimitIs65536Bytes)
{
    std::string exact = good_text + std::string(KEY_FILE_MAX - good_text.size(), '#');
    hostkey k{};
    auto r = load_text(exact, &k);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(blob_of(k), blob_of(good));
    key_free(&k);
    r = load_text(exact + "#", &k);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "host key file too large");
    key_free(&k);

    std::string f = d.file("big_rsa");
    spit(f, exact + "#");
    r = load_rsa(f, &k);
    EXPECT_EQ(r.err, "cannot read rsa key " + f);
}

TEST_F(KeysHostile, ThingsThatAreNotReadableFilesAreNeverReplaced)
{
    // A directory opens but cannot be read.
    std::string dir = d.file("adir");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    hostkey k{};
    auto r = load_ed(dir, &k);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "cannot read host key " + dir);

    // A dangling symbolic link: nothing can be read through it, and no key
    // may be created at its target.
    std::string target = d.file("target"), link = d.file("link");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    r = load_ed(link, &k);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "cannot write host key " + link);
    struct stat st;
    EXPECT_NE(lstat(target.c_str(), &st), 0) << "created a file through the link";

    // A missing folder.
    std::string nodir = d.file("missing/hostkey");
    r = load_ed(nodir, &k);
    EXPECT_EQ(r.err, "cannot write host key " + nodir);

    // RSA: a directory and a missing file.
    r = load_rsa(dir, &k);
    EXPECT_EQ(r.err, "cannot read rsa key " + dir);
    r = load_rsa(d.file("nope"), &k);
    EXPECT_EQ(r.err, "cannot read rsa key " + d.file("nope"));
    EXPECT_TRUE(all_zero(&k, sizeof k));
    std::string plain = d.file("plain");
    spit(plain, "ssh-rsa AAAA not a private key\n");
    r = load_rsa(plain, &k);
    EXPECT_EQ(r.err, "rsa key must be OpenSSH format (ssh-keygen -t rsa)");
}

TEST_F(KeysHostile, FifoIsRefusedWithoutBlocking)
{
    std::string fifo = d.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto job = std::async(std::launch::async, [&] {
        hostkey k{};
        Loaded r = load_ed(fifo, &k);
        key_free(&k);
        return r;
    });
    if (job.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Release a reader stuck in open or read so the test still ends.
        int w = open(fifo.c_str(), O_WRONLY);
        if (w >= 0) close(w);
        job.wait();
        FAIL() << "loading a FIFO blocked";
    }
    Loaded r = job.get();
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "cannot read host key " + fifo);
}

TEST_F(KeysHostile, UnreadableFileIsNeverOverwritten)
{
    // Permission bits do not stop root, so a child drops to an unprivileged
    // user first when the test runs as root.
    std::string f = d.file("locked");
    spit(f, good_text, 0000);
    ASSERT_EQ(chmod(d.path().c_str(), 0755), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(3);
        if (open(f.c_str(), O_RDONLY) >= 0)
            _exit(4); // still readable: the case cannot be made here
        hostkey k{};
        char err[256] = "";
        int rc = key_load_or_create_ed25519(f.c_str(), &k, err, sizeof err);
        _exit(rc == -1 && ("cannot write host key " + f) == err ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 3 || WEXITSTATUS(st) == 4)
        GTEST_SKIP() << "no unprivileged user to make an unreadable file with";
    EXPECT_EQ(WEXITSTATUS(st), 0);
    chmod(f.c_str(), 0600);
    EXPECT_EQ(slurp(f), good_text);
}

TEST_F(KeysHostile, HalfWrittenKeyFileIsRemoved)
{
    // A child whose file-size limit stops the write midway.
    std::string f = d.file("short");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {200, 200};
        setrlimit(RLIMIT_FSIZE, &rl);
        hostkey k{};
        char err[256] = "";
        int rc = key_load_or_create_ed25519(f.c_str(), &k, err, sizeof err);
        bool ok = rc == -1 && ("cannot write host key " + f) == err && k.type == KEY_NONE;
        _exit(ok ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    struct stat sb;
    EXPECT_NE(stat(f.c_str(), &sb), 0) << "a partial key file was left behind";
}

} // namespace
