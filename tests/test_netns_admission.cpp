// The accept path for clients that are not on loopback. The server runs in
// this process with its listening socket in a private network namespace;
// two client hosts are two more namespaces, each joined to the server's by
// a veth pair:
//
//   server S  va 10.X.Y.1/28   P:a::1/64  ==  A  vs 10.X.Y.2/28 (+ .10, .11)  P:a::2/64
//             vb 10.X.Y.17/28  P:b::1/64  ==  B  vs 10.X.Y.18/28             P:b::2/64
//
// (X.Y and the ULA prefix P come from the pid.) Nothing is added to the
// namespace the test runs in, so the addresses cannot clash with the
// machine's own. Shown over real connections: the allow-list by CIDR for
// IPv4, IPv6 and a dual-stack listener, the pre-authentication rate limit,
// and the lock-out after 30 counted failures, which an IPv6 client cannot
// escape by changing its address inside its /64 (A holds P:a::2 to ::5 and
// ::9 for that). Skipped with the reason where namespaces cannot be made.
#include "support/netns.h"
#include "support/ssh_client.h"

#include "conn.h"
#include "server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace qzt;

namespace {

using clk = std::chrono::steady_clock;

const std::string IDENT = "SSH-2.0-qzsshs_1.0\r\n";
const char *const USER = "ann";
const char *const PASS = "right-pass";

long long ms_between(clk::time_point a, clk::time_point b)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// ---- the namespaces -----------------------------------------------------------------

struct lab_net {
    std::string S, A, B;
    std::string v4pre; // "10.X.Y."
    std::string v6pre; // "fd71:P:Q:"
    netns_set ns;

    std::string v4(int host) const { return v4pre + std::to_string(host); }
    // The text inet_ntop gives, so that it can be compared with log lines.
    std::string v6(const char *net, int host) const
    {
        const std::string t = v6pre + net + "::" + std::to_string(host);
        in6_addr a;
        char out[INET6_ADDRSTRLEN];
        if (inet_pton(AF_INET6, t.c_str(), &a) != 1 || inet_ntop(AF_INET6, &a, out, sizeof out) == nullptr)
            return t;
        return out;
    }
};

lab_net *g_lab = nullptr;
std::string g_skip;

bool to_sockaddr(const std::string &ip, int port, sockaddr_storage *ss, socklen_t *len)
{
    *ss = {};
    auto *a4 = reinterpret_cast<sockaddr_in *>(ss);
    auto *a6 = reinterpret_cast<sockaddr_in6 *>(ss);
    if (inet_pton(AF_INET, ip.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons((uint16_t)port);
        *len = sizeof *a4;
        return true;
    }
    if (inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons((uint16_t)port);
        *len = sizeof *a6;
        return true;
    }
    return false;
}

// A stream socket of namespace ns for talking to dst, bound to src when
// src is not empty. -1 on failure.
int make_socket(const std::string &ns, const std::string &src, const std::string &dst)
{
    sockaddr_storage d;
    socklen_t dl;
    if (!to_sockaddr(dst, 0, &d, &dl))
        return -1;
    const int fd = netns_socket(ns, d.ss_family, SOCK_STREAM);
    if (fd < 0)
        return -1;
    sockaddr_storage s;
    socklen_t sl;
    if (!src.empty() &&
        (!to_sockaddr(src, 0, &s, &sl) || bind(fd, reinterpret_cast<sockaddr *>(&s), sl) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Connects within timeout_ms and leaves the socket blocking. The errno
// value of the failure, or 0.
int connect_within(int fd, const std::string &dst, int port, int timeout_ms)
{
    sockaddr_storage d;
    socklen_t dl;
    if (!to_sockaddr(dst, port, &d, &dl))
        return EINVAL;
    const int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    int err = 0;
    if (connect(fd, reinterpret_cast<sockaddr *>(&d), dl) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, timeout_ms) != 1) {
                err = ETIMEDOUT;
            } else {
                socklen_t el = sizeof err;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
            }
        }
    }
    fcntl(fd, F_SETFL, fl);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return err;
}

// A connected socket from src in ns to dst:port, or -1.
int dial(const std::string &ns, const std::string &src, const std::string &dst, int port)
{
    const int fd = make_socket(ns, src, dst);
    if (fd >= 0 && connect_within(fd, dst, port, 5000) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits (bounded) until src in ns can reach dst: a connection to a port
// nobody listens on is answered with a reset once the link, the addresses
// and the neighbour entries are usable.
bool wait_reachable(const std::string &ns, const std::string &src, const std::string &dst)
{
    for (int i = 0; i < 50; i++) {
        const int fd = make_socket(ns, src, dst);
        const int err = fd >= 0 ? connect_within(fd, dst, 9, 100) : errno;
        if (fd >= 0)
            close(fd);
        if (err == ECONNREFUSED)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string make_lab(lab_net &l)
{
    const unsigned pid = (unsigned)getpid();
    l.S = "qz" + std::to_string(pid) + "s";
    l.A = "qz" + std::to_string(pid) + "a";
    l.B = "qz" + std::to_string(pid) + "b";
    l.v4pre = "10." + std::to_string((pid >> 8) & 0xff) + "." + std::to_string(pid & 0xff) + ".";
    char p6[32];
    std::snprintf(p6, sizeof p6, "fd71:%x:%x:", (pid >> 16) & 0xffff, pid & 0xffff);
    l.v6pre = p6;
    // Left over by an earlier process that had the same pid and crashed.
    for (const auto *n : {&l.S, &l.A, &l.B})
        ip_run({"netns", "del", *n});

    netns_set &ns = l.ns;
    if (!ns.add(l.S))
        return "network namespaces are not permitted here: " + ns.why;
    if (!ns.add(l.A) || !ns.add(l.B) || !ns.veth(l.S, "va", l.A, "vs") || !ns.veth(l.S, "vb", l.B, "vs"))
        return "cannot set up the namespaces: " + ns.why;
    const bool ok = ns.addr(l.S, "va", l.v4(1) + "/28") && ns.addr(l.S, "va", l.v6("a", 1) + "/64") &&
                    ns.addr(l.S, "vb", l.v4(17) + "/28") && ns.addr(l.S, "vb", l.v6("b", 1) + "/64") &&
                    ns.addr(l.A, "vs", l.v4(2) + "/28") && ns.addr(l.A, "vs", l.v4(10) + "/28") &&
                    ns.addr(l.A, "vs", l.v4(11) + "/28") && ns.addr(l.A, "vs", l.v6("a", 2) + "/64") &&
                    ns.addr(l.A, "vs", l.v6("a", 3) + "/64") && ns.addr(l.A, "vs", l.v6("a", 4) + "/64") &&
                    ns.addr(l.A, "vs", l.v6("a", 5) + "/64") && ns.addr(l.A, "vs", l.v6("a", 9) + "/64") &&
                    ns.addr(l.B, "vs", l.v4(18) + "/28") && ns.addr(l.B, "vs", l.v6("b", 2) + "/64");
    if (!ok)
        return "cannot set up the namespaces: " + ns.why;
    const int probe = netns_socket(l.S, AF_INET, SOCK_STREAM);
    if (probe < 0)
        return "cannot enter a network namespace (setns): " + std::string(std::strerror(-probe));
    close(probe);
    const struct {
        const std::string &ns;
        std::string src, dst;
    } paths[] = {
        {l.A, l.v4(2), l.v4(1)},         {l.A, l.v4(10), l.v4(1)},        {l.A, l.v4(11), l.v4(1)},
        {l.B, l.v4(18), l.v4(17)},       {l.A, l.v6("a", 2), l.v6("a", 1)}, {l.B, l.v6("b", 2), l.v6("b", 1)},
        {l.A, l.v6("a", 3), l.v6("a", 1)}, {l.A, l.v6("a", 4), l.v6("a", 1)}, {l.A, l.v6("a", 5), l.v6("a", 1)},
        {l.A, l.v6("a", 9), l.v6("a", 1)},
    };
    for (const auto &p : paths)
        if (!wait_reachable(p.ns, p.src, p.dst))
            return "veth link " + p.src + " -> " + p.dst + " never became usable";
    return "";
}

// ---- the log ring ---------------------------------------------------------------------

std::vector<std::string> log_lines()
{
    std::vector<std::string> v;
    const int n = qzsshs_log_count();
    for (int i = 0; i < n; i++)
        v.emplace_back(qzsshs_log_line(i));
    return v;
}

// The lines logged since `before` was taken, also once the ring of 256 has
// started to drop its oldest lines: the smallest shift that lines the old
// tail up with the new head.
std::vector<std::string> lines_since(const std::vector<std::string> &before)
{
    const std::vector<std::string> now = log_lines();
    const size_t n = before.size();
    for (size_t k = 0; k <= n; k++) {
        const size_t keep = n - k;
        if (keep > now.size())
            continue;
        if (std::equal(before.begin() + (long)k, before.end(), now.begin()))
            return {now.begin() + (long)keep, now.end()};
    }
    return now;
}

int count_exact(const std::vector<std::string> &lines, const std::string &line)
{
    int n = 0;
    for (const auto &l : lines)
        n += l == line;
    return n;
}

// ---- clients ----------------------------------------------------------------------------

enum class seen { no_route, nothing_then_close, ident_then_close, served, other };

const char *seen_name(seen s)
{
    switch (s) {
    case seen::no_route: return "no connection";
    case seen::nothing_then_close: return "closed without a byte";
    case seen::ident_then_close: return "identification line, then closed";
    case seen::served: return "served (key exchange completed)";
    default: return "something else";
    }
}

void PrintTo(seen s, std::ostream *os)
{
    *os << seen_name(s);
}

// One client from src in ns: what the server did with it. An admitted
// client completes a key exchange, so "served" means a working session.
seen knock(const std::string &ns, const std::string &src, const std::string &dst, int port)
{
    const int fd = dial(ns, src, dst, port);
    if (fd < 0)
        return seen::no_route;
    sock_transport t;
    t.fd = fd;
    bytes got;
    for (int i = 0; i < 100 && got.size() < IDENT.size(); i++) {
        const int r = t.recv(got, 3000);
        if (r < 0)
            return got.empty() ? seen::nothing_then_close
                   : std::string(got.begin(), got.end()) == IDENT ? seen::ident_then_close
                                                                   : seen::other;
        if (r == 0)
            return seen::other;
    }
    if (std::string(got.begin(), got.end()) != IDENT)
        return seen::other;
    ssh_client cl(t);
    cl.inbuf = got;
    if (cl.handshake())
        return seen::served;
    return cl.expect_closed_silently(2000) ? seen::ident_then_close : seen::other;
}

// A client logged in through key exchange and the userauth service.
struct session {
    sock_transport t;
    std::unique_ptr<ssh_client> cl;
    bool open(const std::string &ns, const std::string &src, const std::string &dst, int port)
    {
        t.fd = dial(ns, src, dst, port);
        if (t.fd < 0)
            return false;
        cl = std::make_unique<ssh_client>(t);
        return cl->handshake() && cl->request_userauth();
    }
};

// ---- fixture ------------------------------------------------------------------------------

class NetnsAdmission : public ::testing::Test {
protected:
    std::string dir, hk;

    static void SetUpTestSuite()
    {
        g_lab = new lab_net;
        g_skip = make_lab(*g_lab);
    }
    static void TearDownTestSuite()
    {
        delete g_lab; // deletes the namespaces and their veth pairs
        g_lab = nullptr;
    }
    void SetUp() override
    {
        if (!g_skip.empty())
            GTEST_SKIP() << g_skip;
        char d[] = "/tmp/qzt-netns-XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir = d;
        hk = dir + "/hostkey";
        reset_admission();
        // Room for every connection a test holds open at once, so that only
        // the checks under test ever refuse.
        ASSERT_EQ(qzsshs_set_limits(64, 600, 60), 0);
        ASSERT_EQ(qzsshs_add_user_password(USER, PASS), 0);
    }
    void TearDown() override
    {
        qzsshs_stop();
        reset_admission();
        qzsshs_set_limits(16, 600, 60);
        qzsshs_remove_user(USER);
        if (!hk.empty())
            std::remove(hk.c_str());
        if (!dir.empty())
            rmdir(dir.c_str());
    }
    // Starts the server with its listening socket in the server namespace.
    int start(const char *bind_ip)
    {
        int rc = -100;
        if (netns_run(g_lab->S, [&] { rc = qzsshs_start(bind_ip, 0, hk.c_str(), nullptr); }) != 0)
            return -101;
        return rc;
    }
    void allow(const std::vector<std::string> &rules)
    {
        qzsshs_clear_cidr();
        for (const auto &r : rules)
            ASSERT_EQ(qzsshs_allow_cidr(r.c_str()), 0) << r << ": " << qzsshs_last_error();
    }
};

} // namespace

// ---- allow-list ------------------------------------------------------------------------

TEST_F(NetnsAdmission, AllowListRefusesAndAdmitsByCidrForIpv4AndIpv6)
{
    const lab_net &l = *g_lab;
    struct client {
        std::string ns, src, dst;
        bool admitted;
        std::string logged; // the address as the server's log lines show it
    };
    const std::string a4 = l.v4(2), b4 = l.v4(18), a6 = l.v6("a", 2), b6 = l.v6("b", 2);
    const client A4{l.A, a4, l.v4(1), true, a4}, B4{l.B, b4, l.v4(17), true, b4};
    const client A6{l.A, a6, l.v6("a", 1), true, a6}, B6{l.B, b6, l.v6("b", 1), true, b6};
    const client LO4{l.S, "", "127.0.0.1", true, "127.0.0.1"}, LO6{l.S, "", "::1", true, "::1"};
    // On a dual-stack listener an IPv4 client arrives IPv4-mapped.
    const client A4m{l.A, a4, l.v4(1), true, "::ffff:" + a4}, B4m{l.B, b4, l.v4(17), true, "::ffff:" + b4};
    auto refused = [](client c) {
        c.admitted = false;
        return c;
    };
    struct row {
        const char *bind;
        std::vector<std::string> rules;
        std::vector<client> clients;
    };
    const std::vector<row> rows = {
        // An empty list admits loopback only.
        {"0.0.0.0", {}, {refused(A4), LO4}},
        // One /28 per link: the rule of A's link admits A, not its neighbour.
        {"0.0.0.0", {l.v4pre + "0/28"}, {A4, refused(B4)}},
        // Host bits in a rule are ignored; the rule covers B's link.
        {"0.0.0.0", {l.v4pre + "20/28"}, {refused(A4), B4}},
        // An IPv6 rule never matches an IPv4 client; a later /32 entry does.
        {"0.0.0.0", {l.v6pre + "a::/64", b4 + "/32"}, {refused(A4), B4}},
        {"::", {l.v6pre + "a::/64"}, {A6, refused(B6), LO6}},
        {"::", {l.v6pre + ":/48"}, {A6, B6}},
        // IPv4 rules match IPv4-mapped clients, and only those.
        {"::", {l.v4pre + "0/27"}, {A4m, refused(A6)}},
        {"::", {"0.0.0.0/0"}, {B4m, refused(B6)}},
        {"::", {"::/0"}, {A6, B4m}},
    };
    std::string bound;
    for (const row &r : rows) {
        if (bound != r.bind) {
            qzsshs_stop();
            ASSERT_EQ(start(r.bind), 0) << qzsshs_last_error();
            bound = r.bind;
        }
        allow(r.rules);
        std::string what = std::string("listener ") + r.bind + ", rules {";
        for (const auto &x : r.rules)
            what += " " + x;
        what += " }";
        for (const client &c : r.clients) {
            SCOPED_TRACE(what + ", client " + c.logged);
            const auto before = log_lines();
            const seen s = knock(c.ns, c.src, c.dst, qzsshs_port());
            const auto lines = lines_since(before);
            const std::string refusal = "refused " + c.logged + ": not in the client allow-list";
            if (c.admitted) {
                EXPECT_EQ(s, seen::served);
                EXPECT_EQ(count_exact(lines, "connect " + c.logged), 1);
                EXPECT_EQ(count_exact(lines, refusal), 0);
            } else {
                // Refused before anything is sent.
                EXPECT_EQ(s, seen::nothing_then_close);
                EXPECT_EQ(count_exact(lines, refusal), 1);
                EXPECT_EQ(count_exact(lines, "connect " + c.logged), 0);
            }
        }
    }
}

// ---- pre-authentication rate limit -------------------------------------------------------

TEST_F(NetnsAdmission, FortyInABurstAreAdmittedTheFortyFirstGetsTheIdentLineAndTwoSecondsRefill)
{
    const lab_net &l = *g_lab;
    ASSERT_EQ(start("0.0.0.0"), 0) << qzsshs_last_error();
    allow({l.v4pre + "0/27"});
    const int port = qzsshs_port();
    const std::string src = l.v4(10), dst = l.v4(1);
    const long long refused_at_start = qzsshs_rate_refused();
    int refusals = 0;

    // The bucket earns a token for every 50 ms between two admission checks,
    // so the burst proves the limit only when no such gap occurred. The
    // server checks connection i after client i began to connect and before
    // it received anything, so a gap between checks i and i+1 is shorter
    // than (answer i+1 received) - (connect i begun). A burst that a busy
    // machine stretched beyond that is repeated once the bucket is full.
    bool proved = false;
    for (int attempt = 0; attempt < 3 && !proved; attempt++) {
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        constexpr int N = 41;
        std::vector<int> fd(N, -1);
        for (int i = 0; i < N; i++) {
            fd[i] = make_socket(l.A, src, dst);
            ASSERT_GE(fd[i], 0);
        }
        auto close_all = [&] {
            for (int &f : fd) {
                if (f >= 0)
                    close(f);
                f = -1;
            }
        };
        const auto before = log_lines();
        std::vector<clk::time_point> begun(N), answered(N);
        std::vector<std::string> got(N);
        for (int i = 0; i < N; i++) {
            begun[i] = clk::now();
            ASSERT_EQ(connect_within(fd[i], dst, port, 5000), 0) << "connection " << i;
            char buf[64];
            for (int k = 0; k < 100 && got[i].size() < IDENT.size(); k++) {
                pollfd p{fd[i], POLLIN, 0};
                if (poll(&p, 1, 3000) != 1)
                    break;
                const ssize_t n = recv(fd[i], buf, IDENT.size() - got[i].size(), 0);
                if (n <= 0)
                    break;
                got[i].append(buf, (size_t)n);
            }
            answered[i] = clk::now();
        }
        long long widest = 0;
        for (int i = 0; i + 1 < N; i++)
            widest = std::max(widest, ms_between(begun[i], answered[i + 1]));

        // What follows the identification line: the refused client is closed
        // at once, the admitted ones wait for the client's line.
        auto closes_within = [&](int f, int ms) {
            pollfd p{f, POLLIN, 0};
            char c;
            return poll(&p, 1, ms) == 1 && recv(f, &c, 1, 0) == 0;
        };
        const bool last_closed = closes_within(fd[N - 1], 2000);
        for (int i = 0; i < N; i++)
            EXPECT_EQ(got[i], IDENT) << "connection " << i;
        for (int i = 0; i + 1 < N; i++)
            EXPECT_FALSE(closes_within(fd[i], 0)) << "admitted connection " << i << " was closed";
        if (!last_closed && widest >= 49) {
            close_all();
            continue; // stretched: a token may have been earned honestly
        }
        proved = true;
        RecordProperty("burst_attempts", attempt + 1);
        RecordProperty("burst_widest_gap_ms", (int)widest);
        EXPECT_TRUE(last_closed) << "the 41st connection was admitted; widest gap " << widest << " ms";
        if (last_closed)
            refusals++;
        EXPECT_EQ(qzsshs_rate_refused(), refused_at_start + refusals);

        // The bucket is per address: B is admitted while A's is empty.
        EXPECT_EQ(knock(l.B, l.v4(18), l.v4(17), port), seen::served);
        const auto lines = lines_since(before);
        EXPECT_EQ(count_exact(lines, "connect " + src), N - 1);
        EXPECT_EQ(count_exact(lines, "refused " + src + ": pre-auth rate limit"), 1);
        close_all();
    }
    ASSERT_TRUE(proved) << "the machine was too busy for a burst of 41 connections";

    // Two seconds later the bucket is full again.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    const auto before = log_lines();
    EXPECT_EQ(knock(l.A, src, dst, port), seen::served);
    EXPECT_EQ(count_exact(lines_since(before), "connect " + src), 1);
    EXPECT_EQ(qzsshs_rate_refused(), refused_at_start + refusals);
}

// ---- lock-out after counted failures ----------------------------------------------------

namespace {

// Thirty counted failures from the addresses srcs in ns (taken in turn) to
// dst. Fifteen connections take them side by side: each back-off sleeps on
// its own connection's thread, so a round of parallel wrong passwords costs
// one delay, and no connection reaches the sixth failure that would end it.
// After 29 failures the right password still logs in (and resets nothing);
// the 30th failure locks.
void fail_thirty_times(const std::string &ns, const std::vector<std::string> &srcs, const std::string &dst,
                       int port)
{
    constexpr int N = 15;
    std::vector<session> s(N);
    for (int i = 0; i < N; i++) {
        const std::string &src = srcs[(size_t)i % srcs.size()];
        ASSERT_TRUE(s[i].open(ns, src, dst, port)) << "connection " << i << " from " << src << ": "
                                                    << (s[i].cl ? s[i].cl->last_error : "no route");
    }
    struct answer {
        int type = 0;
        long long ms = 0;
    };
    auto round = [&](int count, const char *pass) {
        std::vector<answer> out(count);
        std::vector<std::thread> th;
        for (int i = 0; i < count; i++)
            th.emplace_back([&, i] {
                const auto t0 = clk::now();
                out[i].type = s[i].cl->auth_password(USER, pass, 10000);
                out[i].ms = ms_between(t0, clk::now());
            });
        for (auto &t : th)
            t.join();
        return out;
    };
    for (const answer &a : round(N, "wrong")) // failures 1..15
        EXPECT_EQ(a.type, MSG_USERAUTH_FAILURE);
    for (const answer &a : round(N - 1, "wrong")) { // 16..29, all past the sixth
        EXPECT_EQ(a.type, MSG_USERAUTH_FAILURE);
        // The server counts whole milliseconds from the request's arrival:
        // its 2000 may end up to a millisecond before this clock's.
        EXPECT_GE(a.ms, 1990) << "a failure past the sixth is answered after the 2 s back-off";
    }
    // 29 failures do not lock: the right password still logs in.
    EXPECT_EQ(s[N - 1].cl->auth_password(USER, PASS, 10000), MSG_USERAUTH_SUCCESS);
    // The 30th does.
    EXPECT_EQ(s[0].cl->auth_password(USER, "wrong", 10000), MSG_USERAUTH_FAILURE);
}

} // namespace

TEST_F(NetnsAdmission, ThirtyCountedFailuresLockTheAddressOutButNotItsNeighbours)
{
    const lab_net &l = *g_lab;
    ASSERT_EQ(start("0.0.0.0"), 0) << qzsshs_last_error();
    allow({l.v4pre + "0/27"});
    const int port = qzsshs_port();
    const std::string src = l.v4(11), dst = l.v4(1);
    const auto before = log_lines();

    ASSERT_NO_FATAL_FAILURE(fail_thirty_times(l.A, {src}, dst, port));
    {
        session late;
        ASSERT_TRUE(late.open(l.A, src, dst, port));
        EXPECT_EQ(late.cl->auth_password(USER, PASS, 10000), MSG_USERAUTH_FAILURE);
    }

    // Other addresses are not locked: A's neighbour on the same link, B's
    // and, in the server's own namespace, loopback (which the lock-out does
    // not exempt by itself).
    const struct {
        std::string ns, src, dst, logged;
    } others[] = {{l.A, l.v4(10), dst, l.v4(10)},
                  {l.B, l.v4(18), l.v4(17), l.v4(18)},
                  {l.S, "", "127.0.0.1", "127.0.0.1"}};
    for (const auto &o : others) {
        session ok;
        ASSERT_TRUE(ok.open(o.ns, o.src, o.dst, port)) << o.logged;
        EXPECT_EQ(ok.cl->auth_password(USER, PASS, 10000), MSG_USERAUTH_SUCCESS) << o.logged;
    }

    const auto lines = lines_since(before);
    const std::string fail = "auth fail " + src + " user=" + USER + " method=password";
    EXPECT_EQ(count_exact(lines, fail), 30);
    EXPECT_EQ(count_exact(lines, "auth ok " + src + " user=" + USER + " method=password"), 1);
    EXPECT_EQ(count_exact(lines, "auth refused " + src + ": address locked out"), 1);
    for (const auto &o : others)
        EXPECT_EQ(count_exact(lines, "auth ok " + o.logged + " user=" + USER + " method=password"), 1);
}

TEST_F(NetnsAdmission, AnIpv6ClientThatChangesItsAddressInsideItsSlash64StaysLockedOut)
{
    const lab_net &l = *g_lab;
    ASSERT_EQ(start("::"), 0) << qzsshs_last_error();
    allow({l.v6pre + "a::/64", l.v6pre + "b::/64"});
    const int port = qzsshs_port();
    const std::string dst = l.v6("a", 1);
    const auto before = log_lines();

    // The failures come from four addresses of A's /64 and add up.
    ASSERT_NO_FATAL_FAILURE(
        fail_thirty_times(l.A, {l.v6("a", 2), l.v6("a", 3), l.v6("a", 4), l.v6("a", 5)}, dst, port));
    // A fifth address of the same /64, never used before, is locked out too.
    const std::string fresh = l.v6("a", 9);
    {
        session late;
        ASSERT_TRUE(late.open(l.A, fresh, dst, port));
        EXPECT_EQ(late.cl->auth_password(USER, PASS, 10000), MSG_USERAUTH_FAILURE);
    }
    // Another /64 is another client.
    {
        session ok;
        ASSERT_TRUE(ok.open(l.B, l.v6("b", 2), l.v6("b", 1), port));
        EXPECT_EQ(ok.cl->auth_password(USER, PASS, 10000), MSG_USERAUTH_SUCCESS);
    }

    const auto lines = lines_since(before);
    int fails = 0;
    for (int h : {2, 3, 4, 5})
        fails += count_exact(lines, "auth fail " + l.v6("a", h) + " user=" + USER + " method=password");
    EXPECT_EQ(fails, 30);
    EXPECT_EQ(count_exact(lines, "auth refused " + fresh + ": address locked out"), 1);
    EXPECT_EQ(count_exact(lines, "auth ok " + l.v6("b", 2) + " user=" + USER + " method=password"), 1);
}
