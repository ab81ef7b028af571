// A connection driven through its owner's hooks alone (conn_env): users,
// limits, the random source and a fake command runner are the test's, and
// the server's global state is never touched. What a client sees of a
// command (its output, its exit status, a refusal, a limit that ends it)
// comes from the runner the owner hands in.
#include "conn.h"
#include "support/mem_env.h"
#include "support/ssh_client.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace qzt;

namespace {

using evs = std::vector<std::string>;

// One channel message as text: "out:<data>", "err:<data>",
// "<request>:<value>", or its name.
std::string event_of(const bytes &p)
{
    reader r(p, 5); // after the type and the channel number
    if (p[0] == MSG_CHANNEL_DATA)
        return "out:" + r.text();
    if (p[0] == MSG_CHANNEL_EXTENDED_DATA) {
        r.u32();
        return "err:" + r.text();
    }
    if (p[0] == MSG_CHANNEL_REQUEST) {
        const std::string type = r.text();
        r.boolean();
        return type + ":" + std::to_string(r.u32());
    }
    static const std::map<int, std::string> plain = {
        {MSG_CHANNEL_EOF, "eof"}, {MSG_CHANNEL_CLOSE, "close"}, {MSG_CHANNEL_SUCCESS, "success"}};
    const auto it = plain.find(p[0]);
    return it != plain.end() ? it->second : "msg" + std::to_string(p[0]);
}

// What the server sent so far.
evs events(ssh_client &cl)
{
    evs ev;
    bytes p;
    for (int i = 0; i < 10000 && cl.recv_msg(p, 0) == RC_OK; i++)
        ev.push_back(event_of(p));
    return ev;
}

class ConnEnv : public ::testing::Test {
protected:
    mem_env env;
    std::unique_ptr<mem_conn> m;
    std::unique_ptr<ssh_client> cl;
    const std::string ip = "10.77.0.1";

    void SetUp() override
    {
        env.passwords["alice"] = "s3cret";
        fake_cmd hello;
        hello.argv = "/fake/hello -v";
        hello.out = "hello\n";
        hello.err = "warn\n";
        hello.status = 3;
        env.runner.allowed["hello -v"] = hello;
        fake_cmd forever;
        forever.argv = "/fake/forever";
        forever.out = "0123456789";
        forever.forever = true;
        env.runner.allowed["forever"] = forever;
    }
    void TearDown() override
    {
        cl.reset();
        m.reset();
        EXPECT_EQ(env.runner.live, 0) << "every command went back to its runner";
    }
    // A connection logged in as alice by password; a session opened on it.
    [[nodiscard]] ::testing::AssertionResult login(uint32_t *id)
    {
        cl.reset();
        m.reset();
        m = std::make_unique<mem_conn>(ip.c_str(), &env);
        cl = std::make_unique<ssh_client>(*m->t);
        if (!cl->handshake() || !cl->request_userauth())
            return ::testing::AssertionFailure() << cl->last_error;
        if (cl->auth_password("alice", "s3cret") != MSG_USERAUTH_SUCCESS)
            return ::testing::AssertionFailure() << "login: " << cl->last_error;
        if (!cl->open_session(5, 1u << 20, 32768, id))
            return ::testing::AssertionFailure() << cl->last_error;
        return ::testing::AssertionSuccess();
    }
    // Ticks until the server closed the channel (bounded); what it sent.
    evs run_to_close()
    {
        evs all;
        for (int i = 0; i < 100 && (all.empty() || all.back() != "close"); i++) {
            conn_tick(m->c);
            for (const auto &e : events(*cl))
                all.push_back(e);
        }
        return all;
    }
};

TEST_F(ConnEnv, AnAllowedCommandShowsTheRunnersOutputAndExitStatus)
{
    uint32_t id = 0;
    ASSERT_TRUE(login(&id));
    EXPECT_EQ(env.auths, evs({"ok:alice:password"}));
    EXPECT_EQ(cl->chan_request(id, "exec", msg().str(std::string("hello -v")).b), MSG_CHANNEL_SUCCESS);
    EXPECT_EQ(run_to_close(), evs({"out:hello\n", "err:warn\n", "exit-status:3", "eof", "close"}));
    EXPECT_EQ(env.log_count("exec start " + ip + " user=alice argv=[/fake/hello -v]"), 1);
    EXPECT_EQ(env.log_count("exec end " + ip + " user=alice argv=[/fake/hello -v] exit=3 dur_ms=0 bytes_out=11"), 1);
    EXPECT_GT(env.runner.pumps, 0);
    EXPECT_EQ(env.runner.calls, evs({"policy:hello -v", "spawn:hello -v"})) << "released with its channel";
    ASSERT_TRUE(cl->chan_close(id));
    EXPECT_EQ(env.runner.calls.back(), "release:hello -v");
    EXPECT_EQ(ring_count(" " + ip + " "), 0) << "the server's own log heard nothing";
}

TEST_F(ConnEnv, RefusalsOfThePolicyOrTheSpawnAreStderrAndStatus126)
{
    struct row {
        const char *name;
        std::string cmd;
        bool spawn_fails;
        std::string spawn_refusal;
        std::string why;
        evs calls;
    } rows[] = {
        {"policy", "rm -rf x", false, "", "not a fake command", {"policy:rm -rf x"}},
        {"spawn", "hello -v", true, "no processes left", "no processes left", {"policy:hello -v", "spawn:hello -v"}},
        {"spawn without reason", "hello -v", true, "", "spawn failed", {"policy:hello -v", "spawn:hello -v"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        env.runner.calls.clear();
        env.runner.spawn_fails = r.spawn_fails;
        env.runner.spawn_refusal = r.spawn_refusal;
        uint32_t id = 0;
        ASSERT_TRUE(login(&id));
        EXPECT_EQ(cl->chan_request(id, "exec", msg().str(r.cmd).b), MSG_CHANNEL_SUCCESS);
        EXPECT_EQ(events(*cl), evs({"err:qzsshs: exec refused: " + r.why + "\n", "exit-status:126", "eof", "close"}));
        EXPECT_EQ(env.log_count("exec refused " + ip + " user=alice cmd=[" + r.cmd + "] exit=126 why=" + r.why), 1);
        EXPECT_EQ(env.runner.calls, r.calls);
        env.log.clear();
    }
}

TEST_F(ConnEnv, LimitsEndACommandThroughTheRunnersKill)
{
    struct row {
        const char *name;
        int timeout_ms;
        int max_out;
        uint64_t advance;  // the clock moves this far after the start
        evs seen;
    } rows[] = {
        {"time limit", 1000, 1 << 20, 1001, {"out:0123456789", "err:qzsshs: timeout, killed\n", "exit-status:124", "eof", "close"}},
        {"output cap", 0, 4, 0, {"out:0123", "err:qzsshs: output cap reached, killed\n", "exit-status:125", "eof", "close"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        env.cfg.exec_timeout_ms = r.timeout_ms;
        env.cfg.exec_max_out = r.max_out;
        uint32_t id = 0;
        ASSERT_TRUE(login(&id));
        env.runner.calls.clear();
        const uint64_t start = m->now_ms;
        EXPECT_EQ(cl->chan_request(id, "exec", msg().str(std::string("forever")).b), MSG_CHANNEL_SUCCESS);
        if (r.advance != 0) {
            conn_tick(m->c);
            EXPECT_EQ(conn_next_deadline(m->c), start + r.advance) << "the deadline is the runner's time limit";
            m->advance(r.advance - 1);
            conn_tick(m->c);
            EXPECT_EQ(env.runner.calls, evs({"policy:forever", "spawn:forever"})) << "not yet past the limit";
            m->advance(1);
        }
        EXPECT_EQ(run_to_close(), r.seen);
        EXPECT_EQ(env.runner.calls, evs({"policy:forever", "spawn:forever", "kill:forever"}));
    }
}

TEST_F(ConnEnv, TheRandomSourceIsTheOwnersAndItsSeedDecidesTheServersKexinit)
{
    auto cookie = [&](uint64_t seed) {
        env.seed = seed;
        env.drawn = 0;
        m = std::make_unique<mem_conn>(ip.c_str(), &env);
        cl = std::make_unique<ssh_client>(*m->t);
        EXPECT_TRUE(cl->handshake()) << cl->last_error;
        EXPECT_GE(env.drawn, 16u + 32u) << "the cookie and the key-exchange secret";
        return bytes(cl->server_kexinit.begin() + 1, cl->server_kexinit.begin() + 17);
    };
    const bytes a = cookie(7);
    EXPECT_EQ(cookie(7), a);
    EXPECT_NE(cookie(8), a);
}

TEST_F(ConnEnv, TheBackOffIsAskedAtTheConnectionsTime)
{
    m = std::make_unique<mem_conn>(ip.c_str(), &env);
    cl = std::make_unique<ssh_client>(*m->t);
    ASSERT_TRUE(cl->handshake() && cl->request_userauth()) << cl->last_error;
    env.backoff = 250;
    m->advance(5000);
    const uint64_t asked = m->now_ms;
    EXPECT_EQ(cl->auth_password("alice", "wrong"), MSG_USERAUTH_FAILURE);
    EXPECT_EQ(env.backoff_asked_at, std::vector<uint64_t>({asked}));
    EXPECT_EQ(m->now_ms, asked + 250) << "the answer waited out the owner's back-off";
    EXPECT_EQ(env.auths, evs({"failed:alice:password"}));
}

} // namespace
