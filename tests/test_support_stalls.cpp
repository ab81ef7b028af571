// The test-side clients against a peer that never answers: each gives up
// after its stall limit with a message that says what it waited for, so a
// broken server fails the test there rather than at CTest's time-out. The
// limits are cut to fractions of a second here; the peers are plain TCP
// listeners of this test.
#include "support/e2e.h"
#include "support/sftp_remote.h"
#include "support/ssh_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

// A listener on 127.0.0.1 that nobody serves: a connection to it completes
// in the kernel's backlog and then hears nothing, unless the test accepts it
// and writes something itself.
struct silent_listener {
    int fd = -1;
    int port = 0;
    silent_listener()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
    }
    ~silent_listener()
    {
        if (fd >= 0)
            close(fd);
    }
    silent_listener(const silent_listener &) = delete;
    silent_listener &operator=(const silent_listener &) = delete;
    // Accepts the waiting connection and sends `text` on it; the socket (kept
    // open, so the client sees silence rather than a close), or -1.
    int answer(const std::string &text) const
    {
        const int s = accept(fd, nullptr, nullptr);
        if (s >= 0 && !text.empty() && write(s, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            close(s);
            return -1;
        }
        return s;
    }
};

constexpr int STALL = 200;  // ms

TEST(Stalls, TheSshClientAndTheSftpSessionNameTheStepTheyWaitedFor)
{
    struct row {
        const char *what;
        const char *server_says;  // nullptr: the connection is never accepted
        bool then_close;          // the server ends its side after it, rather than going silent
        bool session;             // through rsftp::session rather than ssh_client
        const char *message;
    } rows[] = {
        {"nothing at all", nullptr, false, false, "server sent nothing for 0.2 s while waiting for the version line"},
        {"a version line, then nothing", "SSH-2.0-silent\r\n", false, false,
         "server sent nothing for 0.2 s while waiting for KEXINIT"},
        {"a version line, then a close", "SSH-2.0-silent\r\n", true, false,
         "connection closed while waiting for KEXINIT"},
        {"a banner line without a version", "hello\r\n", false, false,
         "server sent nothing for 0.2 s while waiting for the version line"},
        {"sftp session: a version line, then nothing", "SSH-2.0-silent\r\n", false, true,
         "key exchange: server sent nothing for 0.2 s while waiting for KEXINIT"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        silent_listener l;
        ASSERT_GT(l.port, 0);
        qzt::sock_transport t;
        ASSERT_TRUE(t.connect_to("127.0.0.1", l.port));
        const int s = r.server_says != nullptr ? l.answer(r.server_says) : -1;
        ASSERT_TRUE(r.server_says == nullptr || s >= 0);
        if (r.then_close)
            shutdown(s, SHUT_WR);  // still reading: the client's sends do not meet a reset
        std::string got;
        if (r.session) {
            rsftp::session ss;
            ss.adopt(t.fd);
            t.fd = -1;  // the session owns it now
            ss.cl->opt.stall_ms = STALL;
            EXPECT_FALSE(ss.kex());
            got = ss.why;
        } else {
            qzt::client_opts o;
            o.stall_ms = STALL;
            qzt::ssh_client cl(t, o);
            EXPECT_FALSE(cl.handshake());
            got = cl.last_error;
        }
        EXPECT_EQ(got, r.message);
        if (s >= 0)
            close(s);
    }
}

// A reply that never comes to a request after the handshake is named too,
// with the limit the caller gave.
TEST(Stalls, AWaitForAReplyNamesTheRequest)
{
    silent_listener l;
    ASSERT_GT(l.port, 0);
    qzt::sock_transport t;
    ASSERT_TRUE(t.connect_to("127.0.0.1", l.port));
    const int s = l.answer("");
    ASSERT_GE(s, 0);
    qzt::ssh_client cl(t);
    EXPECT_EQ(cl.auth_none("nobody", STALL), 0);  // sent in the clear: nobody reads it
    EXPECT_EQ(cl.last_error, "server sent nothing for 0.2 s while waiting for the reply to USERAUTH_REQUEST");
    close(s);
}

// A child program that reads and writes nothing is killed after its stall
// limit, long before the run's own time-out, and the result says so.
TEST(Stalls, AChildThatMakesNoProgressIsKilledWithANote)
{
    e2e::child c;
    c.stall_ms = 300;
    ASSERT_TRUE(e2e::spawn(&c, {"sleep", "600"}));
    const e2e::run_result r = e2e::finish(&c, 20000);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.status, 128 + SIGKILL);
    EXPECT_EQ(r.err, "sleep made no progress for 0.3 s; killed\n");
}

} // namespace
