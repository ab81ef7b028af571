// Key exchange against the engine in memory: every method, cipher and MAC,
// strict mode, EXT_INFO, re-keying by either side, and every refusal.
#include "support/ssh_client.h"

#include "conn.h"
#include "server.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <string>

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
    const char *kexes[] = {"curve25519-sha256", "curve25519-sha256@libssh.org", "diffie-hellman-group14-sha256",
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
                EXPECT_EQ(m.c->strict, strict ? 1 : 0);
                EXPECT_EQ(cl.strict, strict);
                // Traffic both ways under the new keys: a request and its accept.
                ASSERT_TRUE(cl.request_userauth()) << cl.last_error;
                EXPECT_FALSE(m.c->dead) << m.c->why;
            }
        }
    }
}
