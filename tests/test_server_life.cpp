// The server over real loopback sockets: start and stop, the queries, the
// listener's refusals, the connection limit and the log lines of the
// lifecycle.
#include "support/ssh_client.h"

#include "conn.h"
#include "server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

using namespace qzt;

namespace {

// Returns the index of the first log line at or after from that contains needle, or -1. The tests
// take qzsshs_log_count() as a mark just before the step they check and pass it as from, so that
// lines left by earlier starts and stops in the same process can't satisfy them.
int log_find(const std::string &needle, int from = 0)
{
    for (int i = from; i < qzsshs_log_count(); i++)
        if (std::string(qzsshs_log_line(i)).find(needle) != std::string::npos)
            return i;
    return -1;
}

// Waits (bounded) until a log line holding needle appears after index from.
bool wait_log(const std::string &needle, int from = 0, int ms = 60000)
{
    // The bound counts only the sleeps, 10 ms a round, so the default 60000 allows 6000 looks at
    // the log and somewhat more real time on a slow machine. A line that is already there returns
    // at once.
    for (int waited = 0; waited < ms; waited += 10) {
        if (log_find(needle, from) >= 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Waits, bounded like wait_log, until the session count is exactly n. Sessions come and go on the
// server's threads, so a test can't read the count directly after a connect or a close.
bool wait_sessions(int n, int ms = 60000)
{
    for (int waited = 0; waited < ms; waited += 10) {
        if (qzsshs_session_count() == n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Gives each test its own directory and host key path, with the process-wide settings put back to
// known values before and after it. The server itself is started by the test, since several tests
// change limits first or expect the start to fail.
class ServerLife : public ::testing::Test {
protected:
    std::string dir, hk;
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char d[] = "/tmp/qzt-srv-XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir = d;
        hk = dir + "/hostkey";
        qzsshs_clear_cidr();
        ASSERT_EQ(qzsshs_set_limits(16, 600, 60), 0);
    }
    void TearDown() override
    {
        // Runs for tests that never started a server or have already stopped it, too. The host key
        // file goes before the directory because rmdir removes only an empty one.
        qzsshs_stop();
        qzsshs_set_limits(16, 600, 60);
        // Restored here as well as in the rekey test, which leaves early when one of its
        // assertions fails.
        qzsshs_set_rekey_limits(DEF_REKEY_BYTES, DEF_REKEY_S);
        std::remove(hk.c_str());
        rmdir(dir.c_str());
    }
    // Port 0 lets the system pick a free port, which the tests then read from qzsshs_port(). The
    // raw return code is passed on so that refusals can be checked as well.
    int start(const char *ip = "127.0.0.1", int port = 0)
    {
        return qzsshs_start(ip, port, hk.c_str(), nullptr);
    }
};

} // namespace

TEST_F(ServerLife, StartQueriesStopAndStartAgain)
{
    int mark = qzsshs_log_count();
    ASSERT_EQ(start(), 0) << qzsshs_last_error();
    const int port = qzsshs_port();
    EXPECT_GT(port, 0);
    EXPECT_EQ(qzsshs_is_running(), 1);
    const std::string fp = qzsshs_host_fingerprint();
    EXPECT_EQ(fp.rfind("SHA256:", 0), 0u);
    // 7 characters of "SHA256:" plus 43 of unpadded base64: a 32-byte digest has 256 bits, and 256
    // / 6 rounds up to 43.
    EXPECT_EQ(fp.size(), 50u);
    EXPECT_EQ(std::string(qzsshs_host_fingerprint_rsa()), "");
    // AAAA is the base64 of three zero bytes, the start of the four-byte length that precedes the
    // key type's name.
    EXPECT_EQ(std::string(qzsshs_host_pubkey_line()).rfind("ssh-ed25519 AAAA", 0), 0u);
    EXPECT_GE(log_find("listening 127.0.0.1:" + std::to_string(port) + " hostkey " + fp, mark), 0);

    // A second start is refused and leaves the running server alone.
    EXPECT_EQ(start(), -2);
    EXPECT_STREQ(qzsshs_last_error(), "start: already running");
    EXPECT_EQ(qzsshs_port(), port);
    {
        sock_transport t;
        ASSERT_TRUE(t.connect_to("127.0.0.1", port));
        ssh_client cl(t);
        // Reading the version line proves that the server has accepted the connection, so its
        // socket exists before the descriptors are scanned.
        ASSERT_TRUE(cl.read_version());
        EXPECT_EQ(cl.server_version, "SSH-2.0-qzsshs_1.0");
        // The listening and the accepted socket (both on the server's port)
        // are closed on exec: a process the host starts does not keep them.
        int ours = 0;
        for (int fd = 0; fd < 1024; fd++) {
            sockaddr_storage ss{};
            socklen_t sl = sizeof ss;
            // Unused descriptor numbers and files that aren't sockets fail here and are skipped.
            if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &sl) != 0 || ss.ss_family != AF_INET)
                continue;
            // Server and client share this process. The client's socket has a local port of its
            // own and drops out here, which leaves the listener and the accepted socket: the 2
            // expected below.
            if (ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port) != port)
                continue;
            ours++;
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
        }
        EXPECT_EQ(ours, 2);
    }

    // Configuration survives stop and start; the host key is the same file.
    ASSERT_EQ(qzsshs_set_limits(7, 500, 50), 0);
    qzsshs_stop();
    EXPECT_EQ(qzsshs_port(), 0);
    EXPECT_EQ(qzsshs_is_running(), 0);
    EXPECT_EQ(qzsshs_session_count(), 0);
    EXPECT_GE(log_find("stopped", mark), 0);
    ASSERT_EQ(start(), 0) << qzsshs_last_error();
    EXPECT_EQ(std::string(qzsshs_host_fingerprint()), fp);
    {
        // The server is running again, so its shared settings are read under their mutex. 7, 500
        // and 50 differ from the fixture's 16, 600 and 60, so a fall back to those would show.
        plat_lock lk(G.mu);
        EXPECT_EQ(G.max_conns, 7);
        EXPECT_EQ(G.idle_s, 500);
        EXPECT_EQ(G.grace_s, 50);
    }
}

TEST_F(ServerLife, StartRefusals)
{
    struct row {
        const char *ip;
        int port;
        bool hk;
        int rc;
        const char *err;
    } rows[] = {
        {nullptr, 0, true, -1, "start: bad argument"},
        {"", 0, true, -1, "start: bad argument"},
        {"127.0.0.1", 0, false, -1, "start: bad argument"},
        {"127.0.0.1", -1, true, -1, "start: bad argument"},
        {"127.0.0.1", 65536, true, -1, "start: bad argument"},
        {"localhost", 0, true, -1, "start: bind address must be a numeric IP"},
        {"256.1.1.1", 0, true, -1, "start: bind address must be a numeric IP"},
    };
    // The ports -1 and 65536 lie just outside the valid range. A row with hk false passes an empty
    // key path in place of the fixture's.
    for (const row &r : rows) {
        SCOPED_TRACE(r.ip ? r.ip : "NULL");
        EXPECT_EQ(qzsshs_start(r.ip, r.port, r.hk ? hk.c_str() : "", nullptr), r.rc);
        EXPECT_STREQ(qzsshs_last_error(), r.err);
        EXPECT_EQ(qzsshs_is_running(), 0);
    }
    // A busy port.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the system chooses one; getsockname then tells which port the server
    // must fail to bind.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(s, 1), 0);
    socklen_t sl = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &sl);
    const int busy = ntohs(a.sin_port);
    EXPECT_EQ(start("127.0.0.1", busy), -3);
    EXPECT_EQ(std::string(qzsshs_last_error()), "start: cannot bind 127.0.0.1:" + std::to_string(busy));
    close(s);
    // An unloadable host key.
    EXPECT_EQ(qzsshs_start("127.0.0.1", 0, "/nonexistent-dir/hk", nullptr), -4);
    EXPECT_EQ(std::string(qzsshs_last_error()), "start: cannot write host key /nonexistent-dir/hk");
}

TEST_F(ServerLife, Ipv6LoopbackAndPeerClosedLog)
{
    ASSERT_EQ(start("::1"), 0) << qzsshs_last_error();
    int mark = qzsshs_log_count();
    {
        sock_transport t;
        ASSERT_TRUE(t.connect_to("::1", qzsshs_port()));
        ssh_client cl(t);
        ASSERT_TRUE(cl.read_version());
    } // closes without a word
    // The server's thread notices the close in its own time, hence the wait. The connect line was
    // due earlier and is looked up without one.
    EXPECT_TRUE(wait_log("close ::1 user=-: peer closed", mark));
    EXPECT_GE(log_find("connect ::1", mark), 0);
    EXPECT_TRUE(wait_sessions(0));
}

// Both clients come from the same address, and the newcomer is refused. One from another address
// would take the slot of a client not logged in.
TEST_F(ServerLife, ConnectionLimitRefusesTheSecondClient)
{
    ASSERT_EQ(qzsshs_set_limits(1, 600, 60), 0);
    ASSERT_EQ(start(), 0) << qzsshs_last_error();
    int mark = qzsshs_log_count();
    sock_transport a;
    ASSERT_TRUE(a.connect_to("127.0.0.1", qzsshs_port()));
    ssh_client ca(a);
    ASSERT_TRUE(ca.read_version());
    // The first client must hold the only slot before the second one dials.
    ASSERT_TRUE(wait_sessions(1));

    sock_transport b;
    ASSERT_TRUE(b.connect_to("127.0.0.1", qzsshs_port()));
    bytes got;
    for (int i = 0; i < 100; i++) {
        if (b.recv(got, 60000) <= 0)
            break;
    }
    // The refused client gets the bare identification line and not one packet after it.
    EXPECT_EQ(std::string(got.begin(), got.end()), "SSH-2.0-qzsshs_1.0\r\n");
    EXPECT_EQ(b.recv(got, 100), -1) << "closed after the line";
    EXPECT_TRUE(wait_log("refused 127.0.0.1: too many connections", mark));
    // The first client is still served.
    ASSERT_TRUE(ca.send_version() && ca.send_kexinit() && ca.read_kexinit()) << ca.last_error;
}

TEST_F(ServerLife, StopDisconnectsClients)
{
    ASSERT_EQ(start(), 0) << qzsshs_last_error();
    sock_transport a, b;
    ASSERT_TRUE(a.connect_to("127.0.0.1", qzsshs_port()));
    ssh_client ca(a);
    ASSERT_TRUE(ca.handshake()) << ca.last_error;
    ASSERT_TRUE(b.connect_to("127.0.0.1", qzsshs_port()));
    ssh_client cb(b);
    ASSERT_TRUE(cb.read_version()); // never identifies itself
    ASSERT_TRUE(wait_sessions(2));
    int mark = qzsshs_log_count();
    qzsshs_stop();
    // No wait here: qzsshs_stop returns only once the sessions are gone. What it sent to the
    // clients can still be read from their sockets below.
    EXPECT_EQ(qzsshs_session_count(), 0);
    uint32_t code = 0;
    std::string text;
    ASSERT_TRUE(ca.expect_disconnect(&code, &text));
    EXPECT_EQ(code, 11u);
    EXPECT_EQ(text, "server shutting down");
    EXPECT_TRUE(cb.expect_closed_silently()) << "no packet before the identification";
    EXPECT_GE(log_find("close 127.0.0.1 user=-: server shutting down", mark), 0);
    EXPECT_GE(log_find("disconnect 127.0.0.1 user=- reason=11: server shutting down", mark), 0);
    EXPECT_GE(log_find("stopped", mark), 0);
}

TEST_F(ServerLife, ServerStartedRekeyOverASocket)
{
    ASSERT_EQ(qzsshs_set_rekey_limits(16384, 0), 0);
    ASSERT_EQ(start(), 0) << qzsshs_last_error();
    sock_transport a;
    ASSERT_TRUE(a.connect_to("127.0.0.1", qzsshs_port()));
    client_opts o;
    o.cipher_c2s = o.cipher_s2c = "aes256-ctr";
    o.mac_c2s = o.mac_s2c = "hmac-sha2-256";
    ssh_client ca(a, o);
    ASSERT_TRUE(ca.handshake()) << ca.last_error;
    bytes p, skex;
    // Each message carries 1000 bytes plus framing, so about 16 of them reach the limit of 16384.
    // MSG_IGNORE draws no answer, and the 5 ms receive only peeks for the server's KEXINIT between
    // sends.
    for (int i = 0; i < 200 && skex.empty(); i++) {
        ASSERT_TRUE(ca.send_payload(msg(MSG_IGNORE).str(bytes(1000, 7)).b));
        if (ca.recv_packet(p, 5) == RC_OK && p[0] == MSG_KEXINIT)
            skex = p;
    }
    // Far past the limit by now: the server's KEXINIT comes, however late.
    for (int i = 0; i < 50 && skex.empty(); i++) {
        if (ca.recv_packet(p, 60000) != RC_OK)
            break;
        if (p[0] == MSG_KEXINIT)
            skex = p;
    }
    ASSERT_EQ(qzsshs_set_rekey_limits(DEF_REKEY_BYTES, DEF_REKEY_S), 0);
    ASSERT_FALSE(skex.empty()) << "no server KEXINIT";
    // The server's KEXINIT has already been taken off the stream, so it is handed over: both
    // sides' KEXINIT payloads go into the exchange hash.
    ASSERT_TRUE(ca.answer_rekey(skex)) << ca.last_error;
    // A request answered after the exchange shows that the new keys work in both directions. The
    // handshake was exchange 1, so the log calls this one 2.
    EXPECT_TRUE(ca.request_userauth()) << ca.last_error;
    EXPECT_TRUE(wait_log("kex 2 done 127.0.0.1"));
}

// The client finishes the handshake and then stays silent, so the one-second grace ends the
// connection. The 60000 ms is only an upper bound for a slow machine.
TEST_F(ServerLife, LoginGraceOverASocket)
{
    ASSERT_EQ(qzsshs_set_limits(16, 600, 1), 0);
    ASSERT_EQ(start(), 0) << qzsshs_last_error();
    sock_transport a;
    ASSERT_TRUE(a.connect_to("127.0.0.1", qzsshs_port()));
    ssh_client ca(a);
    ASSERT_TRUE(ca.handshake()) << ca.last_error;
    uint32_t code = 0;
    std::string text;
    ASSERT_TRUE(ca.expect_disconnect(&code, &text, 60000));
    EXPECT_EQ(code, 11u);
    EXPECT_EQ(text, "login grace time exceeded");
}
