// Key exchange against the engine in memory: every method, cipher and MAC,
// strict mode, EXT_INFO, re-keying by either side, and every refusal.
#include "support/ssh_client.h"

#include "conn.h"
#include "server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>


#include <string>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

using namespace qzt;

namespace {

struct suite_combo {
    const char *kex;
    const char *cipher;
    const char *mac;
};

[[maybe_unused]] std::string last_log_with(const std::string &needle)
{
    for (int i = qzsshs_log_count() - 1; i >= 0; i--) {
        std::string l = qzsshs_log_line(i);
        if (l.find(needle) != std::string::npos)
            return l;
    }
    return "";
}

} // namespace

TEST(ConnKex, EveryMethodCipherAndMacCompletesAndCarriesData)
{
    const char *kexes[] = {"mlkem768x25519-sha256", "sntrup761x25519-sha512", "sntrup761x25519-sha512@openssh.com",
                           "curve25519-sha256", "curve25519-sha256@libssh.org", "diffie-hellman-group14-sha256",
                           "diffie-hellman-group16-sha512"};
    const suite_combo suites[] = {
        {nullptr, "chacha20-poly1305@openssh.com", ""},
        {nullptr, "aes256-gcm@openssh.com", ""},
        {nullptr, "aes128-gcm@openssh.com", ""},
        {nullptr, "aes256-ctr", "hmac-sha2-256-etm@openssh.com"},
        {nullptr, "aes128-ctr", "hmac-sha2-256"},
        {nullptr, "aes256-ctr", "hmac-sha2-256"},
        {nullptr, "aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
    };
    for (const char *kex : kexes) {
        for (const auto &s : suites) {
            for (bool strict : {true, false}) {
                SCOPED_TRACE(std::string(kex) + " " + s.cipher + " " + s.mac + (strict ? " strict" : ""));
                mem_conn m;
                client_opts o;
                o.kex = kex;
                o.cipher_c2s = o.cipher_s2c = s.cipher;
                o.mac_c2s = o.mac_s2c = s.mac;
                o.strict = strict;
                ssh_client cl(*m.t, o);
                ASSERT_TRUE(cl.handshake()) << cl.last_error;
                EXPECT_EQ(m.c->kex_count, 1);
                EXPECT_EQ(m.c->K.len, 0u);
                EXPECT_TRUE(std::all_of(m.c->K.p, m.c->K.p + m.c->K.cap, [](uint8_t b) { return b == 0; }))
                    << "the shared secret is wiped once the keys are derived";
                EXPECT_EQ(m.c->strict, strict ? 1 : 0);
                EXPECT_EQ(cl.strict, strict);
                // Both directions alike: one wire name each, "-" for no MAC.
                EXPECT_NE(last_log_with("kex 1 done").find(std::string(" cipher=") + s.cipher + " mac=" +
                                                           (*s.mac ? s.mac : "-") + " strict="),
                          std::string::npos)
                    << last_log_with("kex 1 done");
                // Traffic both ways under the new keys: a request and its accept.
                ASSERT_TRUE(cl.request_userauth()) << cl.last_error;
                EXPECT_FALSE(m.c->dead) << m.c->why;
            }
        }
    }
}

namespace {

// Runs the client up to the server's KEXINIT and returns it ready for a
// hand-made key-exchange init.
struct kex_ready {
    mem_conn m;
    ssh_client cl;
    explicit kex_ready(client_opts o = {}) : cl(*m.t, std::move(o))
    {
        EXPECT_TRUE(cl.send_version() && cl.read_version() && cl.send_kexinit() && cl.read_kexinit())
            << cl.last_error;
    }
    void expect_end(uint32_t reason, const std::string &text)
    {
        SCOPED_TRACE(text);
        uint32_t code = 0;
        std::string t;
        ASSERT_TRUE(cl.expect_disconnect(&code, &t)) << "no DISCONNECT";
        EXPECT_EQ(code, reason);
        EXPECT_EQ(t, text);
        EXPECT_STREQ(m.c->why, text.c_str());
        EXPECT_EQ(last_log_with("disconnect 127.0.0.1 user=- reason="),
                  "disconnect 127.0.0.1 user=- reason=" + std::to_string(reason) + ": " + text);
    }
};

bytes add_small(bytes v, int delta) // v + delta for small |delta|, big-endian
{
    int carry = delta;
    for (size_t i = v.size(); i-- > 0 && carry != 0;) {
        int x = v[i] + carry;
        carry = 0;
        while (x < 0) {
            x += 256;
            carry--;
        }
        while (x > 255) {
            x -= 256;
            carry++;
        }
        v[i] = (uint8_t)x;
    }
    return v;
}

} // namespace

TEST(ConnKex, NegotiationRefusals)
{
    struct row {
        const char *name;
        client_opts o;
        const char *text;
    };
    auto with = [](auto f) {
        client_opts o;
        f(o);
        return o;
    };
    const row rows[] = {
        {"kex", with([](client_opts &o) { o.kex = "diffie-hellman-group1-sha1"; }), "no common kex algorithm"},
        {"host key", with([](client_opts &o) { o.hostkey = "rsa-sha2-256,ssh-rsa"; }), "no common host key algorithm"},
        {"cipher c2s", with([](client_opts &o) { o.cipher_c2s = "3des-cbc"; }), "no common cipher"},
        {"cipher s2c", with([](client_opts &o) { o.cipher_s2c = "aes128-cbc"; }), "no common cipher"},
        {"mac for ctr", with([](client_opts &o) {
             o.cipher_c2s = "aes128-ctr";
             o.mac_c2s = "";
         }),
         "no common MAC"},
        {"compression", with([](client_opts &o) { o.comp_s2c = "zlib@openssh.com,zlib"; }),
         "no common compression (only none)"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        mem_conn m;
        ssh_client cl(*m.t, r.o);
        ASSERT_TRUE(cl.send_version() && cl.read_version() && cl.send_kexinit());
        bytes p;
        ASSERT_EQ(cl.recv_packet(p), RC_OK);
        EXPECT_EQ(p[0], MSG_KEXINIT) << "the server's KEXINIT goes out before the refusal";
        uint32_t code = 0;
        std::string text;
        ASSERT_TRUE(cl.expect_disconnect(&code, &text));
        EXPECT_EQ(code, 3u);
        EXPECT_EQ(text, r.text);
    }
}

TEST(ConnKex, AeadCipherNeedsNoMacAndClientOrderDecides)
{
    mem_conn m;
    client_opts o;
    o.kex = "diffie-hellman-group14-sha256,curve25519-sha256";
    o.cipher_c2s = o.cipher_s2c = "aes128-gcm@openssh.com";
    o.mac_c2s = o.mac_s2c = "";
    o.strict = false;
    ssh_client cl(*m.t, o);
    ASSERT_TRUE(cl.handshake()) << cl.last_error;
    EXPECT_EQ(m.c->kex_alg, KEX_DH14);
    EXPECT_EQ(m.c->neg_mac[0], MAC_NONE);
    EXPECT_EQ(last_log_with("kex 1 done"), "kex 1 done 127.0.0.1: kex=diffie-hellman-group14-sha256 hostkey=ssh-ed25519 "
                                           "cipher=aes128-gcm@openssh.com mac=- strict=0");
}

// The alias selects curve25519 and is logged under the name the client chose.
TEST(ConnKex, LibsshNameIsCurve25519)
{
    client_opts o;
    o.kex = "curve25519-sha256@libssh.org";
    o.cipher_c2s = "aes256-ctr";
    o.mac_c2s = "hmac-sha2-256";
    mem_conn m;
    ssh_client cl(*m.t, o);
    ASSERT_TRUE(cl.handshake()) << cl.last_error;
    EXPECT_EQ(last_log_with("kex 1 done"),
              "kex 1 done 127.0.0.1: kex=curve25519-sha256@libssh.org hostkey=ssh-ed25519 "
              "cipher=aes256-ctr/chacha20-poly1305@openssh.com mac=hmac-sha2-256/- strict=1");
}

TEST(ConnKex, DuplicateKexinitAndOutOfOrderMessages)
{
    {
        kex_ready k;
        ASSERT_TRUE(k.cl.send_kexinit());
        k.expect_end(2, "duplicate KEXINIT");
    }
    {
        kex_ready k;
        ASSERT_TRUE(k.cl.send_payload(msg(MSG_NEWKEYS).b));
        k.expect_end(2, "unexpected NEWKEYS");
    }
    {
        kex_ready k;
        ASSERT_TRUE(k.cl.send_payload(msg(31).b));
        k.expect_end(2, "unexpected KEX message");
    }
    {
        // A second init before the client's NEWKEYS; the refusal travels
        // under the keys the server switched to after its NEWKEYS.
        kex_ready k;
        ASSERT_TRUE(k.cl.send_kex_init());
        ASSERT_TRUE(k.cl.send_payload(msg(MSG_KEX_INIT).str(bytes(32, 9)).b));
        ASSERT_TRUE(k.cl.finish_kex()) << k.cl.last_error;
        k.expect_end(2, "unexpected KEX_ECDH_INIT");
    }
    {
        // An init with no exchange pending.
        mem_conn m;
        ssh_client cl(*m.t);
        ASSERT_TRUE(cl.handshake()) << cl.last_error;
        ASSERT_TRUE(cl.send_payload(msg(MSG_KEX_INIT).str(bytes(32, 9)).b));
        uint32_t code = 0;
        std::string t;
        ASSERT_TRUE(cl.expect_disconnect(&code, &t));
        EXPECT_EQ(t, "unexpected KEX_ECDH_INIT");
    }
    {
        kex_ready k;
        ASSERT_TRUE(k.cl.send_payload(msg(MSG_KEXINIT).raw(bytes(16, 0)).str(std::string("x")).b));
        k.expect_end(2, "bad KEXINIT");
    }
}

TEST(ConnKex, Curve25519PublicValueChecks)
{
    struct row {
        const char *name;
        bytes payload;
        const char *text;
    } rows[] = {
        {"31 bytes", msg(MSG_KEX_INIT).str(bytes(31, 9)).b, "bad curve25519 public key"},
        {"33 bytes", msg(MSG_KEX_INIT).str(bytes(33, 9)).b, "bad curve25519 public key"},
        {"trailing byte", msg(MSG_KEX_INIT).str(bytes(32, 9)).u8(0).b, "bad curve25519 public key"},
        {"zero point", msg(MSG_KEX_INIT).str(bytes(32, 0)).b, "curve25519 shared secret is zero"},
        {"order-one point", msg(MSG_KEX_INIT).str([] {
             bytes b(32, 0);
             b[0] = 1;
             return b;
         }()).b,
         "curve25519 shared secret is zero"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        kex_ready k;
        ASSERT_TRUE(k.cl.send_payload(r.payload));
        k.expect_end(3, r.text);
    }
}

// The hybrid methods' client value is the KEM public key followed by the
// X25519 key, exactly; a refused value ends the connection with reason 3
// and a text that names the method.
TEST(ConnKex, HybridClientValueChecks)
{
    struct row {
        const char *kex;
        const char *name;
        std::function<void(bytes &)> change;
        const char *text;
    } rows[] = {
        {"mlkem768x25519-sha256", "one byte short", [](bytes &v) { v.pop_back(); },
         "mlkem768x25519-sha256: bad client value"},
        {"mlkem768x25519-sha256", "one byte long", [](bytes &v) { v.push_back(0); },
         "mlkem768x25519-sha256: bad client value"},
        {"mlkem768x25519-sha256", "a coefficient of q",
         [](bytes &v) {
             // The first 12-bit coefficient := 3329.
             v[0] = 0x01;
             v[1] = (uint8_t)((v[1] & 0xf0) | 0x0d);
         },
         "mlkem768x25519-sha256: bad KEM public key"},
        {"mlkem768x25519-sha256", "all-zero X25519", [](bytes &v) { std::fill(v.end() - 32, v.end(), 0); },
         "mlkem768x25519-sha256: x25519 shared secret is zero"},
        {"sntrup761x25519-sha512", "one byte short", [](bytes &v) { v.pop_back(); },
         "sntrup761x25519-sha512: bad client value"},
        {"sntrup761x25519-sha512@openssh.com", "one byte long", [](bytes &v) { v.push_back(0); },
         "sntrup761x25519-sha512: bad client value"},
        {"sntrup761x25519-sha512", "all-zero X25519", [](bytes &v) { std::fill(v.end() - 32, v.end(), 0); },
         "sntrup761x25519-sha512: x25519 shared secret is zero"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.kex) + ": " + r.name);
        client_opts o;
        o.kex = r.kex;
        o.kex_value_hook = r.change;
        kex_ready k(o);
        ASSERT_TRUE(k.cl.send_kex_init()) << k.cl.last_error;
        k.expect_end(3, r.text);
    }
}

// The client's order decides among the methods both sides know; hybrid
// exchanges re-key like the others, K wiped each time and logged with the
// method's name.
TEST(ConnKex, HybridsArePreferredAndRekey)
{
    mem_conn m;
    client_opts o;
    o.kex = "curve25519-sha256,sntrup761x25519-sha512,mlkem768x25519-sha256";
    ssh_client cl(*m.t, o);
    ASSERT_TRUE(cl.handshake()) << cl.last_error;
    EXPECT_EQ(cl.kex_alg, "curve25519-sha256") << "the client's order decides";

    for (const char *kex : {"mlkem768x25519-sha256", "sntrup761x25519-sha512"}) {
        SCOPED_TRACE(kex);
        mem_conn m2;
        client_opts o2;
        o2.kex = std::string(kex) + ",curve25519-sha256";
        ssh_client c2(*m2.t, o2);
        ASSERT_TRUE(c2.handshake()) << c2.last_error << " server: " << m2.c->why;
        EXPECT_EQ(m2.c->kex_alg, std::string(kex)[0] == 'm' ? KEX_MLKEM768X25519 : KEX_SNTRUP761X25519);
        EXPECT_NE(last_log_with("kex 1 done").find(std::string("kex=") + kex), std::string::npos)
            << last_log_with("kex 1 done");
        ASSERT_TRUE(c2.request_userauth()) << c2.last_error;
        const bytes sid = c2.session_id;
        ASSERT_TRUE(c2.rekey()) << c2.last_error;
        EXPECT_EQ(m2.c->kex_count, 2);
        EXPECT_EQ(c2.session_id, sid);
        EXPECT_NE(c2.H, sid);
        EXPECT_EQ(m2.c->K.len, 0u);
        EXPECT_NE(last_log_with("kex 2 done").find(std::string("kex=") + kex), std::string::npos)
            << last_log_with("kex 2 done");
        EXPECT_EQ(c2.auth_none("nobody"), MSG_USERAUTH_FAILURE) << "traffic under the re-keyed hybrid keys";
        EXPECT_FALSE(m2.c->dead) << m2.c->why;
    }
}

TEST(ConnKex, DiffieHellmanPublicValueChecks)
{
    for (bool g16 : {false, true}) {
        const bytes p = group_prime(g16);
        struct row {
            const char *name;
            bytes payload;
            const char *text;
        } rows[] = {
            {"zero", msg(MSG_KEX_INIT).mpint(bytes{0}).b, "DH public value out of range"},
            {"one", msg(MSG_KEX_INIT).mpint(bytes{1}).b, "DH public value out of range"},
            {"p - 1", msg(MSG_KEX_INIT).mpint(add_small(p, -1)).b, "DH public value out of range"},
            {"p", msg(MSG_KEX_INIT).mpint(p).b, "DH public value out of range"},
            {"too long", msg(MSG_KEX_INIT).mpint([&] {
                 bytes b(p.size() + 1, 0x11);
                 return b;
             }()).b,
             "bad DH public value"},
            {"negative", msg(MSG_KEX_INIT).str(bytes{0x80, 1}).b, "bad DH public value"},
            {"missing", msg(MSG_KEX_INIT).b, "bad DH public value"},
            {"trailing", msg(MSG_KEX_INIT).mpint(bytes{5}).u8(0).b, "bad DH public value"},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(g16 ? "g16 " : "g14 ") + r.name);
            client_opts o;
            o.kex = g16 ? "diffie-hellman-group16-sha512" : "diffie-hellman-group14-sha256";
            kex_ready k(o);
            ASSERT_TRUE(k.cl.send_payload(r.payload));
            k.expect_end(3, r.text);
        }
        // p - 2 is in range; leading zeros do not matter.
        client_opts o;
        o.kex = g16 ? "diffie-hellman-group16-sha512" : "diffie-hellman-group14-sha256";
        o.dh_leading_zeros = 3;
        mem_conn m;
        ssh_client cl(*m.t, o);
        ASSERT_TRUE(cl.handshake()) << cl.last_error;
    }
}

// The server's own order: a client that takes our first choice, or that
// guesses it, must find the hybrids first; the strict marker only in the
// first exchange.
TEST(ConnKex, ServerKexinitOffersHybridsFirst)
{
    const std::string methods = "mlkem768x25519-sha256,sntrup761x25519-sha512,sntrup761x25519-sha512@openssh.com,"
                                "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group16-sha512,"
                                "diffie-hellman-group14-sha256";
    mem_conn m;
    ssh_client cl(*m.t);
    ASSERT_TRUE(cl.handshake()) << cl.last_error;
    EXPECT_EQ(reader(cl.server_kexinit, 17).text(), methods + ",kex-strict-s-v00@openssh.com");
    ASSERT_TRUE(cl.rekey()) << cl.last_error;
    EXPECT_EQ(reader(cl.server_kexinit, 17).text(), methods);
}

TEST(ConnKex, ExtInfoOnlyWhenAskedAndOnlyOnce)
{
    for (bool ask : {true, false}) {
        SCOPED_TRACE(ask);
        mem_conn m;
        client_opts o;
        o.ext_info = ask;
        ssh_client cl(*m.t, o);
        ASSERT_TRUE(cl.handshake()) << cl.last_error;
        ASSERT_TRUE(cl.request_userauth()); // reads past anything queued after NEWKEYS
        EXPECT_EQ(cl.ext_info_seen, ask);
        if (ask) {
            EXPECT_EQ(cl.server_sig_algs, "ssh-ed25519,rsa-sha2-512,rsa-sha2-256");
        }
        cl.ext_info_seen = false;
        ASSERT_TRUE(cl.rekey()) << cl.last_error;
        ASSERT_TRUE(cl.request_userauth());
        EXPECT_FALSE(cl.ext_info_seen) << "EXT_INFO after a re-key";
        EXPECT_EQ(m.c->kex_count, 2);
    }
}

namespace {

// An RSA host key made with ssh-keygen, for connections that offer it
// beside the Ed25519 one (mem_conn(ip, key())); ok() is false when that
// failed.
struct rsa_host_key {
    char dir[32] = "/tmp/qzt-rsa-XXXXXX";
    std::string path;
    hostkey k{};
    bool loaded = false;
    rsa_host_key()
    {
        if (mkdtemp(dir) == nullptr)
            return;
        path = std::string(dir) + "/rsa";
        const std::string cmd = "ssh-keygen -q -t rsa -b 2048 -N '' -f " + path + " >/dev/null 2>&1";
        char err[256] = "";
        if (std::system(cmd.c_str()) != 0 || key_load_rsa(path.c_str(), &k, err, sizeof err) != 0)
            return;
        loaded = true;
    }
    ~rsa_host_key()
    {
        if (loaded)
            key_free(&k);
        if (!path.empty()) {
            std::remove(path.c_str());
            std::remove((path + ".pub").c_str());
            std::remove((std::string(dir) + "/ed").c_str()); // a server's key beside it
            rmdir(dir);
        }
    }
    bool ok() const { return loaded; }
    const hostkey *key() const { return loaded ? &k : nullptr; }
};

} // namespace

// RFC 4253 section 7: a guessed packet is kept only when the client's first
// key-exchange and host-key names are the server's first ones (the host-key
// list as offered on this connection), whatever is chosen.
TEST(ConnKex, WrongGuessDropsOnePacketRightGuessKeepsIt)
{
    struct row {
        const char *name;
        const char *kex;
        const char *hostkey;
        bool rsa;      // an RSA host key loaded: the RSA names are offered after ssh-ed25519
        bool follows;
        const char *logged; // the "kex guess" line, "" for none
    } rows[] = {
        {"both firsts ours", "mlkem768x25519-sha256,curve25519-sha256", "ssh-ed25519", false, true,
         "kex guess 127.0.0.1: kept"},
        {"both firsts ours, RSA offered too", "mlkem768x25519-sha256", "ssh-ed25519,rsa-sha2-512", true, true,
         "kex guess 127.0.0.1: kept"},
        {"kex first supported but not ours", "curve25519-sha256,mlkem768x25519-sha256", "ssh-ed25519", false, true,
         "kex guess 127.0.0.1: dropped (first kex=curve25519-sha256 hostkey=ssh-ed25519)"},
        {"kex first unknown", "diffie-hellman-group1-sha1,mlkem768x25519-sha256", "ssh-ed25519", false, true,
         "kex guess 127.0.0.1: dropped (first kex=diffie-hellman-group1-sha1 hostkey=ssh-ed25519)"},
        {"kex first with a control byte", "x\x01y,mlkem768x25519-sha256", "ssh-ed25519", false, true,
         "kex guess 127.0.0.1: dropped (first kex=x?y hostkey=ssh-ed25519)"},
        {"host-key first supported but not ours", "mlkem768x25519-sha256", "rsa-sha2-512,ssh-ed25519", true, true,
         "kex guess 127.0.0.1: dropped (first kex=mlkem768x25519-sha256 hostkey=rsa-sha2-512)"},
        {"host-key first unknown", "mlkem768x25519-sha256", "ssh-dss,ssh-ed25519", false, true,
         "kex guess 127.0.0.1: dropped (first kex=mlkem768x25519-sha256 hostkey=ssh-dss)"},
        {"no guess", "curve25519-sha256", "ssh-ed25519", false, false, ""},
    };
    // One row per call, so that a failed row does not hide the next ones.
    auto check = [](const row &r) {
        std::unique_ptr<rsa_host_key> rsa;
        if (r.rsa) {
            rsa = std::make_unique<rsa_host_key>();
            ASSERT_TRUE(rsa->ok()) << "no RSA host key";
        }
        client_opts o;
        o.kex = r.kex;
        o.hostkey = r.hostkey;
        o.first_kex_follows = r.follows;
        o.strict = false;
        mem_conn m("127.0.0.1", rsa ? rsa->key() : nullptr);
        ssh_client cl(*m.t, o);
        ASSERT_TRUE(cl.send_version() && cl.read_version() && cl.send_kexinit() && cl.read_kexinit());
        const bool dropped = std::string(r.logged).find(": dropped") != std::string::npos;
        EXPECT_EQ(m.c->ignore_next_kex, dropped ? 1 : 0);
        const std::string last = qzsshs_log_line(qzsshs_log_count() - 1);
        if (*r.logged)
            EXPECT_EQ(last, r.logged);
        else
            EXPECT_EQ(last.rfind("kex guess ", 0), std::string::npos) << last;
        if (dropped) { // the wrong guess: any key-exchange message, dropped
            ASSERT_TRUE(cl.send_payload(msg(MSG_KEX_INIT).str(bytes(5, 1)).b));
        }
        ASSERT_TRUE(cl.send_kex_init());
        ASSERT_TRUE(cl.finish_kex()) << cl.last_error;
        EXPECT_EQ(m.c->ignore_next_kex, 0);
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        check(r);
    }
}

TEST(ConnKex, RsaHostKeys)
{
    rsa_host_key rsa;
    ASSERT_TRUE(rsa.ok()) << "no RSA host key";
    for (const char *alg : {"rsa-sha2-512", "rsa-sha2-256"}) {
        SCOPED_TRACE(alg);
        mem_conn m("127.0.0.1", rsa.key());
        client_opts o;
        o.hostkey = std::string(alg) + ",ssh-ed25519";
        ssh_client cl(*m.t, o);
        ASSERT_TRUE(cl.handshake()) << cl.last_error;
        EXPECT_EQ(cl.hk_alg, alg);
        EXPECT_STREQ(m.c->hk_alg, alg);
    }
}

// The running server's own keys reach its connections: with an RSA key given
// at the start, the RSA algorithms are offered and sign.
TEST(ConnKex, RsaHostKeysOfTheRunningServer)
{
    rsa_host_key rsa;
    ASSERT_TRUE(rsa.ok()) << "no RSA host key";
    const std::string hk = std::string(rsa.dir) + "/ed";
    ASSERT_EQ(qzsshs_start("127.0.0.1", 0, hk.c_str(), rsa.path.c_str()), 0) << qzsshs_last_error();
    struct stop_after {
        ~stop_after() { qzsshs_stop(); }
    } stop;
    for (const char *alg : {"rsa-sha2-512", "ssh-ed25519"}) {
        SCOPED_TRACE(alg);
        sock_transport t;
        ASSERT_TRUE(t.connect_to("127.0.0.1", qzsshs_port()));
        client_opts o;
        o.hostkey = alg;
        ssh_client cl(t, o);
        ASSERT_TRUE(cl.handshake()) << cl.last_error;
        EXPECT_EQ(cl.hk_alg, alg);
    }
}

TEST(ConnKex, ServerStartedRekeyDeliversQueuedMessagesUnderNewKeys)
{
    for (bool strict : {true, false}) {
        SCOPED_TRACE(strict);
        ASSERT_EQ(qzsshs_set_rekey_limits(16384, 0), 0);
        mem_conn m;
        client_opts o;
        o.strict = strict;
        ssh_client cl(*m.t, o);
        ASSERT_TRUE(cl.handshake()) << cl.last_error;
        bytes p, skex;
        // Push traffic until the server's KEXINIT shows up.
        for (int i = 0; i < 100 && skex.empty(); i++) {
            ASSERT_TRUE(cl.send_payload(msg(MSG_IGNORE).str(bytes(1000, 1)).b));
            while (cl.recv_packet(p, 0) == RC_OK)
                if (p[0] == MSG_KEXINIT)
                    skex = p;
        }
        ASSERT_EQ(qzsshs_set_rekey_limits(DEF_REKEY_BYTES, DEF_REKEY_S), 0);
        ASSERT_FALSE(skex.empty()) << "no server KEXINIT";
        reader r(skex, 17);
        std::string kexl = r.text();
        EXPECT_EQ(kexl.find("kex-strict-s"), std::string::npos) << "strict marker in a re-key";
        EXPECT_NE(last_log_with("rekey 127.0.0.1 (bytes="), "");
        // Sent before our KEXINIT: the server's accept waits for its NEWKEYS.
        ASSERT_TRUE(cl.send_payload(msg(MSG_SERVICE_REQUEST).str(std::string("ssh-userauth")).b));
        EXPECT_EQ(m.c->hold.len, 4u + 17u) << "SERVICE_ACCEPT queued";
        const uint32_t seq_before = cl.rseq;
        ASSERT_TRUE(cl.answer_rekey(skex)) << cl.last_error;
        ASSERT_EQ(cl.recv_msg(p), RC_OK);
        EXPECT_EQ(p[0], MSG_SERVICE_ACCEPT);
        EXPECT_EQ(cl.last_rseq, strict ? 0u : seq_before + 2) << "KEX_REPLY and NEWKEYS came between";
        EXPECT_EQ(m.c->kex_count, 2);
        EXPECT_EQ(m.c->hold.len, 0u);
    }
}

TEST(ConnKex, ServerRekeysOnlyAfterTheByteLimitAndWithinAPacketOfIt)
{
    struct limits_back {
        ~limits_back() { qzsshs_set_rekey_limits(DEF_REKEY_BYTES, DEF_REKEY_S); }
    } restore;
    struct row {
        long long limit;
        size_t filler; // IGNORE payload bytes per packet
    } rows[] = {{16384, 700}, {100000, 3001}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.limit);
        ASSERT_EQ(qzsshs_set_rekey_limits(r.limit, 0), 0);
        mem_conn m;
        client_opts o;
        o.ext_info = false; // nothing from the server after NEWKEYS
        o.cipher_c2s = o.cipher_s2c = "chacha20-poly1305@openssh.com";
        ssh_client cl(*m.t, o);
        ASSERT_TRUE(cl.handshake()) << cl.last_error;
        // The client's own count of 4 + packet_length per packet (the frame
        // without its 16-byte tag); the server sends nothing until its KEXINIT.
        uint64_t counted = 0, before = 0;
        bool seen = false;
        bytes p;
        for (int i = 0; i < 1000 && !seen; i++) {
            bytes f = cl.frame(msg(MSG_IGNORE).str(bytes(r.filler, 1)).b);
            ASSERT_GT(f.size(), 16u);
            before = counted;
            counted += f.size() - 16;
            ASSERT_TRUE(cl.send_raw(f));
            while (cl.recv_packet(p, 0) == RC_OK) {
                ASSERT_EQ(p[0], MSG_KEXINIT) << "only a KEXINIT may come";
                seen = true;
            }
        }
        ASSERT_TRUE(seen) << "no server KEXINIT";
        EXPECT_GT(counted, (uint64_t)r.limit) << "KEXINIT before the limit was passed";
        EXPECT_LE(before, (uint64_t)r.limit) << "KEXINIT later than the packet that passed the limit";
    }
}

TEST(ConnKex, ClientStartedRekeyFlushesHoldInOrder)
{
    mem_conn m;
    ssh_client cl(*m.t);
    ASSERT_TRUE(cl.handshake()) << cl.last_error;
    ASSERT_TRUE(cl.send_kexinit());
    ASSERT_TRUE(cl.read_kexinit());
    // Two connection-protocol messages produced by the server mid-exchange.
    for (uint8_t n : {1, 2}) {
        wbuf w;
        wb_init(&w, 64);
        wb_u8(&w, MSG_CHANNEL_DATA);
        wb_u32(&w, n);
        wb_cstr(&w, "queued");
        send_payload(m.c, &w);
        wb_free(&w);
    }
    bytes p;
    EXPECT_EQ(cl.recv_packet(p, 0), RC_TIMEOUT) << "nothing may leave before NEWKEYS";
    ASSERT_TRUE(cl.send_kex_init());
    ASSERT_TRUE(cl.finish_kex()) << cl.last_error;
    for (uint32_t n : {1u, 2u}) {
        ASSERT_EQ(cl.recv_msg(p), RC_OK);
        ASSERT_EQ(p[0], MSG_CHANNEL_DATA);
        reader r(p, 1);
        EXPECT_EQ(r.u32(), n);
    }
    EXPECT_EQ(m.c->kex_count, 2);
}

// Re-keying by time on the owner's clock: the deadline is the first
// millisecond past the limit, counted from the end of the last exchange.
TEST(ConnKex, ServerRekeysOnceTheTimeLimitHasPassed)
{
    struct limits_back {
        ~limits_back() { qzsshs_set_rekey_limits(DEF_REKEY_BYTES, DEF_REKEY_S); }
    } restore;
    ASSERT_EQ(qzsshs_set_rekey_limits(0, 30), 0);
    mem_conn m;
    ssh_client cl(*m.t);
    ASSERT_TRUE(cl.handshake()) << cl.last_error;
    m.c->authed = 1; // no login grace in the way
    const uint64_t done = m.now_ms;
    EXPECT_EQ(conn_next_deadline(m.c), done + 30001);
    m.advance(30000);
    conn_tick(m.c);
    EXPECT_EQ(m.c->our_kexinit_sent, 0);
    m.advance(1);
    conn_tick(m.c);
    EXPECT_EQ(m.c->our_kexinit_sent, 1);
    // While the client has not answered, the passed re-key time must not
    // keep waking the owner.
    EXPECT_GT(conn_next_deadline(m.c), m.now_ms);
    bytes p, skex;
    while (skex.empty() && cl.recv_packet(p, 0) == RC_OK)
        if (p[0] == MSG_KEXINIT)
            skex = p;
    ASSERT_FALSE(skex.empty()) << "no server KEXINIT";
    ASSERT_TRUE(cl.answer_rekey(skex)) << cl.last_error;
    EXPECT_EQ(m.c->kex_count, 2);
    EXPECT_EQ(conn_next_deadline(m.c), m.now_ms + 30001) << "counted again from the new exchange";
}

TEST(ConnKex, NoRekeyWhenBothLimitsAreZeroButClientRekeyStillServed)
{
    ASSERT_EQ(qzsshs_set_rekey_limits(0, 0), 0);
    mem_conn m;
    ssh_client cl(*m.t);
    ASSERT_TRUE(cl.handshake()) << cl.last_error;
    m.c->kex_bytes = 1ull << 40;
    m.c->kex_start_ms = 0;
    conn_tick(m.c);
    EXPECT_EQ(m.c->our_kexinit_sent, 0);
    ASSERT_EQ(qzsshs_set_rekey_limits(DEF_REKEY_BYTES, DEF_REKEY_S), 0);
    ASSERT_TRUE(cl.rekey()) << cl.last_error;
}
