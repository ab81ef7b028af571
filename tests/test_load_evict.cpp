// Eviction under a stream of silent connections: attackers from ever new
// loopback addresses (127.0.0.2 .. 127.0.0.250, one connection each) connect
// and send nothing, more than the connection limit of them a second, each
// evicting the oldest connection not logged in and keeping its own socket
// open after the server closed it. Meanwhile eight clients from 127.0.0.1 log
// in one after another and ask for a REALPATH: every one gets in, and nobody
// is refused, because an evicted connection hands its slot back as soon as
// it is closed instead of holding it while the silent peer keeps its end
// open. 127.0.0.x are all loopback (exempt from the rate limit), and each is
// a group of its own.
//
// Nothing here waits on the clock. Each attacker waits until the server has
// taken it (or refused it) and, when it evicted one, until the evicted
// socket is closed; PACE_MS only keeps the attackers from going faster than
// 50 a second. A real client is the newest connection when it is admitted,
// and each later arrival evicts the oldest connection not logged in, so it
// could only be evicted by the LIMIT - 1 = 15th arrival after its own. Only
// DURING = 4 attackers arrive between its connect and its login, however
// long its key exchange and login take (ThreadSanitizer, a busy machine):
// a margin of 11 arrivals that no speed of the server can use up.
#include "qzsftps.h"
#include "qzsshs.h"

#include "support/e2e.h"
#include "support/load.h"
#include "support/sftp_remote.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int LIMIT = 16;
constexpr int ROUNDS = 8;    // real clients, one after another
constexpr int BURST = LIMIT; // evictions right before each real client
constexpr int DURING = 4;    // arrivals between a real client's connect and its login
static_assert(DURING < LIMIT - 1, "a real client must stay younger than the one evicted");
// 16 to fill the slots, then BURST + DURING a round: one address each.
static_assert(LIMIT + ROUNDS * (BURST + DURING) <= 249, "addresses 127.0.0.2 .. 127.0.0.250");
constexpr int PACE_MS = 20;
constexpr int GUARD_MS = 60000; // only a hang reaches it
const char *const USER = "evictuser";

// The latest line of the log ring that starts with `head` and ends with
// `tail`; "" when there is none. Each address is used once in this process,
// so a line naming it belongs to its one connection.
std::string log_line(const std::string &head, const std::string &tail = "")
{
    for (int i = qzsshs_log_count() - 1; i >= 0; i--) {
        const std::string l = qzsshs_log_line(i);
        if (l.size() >= head.size() + tail.size() && l.compare(0, head.size(), head) == 0 &&
            l.compare(l.size() - tail.size(), tail.size(), tail) == 0)
            return l;
    }
    return "";
}

bool log_has(const std::string &whole)
{
    for (int i = qzsshs_log_count() - 1; i >= 0; i--)
        if (whole == qzsshs_log_line(i))
            return true;
    return false;
}

// Reads and drops what arrives until the server closes fd; false when it is
// still open after GUARD_MS.
bool closed_by_server(int fd)
{
    char buf[4096];
    for (int waited = 0; waited < GUARD_MS; waited += 100) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1)
            continue;
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            return true;
    }
    return false;
}

// The attackers: their open sockets by address, and the ones the server
// closed, which they keep open until the test ends.
struct attackers {
    int port = 0;
    int next = 2;                 // 127.0.0.<next> connects next
    std::map<std::string, int> live;
    std::vector<int> ended;
    int refused = 0;
    int legit_evicted = 0;        // evictions of a real client
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();

    ~attackers()
    {
        for (auto &[ip, fd] : live)
            close(fd);
        for (int fd : ended)
            close(fd);
    }

    // One silent connection from a new address; false (with a failure
    // recorded) only when something hangs or cannot connect.
    bool arrive()
    {
        std::this_thread::sleep_until(at);
        at = std::chrono::steady_clock::now() + std::chrono::milliseconds(PACE_MS);
        const std::string ip = "127.0.0." + std::to_string(next++);
        const int fd = load::dial_from(ip.c_str(), port);
        if (fd < 0) {
            ADD_FAILURE() << "cannot connect from " << ip;
            return false;
        }
        bool taken = false;
        if (!load::wait_until(
                [&] {
                    taken = log_has("connect " + ip);
                    return taken || !log_line("refused " + ip + ": ").empty();
                },
                GUARD_MS)) {
            ADD_FAILURE() << "the server never took " << ip;
            close(fd);
            return false;
        }
        if (!taken) {
            refused++;
            close(fd);
            return true;
        }
        live[ip] = fd;
        const std::string ev = log_line("evict ", ", for " + ip);
        if (ev.empty())
            return true; // a free slot
        const std::string victim = ev.substr(6, ev.find(':') - 6);
        auto it = live.find(victim);
        if (it == live.end()) {
            if (victim == "127.0.0.1")
                legit_evicted++;
            else
                ADD_FAILURE() << "evicted " << victim << ", not one of the open attackers";
            return true;
        }
        const int vfd = it->second;
        live.erase(it);
        ended.push_back(vfd);
        if (!closed_by_server(vfd)) {
            ADD_FAILURE() << "evicted " << victim << " still open";
            return false;
        }
        return true;
    }
};

class LoadEvict : public ::testing::Test {
protected:
    std::unique_ptr<e2e::tempdir> d;
    qzt::user_key key;
    int port = 0;

    void SetUp() override
    {
        d = std::make_unique<e2e::tempdir>("evict");
        ASSERT_FALSE(d->path.empty());
        e2e::make_dir(d->p("share"));
        ASSERT_EQ(qzsftps_add_root("evict", d->p("share").c_str()), 0) << qzsftps_last_error();
        ASSERT_TRUE(qzt::user_key::make_ed25519(key));
        ASSERT_EQ(qzsftps_add_user(USER, "evict-pass"), 0) << qzsftps_last_error();
        ASSERT_EQ(qzsftps_add_pubkey(USER, key.line.c_str()), 0) << qzsftps_last_error();
        ASSERT_EQ(qzsftps_set_limits(LIMIT, 600, 600), 0);
        std::string why;
        port = e2e::start_server(d->p("hostkey").c_str(), &why);
        ASSERT_GT(port, 0) << why;
    }
    void TearDown() override
    {
        qzsftps_stop();
        qzsftps_remove_user(USER);
        qzsftps_remove_root("evict");
        qzsftps_set_limits(16, 600, 60);
    }
};

} // namespace

TEST_F(LoadEvict, SilentConnectionsFasterThanTheLimitASecondNeverKeepALoginOut)
{
    const auto t0 = std::chrono::steady_clock::now();
    attackers a;
    a.port = port;
    for (int i = 0; i < LIMIT; i++)
        ASSERT_TRUE(a.arrive());
    ASSERT_EQ(qzsftps_client_count(), LIMIT);

    int in = 0;
    std::string why;
    for (int r = 0; r < ROUNDS; r++) {
        SCOPED_TRACE("real client " + std::to_string(r));
        for (int i = 0; i < BURST; i++)
            ASSERT_TRUE(a.arrive());
        rsftp::session s;
        const int fd = load::dial_from("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        s.adopt(fd);
        for (int i = 0; i < DURING / 2; i++)
            ASSERT_TRUE(a.arrive());
        bool ok = s.kex();
        for (int i = 0; i < DURING - DURING / 2; i++)
            ASSERT_TRUE(a.arrive());
        ok = ok && s.login_key(USER, key) && s.open_sftp() && s.realpath("/evict") == "/evict";
        if (ok)
            in++;
        else if (why.empty())
            why = s.why;
        s.drop();
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%d silent connections in %.1f s (%.0f a second), %d refused; %d of %d real clients in\n",
                a.next - 2, secs, (a.next - 2) / secs, a.refused, in, ROUNDS);
    EXPECT_EQ(in, ROUNDS) << why << "; " << log_line("refused 127.0.0.1: ");
    EXPECT_EQ(a.legit_evicted, 0);
    EXPECT_EQ(a.refused, 0) << log_line("refused 127.0.0.");
}
