// Connection slots under silent connections: a connection limit's worth of
// TCP connections that never send a byte holds every slot, yet a client from
// another address logs in while they are still open (long before the login
// grace, set to 10 minutes here), an address whose connections hold the most
// slots is refused rather than evicting others, a logged-in client is never
// evicted, and eight OpenSSH `sftp` clients started at the same moment from
// one address all log in and download. 127.0.0.2 and 127.0.0.3 are loopback
// addresses too: a socket bound to one of them is "another address".
#include "conn.h"
#include "qzsftps.h"
#include "qzsshs.h"

#include "support/e2e.h"
#include "support/load.h"
#include "support/ssh_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

using namespace qzt;

namespace {

constexpr int LIMIT = 16;       // the default connection limit
constexpr int GRACE_S = 600;    // far beyond every bounded wait below
const char *const USER = "slotuser";
const char *const PASS = "slot-pass";

// What a silent connection has seen so far, without waiting: closed (the
// server ended it) or still open. Reads and drops whatever arrived.
bool closed_by_server(int fd, int wait_ms)
{
    char buf[256];
    for (int i = 0; i < 64; i++) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) != 1)
            return false;
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            return true;
    }
    return false;
}

// Silent connections from src, opened one at a time so that their order of
// admission is known: each is counted by the server before the next starts.
struct silent_set {
    std::vector<int> fd;
    ~silent_set()
    {
        for (int f : fd)
            close(f);
    }
    bool open(const char *src, int port, int n)
    {
        for (int i = 0; i < n; i++) {
            const int before = qzsftps_client_count();
            const int f = load::dial_from(src, port);
            if (f < 0)
                return false;
            fd.push_back(f);
            if (!load::wait_until([&] { return qzsftps_client_count() == before + 1; }, 10000))
                return false;
        }
        return true;
    }
};

class LoadSlots : public ::testing::Test {
protected:
    std::unique_ptr<e2e::tempdir> d;
    int port = 0;

    void SetUp() override
    {
        d = std::make_unique<e2e::tempdir>("slots");
        ASSERT_FALSE(d->path.empty());
        ASSERT_EQ(qzsftps_set_limits(LIMIT, 600, GRACE_S), 0);
        ASSERT_EQ(qzsftps_add_user(USER, PASS), 0) << qzsftps_last_error();
        std::string why;
        port = e2e::start_server(d->p("hostkey").c_str(), &why);
        ASSERT_GT(port, 0) << why;
    }
    void TearDown() override
    {
        qzsftps_stop();
        qzsftps_remove_user(USER);
        qzsftps_set_limits(16, 600, 60);
    }
};

} // namespace

TEST_F(LoadSlots, SilentConnectionsGiveWayToAClientFromAnotherAddressButNeverALogin)
{
    // Counts of log lines since the test began (the ring outlives a test).
    const std::string EVICTED = "evict 127.0.0.1: not logged in, connection limit 16 reached, 16 of 16 not "
                                "logged in from its address, for 127.0.0.2";
    const std::string EVICT_CLOSE = "close 127.0.0.1 user=-: too many connections not logged in";
    const std::string REFUSED_OWN = "refused 127.0.0.1: too many connections (limit 16, 15 not logged in, 15 "
                                    "from its address)";
    const std::string REFUSED_THIRD = "refused 127.0.0.3: too many connections (limit 16, 0 not logged in, 0 "
                                      "from its address)";
    const int evicted0 = load::log_count(EVICTED), evict_close0 = load::log_count(EVICT_CLOSE);
    const int refused_own0 = load::log_count(REFUSED_OWN), refused_third0 = load::log_count(REFUSED_THIRD);
    const int evict_b0 = load::log_count("evict 127.0.0.2"), close_b0 = load::log_count("close 127.0.0.2");

    silent_set silent;
    ASSERT_TRUE(silent.open("127.0.0.1", port, LIMIT)) << qzsftps_client_count() << " counted";

    // Every slot is held. A client from 127.0.0.2 still gets in and logs in.
    sock_transport t;
    t.fd = load::dial_from("127.0.0.2", port);
    ASSERT_GE(t.fd, 0);
    ssh_client cl(t);
    ASSERT_TRUE(cl.handshake()) << cl.last_error;
    ASSERT_TRUE(cl.request_userauth()) << cl.last_error;
    ASSERT_EQ(cl.auth_password(USER, PASS, 10000), MSG_USERAUTH_SUCCESS) << cl.last_error;
    EXPECT_EQ(load::log_count(EVICTED) - evicted0, 1);
    // The oldest silent connection was the one ended; the others stay open.
    EXPECT_TRUE(closed_by_server(silent.fd[0], 5000));
    for (int i = 1; i < LIMIT; i++)
        EXPECT_FALSE(closed_by_server(silent.fd[(size_t)i], 0)) << "silent connection " << i;
    EXPECT_TRUE(load::wait_until([&] { return load::log_count(EVICT_CLOSE) - evict_close0 == 1; }, 5000));

    // The address that holds the most connections not logged in cannot take
    // a slot from anyone: it is refused as over the limit.
    EXPECT_EQ(load::refused_view(port), "SSH-2.0-qzsshs_1.0\r\n");
    EXPECT_EQ(load::log_count(REFUSED_OWN) - refused_own0, 1);

    // With the silent connections gone and the slots filled by logins, a
    // newcomer from a third address is refused: no login is evicted.
    for (int f : silent.fd)
        close(f);
    silent.fd.clear();
    ASSERT_TRUE(load::wait_until([] { return qzsftps_client_count() == 1; }, 10000));
    std::vector<std::unique_ptr<sock_transport>> ts;
    std::vector<std::unique_ptr<ssh_client>> logged;
    for (int i = 1; i < LIMIT; i++) {
        ts.push_back(std::make_unique<sock_transport>());
        ts.back()->fd = load::dial_from("127.0.0.2", port);
        ASSERT_GE(ts.back()->fd, 0);
        logged.push_back(std::make_unique<ssh_client>(*ts.back()));
        ssh_client &c = *logged.back();
        ASSERT_TRUE(c.handshake() && c.request_userauth()) << i << ": " << c.last_error;
        ASSERT_EQ(c.auth_password(USER, PASS, 10000), MSG_USERAUTH_SUCCESS) << i;
    }
    const int third = load::dial_from("127.0.0.3", port);
    ASSERT_GE(third, 0);
    EXPECT_TRUE(closed_by_server(third, 5000));
    close(third);
    EXPECT_EQ(load::log_count(REFUSED_THIRD) - refused_third0, 1);
    EXPECT_EQ(load::log_count("evict 127.0.0.2"), evict_b0);
    EXPECT_EQ(load::log_count("close 127.0.0.2"), close_b0);
    EXPECT_EQ(qzsftps_client_count(), LIMIT);
}

TEST_F(LoadSlots, EightSftpClientsStartedAtOnceFromOneAddressAllLogInAndDownload)
{
    if (!e2e::have_program("sftp") || !e2e::have_program("ssh-keygen"))
        GTEST_SKIP() << "OpenSSH client not installed";
    constexpr int CLIENTS = 8;
    constexpr uint64_t SIZE = 1u << 20;
    e2e::make_dir(d->p("share"));
    e2e::make_dir(d->p("client"));
    e2e::write_pattern(d->p("share/f.bin"), SIZE, 8);
    const std::string want = e2e::sha256_file(d->p("share/f.bin"));
    e2e::client c;
    c.user = "eight";
    std::string pub;
    e2e::make_client_files(d->p("client"), &c, &pub);
    ASSERT_EQ(qzsftps_add_root("slots", d->p("share").c_str()), 0) << qzsftps_last_error();
    ASSERT_EQ(qzsftps_add_pubkey("eight", pub.c_str()), 0) << qzsftps_last_error();

    const int evicted0 = load::log_count("evict 127.0.0.2: not logged in, connection limit 16 reached", "for 127.0.0.1");
    const int refused0 = load::log_count("refused 127.0.0.1");
    const int sessions0 = load::log_count("name=sftp", "user=eight");

    // Another address holds every slot with silent connections.
    silent_set silent;
    ASSERT_TRUE(silent.open("127.0.0.2", port, LIMIT));

    // Each client logs in, then waits in a local command until the test says
    // go, so that all eight hold their connection at the same time and no
    // slot is freed by a finished download.
    const std::string go = d->p("go");
    std::vector<std::unique_ptr<e2e::child>> kids;
    for (int i = 0; i < CLIENTS; i++) {
        const std::string batch =
            "!sh -c 'i=0; while [ ! -e " + go + " ] && [ $i -lt 4800 ]; do sleep 0.05; i=$((i+1)); done'\n"
            "get /slots/f.bin " + d->p("client/got" + std::to_string(i)) + "\n";
        std::vector<std::string> argv = {"sftp"};
        for (const auto &o : e2e::ssh_opts(c, e2e::auth::key))
            argv.push_back(o);
        argv.insert(argv.end(), {"-P", std::to_string(port), "-b", "-", "127.0.0.1"});
        kids.push_back(std::make_unique<e2e::child>());
        ASSERT_TRUE(e2e::spawn(kids.back().get(), argv, batch, e2e::ssh_env(c, e2e::auth::key)));
    }
    ASSERT_TRUE(load::wait_until([&] { return load::log_count("name=sftp", "user=eight") - sessions0 >= CLIENTS; },
                                 180000))
        << load::log_count("auth ok 127.0.0.1 user=eight") << " logged in";
    // Each took the slot of one silent connection, the oldest first; the
    // other eight silent connections are still open.
    EXPECT_EQ(load::log_count("evict 127.0.0.2: not logged in, connection limit 16 reached", "for 127.0.0.1") -
                  evicted0,
              CLIENTS);
    EXPECT_EQ(load::log_count("refused 127.0.0.1"), refused0);
    for (int i = 0; i < LIMIT; i++)
        EXPECT_EQ(closed_by_server(silent.fd[(size_t)i], i < CLIENTS ? 60000 : 0), i < CLIENTS)
            << "silent connection " << i;

    e2e::write_text(go, "");
    for (int i = 0; i < CLIENTS; i++) {
        SCOPED_TRACE("client " + std::to_string(i));
        e2e::run_result r = e2e::finish(kids[(size_t)i].get(), 300000);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(e2e::sha256_file(d->p("client/got" + std::to_string(i))), want);
    }
    qzsftps_remove_root("slots");
    qzsftps_remove_user("eight");
}
