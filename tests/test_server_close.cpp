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
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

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

namespace {

// Reads and drops what the server sends until it has closed its sending side
// (or reset the connection); false when that did not happen within 30 s.
bool server_ended(int fd)
{
    char buf[4096];
    for (int i = 0; i < 3000; i++) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) != 1)
            continue;
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            return true;
    }
    return false;
}

// What a client that goes on sending gets into its socket after the server
// ended its side (server_ended first). A server that lingers reads and drops
// up to a megabyte before it closes; one that closed at once answers the
// first bytes with a reset, and the small send buffer keeps what the
// client's own kernel takes meanwhile to a few KiB. No clock decides: only a
// hang reaches the guards.
size_t sent_after_close(int fd)
{
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const timeval guard{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
    server_ended(fd);
    char buf[4096];
    std::memset(buf, 'x', sizeof buf);
    size_t sent = 0;
    while (sent < (4u << 20)) {
        const ssize_t n = send(fd, buf, sizeof buf, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += (size_t)n;
    }
    return sent;
}

// More than the send buffer, far less than a lingering server drops.
constexpr size_t LINGERED = 256 * 1024;

} // namespace

// Only a connection the server ends for a reason of its own, with the socket
// still working and all output handed over, waits for the client to have its
// last packets: a stop never waits for its clients, and an evicted
// connection gives its slot back at once.
TEST(ServerLinger, OnlyAnOrdinaryEndWithAWorkingSocketLingers)
{
    struct row {
        const char *name;
        linger_case e;
        bool lingers;
    } rows[] = {
        {"ended by the server (time-out, protocol error, the host)", {false, false, false, false}, true},
        {"socket gone", {true, false, false, false}, false},
        {"output left", {false, true, false, false}, false},
        {"server stopping", {false, false, true, false}, false},
        {"evicted", {false, false, false, true}, false},
        {"evicted while the server stops", {false, false, true, true}, false},
        {"socket gone while the server stops", {true, false, true, false}, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(linger_wanted(r.e), r.lingers);
    }
}

// The login grace is long here, so only the wake-up tells the sleeping
// victim in time. Both the evicted client and the one the stop ends keep
// sending after their DISCONNECT and are answered with a reset: neither
// connection lingers.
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
    EXPECT_LT(sent_after_close(a.fd), LINGERED) << "the evicted connection lingered";

    // The stop waits for the connection thread, so it runs aside while the
    // client reads its DISCONNECT and goes on sending.
    mark = qzsshs_log_count();
    std::thread stop([] { qzsshs_stop(); });
    EXPECT_TRUE(cb.expect_disconnect(&code, &text));
    EXPECT_EQ(text, "server shutting down");
    EXPECT_LT(sent_after_close(b.fd), LINGERED) << "the stopping server lingered";
    stop.join();
    EXPECT_TRUE(log_after(mark, "close 127.0.0.2 user=-: server shutting down"));
}

// A connection the server ended for a protocol error lingers while its
// client keeps the socket open and silent, and keeps its slot meanwhile; a
// newcomer's eviction ends the linger at once. The eviction writes the
// wake-up before the evict line is logged, so the client's bytes sent after
// that line find the linger already told to end and are answered with a
// reset.
TEST_F(ServerClose, AnEvictionEndsALingerAtOnce)
{
    ASSERT_EQ(qzsshs_set_limits(1, 600, 600), 0);
    const int mark = qzsshs_log_count();
    sock_transport a;
    ASSERT_TRUE(a.connect_to("127.0.0.1", qzsshs_port()));
    ssh_client ca(a);
    ASSERT_TRUE(ca.handshake()) << ca.last_error;
    ca.send_payload(msg(MSG_CHANNEL_OPEN).str(std::string("session")).u32(0).u32(65536).u32(32768).b);
    uint32_t code = 0;
    std::string text;
    ASSERT_TRUE(ca.expect_disconnect(&code, &text));
    ASSERT_TRUE(server_ended(a.fd)); // the linger has begun: the sending side is shut
    sock_transport b;
    b.fd = load::dial_from("127.0.0.2", qzsshs_port());
    ASSERT_GE(b.fd, 0);
    ssh_client cb(b);
    ASSERT_TRUE(cb.handshake()) << cb.last_error;
    // On a machine slow enough for the linger to have run out before the
    // newcomer came, there is nothing left to evict.
    if (!log_after(mark, "evict 127.0.0.1: not logged in, connection limit 1 reached, 1 of 1 not logged in "
                         "from its address, for 127.0.0.2"))
        GTEST_SKIP() << "the linger was over before the newcomer came";
    EXPECT_LT(sent_after_close(a.fd), LINGERED) << "the linger went on after the eviction";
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

int failing_random(void *, void *p, size_t n)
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
