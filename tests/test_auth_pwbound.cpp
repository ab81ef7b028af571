// The bound on password checks (server_pwcheck) with a fake check that runs
// only when the test lets it: at most two run at once, none of its threads
// stays once the queue is empty, a check still queued past its time or at a
// stop is not made, one that runs is always waited for. And the engine's
// side, in memory: the check may wait as long as the login grace has left,
// a check not made is neither answered nor counted, and the back-off of a
// failure counts from the request's arrival.
#include "conn.h"
#include "server.h"
#include "server_pwcheck.h"
#include "support/load.h"
#include "support/ssh_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace qzt;

namespace {

constexpr int GUARD_MS = 30000; // against a hang only

// The fake check: it waits for a permit from the test, counts how many run
// at once and records the password as it saw it. A match when the password
// equals the "hash".
struct gate {
    std::mutex m;
    std::condition_variable cv;
    int permits = 0;
    int calls = 0;
    int running = 0;
    int max_running = 0;
    int finished = 0;
    std::vector<std::string> seen;
};
gate *the_gate = nullptr;

int gated_check(const char *hash, const char *pass, size_t n)
{
    gate &g = *the_gate;
    std::unique_lock lk(g.m);
    g.calls++;
    g.running++;
    g.max_running = std::max(g.max_running, g.running);
    g.seen.emplace_back(pass, n);
    g.cv.wait(lk, [&] { return g.permits > 0; });
    g.permits--;
    g.running--;
    g.finished++;
    return std::string(hash) == std::string(pass, n) ? 0 : -1;
}

struct PwBound : ::testing::Test {
    gate g;
    // Every check started on a thread of its own: kept here, so that a test
    // that fails before its checks end does not wait for them while they
    // still wait for a permit (TearDown gives them all one).
    std::vector<std::shared_future<int>> pending;
    void SetUp() override { the_gate = &g; }
    void TearDown() override
    {
        // Whatever a failed test left waiting may go.
        {
            std::lock_guard lk(g.m);
            g.permits += 100;
        }
        g.cv.notify_all();
        pwcheck_resume_all();
        the_gate = nullptr;
    }
    static void pwcheck_resume_all()
    {
        // Joins the verifier threads, so that the next test starts with none.
        pwcheck_halt();
        pwcheck_resume();
    }
    void permit(int n = 1)
    {
        {
            std::lock_guard lk(g.m);
            g.permits += n;
        }
        g.cv.notify_all();
    }
    template <typename F>
    bool until(F pred)
    {
        return load::wait_until(
            [&] {
                std::lock_guard lk(g.m);
                return pred();
            },
            GUARD_MS);
    }
    // A check on a thread of its own.
    std::shared_future<int> check_async(const char *hash, const char *pass, uint64_t wait_ms = PWCHECK_NO_LIMIT,
                                        pwcheck_owner owner = {})
    {
        pending.push_back(std::async(std::launch::async, [=] {
                              return pwcheck_run(gated_check, hash, pass, std::strlen(pass), wait_ms, owner);
                          }).share());
        return pending.back();
    }
    // Threads of this process at rest. A first thread is started and joined
    // before counting: a sanitizer starts a helper thread of its own then.
    static int threads_at_rest()
    {
        std::thread([] {}).join();
        return load::thread_count();
    }
    template <typename F>
    static bool ready(const F &f) { return f.wait_for(std::chrono::milliseconds(GUARD_MS)) == std::future_status::ready; }
};

} // namespace

TEST_F(PwBound, AtMostTwoRunAtOnceAndNoThreadStaysOnceIdle)
{
    const int base = threads_at_rest();
    constexpr int N = 8;
    const std::string pw[N] = {"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7"};
    std::vector<std::shared_future<int>> fs;
    for (int i = 0; i < N; i++)
        fs.push_back(check_async(i % 2 ? pw[i].c_str() : "other", pw[i].c_str()));
    ASSERT_TRUE(until([&] { return g.calls == PWCHECK_WORKERS; }));
    // One check at a time is let go; the next starts only then.
    for (int k = 0; k < N; k++) {
        SCOPED_TRACE(k);
        permit();
        ASSERT_TRUE(until([&] { return g.finished == k + 1 && g.calls == std::min(N, k + 1 + PWCHECK_WORKERS); }));
        std::lock_guard lk(g.m);
        EXPECT_LE(g.running, PWCHECK_WORKERS);
    }
    for (int i = 0; i < N; i++) {
        ASSERT_TRUE(ready(fs[i]));
        EXPECT_EQ(fs[i].get(), i % 2 ? PWCHECK_MATCH : PWCHECK_MISMATCH) << i;
    }
    EXPECT_EQ(g.max_running, PWCHECK_WORKERS);
    // Each check read its caller's password in place, whole.
    std::vector<std::string> seen = g.seen;
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, std::vector<std::string>(pw, pw + N));
    // The verifier threads end with the queue: none is left while nothing
    // is checked.
    EXPECT_TRUE(load::wait_until([&] { return load::thread_count() == base; }, GUARD_MS))
        << load::thread_count() << " threads, " << base << " before";
}

TEST_F(PwBound, AQueuedCheckPastItsTimeIsNotMadeARunningOneIsWaitedFor)
{
    auto a = check_async("x", "a");
    auto b = check_async("x", "b");
    ASSERT_TRUE(until([&] { return g.calls == 2; }));
    // Both verifiers are held: this one stays queued and gives up.
    EXPECT_EQ(pwcheck_run(gated_check, "x", "c", 1, 20), PWCHECK_NOT_CHECKED);
    EXPECT_EQ(pwcheck_queued(), 0) << "a withdrawn check left in the queue";
    permit(2);
    ASSERT_TRUE(ready(a) && ready(b));
    EXPECT_EQ(a.get(), PWCHECK_MISMATCH);
    EXPECT_EQ(b.get(), PWCHECK_MISMATCH);
    {
        std::lock_guard lk(g.m);
        EXPECT_EQ(g.calls, 2) << "the withdrawn check ran";
    }
    // A check that started before its time ran out is waited for, and its
    // real result counts. Its start needs a verifier thread to come up in
    // time; a try where it did not is not this case, and is made again.
    bool started = false;
    for (int attempt = 0; attempt < 5 && !started; attempt++) {
        int before;
        {
            std::lock_guard lk(g.m);
            before = g.calls;
        }
        auto d = check_async("d", "d", 500);
        ASSERT_TRUE(until([&] { return g.calls > before || d.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        if (d.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            continue; // given up before a verifier took it
        started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(600)); // its time has surely passed
        permit();
        ASSERT_TRUE(ready(d));
        EXPECT_EQ(d.get(), PWCHECK_MATCH);
    }
    EXPECT_TRUE(started);
}

TEST_F(PwBound, AStopAbandonsQueuedChecksLetsRunningOnesFinishAndJoinsItsThreads)
{
    const int base = threads_at_rest();
    auto a = check_async("a", "a");
    auto b = check_async("b", "x");
    ASSERT_TRUE(until([&] { return g.calls == 2; }));
    auto queued = check_async("q", "q");
    ASSERT_TRUE(load::wait_until([] { return pwcheck_queued() == 1; }, GUARD_MS));
    pwcheck_halt();
    ASSERT_TRUE(ready(queued)) << "a queued check held up the stop";
    EXPECT_EQ(queued.get(), PWCHECK_NOT_CHECKED);
    // While stopping, a new check is not made either.
    EXPECT_EQ(pwcheck_run(gated_check, "n", "n", 1, PWCHECK_NO_LIMIT), PWCHECK_NOT_CHECKED);
    // The resume waits for the running checks, which finish with their real
    // results, and for their threads.
    auto resumed = std::async(std::launch::async, [] { pwcheck_resume(); }).share();
    EXPECT_EQ(resumed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "the resume did not wait for the running checks";
    permit(2);
    ASSERT_TRUE(ready(resumed));
    ASSERT_TRUE(ready(a) && ready(b));
    EXPECT_EQ(a.get(), PWCHECK_MATCH);
    EXPECT_EQ(b.get(), PWCHECK_MISMATCH);
    {
        std::lock_guard lk(g.m);
        EXPECT_EQ(g.calls, 2);
    }
    EXPECT_TRUE(load::wait_until([&] { return load::thread_count() == base; }, GUARD_MS))
        << "a verifier thread outlived the stop";
    // Checks are made again.
    permit();
    EXPECT_EQ(pwcheck_run(gated_check, "z", "z", 1, PWCHECK_NO_LIMIT), PWCHECK_MATCH);
}

// A connection told to end (evicted, or ended by the host) does not wait its
// turn: its queued check is withdrawn, whether the end is told while the
// check waits or already before it was queued; others keep their places.
bool told_to_end(uint64_t owner)
{
    return owner == 9;
}

TEST_F(PwBound, AConnectionToldToEndWithdrawsItsQueuedCheck)
{
    auto a = check_async("a", "a");
    auto b = check_async("b", "b");
    ASSERT_TRUE(until([&] { return g.calls == 2; }));
    auto seven = check_async("s", "s", PWCHECK_NO_LIMIT, {7, told_to_end});
    auto eight = check_async("e", "e", PWCHECK_NO_LIMIT, {8, told_to_end});
    ASSERT_TRUE(load::wait_until([] { return pwcheck_queued() == 2; }, GUARD_MS));
    pwcheck_abandon(0);  // no owner: nothing happens
    pwcheck_abandon(7);
    ASSERT_TRUE(ready(seven)) << "the check of a connection told to end waited its turn";
    EXPECT_EQ(seven.get(), PWCHECK_NOT_CHECKED);
    EXPECT_EQ(pwcheck_queued(), 1);
    // Told before it was queued: the check's own question withdraws it.
    auto nine = check_async("n", "n", PWCHECK_NO_LIMIT, {9, told_to_end});
    ASSERT_TRUE(ready(nine)) << "the check of a connection told to end before it was queued waited its turn";
    EXPECT_EQ(nine.get(), PWCHECK_NOT_CHECKED);
    EXPECT_EQ(pwcheck_queued(), 1);
    permit(3);
    ASSERT_TRUE(ready(a) && ready(b) && ready(eight));
    EXPECT_EQ(eight.get(), PWCHECK_MATCH);
    std::lock_guard lk(g.m);
    EXPECT_EQ(g.calls, 3) << "a withdrawn check ran";
}

// ---- the engine's side --------------------------------------------------------

namespace {

// The connection's password hook: it records the time it was given, takes
// `takes_ms` of the connection's clock (its wait and its work) and answers
// `result`.
struct hook_state {
    int calls = 0;
    uint64_t wait_ms = 0;
    uint64_t takes_ms = 0;
    int result = 0;
} hook;

int fake_password_ok(void *ud, const conn *, const char *, const char *, size_t, uint64_t wait_ms)
{
    hook.calls++;
    hook.wait_ms = wait_ms;
    static_cast<mem_conn *>(ud)->now_ms += hook.takes_ms; // the connection's clock
    return hook.result;
}

bytes password_req(const std::string &pass)
{
    return msg(MSG_USERAUTH_REQUEST)
        .str(std::string("alice"))
        .str(std::string("ssh-connection"))
        .str(std::string("password"))
        .boolean(false)
        .str(pass)
        .b;
}

struct engine_conn {
    mem_conn m;
    ssh_client cl;
    explicit engine_conn(const char *ip) : m(ip), cl(*m.t)
    {
        m.c->env.password_ok = fake_password_ok;
        hook = hook_state{};
    }
    // The time the login grace has left at the connection's clock.
    uint64_t grace_left() const { return conn_grace_deadline(m.c) - m.now_ms; }
};

struct EngineWait : ::testing::Test {
    void SetUp() override { clear_ip_failures(); }
    void TearDown() override
    {
        qzsshs_set_limits(DEF_MAX_CONNS, DEF_IDLE_S, DEF_GRACE_S);
        clear_ip_failures();
    }
};

} // namespace

TEST_F(EngineWait, TheCheckMayWaitWhatTheGraceHasLeftAndItsWaitIsPartOfTheBackOff)
{
    ASSERT_EQ(qzsshs_set_limits(DEF_MAX_CONNS, DEF_IDLE_S, 60), 0);
    engine_conn u("10.61.0.1");
    ASSERT_TRUE(u.cl.handshake() && u.cl.request_userauth()) << u.cl.last_error;
    // The address's back-off is 0, 100 and 200 ms for its first three
    // failures; the check itself takes some of it, or more.
    struct row {
        uint64_t takes_ms;
        uint64_t backoff_ms;
        uint64_t answer_after_ms; // from the request's arrival
    } rows[] = {
        {50, 0, 50},
        {60, 100, 100},
        {250, 200, 250},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.takes_ms);
        hook.takes_ms = r.takes_ms;
        const uint64_t t0 = u.m.now_ms;
        const uint64_t left = u.grace_left();
        ASSERT_TRUE(u.cl.send_payload(password_req("wrong")));
        EXPECT_EQ(hook.wait_ms, left);
        EXPECT_EQ(u.m.c->auth_wait_until, r.answer_after_ms > r.takes_ms ? t0 + r.answer_after_ms : 0);
        ASSERT_EQ(u.cl.recv_msg(u.cl.reply), RC_OK);
        EXPECT_EQ(u.cl.reply[0], MSG_USERAUTH_FAILURE);
        EXPECT_EQ(u.m.now_ms - t0, r.answer_after_ms);
    }
    EXPECT_EQ(u.m.c->auth_fails, 3);
    // Without a login grace the check may wait without limit.
    ASSERT_EQ(qzsshs_set_limits(DEF_MAX_CONNS, DEF_IDLE_S, 0), 0);
    hook.takes_ms = 0;
    hook.result = 1;
    EXPECT_EQ(u.cl.auth_send(password_req("right"), 5000), MSG_USERAUTH_SUCCESS);
    EXPECT_EQ(hook.wait_ms, CONN_NO_DEADLINE);
}

TEST_F(EngineWait, ACheckNotMadeIsNeitherAnsweredNorCountedAndTheGraceEndsTheConnection)
{
    ASSERT_EQ(qzsshs_set_limits(DEF_MAX_CONNS, DEF_IDLE_S, 60), 0);
    engine_conn u("10.61.0.2");
    ASSERT_TRUE(u.cl.handshake() && u.cl.request_userauth()) << u.cl.last_error;
    // The hook waited all the time the grace had left, and the check was
    // not made.
    hook.result = -1;
    hook.takes_ms = u.grace_left();
    ASSERT_TRUE(u.cl.send_payload(password_req("unchecked")));
    EXPECT_EQ(hook.calls, 1);
    EXPECT_EQ(u.m.c->auth_fails, 0);
    EXPECT_EQ(u.m.c->auth_wait_until, 0u);
    EXPECT_EQ(ring_count("auth fail 10.61.0.2"), 0);
    EXPECT_EQ(ring_count("auth 10.61.0.2 user=alice method=password not checked"), 1);
    {
        g_init();
        plat_lock lk(G.mu);
        for (const ipfail_ent &e : G.ipfail)
            EXPECT_EQ(e.fails, 0) << "a check not made counted for the address";
    }
    EXPECT_EQ(u.m.c->dead, 1) << "the tick after the check ends it";
    EXPECT_STREQ(u.m.c->why, "login grace time exceeded");
}

TEST_F(EngineWait, PastTheGraceNoCheckIsAsked)
{
    ASSERT_EQ(qzsshs_set_limits(DEF_MAX_CONNS, DEF_IDLE_S, 60), 0);
    engine_conn u("10.61.0.3");
    ASSERT_TRUE(u.cl.handshake() && u.cl.request_userauth()) << u.cl.last_error;
    u.m.advance(u.grace_left());
    u.m.t->tick = false; // the request is read before any tick sees the time
    ASSERT_TRUE(u.cl.send_payload(password_req("late")));
    EXPECT_EQ(hook.calls, 0);
    EXPECT_EQ(u.m.c->auth_fails, 0);
    EXPECT_EQ(u.m.c->out.len, 0u);
    conn_tick(u.m.c);
    EXPECT_STREQ(u.m.c->why, "login grace time exceeded");
}
