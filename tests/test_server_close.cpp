// Every way a connection ends names its cause in the close line: over real
// loopback sockets for the causes a client or the server brings about, and in
// memory, on the connection's own clock, for the timers and the last allowed
// login failure (the close line logs the connection's `why`).
#include "support/load.h"
#include "support/testutil.h"
#include "support/ssh_client.h"

#include "conn.h"
#include "server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

using namespace qzt;

namespace {

bool log_after(int mark, const std::string &line)
{
    for (int i = mark; i < qzsshs_log_count(); i++)
        if (std::string(qzsshs_log_line(i)) == line)
            return true;
    return false;
}

class ServerClose : public ::testing::Test {
protected:
    TempDir dir{"qzt-close"};  // removed with the host key however the test ends
    const std::string hk = dir.file("hostkey");
    void SetUp() override
    {
        qzsshs_clear_cidr();
        ASSERT_EQ(qzsshs_set_limits(16, 600, 60), 0);
        ASSERT_EQ(qzsshs_start("127.0.0.1", 0, hk.c_str(), nullptr), 0) << qzsshs_last_error();
    }
    void TearDown() override
    {
        qzsshs_stop();
        qzsshs_set_limits(16, 600, 60);
    }
};

} // namespace

TEST_F(ServerClose, EachWayAClientEndsItIsNamed)
{
    struct row {
        const char *name;
        std::function<void(sock_transport &, ssh_client &)> act; // after the handshake unless raw
        bool raw;                                                // act on a socket that only connected
        const char *why;
    } rows[] = {
        {"client DISCONNECT",
         [](sock_transport &, ssh_client &cl) {
             cl.send_payload(msg(MSG_DISCONNECT).u32(11).str(std::string("bye")).str(std::string("")).b);
         },
         false, "client disconnected"},
        {"peer close", [](sock_transport &t, ssh_client &) { t.close_now(); }, false, "peer closed"},
        {"reset",
         [](sock_transport &t, ssh_client &) {
             linger l{1, 0};
             setsockopt(t.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
             t.close_now();
         },
         false, "recv failed: Connection reset by peer"},
        {"protocol error",
         [](sock_transport &, ssh_client &cl) {
             cl.send_payload(msg(MSG_CHANNEL_OPEN).str(std::string("session")).u32(0).u32(65536).u32(32768).b);
         },
         false, "connection protocol before authentication"},
        {"MAC error",
         [](sock_transport &, ssh_client &cl) {
             bytes pkt = cl.frame(msg(MSG_IGNORE).str(std::string("12345")).b);
             pkt.back() ^= 0x01;
             cl.send_raw(pkt);
         },
         false, "MAC error"},
        {"bad version",
         [](sock_transport &t, ssh_client &) {
             const std::string v = "SSH-1.5-old\r\n";
             t.send(reinterpret_cast<const uint8_t *>(v.data()), v.size());
         },
         true, "only SSH-2.0 is supported"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const int mark = qzsshs_log_count();
        sock_transport t;
        ASSERT_TRUE(t.connect_to("127.0.0.1", qzsshs_port()));
        ssh_client cl(t);
        if (!r.raw) {
            ASSERT_TRUE(cl.handshake()) << cl.last_error;
        }
        r.act(t, cl);
        const std::string line = std::string("close 127.0.0.1 user=-: ") + r.why;
        EXPECT_TRUE(load::wait_until([&] { return log_after(mark, line); }, 60000)) << line;
        EXPECT_TRUE(load::wait_until([] { return qzsshs_session_count() == 0; }, 60000));
    }
}

// The login grace is long here, so only the wake-up tells the sleeping
// victim in time.
TEST_F(ServerClose, EvictionAndStopAreNamed)
{
    ASSERT_EQ(qzsshs_set_limits(1, 600, 600), 0);
    int mark = qzsshs_log_count();
    sock_transport a;
    ASSERT_TRUE(a.connect_to("127.0.0.1", qzsshs_port()));
    ssh_client ca(a);
    ASSERT_TRUE(ca.handshake()) << ca.last_error;
    ASSERT_TRUE(ca.request_userauth()) << ca.last_error; // its thread has nothing left to do
    // A newcomer from another address takes the slot of the one not logged in.
    sock_transport b;
    b.fd = load::dial_from("127.0.0.2", qzsshs_port());
    ASSERT_GE(b.fd, 0);
    ssh_client cb(b);
    ASSERT_TRUE(cb.handshake()) << cb.last_error;
    EXPECT_TRUE(load::wait_until(
        [&] { return log_after(mark, "close 127.0.0.1 user=-: too many connections not logged in"); }, 60000));
    uint32_t code = 0;
    std::string text;
    EXPECT_TRUE(ca.expect_disconnect(&code, &text));
    EXPECT_EQ(code, 12u);

    mark = qzsshs_log_count();
    qzsshs_stop();
    EXPECT_TRUE(log_after(mark, "close 127.0.0.2 user=-: server shutting down"));
    EXPECT_TRUE(cb.expect_disconnect(&code, &text));
    EXPECT_EQ(text, "server shutting down");
}

// The causes that need time to pass run in memory on the connection's clock.
TEST(ConnClose, TimersAndTheLastLoginFailureAreNamed)
{
    struct row {
        const char *name;
        std::function<void(mem_conn &, ssh_client &)> act;
        const char *why;
    } rows[] = {
        {"login grace", [](mem_conn &m, ssh_client &) { m.advance(60001); }, "login grace time exceeded"},
        {"idle time-out",
         [](mem_conn &m, ssh_client &) {
             m.c->authed = 1;
             m.advance(600001);
         },
         "idle timeout"},
        {"sixth failed login",
         [](mem_conn &, ssh_client &cl) {
             ASSERT_TRUE(cl.request_userauth()) << cl.last_error;
             for (int i = 0; i < AUTH_MAX_FAILS; i++)
                 cl.auth_password("nobody", "wrong");
         },
         "too many authentication failures"},
    };
    clear_ip_failures();
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        mem_conn m("10.77.0.1");
        ssh_client cl(*m.t);
        ASSERT_TRUE(cl.handshake()) << cl.last_error;
        r.act(m, cl);
        conn_tick(m.c);
        EXPECT_EQ(m.c->dead, 1);
        EXPECT_STREQ(m.c->why, r.why);
    }
    clear_ip_failures();
}

namespace {

int draws_left = 0; // draws the source still answers before it fails

int failing_random(void *p, size_t n)
{
    if (draws_left-- <= 0)
        return -1;
    return qz_random(p, n);
}

} // namespace

// A random source that fails at the key-exchange cookie, the key exchange's
// own secret or the padding key of the first protected packet.
TEST(ConnClose, AFailedRandomSourceIsNamed)
{
    for (int ok_draws : {0, 1, 2}) {
        SCOPED_TRACE(ok_draws);
        mem_conn m;
        m.c->env.random = failing_random;
        draws_left = ok_draws;
        ssh_client cl(*m.t);
        EXPECT_FALSE(cl.handshake() && cl.request_userauth());
        EXPECT_EQ(m.c->dead, 1);
        EXPECT_STREQ(m.c->why, "random source failed");
    }
}
