// Load over many connections and runs, measured from /proc: hundreds of
// sequential connections with a login and a listing leave no descriptor,
// thread or memory behind; fifty stop/start cycles with clients connected
// (some with reads in flight) end every connection each time and leave
// nothing behind either; and with the limit raised to 256, 256 clients hold
// idle sessions at once, the next is refused with only the identification
// line, and all 256 still answer. The clients are the in-process test client
// over loopback sockets. The same counts run in the sanitizer build (about
// 20 s there); only the memory figure is not checked in it.
#include "qzsftps.h"
#include "qzsshs.h"

#include "support/e2e.h"
#include "support/load.h"
#include "support/sftp_remote.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int SEQUENTIAL = 500;
constexpr int WARMUP = 20;
constexpr int CYCLES = 50;
constexpr int IDLE = 256;
// Resident memory may differ by what the allocator keeps cached; a leak of
// even a few hundred bytes per connection would pass this over 500.
constexpr long RSS_GROWTH_MAX_KIB = 4 * 1024;

const char *const IDENT = "SSH-2.0-qzsshs_1.0\r\n";

struct figures {
    int fds, threads;
    long rss;
};

// The process's figures once every connection has ended and its thread is
// gone: detached threads end a moment after they stop being counted, so the
// wait is for the thread count to come down to that of the running server
// with no connection (idle_threads, taken right after the start).
figures settled(int idle_threads)
{
    EXPECT_TRUE(load::wait_until([] { return qzsshs_session_count() == 0; }, 60000));
    EXPECT_TRUE(load::wait_until([&] { return load::thread_count() <= idle_threads; }, 60000))
        << load::thread_count() << " threads, " << idle_threads << " with no connection";
    return figures{load::fd_count(), load::thread_count(), e2e::rss_kib()};
}

class LoadCycles : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(d_.path.empty());
        e2e::make_dir(d_.p("share"));
        e2e::make_dir(d_.p("share/sub"));
        for (int i = 0; i < 20; i++)
            e2e::write_pattern(d_.p("share/f" + std::to_string(i)), 1000u * static_cast<unsigned>(i), i);
        ASSERT_EQ(qzsftps_add_root("share", d_.p("share").c_str()), 0) << qzsftps_last_error();
        ASSERT_TRUE(qzt::user_key::make_ed25519(key_));
        ASSERT_EQ(qzsftps_add_user("cyc", "cyc-pass"), 0) << qzsftps_last_error();
        ASSERT_EQ(qzsftps_add_pubkey("cyc", key_.line.c_str()), 0) << qzsftps_last_error();
        std::string why;
        port_ = e2e::start_server(d_.p("hostkey").c_str(), &why);
        ASSERT_GT(port_, 0) << why;
        idle_threads_ = load::thread_count();
    }
    void TearDown() override
    {
        qzsftps_stop();
        qzsftps_set_limits(16, 600, 60);
        qzsftps_remove_root("share");
        qzsftps_remove_user("cyc");
    }

    // A session logged in by key with the sftp subsystem open.
    std::unique_ptr<rsftp::session> open_one()
    {
        auto s = std::make_unique<rsftp::session>();
        if (!(s->connect(port_) && s->kex() && s->login_key("cyc", key_) && s->open_sftp()))
            ADD_FAILURE() << "session: " << s->why;
        return s;
    }

    e2e::tempdir d_{"load-cyc"};
    qzt::user_key key_;
    int port_ = 0;
    int idle_threads_ = 0;
};

TEST_F(LoadCycles, SequentialConnectionsLeaveNothingBehind)
{
    // One connection: a password login (the costly one, with its memory) and
    // a whole listing.
    auto one = [&](int i) {
        rsftp::session s;
        std::vector<std::string> names;
        const bool ok = s.start(port_, "cyc", "cyc-pass") && s.list("/share", &names);
        if (!ok || names.size() != 23)
            ADD_FAILURE() << "connection " << i << ": " << s.why << " (" << names.size() << " names)";
        return ok;
    };
    // The first connections fill the allocator's caches and the log ring.
    for (int i = 0; i < WARMUP; i++)
        ASSERT_TRUE(one(i));
    const figures base = settled(idle_threads_);
    const auto t0 = std::chrono::steady_clock::now();
    int failures = 0;
    for (int i = 0; i < SEQUENTIAL && failures < 5; i++)
        failures += one(i) ? 0 : 1;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(failures, 0);
    const figures end = settled(idle_threads_);
    printf("%d connections in %.1f s: fds %d -> %d, threads %d -> %d, VmRSS %ld -> %ld KiB\n", SEQUENTIAL, secs,
           base.fds, end.fds, base.threads, end.threads, base.rss, end.rss);
    EXPECT_EQ(end.fds, base.fds);
    EXPECT_EQ(end.threads, base.threads);
    if (!e2e::SANITIZED) {  // the sanitizer's quarantine holds freed memory
        EXPECT_LT(end.rss - base.rss, RSS_GROWTH_MAX_KIB);
    }
    EXPECT_EQ(qzsftps_client_count(), 0);
}

TEST_F(LoadCycles, StopStartCyclesWithClientsConnected)
{
    const int port = port_;  // every cycle takes the same port again
    const figures base = settled(idle_threads_);
    const auto t0 = std::chrono::steady_clock::now();
    for (int cycle = 0; cycle < CYCLES; cycle++) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        if (cycle > 0) {
            ASSERT_EQ(qzsftps_start("127.0.0.1", port, d_.p("hostkey").c_str()), 0) << qzsftps_last_error();
        }
        std::vector<std::unique_ptr<rsftp::session>> cl;
        for (int i = 0; i < 4; i++)
            cl.push_back(open_one());
        for (auto &s : cl)
            ASSERT_EQ(s->realpath("/share/sub/.."), "/share") << s->why;
        ASSERT_EQ(qzsftps_client_count(), 4);
        // Two of them have reads in flight when the stop comes.
        for (size_t i = 2; i < 4; i++) {
            rsftp::session &s = *cl[i];
            sftpc::reply h = s.call(sftpc::open(s.next_id(), "/share/f19"));
            ASSERT_TRUE(h.ok && !h.handle.empty()) << sftpc::describe(h);
            for (uint32_t k = 0; k < 8; k++)
                s.send(sftpc::read(s.next_id(), h.handle, 2000u * k, 2000));
        }
        qzsftps_stop();
        // The log ends with the four goodbyes, then "stopped".
        const int n = qzsshs_log_count();
        int closes = 0;
        for (int i = n - 9; i < n - 1; i++)
            closes += std::string(qzsshs_log_line(i)) == "close 127.0.0.1 user=cyc: server shutting down" ? 1 : 0;
        EXPECT_EQ(closes, 4);
        EXPECT_STREQ(qzsshs_log_line(n - 1), "stopped");
        EXPECT_EQ(qzsshs_session_count(), 0) << "a connection outlived the stop";
        EXPECT_EQ(qzsftps_client_count(), 0);
        for (auto &s : cl) {
            // Whatever replies were sent come first, then the goodbye.
            for (int k = 0; k < 20 && !s->ended; k++)
                (void)s->next(5000);
            EXPECT_EQ(s->disc_code, 11u) << s->why;
            EXPECT_EQ(s->disc_text, "server shutting down");
        }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Running again, the process holds what it held at the first start.
    ASSERT_EQ(qzsftps_start("127.0.0.1", port, d_.p("hostkey").c_str()), 0) << qzsftps_last_error();
    const figures end = settled(idle_threads_);
    printf("%d stop/start cycles with 4 clients in %.1f s: fds %d -> %d, threads %d -> %d, VmRSS %ld -> %ld KiB\n",
           CYCLES, secs, base.fds, end.fds, base.threads, end.threads, base.rss, end.rss);
    EXPECT_EQ(end.fds, base.fds);
    EXPECT_EQ(end.threads, base.threads);
}

TEST_F(LoadCycles, TwoHundredFiftySixIdleSessions)
{
    // 256 connections cost two descriptors each in this process (client and
    // server end) plus what the server opens.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit raised = old;
    if (raised.rlim_cur < 2048) {
        raised.rlim_cur = raised.rlim_max < 2048 ? raised.rlim_max : 2048;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    }
    if (raised.rlim_cur < 1024) {
        setrlimit(RLIMIT_NOFILE, &old);
        GTEST_SKIP() << "descriptor limit too low for 256 sessions";
    }
    ASSERT_EQ(qzsftps_set_limits(IDLE, 600, 60), 0);
    const figures base = settled(idle_threads_);
    std::vector<std::unique_ptr<rsftp::session>> cl;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < IDLE && !HasFailure(); i++)
        cl.push_back(open_one());
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(qzsftps_client_count(), IDLE);
    printf("%d sessions logged in in %.1f s; threads %d -> %d, VmRSS %ld -> %ld KiB\n", IDLE, secs, base.threads,
           load::thread_count(), base.rss, e2e::rss_kib());

    EXPECT_EQ(load::refused_view(port_), IDENT);
    EXPECT_TRUE(load::wait_until([] { return load::log_count("refused 127.0.0.1: too many connections") >= 1; }, 60000));
    int answered = 0;
    for (auto &s : cl)
        answered += s->realpath("/share") == "/share" ? 1 : 0;
    EXPECT_EQ(answered, IDLE);
    cl.clear();  // every client closes its socket
    const figures end = settled(idle_threads_);
    EXPECT_EQ(qzsftps_client_count(), 0);
    EXPECT_EQ(end.fds, base.fds);
    EXPECT_EQ(end.threads, base.threads);
    setrlimit(RLIMIT_NOFILE, &old);
}

} // namespace
