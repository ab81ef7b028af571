// Password checks before login are bounded in memory: sixteen clients that
// are not logged in, each from its own loopback address (so the address
// lock-out does not end the burst early), send three wrong passwords at once
// without waiting for the answers, for an existing and for an unknown user.
// Each check is an Argon2id verification over 16 MiB; run all at once they
// would hold some 256 MiB. Every client gets its three failures, and the
// right password still logs each of them in afterwards. And a stop in the
// middle of such a burst does not wait for the checks still queued.
#include "conn.h"
#include "qzsftps.h"

#include "server_pwcheck.h"
#include "support/e2e.h"
#include "support/host_watch.h"
#include "support/load.h"
#include "support/sftp_remote.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int CLIENTS = 16;
constexpr int WRONG_PER_CLIENT = 3;
constexpr const char USER[] = "burst";
constexpr const char PASS[] = "burst-pass";
// The whole process: the server with its connections, the clients, the test
// framework (about 20 MiB at rest). Sixteen verifications at once would take
// it past 250 MiB.
constexpr long RSS_MAX_KIB = 80 * 1024;
constexpr int REPLY_MS = 60000; // a guard against a hang only

qzt::bytes password_request(const std::string &user, const std::string &pass)
{
    return qzt::msg(MSG_USERAUTH_REQUEST)
        .str(user)
        .str(std::string("ssh-connection"))
        .str(std::string("password"))
        .boolean(false)
        .str(pass);
}

class PasswordBurst : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(d_.path.empty());
        ASSERT_EQ(qzsftps_add_user(USER, PASS), 0) << qzsftps_last_error();
        ASSERT_EQ(qzsftps_set_limits(CLIENTS + 4, 600, 60), 0) << qzsftps_last_error();
        std::string why;
        port_ = e2e::start_server(d_.p("hostkey").c_str(), &why);
        ASSERT_GT(port_, 0) << why;
    }
    void TearDown() override
    {
        qzsftps_stop();
        qzsftps_set_limits(16, 600, 60);
        qzsftps_remove_user(USER);
    }
    // Clients from 127.0.0.<first>.. on, each at the "ssh-userauth" service.
    void connect_all(int first, std::vector<std::unique_ptr<rsftp::session>> *cs);
    // Every client sends its wrong passwords for user, all before any answer
    // is read.
    static void send_wrong(const std::vector<std::unique_ptr<rsftp::session>> &cs, const std::string &user);
    // The burst for `user` from 127.0.0.<first>.. on; *peak gets the peak
    // resident size while it ran.
    void burst(const std::string &user, int first, long *peak);

    e2e::tempdir d_{"load-pwburst"};
    int port_ = 0;
};

void PasswordBurst::connect_all(int first, std::vector<std::unique_ptr<rsftp::session>> *cs)
{
    for (int i = 0; i < CLIENTS; i++) {
        const std::string src = "127.0.0." + std::to_string(first + i);
        const int fd = load::dial_from(src.c_str(), port_);
        ASSERT_GE(fd, 0) << src;
        cs->push_back(std::make_unique<rsftp::session>());
        cs->back()->adopt(fd);
        ASSERT_TRUE(cs->back()->kex()) << src << ": " << cs->back()->why;
    }
}

void PasswordBurst::send_wrong(const std::vector<std::unique_ptr<rsftp::session>> &cs, const std::string &user)
{
    for (auto &c : cs)
        for (int k = 0; k < WRONG_PER_CLIENT; k++)
            EXPECT_TRUE(c->cl->send_payload(password_request(user, "wrong-" + std::to_string(k))));
}

void PasswordBurst::burst(const std::string &user, int first, long *peak)
{
    std::vector<std::unique_ptr<rsftp::session>> cs;
    connect_all(first, &cs);
    if (HasFatalFailure())
        return;
    e2e::reset_peak_rss();
    send_wrong(cs, user);
    for (int i = 0; i < CLIENTS; i++)
        for (int k = 0; k < WRONG_PER_CLIENT; k++) {
            qzt::bytes p;
            ASSERT_EQ(cs[i]->cl->recv_msg(p, REPLY_MS), qzt::RC_OK) << "client " << i << " answer " << k;
            EXPECT_EQ(p[0], MSG_USERAUTH_FAILURE) << "client " << i << " answer " << k;
        }
    *peak = e2e::peak_rss_kib();
    // Nothing is wedged: the right password logs every one of them in.
    for (int i = 0; i < CLIENTS; i++)
        EXPECT_EQ(cs[i]->cl->auth_password(USER, PASS, REPLY_MS), MSG_USERAUTH_SUCCESS) << "client " << i;
}

TEST_F(PasswordBurst, ConcurrentChecksStayBoundedAndAllAreAnswered)
{
    struct row {
        const char *what;
        std::string user;
        int first; // the clients' first loopback address
    } rows[] = {
        {"existing user", USER, 10},
        {"unknown user", "nobody-here", 40},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        long peak = -1;
        burst(r.user, r.first, &peak);
        if (HasFatalFailure())
            return;
        std::printf("%s: peak VmHWM %ld KiB\n", r.what, peak);
        RecordProperty(r.first == 10 ? "peak_kib_existing" : "peak_kib_unknown", static_cast<int>(peak));
        // A sanitizer build keeps freed memory in quarantine: no figures there.
        if (!e2e::SANITIZED) {
            EXPECT_LT(peak, RSS_MAX_KIB) << "password checks not bounded";
        }
    }
}

// Both verifier threads are held by checks of the test's own, so every
// check of the clients is still queued when the server stops: each client's
// connection ends while those two still run, and none of its passwords was
// checked or counted.
std::shared_future<void> s_hold;
std::atomic<int> s_held{0};

int held_check(const char *, const char *, size_t)
{
    s_held++;
    s_hold.wait();
    return -1;
}

// Both verifier threads held by checks of the test's own until go(), or the
// end of the scope whatever happens: every client's check stays queued
// meanwhile.
struct held_verifiers {
    std::promise<void> release;
    bool released = false;
    std::vector<std::future<int>> checks;  // destroyed after the release: they wait for their checks
    [[nodiscard]] bool hold()
    {
        s_held = 0;
        s_hold = release.get_future().share();
        for (int i = 0; i < PWCHECK_WORKERS; i++)
            checks.push_back(
                std::async(std::launch::async, [] { return pwcheck_run(held_check, "", "", 0, PWCHECK_NO_LIMIT); }));
        return load::wait_until([] { return s_held == PWCHECK_WORKERS; }, REPLY_MS);
    }
    void go()
    {
        if (!released)
            release.set_value();
        released = true;
    }
    // Lets them go and gives their results.
    std::vector<int> results()
    {
        go();
        std::vector<int> r;
        for (auto &c : checks)
            r.push_back(c.get());
        return r;
    }
    ~held_verifiers() { go(); }
};

TEST_F(PasswordBurst, AStopDoesNotWaitForQueuedChecks)
{
    std::vector<std::unique_ptr<rsftp::session>> cs;
    connect_all(70, &cs);
    if (HasFatalFailure())
        return;
    held_verifiers held;
    ASSERT_TRUE(held.hold());
    send_wrong(cs, USER);
    ASSERT_TRUE(load::wait_until([] { return pwcheck_queued() == CLIENTS; }, REPLY_MS))
        << pwcheck_queued() << " checks queued";
    auto stopped = std::async(std::launch::async, [] { qzsftps_stop(); });
    // The connections end; only the stop's last step, which joins the
    // verifier threads, waits for the checks that run.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::milliseconds(REPLY_MS);
    for (int i = 0; i < CLIENTS; i++) {
        uint32_t code = 0;
        std::string text;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(guard - std::chrono::steady_clock::now());
        EXPECT_TRUE(cs[i]->cl->expect_disconnect(&code, &text, std::max(0, (int)left.count()))) << "client " << i;
        EXPECT_EQ(text, "server shutting down") << "client " << i;
    }
    EXPECT_TRUE(load::wait_until([] { return qzsftps_client_count() == 0; }, REPLY_MS));
    EXPECT_EQ(pwcheck_queued(), 0);
    held.go();
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(REPLY_MS)), std::future_status::ready);
    EXPECT_EQ(held.results(), std::vector<int>(PWCHECK_WORKERS, PWCHECK_MISMATCH));
    // The clients' addresses are 127.0.0.70 to .85.
    EXPECT_EQ(load::log_count("auth fail 127.0.0.7") + load::log_count("auth fail 127.0.0.8"), 0);
    EXPECT_GE(load::log_count("auth 127.0.0.7", "not checked") + load::log_count("auth 127.0.0.8", "not checked"),
              CLIENTS);
}

// A connection told to end while its password check waits its turn (both
// verifiers held by the test's own checks) ends at once, its check not made:
// an eviction does not leave the victim holding its slot until its turn
// comes, nor does the host's disconnect wait for it.
TEST_F(PasswordBurst, AnEvictedOrDisconnectedClientDoesNotWaitForItsQueuedCheck)
{
    ASSERT_EQ(qzsftps_set_limits(2, 600, 600), 0) << qzsftps_last_error();
    std::vector<std::unique_ptr<rsftp::session>> cs;
    for (const char *src : {"127.0.0.90", "127.0.0.91"}) {
        const int fd = load::dial_from(src, port_);
        ASSERT_GE(fd, 0) << src;
        cs.push_back(std::make_unique<rsftp::session>());
        cs.back()->adopt(fd);
        ASSERT_TRUE(cs.back()->kex()) << src << ": " << cs.back()->why;
    }
    held_verifiers held;
    ASSERT_TRUE(held.hold());
    for (auto &c : cs)
        EXPECT_TRUE(c->cl->send_payload(password_request(USER, "wrong")));
    ASSERT_TRUE(load::wait_until([] { return pwcheck_queued() == 2; }, REPLY_MS)) << pwcheck_queued();

    // A newcomer from a third address evicts the oldest, the first client.
    rsftp::session newcomer;
    const int fd = load::dial_from("127.0.0.92", port_);
    ASSERT_GE(fd, 0);
    newcomer.adopt(fd);
    uint32_t code = 0;
    std::string text;
    EXPECT_TRUE(cs[0]->cl->expect_disconnect(&code, &text, REPLY_MS));
    EXPECT_EQ(text, "too many connections not logged in");
    ASSERT_TRUE(newcomer.kex()) << newcomer.why;

    // The host ends the second.
    long long id = -1;
    for (const auto &x : hostw::parse(qzsftps_clients_json()).arr)
        if (x["addr"].str == "127.0.0.91")
            id = x["id"].i();
    ASSERT_GT(id, 0) << qzsftps_clients_json();
    ASSERT_EQ(qzsftps_disconnect_client(static_cast<int>(id)), 0) << qzsftps_last_error();
    EXPECT_TRUE(cs[1]->cl->expect_disconnect(&code, &text, REPLY_MS));
    EXPECT_EQ(code, 11u);
    EXPECT_EQ(pwcheck_queued(), 0);
    EXPECT_EQ(s_held, PWCHECK_WORKERS) << "the test's own checks ended early";
    EXPECT_EQ(held.results(), std::vector<int>(PWCHECK_WORKERS, PWCHECK_MISMATCH));
    EXPECT_EQ(load::log_count("auth fail 127.0.0.9"), 0);
    EXPECT_EQ(load::log_count("auth 127.0.0.9", "not checked"), 2);
}

} // namespace
