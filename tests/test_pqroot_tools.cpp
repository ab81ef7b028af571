// The current Debian root that scripts/pqroot.sh makes: the helper that runs
// programs inside it (stdin, exit status, time-out, loopback to this
// process), the tools the interoperability tests rely on, and OpenSSL's
// deterministic ML-KEM-768 commands that the differential tests drive.
#include "support/pqroot.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using qzt::PqrootDir;
using qzt::pqroot_run;

std::string hex_seq(int first, int n)
{
    std::string s;
    char b[3];
    for (int i = 0; i < n; i++) {
        std::snprintf(b, sizeof b, "%02x", (first + i) & 0xff);
        s += b;
    }
    return s;
}

// Restores $QZ_PQROOT when a case points it elsewhere.
class EnvGuard {
public:
    EnvGuard()
    {
        const char *v = std::getenv("QZ_PQROOT");
        had_ = v != nullptr;
        if (had_)
            old_ = v;
    }
    ~EnvGuard()
    {
        if (had_)
            setenv("QZ_PQROOT", old_.c_str(), 1);
        else
            unsetenv("QZ_PQROOT");
    }
    EnvGuard(const EnvGuard &) = delete;
    EnvGuard &operator=(const EnvGuard &) = delete;

private:
    bool had_ = false;
    std::string old_;
};

TEST(PqrootDir, RefusesFoldersThatAreNotCompleteMountedRoots)
{
    EnvGuard guard;
    e2e::tempdir d("pqroot");
    struct Case {
        const char *what;
        bool stamp;
        const char *reason;
    } cases[] = {
        {"no stamp", false, "not a complete root"},
        {"stamp but nothing mounted", true, "not mounted"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.stamp)
            e2e::write_text(d.p(qzt::PQROOT_STAMP), "openssl 3\n");
        setenv("QZ_PQROOT", d.path.c_str(), 1);
        std::string why;
        EXPECT_EQ(qzt::pqroot_dir(&why), "");
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_EQ(pqroot_run({"true"}).status, -1);  // nothing is run without a root
    }
    unsetenv("QZ_PQROOT");
    std::string why;
    EXPECT_EQ(qzt::pqroot_dir(&why), "");
    EXPECT_NE(why.find("not set"), std::string::npos) << why;
}

TEST(PqrootRun, PassesInputStatusAndTimeOut)
{
    QZT_REQUIRE_PQROOT();
    std::string bin;
    for (int i = 0; i < 256; i++)
        bin.push_back(static_cast<char>(i));
    auto r = pqroot_run({"cat"}, 30000, bin);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, bin);  // bytes unaltered, NUL included

    r = pqroot_run({"sh", "-c", "echo out; echo err >&2; exit 7"});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");

    // It really runs inside: the stamp sits at "/" there.
    r = pqroot_run({"test", "-f", std::string("/") + qzt::PQROOT_STAMP});
    EXPECT_EQ(r.status, 0);

    r = pqroot_run({"sleep", "600"}, 300);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.status, 128 + 9);
}

TEST(PqrootRun, LoopbackReachesThisProcess)
{
    QZT_REQUIRE_PQROOT();
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(ls, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(ls, 4), 0);
    ASSERT_EQ(getsockname(ls, reinterpret_cast<sockaddr *>(&a), &len), 0);
    const std::string port = std::to_string(ntohs(a.sin_port));

    // The kernel completes the connection from the backlog; the bytes wait
    // in the socket until it is accepted below.
    auto r = pqroot_run({"bash", "-c", "printf hello >/dev/tcp/127.0.0.1/" + port});
    EXPECT_EQ(r.status, 0) << r.err;
    int s = accept(ls, nullptr, nullptr);
    ASSERT_GE(s, 0);
    char buf[16] = {};
    ssize_t n = read(s, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "hello");
    close(s);
    close(ls);
}

TEST(PqrootTools, CurrentClientsAndLibraries)
{
    QZT_REQUIRE_PQROOT();
    struct Case {
        std::vector<std::string> argv;
        const char *want;  // in stdout or stderr
    } cases[] = {
        {{"ssh", "-V"}, "OpenSSH_10"},
        {{"ssh", "-Q", "kex"}, "mlkem768x25519-sha256"},
        {{"sshd", "-V"}, "OpenSSH_10"},
        {{"sftp", "-h"}, "usage: sftp"},
        {{"openssl", "list", "-kem-algorithms"}, "ML-KEM-768"},
        {{"curl", "--version"}, " sftp "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argv[0] + " " + c.argv[1]);
        auto r = pqroot_run(c.argv);
        EXPECT_FALSE(r.timed_out);
        EXPECT_NE((r.out + r.err).find(c.want), std::string::npos) << r.out << r.err;
    }

    // OpenSSL 3.5 is the first with ML-KEM; the root carries 3.5 or later.
    auto r = pqroot_run({"openssl", "version"});
    int major = 0, minor = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "OpenSSL %d.%d", &major, &minor), 2) << r.out;
    EXPECT_TRUE(major > 3 || (major == 3 && minor >= 5)) << r.out;
}

// ---- OpenSSL's deterministic ML-KEM-768 ------------------------------------------

constexpr size_t EK_BYTES = 1184, DK_BYTES = 2400, CT_BYTES = 1088, SS_BYTES = 32;
// SubjectPublicKeyInfo of an ML-KEM-768 key up to the key bytes.
const std::string SPKI_PREFIX("\x30\x82\x04\xb2\x30\x0b\x06\x09\x60\x86\x48\x01\x65\x03\x04\x04"
                              "\x02\x03\x82\x04\xa1\x00",
                              22);

std::string raw(const std::string &hex)
{
    const qzt::bytes b = qzt::unhex(hex);
    return std::string(b.begin(), b.end());
}

std::string tail(const std::string &s, size_t n)
{
    return s.size() >= n ? s.substr(s.size() - n) : std::string();
}

// genpkey from the 64-byte seed d || z into DIR/NAME.pem; returns the key
// file's bytes, with the SubjectPublicKeyInfo in *spki and the PKCS#8 DER
// in *pkcs8.
std::string keygen(const PqrootDir &d, const std::string &name, const std::string &seed_hex,
                   std::string *spki, std::string *pkcs8)
{
    const std::string pem = d.inside(name + ".pem");
    auto r = pqroot_run({"openssl", "genpkey", "-algorithm", "ML-KEM-768", "-pkeyopt",
                         "hexseed:" + seed_hex, "-out", pem});
    EXPECT_EQ(r.status, 0) << r.err;
    r = pqroot_run({"openssl", "pkey", "-in", pem, "-pubout", "-outform", "DER"});
    EXPECT_EQ(r.status, 0) << r.err;
    *spki = r.out;
    r = pqroot_run({"openssl", "pkey", "-in", pem, "-outform", "DER"});
    EXPECT_EQ(r.status, 0) << r.err;
    *pkcs8 = r.out;
    return qzt::slurp(d.host(name + ".pem"));
}

TEST(PqrootMlkem, KeyFromSeedIsDeterministicAndSplitsDandZ)
{
    QZT_REQUIRE_PQROOT();
    PqrootDir d;
    ASSERT_FALSE(d.host().empty());
    const std::string d_hex = hex_seq(0, 32), z1 = hex_seq(32, 32), z2 = hex_seq(100, 32);
    std::string spki1, p8_1, spki1b, p8_1b, spki2, p8_2;
    const std::string k1 = keygen(d, "a", d_hex + z1, &spki1, &p8_1);
    const std::string k1b = keygen(d, "b", d_hex + z1, &spki1b, &p8_1b);
    keygen(d, "c", d_hex + z2, &spki2, &p8_2);

    ASSERT_FALSE(k1.empty());
    EXPECT_EQ(k1, k1b);  // the same seed, the same key
    ASSERT_EQ(spki1.size(), SPKI_PREFIX.size() + EK_BYTES);
    EXPECT_EQ(spki1.substr(0, SPKI_PREFIX.size()), SPKI_PREFIX);
    // ek comes from d alone; z is the last 32 bytes of the expanded dk.
    EXPECT_EQ(spki1, spki2);
    EXPECT_EQ(tail(p8_1, SS_BYTES), raw(z1));
    EXPECT_EQ(tail(p8_2, SS_BYTES), raw(z2));
    // The expanded dk carries ek after its first 1152 bytes.
    EXPECT_EQ(tail(p8_1, DK_BYTES).substr(1152, EK_BYTES), tail(spki1, EK_BYTES));
}

TEST(PqrootMlkem, EncapsulationFromRawKeyAndDecapsulation)
{
    QZT_REQUIRE_PQROOT();
    PqrootDir d;
    ASSERT_FALSE(d.host().empty());
    std::string spki, p8;
    keygen(d, "k", hex_seq(7, 64), &spki, &p8);
    // An encapsulation key given as raw bytes becomes a public key file by
    // the fixed prefix.
    e2e::write_text(d.host("ek.der"), SPKI_PREFIX + tail(spki, EK_BYTES));
    const std::string m = hex_seq(200, 32);
    auto encap = [&](const std::string &tag) {
        auto r = pqroot_run({"openssl", "pkeyutl", "-encap", "-pubin", "-inkey", d.inside("ek.der"),
                             "-keyform", "DER", "-pkeyopt", "hexikme:" + m, "-out",
                             d.inside("ct" + tag), "-secret", d.inside("ss" + tag)});
        EXPECT_EQ(r.status, 0) << r.err;
        return std::make_pair(qzt::slurp(d.host("ct" + tag)), qzt::slurp(d.host("ss" + tag)));
    };
    const auto [ct, ss] = encap("1");
    EXPECT_EQ(ct.size(), CT_BYTES);
    EXPECT_EQ(ss.size(), SS_BYTES);
    EXPECT_EQ(encap("2"), std::make_pair(ct, ss));  // the same m, the same output

    auto decap = [&](const std::string &ct_file) {
        auto r = pqroot_run({"openssl", "pkeyutl", "-decap", "-inkey", d.inside("k.pem"), "-in",
                             d.inside(ct_file), "-secret", d.inside("dss")});
        return r.status == 0 ? qzt::slurp(d.host("dss")) : std::string("failed: ") + r.err;
    };
    EXPECT_EQ(decap("ct1"), ss);
    // A changed ciphertext gives another 32-byte secret (implicit rejection).
    std::string bad = ct;
    bad[5] = static_cast<char>(bad[5] ^ 1);
    e2e::write_text(d.host("bad"), bad);
    const std::string rej = decap("bad");
    EXPECT_EQ(rej.size(), SS_BYTES) << rej;
    EXPECT_NE(rej, ss);
}

} // namespace
