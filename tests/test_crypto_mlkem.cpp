// ML-KEM-768: the published accumulated vector (10 000 key pairs,
// encapsulations and rejected decapsulations hashed into one value) and an
// "unlucky" seed whose matrix needs many SHAKE128 blocks; the encapsulation-key
// checks; implicit rejection; no secret left on the stack; and OpenSSL 3.6
// (in the current Debian root) as a differential oracle for keys, ciphertexts
// and secrets.
#include "crypto.h"

#include "support/e2e.h"
#include "support/pqroot.h"
#include "support/testutil.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using qzt::bytes;
using qzt::random_bytes;
using qzt::unhex;

constexpr unsigned Q = 3329;
constexpr size_t T_BYTES = 1152; // t-hat in ek, s-hat at the start of dk

struct key_pair {
    bytes ek = bytes(QZ_MLKEM768_EK), dk = bytes(QZ_MLKEM768_DK);
};

key_pair keygen(const bytes &d, const bytes &z)
{
    key_pair k;
    qz_mlkem768_keygen(d.data(), z.data(), k.ek.data(), k.dk.data());
    return k;
}

bytes decaps(const bytes &dk, const bytes &ct)
{
    bytes ss(QZ_MLKEM768_SS);
    qz_mlkem768_decaps(dk.data(), ct.data(), ss.data());
    return ss;
}

// J(z || c) by libcrypto's SHAKE256: the implicit-rejection secret.
bytes rejection_secret(const bytes &dk, const bytes &ct)
{
    bytes in(dk.end() - 32, dk.end());
    in.insert(in.end(), ct.begin(), ct.end());
    bytes out(32);
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestInit_ex(c, EVP_shake256(), nullptr), 1);
    EXPECT_EQ(EVP_DigestUpdate(c, in.data(), in.size()), 1);
    EXPECT_EQ(EVP_DigestFinalXOF(c, out.data(), out.size()), 1);
    EVP_MD_CTX_free(c);
    return out;
}

// The 12-bit coefficient at index i (0..767) of ek's t-hat.
void set_coefficient(bytes *ek, size_t i, unsigned v)
{
    uint8_t *p = ek->data() + 3 * (i / 2);
    if (i % 2 == 0) {
        p[0] = (uint8_t)v;
        p[1] = (uint8_t)((p[1] & 0xf0) | (v >> 8));
    } else {
        p[1] = (uint8_t)((p[1] & 0x0f) | ((v & 0x0f) << 4));
        p[2] = (uint8_t)(v >> 4);
    }
}

unsigned get_coefficient(const bytes &ek, size_t i)
{
    const uint8_t *p = ek.data() + 3 * (i / 2);
    return i % 2 == 0 ? p[0] | (p[1] & 0x0fu) << 8 : (p[1] >> 4) | (unsigned)p[2] << 4;
}

// ---- published vectors ----------------------------------------------------

TEST(MlKem768, AccumulatedVectorOf10000Tests)
{
    // The inputs come from one SHAKE128 stream of the empty string: d, z, m,
    // then a random (invalid) ciphertext, per test. ek, dk, the ciphertext,
    // the secret and the secret of the random ciphertext's decapsulation all
    // go into a second SHAKE128, whose first 32 bytes are published. The
    // many random keys reach the edge cases of reduction and compression.
    qz_sha3_ctx rng, acc;
    qz_shake128_init(&rng);
    qz_shake128_init(&acc);
    bytes d(32), z(32), m(32), bad(QZ_MLKEM768_CT), ct(QZ_MLKEM768_CT), ss(32);
    for (int t = 0; t < 10000; t++) {
        qz_shake_squeeze(&rng, d.data(), d.size());
        qz_shake_squeeze(&rng, z.data(), z.size());
        qz_shake_squeeze(&rng, m.data(), m.size());
        qz_shake_squeeze(&rng, bad.data(), bad.size());
        const key_pair k = keygen(d, z);
        ASSERT_EQ(qz_mlkem768_encaps(k.ek.data(), m.data(), ct.data(), ss.data()), 0) << t;
        ASSERT_EQ(decaps(k.dk, ct), ss) << t;
        const bytes rejected = decaps(k.dk, bad);
        qz_shake_absorb(&acc, k.ek.data(), k.ek.size());
        qz_shake_absorb(&acc, k.dk.data(), k.dk.size());
        qz_shake_absorb(&acc, ct.data(), ct.size());
        qz_shake_absorb(&acc, ss.data(), ss.size());
        qz_shake_absorb(&acc, rejected.data(), rejected.size());
    }
    bytes sum(32);
    qz_shake_squeeze(&acc, sum.data(), sum.size());
    qz_shake_wipe(&rng);
    qz_shake_wipe(&acc);
    EXPECT_EQ(sum, unhex("f959d18d3d1180121433bf0e05f11e7908cf9d03edc150b2b07cb90bef5bc1c1"));
}

TEST(MlKem768, SeedWhoseMatrixNeedsManyXofBlocks)
{
    // A published d for which sampling the matrix reads more than 575 bytes
    // of one SHAKE128 stream (probability about 2^-38 for a random seed). The
    // secret depends on the whole encapsulation key through H(ek).
    const bytes d = unhex("82c4a361586b9715c2375a45fb85c32d04be7fe6e26acd820ec5d4080093afe1");
    const bytes z = unhex("8476013560151d986dc7834dcb57c75f845f8d7ee71558d0955f3f4feb723cf2");
    const bytes m = unhex("e48f74ad416e99631003ded1478aec62a02c245d88ed7f2fae92aedf13ca03b3");
    const key_pair k = keygen(d, z);
    EXPECT_EQ(bytes(k.ek.begin(), k.ek.begin() + 8), unhex("ad568015b87690eb"));
    bytes ct(QZ_MLKEM768_CT), ss(32);
    ASSERT_EQ(qz_mlkem768_encaps(k.ek.data(), m.data(), ct.data(), ss.data()), 0);
    EXPECT_EQ(ss, unhex("4f7cc64c040fc4e335a539691f4638caf8b1bf5da6455754afe699e41813801b"));
    EXPECT_EQ(bytes(ct.begin(), ct.begin() + 8), unhex("696ef1699d5ac2aa"));
    EXPECT_EQ(decaps(k.dk, ct), ss);
}

// ---- implicit rejection and the key checks ------------------------------------

TEST(MlKem768, TamperedCiphertextGivesTheRejectionSecret)
{
    // One flipped bit anywhere (first byte, the end of u, the start and the
    // end of v) must yield J(z || c'), not the real secret; the untouched
    // ciphertext still decapsulates to the real one.
    std::mt19937_64 rng(0x4b3);
    const key_pair k = keygen(random_bytes(rng, 32), random_bytes(rng, 32));
    const bytes m = random_bytes(rng, 32);
    bytes ct(QZ_MLKEM768_CT), ss(32);
    ASSERT_EQ(qz_mlkem768_encaps(k.ek.data(), m.data(), ct.data(), ss.data()), 0);
    for (size_t pos : {(size_t)0, (size_t)959, (size_t)960, QZ_MLKEM768_CT - 1}) {
        for (uint8_t bit : {0x01, 0x80}) {
            bytes bad = ct;
            bad[pos] ^= bit;
            const bytes got = decaps(k.dk, bad);
            EXPECT_EQ(got, rejection_secret(k.dk, bad)) << pos << " " << (int)bit;
            EXPECT_NE(got, ss) << pos;
        }
    }
    EXPECT_EQ(decaps(k.dk, ct), ss);
}

TEST(MlKem768, EncapsulationKeyChecks)
{
    std::mt19937_64 rng(0x4b4);
    const key_pair k = keygen(random_bytes(rng, 32), random_bytes(rng, 32));
    const bytes m = random_bytes(rng, 32);
    EXPECT_EQ(qz_mlkem768_check_ek(k.ek.data(), k.ek.size()), 0);
    for (size_t len : {(size_t)0, QZ_MLKEM768_EK - 1, QZ_MLKEM768_EK + 1})
        EXPECT_EQ(qz_mlkem768_check_ek(k.ek.data(), len), -1) << len;

    // A coefficient at q or above, even and odd positions, first and last of
    // a polynomial and of the key: refused, and encapsulation writes zeros
    // only. q - 1 is the largest value accepted. The bytes of rho are never
    // coefficients, so all their values pass.
    struct {
        size_t index;
        unsigned value;
        int want;
    } rows[] = {
        {0, Q, -1},      {0, 4095, -1},   {1, Q, -1},        {255, Q + 1, -1},
        {256, 4095, -1}, {511, Q, -1},    {767, Q, -1},      {767, 4095, -1},
        {0, Q - 1, 0},   {767, Q - 1, 0}, {300, 0, 0},
    };
    for (auto &r : rows) {
        bytes ek = k.ek;
        set_coefficient(&ek, r.index, r.value);
        ASSERT_EQ(get_coefficient(ek, r.index), r.value);
        EXPECT_EQ(qz_mlkem768_check_ek(ek.data(), ek.size()), r.want) << r.index << " " << r.value;
        bytes ct(QZ_MLKEM768_CT, 0xa5), ss(32, 0xa5);
        const bytes before = ek;
        EXPECT_EQ(qz_mlkem768_encaps(ek.data(), m.data(), ct.data(), ss.data()), r.want);
        EXPECT_EQ(ek, before);
        if (r.want != 0) {
            EXPECT_EQ(ct, bytes(QZ_MLKEM768_CT, 0)) << r.index;
            EXPECT_EQ(ss, bytes(32, 0)) << r.index;
        }
    }
    bytes ek = k.ek;
    for (size_t i = T_BYTES; i < ek.size(); i++)
        ek[i] = 0xff;
    EXPECT_EQ(qz_mlkem768_check_ek(ek.data(), ek.size()), 0);
}

// ---- OpenSSL 3.6 as the oracle ----------------------------------------------------

// Runs openssl inside the root; its stdout, or a test failure with stderr.
std::string ossl(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const e2e::run_result r = qzt::pqroot_run(argv, 60000);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    return r.out;
}

std::string hex(const bytes &b)
{
    static const char *digits = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s += digits[x >> 4];
        s += digits[x & 15];
    }
    return s;
}

bytes file_bytes(const std::string &path)
{
    const std::string s = qzt::slurp(path);
    return bytes(s.begin(), s.end());
}

// The last n bytes of a DER file: the raw key at the end of its structure.
bytes der_tail(const std::string &path, size_t n)
{
    const bytes b = file_bytes(path);
    return b.size() < n ? bytes() : bytes(b.end() - (long)n, b.end());
}

TEST(MlKem768, SameBytesAsOpenSsl)
{
    QZT_REQUIRE_PQROOT();
    qzt::PqrootDir dir;
    ASSERT_FALSE(dir.host().empty());
    // Fixed seeds and messages: all-zero and all-one bytes, then random.
    struct row {
        bytes d, z, m;
    };
    std::vector<row> rows = {{bytes(32, 0), bytes(32, 0), bytes(32, 0)},
                             {bytes(32, 0xff), bytes(32, 0xff), bytes(32, 0xff)}};
    std::mt19937_64 rng(0x0551);
    for (int i = 0; i < 6; i++)
        rows.push_back({random_bytes(rng, 32), random_bytes(rng, 32), random_bytes(rng, 32)});

    for (size_t i = 0; i < rows.size(); i++) {
        const row &r = rows[i];
        SCOPED_TRACE("row " + std::to_string(i));
        const key_pair k = keygen(r.d, r.z);
        bytes ct(QZ_MLKEM768_CT), ss(32);
        ASSERT_EQ(qz_mlkem768_encaps(k.ek.data(), r.m.data(), ct.data(), ss.data()), 0);

        const std::string key = dir.inside("key.der"), pub = dir.inside("pub.der");
        ossl({"genpkey", "-algorithm", "ML-KEM-768", "-pkeyopt", "hexseed:" + hex(r.d) + hex(r.z),
              "-outform", "DER", "-out", key});
        ossl({"pkey", "-inform", "DER", "-in", key, "-pubout", "-outform", "DER", "-out", pub});
        EXPECT_EQ(der_tail(dir.host("pub.der"), QZ_MLKEM768_EK), k.ek);
        EXPECT_EQ(der_tail(dir.host("key.der"), QZ_MLKEM768_DK), k.dk);

        ossl({"pkeyutl", "-encap", "-inkey", pub, "-keyform", "DER", "-pubin", "-pkeyopt",
              "hexikme:" + hex(r.m), "-out", dir.inside("ct"), "-secret", dir.inside("ss")});
        const bytes oct = file_bytes(dir.host("ct")), oss = file_bytes(dir.host("ss"));
        EXPECT_EQ(oct, ct);
        EXPECT_EQ(oss, ss);
        ASSERT_EQ(oct.size(), QZ_MLKEM768_CT);
        EXPECT_EQ(decaps(k.dk, oct), oss);

        // A tampered ciphertext: both sides give the same rejection secret.
        bytes bad = oct;
        bad[(i * 131) % bad.size()] ^= 0x10;
        e2e::write_text(dir.host("bad"), std::string(bad.begin(), bad.end()));
        ossl({"pkeyutl", "-decap", "-inkey", key, "-keyform", "DER", "-in", dir.inside("bad"),
              "-secret", dir.inside("rej")});
        const bytes orej = file_bytes(dir.host("rej"));
        EXPECT_EQ(decaps(k.dk, bad), orej);
        EXPECT_NE(orej, ss);
    }
}

// ---- no secret left on the stack -----------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
constexpr bool FAKE_STACK = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool FAKE_STACK = true;
#else
constexpr bool FAKE_STACK = false;
#endif
#else
constexpr bool FAKE_STACK = false;
#endif

struct stack_job {
    void (*op)(void *);
    void *arg;
};

// Puts the operation's frames below a pad, so that what the thread runs
// after it (its return, the thread's exit) lands in the pad, not on them.
__attribute__((noinline)) void run_padded(const stack_job *j)
{
    volatile uint8_t pad[16384];
    pad[0] = 0;
    j->op(j->arg);
    pad[sizeof pad - 1] = pad[0];
}

void *stack_thread(void *p)
{
    run_padded(static_cast<const stack_job *>(p));
    return nullptr;
}

// Runs op(arg) on a thread whose stack is zeroed memory of ours, and returns
// that memory once the thread has ended: whatever op's frames left behind.
bytes stack_after(void (*op)(void *), void *arg)
{
    constexpr size_t SIZE = 512 * 1024;
    void *mem = nullptr;
    if (posix_memalign(&mem, 4096, SIZE) != 0)
        return {};
    std::memset(mem, 0, SIZE);
    pthread_attr_t a;
    pthread_attr_init(&a);
    stack_job j{op, arg};
    pthread_t t;
    bytes out;
    if (pthread_attr_setstack(&a, mem, SIZE) == 0 && pthread_create(&t, &a, stack_thread, &j) == 0) {
        pthread_join(t, nullptr);
        out.assign(static_cast<uint8_t *>(mem), static_cast<uint8_t *>(mem) + SIZE);
    }
    pthread_attr_destroy(&a);
    std::free(mem);
    return out;
}

struct needle {
    std::string name;
    bytes value;
};

// The names of the needles found anywhere in the stack image.
std::string found_in(const bytes &stack, const std::vector<needle> &needles)
{
    std::string found;
    for (const needle &n : needles)
        if (std::search(stack.begin(), stack.end(), n.value.begin(), n.value.end()) != stack.end())
            found += " " + n.name;
    return found;
}

// libcrypto's SHA-3 or SHAKE of in, outlen bytes.
bytes ossl_digest(const EVP_MD *md, const bytes &in, size_t outlen)
{
    bytes out(outlen);
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestInit_ex(c, md, nullptr), 1);
    EXPECT_EQ(EVP_DigestUpdate(c, in.data(), in.size()), 1);
    if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF)
        EXPECT_EQ(EVP_DigestFinalXOF(c, out.data(), out.size()), 1);
    else
        EXPECT_EQ(EVP_DigestFinal_ex(c, out.data(), nullptr), 1);
    EVP_MD_CTX_free(c);
    return out;
}

bytes cat(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bytes slice(const bytes &v, size_t from, size_t n)
{
    return bytes(v.begin() + (long)from, v.begin() + (long)(from + n));
}

// A polynomial as the code keeps it: 256 little-endian 16-bit values.
bytes poly_bytes(const std::vector<unsigned> &c)
{
    bytes b;
    for (unsigned v : c) {
        b.push_back((uint8_t)v);
        b.push_back((uint8_t)(v >> 8));
    }
    return b;
}

// Entry i of a vector of polynomials in ByteEncode12 form (s-hat in dk).
bytes poly12(const bytes &enc, size_t i)
{
    const bytes one = slice(enc, 384 * i, 384);
    std::vector<unsigned> c;
    for (size_t j = 0; j < 256; j++)
        c.push_back(get_coefficient(one, j));
    return poly_bytes(c);
}

// SamplePolyCBD_2 of FIPS 203 over 128 PRF bytes: coefficient i is the
// count of the low two bits of its nibble minus that of the high two.
bytes cbd2(const bytes &prf)
{
    std::vector<unsigned> c;
    for (size_t i = 0; i < 256; i++) {
        const unsigned nib = (prf[i / 2] >> (4 * (i % 2))) & 15;
        const int x = (int)(nib & 1) + (int)((nib >> 1) & 1), y = (int)((nib >> 2) & 1) + (int)(nib >> 3);
        c.push_back((unsigned)((x - y + (int)Q) % (int)Q));
    }
    return poly_bytes(c);
}

// PRF_2(s, n): the 128 bytes a noise draw reads.
bytes prf(const bytes &s, uint8_t n)
{
    return ossl_digest(EVP_shake256(), cat(s, bytes{n}), 128);
}

struct kem_io {
    bytes d, z, m;
    key_pair k;
    bytes ct = bytes(QZ_MLKEM768_CT), ss = bytes(QZ_MLKEM768_SS), ss2 = bytes(QZ_MLKEM768_SS);
    int rc = -1;
};

__attribute__((noinline)) void leave_canary(void *arg)
{
    volatile uint8_t secret[32];
    const bytes &v = *static_cast<const bytes *>(arg);
    for (size_t i = 0; i < sizeof secret; i++)
        secret[i] = v[i];
}

// Key generation, encapsulation and decapsulation, each on a stack of its
// own: afterwards none of the secrets they worked with is there, neither
// the seeds and hashes (d, sigma, m, K, r, K-bar) nor the last noise draw
// and its polynomial, nor the secret polynomials of the key. Each needle is
// computed independently of the code (libcrypto's SHA-3, the draw by the
// standard's formula) or read from an output.
TEST(MlKem768, NoSecretIsLeftOnTheStack)
{
    if (FAKE_STACK)
        GTEST_SKIP() << "AddressSanitizer keeps frames off the thread's stack";
    std::mt19937_64 rng(0x57ac);
    kem_io io;
    io.d = random_bytes(rng, 32);
    io.z = random_bytes(rng, 32);
    io.m = random_bytes(rng, 32);

    // The scan sees what a frame leaves.
    bytes canary = random_bytes(rng, 32);
    ASSERT_EQ(found_in(stack_after(leave_canary, &canary), {{"canary", canary}}), " canary")
        << "the scan does not see the thread's frames";

    const bytes keygen_stack = stack_after(
        [](void *p) {
            kem_io &v = *static_cast<kem_io *>(p);
            qz_mlkem768_keygen(v.d.data(), v.z.data(), v.k.ek.data(), v.k.dk.data());
        },
        &io);
    const bytes encaps_stack = stack_after(
        [](void *p) {
            kem_io &v = *static_cast<kem_io *>(p);
            v.rc = qz_mlkem768_encaps(v.k.ek.data(), v.m.data(), v.ct.data(), v.ss.data());
        },
        &io);
    const bytes decaps_stack = stack_after(
        [](void *p) {
            kem_io &v = *static_cast<kem_io *>(p);
            qz_mlkem768_decaps(v.k.dk.data(), v.ct.data(), v.ss2.data());
        },
        &io);
    ASSERT_FALSE(keygen_stack.empty() || encaps_stack.empty() || decaps_stack.empty()) << "no thread";
    ASSERT_EQ(io.rc, 0);
    ASSERT_EQ(io.ss2, io.ss);

    // (rho, sigma) = G(d || 3); s from draws 0..2, e from 3..5 (both
    // transformed in place, s-hat written into dk).
    const bytes sigma = slice(ossl_digest(EVP_sha3_512(), cat(io.d, bytes{3}), 64), 32, 32);
    const bytes dk_pke(io.k.dk.begin(), io.k.dk.begin() + (long)T_BYTES);
    EXPECT_EQ(found_in(keygen_stack, {{"d", io.d},
                                      {"sigma", sigma},
                                      {"last noise draw", prf(sigma, 5)},
                                      {"s-hat[0]", poly12(dk_pke, 0)},
                                      {"s-hat[1]", poly12(dk_pke, 1)},
                                      {"s-hat[2]", poly12(dk_pke, 2)}}),
              "")
        << "key generation";

    // (K, r) = G(m || H(ek)); y from draws 0..2, e1 from 3..5, e2 from 6.
    const bytes g = ossl_digest(EVP_sha3_512(), cat(io.m, ossl_digest(EVP_sha3_256(), io.k.ek, 32)), 64);
    ASSERT_EQ(slice(g, 0, 32), io.ss);
    const bytes r = slice(g, 32, 32);
    const std::vector<needle> enc = {{"m", io.m},
                                     {"K", io.ss},
                                     {"r", r},
                                     {"last noise draw", prf(r, 6)},
                                     {"e2", cbd2(prf(r, 6))},
                                     {"e1[2]", cbd2(prf(r, 5))}};
    EXPECT_EQ(found_in(encaps_stack, enc), "") << "encapsulation";

    // Decapsulation recovers m and re-encrypts with r; K-bar = J(z || c).
    std::vector<needle> dec = enc;
    dec.push_back({"K-bar", rejection_secret(io.k.dk, io.ct)});
    dec.push_back({"s-hat[2]", poly12(dk_pke, 2)});
    EXPECT_EQ(found_in(decaps_stack, dec), "") << "decapsulation";
}

} // namespace
