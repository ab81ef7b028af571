// Session channels in memory, driven by the test client over a logged-in
// connection: opening and its limits, global and channel requests, the
// windows in both directions, the close sequence at every stage, refused
// commands, the channel calls for subsystems, and the back-pressure contract
// between a subsystem and its channel (data handed over as it arrives, the
// window held back while it is backed up, resume calls once drained, the
// EOF, the low-water marks).
#include "conn.h"
#include "server.h"
#include "support/ssh_client.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <thread>
#include <memory>
#include <string>
#include <vector>

using namespace qzt;

namespace {

// ---- the recording test subsystem ------------------------------------------------

struct step {
    int result;
    size_t write;    // bytes written to the channel during this call
    int reserve = 0; // > 0: room reserved (and filled) during this call
    int commit = -1; // >= 0: bytes committed during this call (result in rec_sub::commits)
};

struct rec_sub {
    void *chan = nullptr;
    std::string user;
    std::vector<std::string> calls; // "data:<n>", "resume", "eof"
    bytes got;
    std::deque<step> script;        // per data or resume call; (0, 0) once empty
    bool echo = false;
    bool close_on_eof = true;
    int eof_result = 0;
    int close_status = -1;          // >= 0: qzsshs_channel_close on the first data call
    int closes = 0;
    size_t max_piece = 0;
    std::vector<int> commits;       // results of the steps' commits
    int count(const std::string &what) const
    {
        int n = 0;
        for (const auto &c : calls)
            n += c == what;
        return n;
    }
};

rec_sub g_tmpl;                                 // copied into each new session
std::vector<std::unique_ptr<rec_sub>> g_opened; // every session of the current test

void *rec_open(const char *user, void *chan, void *)
{
    auto s = std::make_unique<rec_sub>();
    s->script = g_tmpl.script;
    s->echo = g_tmpl.echo;
    s->close_on_eof = g_tmpl.close_on_eof;
    s->eof_result = g_tmpl.eof_result;
    s->close_status = g_tmpl.close_status;
    s->chan = chan;
    s->user = user;
    g_opened.push_back(std::move(s));
    return g_opened.back().get();
}

// One data or resume call: the next step of the script.
int rec_step(rec_sub *s)
{
    step st{0, 0};
    if (!s->script.empty()) {
        st = s->script.front();
        s->script.pop_front();
    }
    if (st.write > 0) {
        bytes w(st.write, 'x');
        qzsshs_channel_write(s->chan, w.data(), (int)w.size());
    }
    if (st.reserve > 0) {
        uint8_t *room = qzsshs_channel_reserve(s->chan, st.reserve);
        if (room != nullptr)
            std::memset(room, 'r', (size_t)st.reserve);
    }
    if (st.commit >= 0)
        s->commits.push_back(qzsshs_channel_commit(s->chan, st.commit));
    return st.result;
}

int rec_data(void *sub, const uint8_t *p, int len, void *)
{
    auto *s = static_cast<rec_sub *>(sub);
    s->calls.push_back("data:" + std::to_string(len));
    s->got.insert(s->got.end(), p, p + len);
    if ((size_t)len > s->max_piece)
        s->max_piece = (size_t)len;
    if (s->echo)
        qzsshs_channel_write(s->chan, p, len);
    const int rc = rec_step(s);
    if (s->close_status >= 0) {
        qzsshs_channel_close(s->chan, s->close_status);
        s->close_status = -1;
    }
    return rc;
}

int rec_resume(void *sub, void *)
{
    auto *s = static_cast<rec_sub *>(sub);
    s->calls.push_back("resume");
    return rec_step(s);
}

int rec_eof(void *sub, void *)
{
    auto *s = static_cast<rec_sub *>(sub);
    s->calls.push_back("eof");
    if (s->close_on_eof)
        qzsshs_channel_close(s->chan, 0);
    return s->eof_result;
}

void rec_close(void *sub, void *)
{
    static_cast<rec_sub *>(sub)->closes++;
}

void *null_open(const char *, void *, void *)
{
    return nullptr;
}

void register_subsystems()
{
    const qzsshs_sub_ops rec{rec_open, rec_data, rec_eof, rec_resume, rec_close};
    const qzsshs_sub_ops nullopen{null_open, rec_data, rec_eof, rec_resume, rec_close};
    ASSERT_EQ(qzsshs_register_subsystem("rec", &rec, nullptr), 0);
    ASSERT_EQ(qzsshs_register_subsystem("nullopen", &nullopen, nullptr), 0);
}

// ---- reading what the server sent -------------------------------------------------

// Everything the server has sent so far, one text per message.
std::vector<std::string> events(ssh_client &cl)
{
    std::vector<std::string> ev;
    bytes p;
    for (int i = 0; i < 100000 && cl.recv_msg(p, 0) == RC_OK; i++) {
        reader r(p, 1);
        switch (p[0]) {
        case MSG_CHANNEL_DATA:
            r.u32();
            ev.push_back("data:" + std::to_string(r.str().size()));
            break;
        case MSG_CHANNEL_EXTENDED_DATA: {
            r.u32();
            uint32_t type = r.u32();
            ev.push_back("ext" + std::to_string(type) + ":" + r.text());
            break;
        }
        case MSG_CHANNEL_REQUEST: {
            r.u32();
            std::string type = r.text();
            bool want = r.boolean();
            ev.push_back(type + ":" + std::to_string(r.u32()) + (want ? "!" : ""));
            break;
        }
        case MSG_CHANNEL_EOF:
            ev.push_back("eof");
            break;
        case MSG_CHANNEL_CLOSE:
            ev.push_back("close");
            break;
        case MSG_CHANNEL_SUCCESS:
            ev.push_back("success");
            break;
        case MSG_CHANNEL_FAILURE:
            ev.push_back("failure");
            break;
        case MSG_CHANNEL_WINDOW_ADJUST:
            r.u32();
            ev.push_back("adjust:" + std::to_string(r.u32()));
            break;
        case MSG_REQUEST_FAILURE:
            ev.push_back("request-failure");
            break;
        case MSG_CHANNEL_OPEN_FAILURE: {
            r.u32();
            uint32_t reason = r.u32();
            ev.push_back("open-failure:" + std::to_string(reason) + ":" + r.text());
            break;
        }
        case MSG_UNIMPLEMENTED:
            ev.push_back("unimplemented");
            break;
        default:
            ev.push_back("msg" + std::to_string(p[0]));
            break;
        }
    }
    return ev;
}

using evs = std::vector<std::string>;

// Bytes of channel data among the events, and whether any other kind came.
size_t data_bytes(const evs &ev, bool *only_data = nullptr)
{
    size_t n = 0;
    bool only = true;
    for (const auto &e : ev) {
        if (e.rfind("data:", 0) == 0)
            n += std::stoul(e.substr(5));
        else
            only = false;
    }
    if (only_data)
        *only_data = only;
    return n;
}

// A logged-in connection in memory with the test subsystems registered.
class Chan : public ::testing::Test {
protected:
    std::unique_ptr<mem_conn> m;
    std::unique_ptr<ssh_client> cl;
    std::string ip;

    void SetUp() override
    {
        register_subsystems();
        g_tmpl = rec_sub{};
        g_opened.clear();
        ASSERT_TRUE(connect("10.60.0.1"));
    }
    void TearDown() override
    {
        cl.reset();
        m.reset();
        g_opened.clear();
    }
    // A fresh connection from addr, logged in as alice. Every caller asserts
    // on the result: after a failed handshake the test must stop, as nothing
    // below (slots, sessions, the subsystem's state) exists.
    [[nodiscard]] ::testing::AssertionResult connect(const std::string &addr)
    {
        cl.reset();
        m.reset();
        ip = addr;
        m = std::make_unique<mem_conn>(ip.c_str());
        cl = std::make_unique<ssh_client>(*m->t);
        if (!cl->handshake())
            return ::testing::AssertionFailure() << "handshake from " << addr << " failed: " << cl->last_error;
        m->c->authed = 1;
        std::snprintf(m->c->user, sizeof m->c->user, "alice");
        return ::testing::AssertionSuccess();
    }
    // Opens a session with the client's number `sender`; the server's number.
    uint32_t open(uint32_t sender = 7, uint32_t window = 1u << 24, uint32_t maxpkt = 32768)
    {
        uint32_t id = 99;
        EXPECT_TRUE(cl->open_session(sender, window, maxpkt, &id)) << cl->last_error;
        return id;
    }
    // A session running the "rec" subsystem; its state.
    rec_sub *open_rec(uint32_t *id, uint32_t window = 1u << 24, uint32_t maxpkt = 32768)
    {
        const size_t had = g_opened.size();
        *id = open(7, window, maxpkt);
        EXPECT_EQ(cl->chan_request(*id, "subsystem", msg().str(std::string("rec")).b), MSG_CHANNEL_SUCCESS);
        // Only a session opened just now: an older one may belong to a freed connection.
        return g_opened.size() > had ? g_opened.back().get() : nullptr;
    }
    // A slot of the table; a number past it (from a failed open) is reported
    // and never read.
    chan *slot(uint32_t id)
    {
        EXPECT_LT(id, (uint32_t)CHAN_MAX) << "no such channel slot";
        return &m->c->ch[id < CHAN_MAX ? id : 0];
    }
    std::string disconnect_text()
    {
        uint32_t code = 0;
        std::string text;
        if (!cl->expect_disconnect(&code, &text))
            return "<none>";
        return text;
    }
};

bytes pattern(size_t n, uint8_t seed)
{
    bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (uint8_t)(seed + i * 7);
    return b;
}

} // namespace

// ---- opening ---------------------------------------------------------------------

TEST_F(Chan, NinthSessionIsRefusedOtherTypesAreProhibitedAndSlotsAreReused)
{
    for (uint32_t i = 0; i < 8; i++)
        EXPECT_EQ(open(100 + i), i);
    const int lines = ring_count(" " + ip + " ");
    EXPECT_FALSE(cl->open_session(200, 1000, 1000, nullptr));
    cl->reply.erase(cl->reply.begin());
    reader r(cl->reply);
    EXPECT_EQ(r.u32(), 200u);
    EXPECT_EQ(r.u32(), 4u);
    EXPECT_EQ(r.text(), "too many channels");
    EXPECT_EQ(ring_count(" " + ip + " "), lines) << "no log line for a full table";

    ASSERT_TRUE(cl->send_payload(msg(MSG_CHANNEL_OPEN).str(std::string("direct-tcpip")).u32(201).u32(1000).u32(1000)));
    EXPECT_EQ(events(*cl), evs({"open-failure:1:only session channels are supported"}));
    EXPECT_TRUE(ring_has("channel open refused " + ip + " user=alice type=direct-tcpip"));

    // A client CLOSE frees the slot at once; its number is taken again.
    ASSERT_TRUE(cl->chan_close(3));
    EXPECT_EQ(events(*cl), evs({"close"}));
    EXPECT_EQ(slot(3)->used, 0);
    EXPECT_EQ(open(300), 3u);
    EXPECT_EQ(slot(3)->rid, 300u);
    EXPECT_EQ(slot(3)->lwin, CHAN_LWIN);
}

TEST_F(Chan, GlobalRequestsAreRefusedAndOnlyUnknownOnesAreLogged)
{
    struct row {
        const char *name;
        bool want;
        bool logged;
    } rows[] = {
        {"keepalive@openssh.com", true, false},  {"no-more-sessions@openssh.com", true, false},
        {"tcpip-forward", true, true},           {"hostkeys-00@openssh.com", false, true},
        {"keepalive@openssh.com", false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.name) + (r.want ? " want" : ""));
        const std::string line = "global request refused " + ip + " user=alice name=" + r.name;
        const int before = ring_count(line);
        ASSERT_TRUE(cl->send_payload(msg(MSG_GLOBAL_REQUEST).str(std::string(r.name)).boolean(r.want)));
        EXPECT_EQ(events(*cl), r.want ? evs({"request-failure"}) : evs{});
        EXPECT_EQ(ring_count(line), before + (r.logged ? 1 : 0));
    }
    // A name with control bytes is logged sanitised.
    ASSERT_TRUE(cl->send_payload(msg(MSG_GLOBAL_REQUEST).str(std::string("a\x1b[2Jb")).boolean(false)));
    EXPECT_TRUE(ring_has("global request refused " + ip + " user=alice name=a?[2Jb"));
    ASSERT_TRUE(cl->send_payload(msg(MSG_GLOBAL_REQUEST).str(std::string(128, 'g')).boolean(true)));
    EXPECT_EQ(disconnect_text(), "bad GLOBAL_REQUEST");
}

TEST_F(Chan, MalformedOrMisdirectedMessagesEndTheConnection)
{
    struct row {
        const char *name;
        bytes payload;
        const char *text;
    } rows[] = {
        {"short open", msg(MSG_CHANNEL_OPEN).str(std::string("session")).u32(1).b, "bad CHANNEL_OPEN"},
        {"open confirmation", msg(MSG_CHANNEL_OPEN_CONFIRMATION).u32(0).u32(0).u32(0).u32(0).b,
         "unexpected channel open reply"},
        {"open failure", msg(MSG_CHANNEL_OPEN_FAILURE).u32(0).b, "unexpected channel open reply"},
        {"adjust unknown", msg(MSG_CHANNEL_WINDOW_ADJUST).u32(5).u32(10).b, "bad WINDOW_ADJUST"},
        {"adjust short", msg(MSG_CHANNEL_WINDOW_ADJUST).u32(0).b, "bad WINDOW_ADJUST"},
        {"data unknown", msg(MSG_CHANNEL_DATA).u32(8).str(std::string("x")).b, "bad CHANNEL_DATA"},
        {"data short", msg(MSG_CHANNEL_DATA).u32(0).u32(5).b, "bad CHANNEL_DATA"},
        {"ext data short", msg(MSG_CHANNEL_EXTENDED_DATA).u32(0).u32(1).b, "bad CHANNEL_DATA"},
        {"eof unknown", msg(MSG_CHANNEL_EOF).u32(1).b, "bad CHANNEL_EOF"},
        {"close unknown", msg(MSG_CHANNEL_CLOSE).u32(4000000000u).b, "bad CHANNEL_CLOSE"},
        {"request short", msg(MSG_CHANNEL_REQUEST).u32(0).str(std::string("shell")).b, "bad CHANNEL_REQUEST"},
        {"request unknown", msg(MSG_CHANNEL_REQUEST).u32(3).str(std::string("shell")).boolean(true).b,
         "CHANNEL_REQUEST for unknown channel"},
    };
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(connect("10.61.0." + std::to_string(++n)));
        ASSERT_EQ(open(), 0u);
        ASSERT_TRUE(cl->send_payload(r.payload));
        EXPECT_EQ(disconnect_text(), r.text);
        EXPECT_EQ(m->c->dead, 1);
    }
    // Unassigned numbers of the connection protocol keep the connection.
    ASSERT_TRUE(connect("10.61.1.1"));
    ASSERT_TRUE(cl->send_payload(msg(85).b));
    EXPECT_EQ(events(*cl), evs({"unimplemented"}));
    EXPECT_EQ(m->c->dead, 0);
}

// ---- windows ---------------------------------------------------------------------------

TEST_F(Chan, DataOfExactlyTheWindowIsAcceptedAndOneByteMoreEndsTheConnection)
{
    uint32_t id = open();
    slot(id)->lwin = 1000;
    ASSERT_TRUE(cl->chan_data(id, bytes(1000, 'a')));
    EXPECT_EQ(events(*cl), evs({"adjust:" + std::to_string(CHAN_LWIN)}));
    EXPECT_EQ(slot(id)->lwin, CHAN_LWIN);
    // Refilled once below 1 MiB, by what was used.
    for (int i = 0; i < 31; i++)
        ASSERT_TRUE(cl->chan_data(id, bytes(32768, 'b')));
    EXPECT_EQ(events(*cl), evs{}) << "still at least 1 MiB left";
    ASSERT_TRUE(cl->chan_data(id, bytes(32768 + 1, 'b')));
    EXPECT_EQ(events(*cl), evs({"adjust:" + std::to_string(32 * 32768 + 1)}));
    slot(id)->lwin = 1000;
    ASSERT_TRUE(cl->chan_data(id, bytes(1001, 'c')));
    EXPECT_EQ(disconnect_text(), "channel window exceeded");
}

TEST_F(Chan, OutputHonoursTheClientsWindowAndMaximumPacket)
{
    struct row {
        uint32_t maxpkt;
        size_t len;
        size_t largest; // largest data message expected
    } rows[] = {{16384, 40000, 16384}, {0, 3, 1}, {1u << 20, 70000, 32768}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.maxpkt);
        ASSERT_TRUE(connect("10.62.0.1"));
        uint32_t id;
        rec_sub *s = open_rec(&id, 1u << 24, r.maxpkt);
        ASSERT_NE(s, nullptr);
        bytes w = pattern(r.len, 1);
        ASSERT_EQ(qzsshs_channel_write(s->chan, w.data(), (int)w.size()), (int)w.size());
        conn_tick(m->c);
        evs ev = events(*cl);
        bool only = false;
        EXPECT_EQ(data_bytes(ev, &only), r.len);
        EXPECT_TRUE(only);
        size_t largest = 0;
        for (const auto &e : ev)
            largest = std::max(largest, (size_t)std::stoul(e.substr(5)));
        EXPECT_EQ(largest, r.largest);
        EXPECT_EQ(slot(id)->bytes_out, r.len);
    }
    // A small window: only that much goes out until the client adjusts it;
    // an adjust that would overflow saturates.
    ASSERT_TRUE(connect("10.62.0.2"));
    uint32_t id;
    rec_sub *s = open_rec(&id, 10);
    ASSERT_NE(s, nullptr);
    bytes w = pattern(100, 2);
    ASSERT_EQ(qzsshs_channel_write(s->chan, w.data(), 100), 100);
    conn_tick(m->c);
    EXPECT_EQ(events(*cl), evs({"data:10"}));
    EXPECT_EQ(slot(id)->rwin, 0u);
    ASSERT_TRUE(cl->chan_adjust(id, 50));
    EXPECT_EQ(events(*cl), evs({"data:50"}));
    ASSERT_TRUE(cl->chan_adjust(id, 4294967295u));
    EXPECT_EQ(events(*cl), evs({"data:40"}));
    ASSERT_TRUE(cl->chan_adjust(id, 4294967295u));
    EXPECT_EQ(slot(id)->rwin, 4294967295u);
}

// ---- requests -----------------------------------------------------------------------------

TEST_F(Chan, RefusedRequestsKeepTheChannelUsableAndOneProgramRunsPerChannel)
{
    uint32_t id = open();
    for (const char *type : {"pty-req", "shell", "env", "x11-req"}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(cl->chan_request(id, type), MSG_CHANNEL_FAILURE);
        EXPECT_TRUE(ring_has("channel request refused " + ip + " user=alice type=" + type));
    }
    EXPECT_EQ(cl->chan_request(id, "subsystem", msg().str(std::string("nosuch")).b), MSG_CHANNEL_FAILURE);
    EXPECT_TRUE(ring_has("subsystem refused " + ip + " user=alice name=nosuch (not registered)"));
    EXPECT_EQ(cl->chan_request(id, "subsystem", msg().str(std::string("nullopen")).b), MSG_CHANNEL_FAILURE);
    EXPECT_TRUE(ring_has("subsystem refused " + ip + " user=alice name=nullopen (open returned NULL)"));
    EXPECT_EQ(slot(id)->kind, CHAN_NONE);
    EXPECT_EQ(cl->chan_request(id, "subsystem", msg().u32(1).b), MSG_CHANNEL_FAILURE) << "unreadable name";

    EXPECT_EQ(cl->chan_request(id, "subsystem", msg().str(std::string("rec")).b), MSG_CHANNEL_SUCCESS);
    EXPECT_TRUE(ring_has("subsystem " + ip + " user=alice name=rec"));
    ASSERT_EQ(g_opened.size(), 1u);
    EXPECT_EQ(g_opened[0]->user, "alice");
    EXPECT_EQ(cl->chan_request(id, "subsystem", msg().str(std::string("rec")).b), MSG_CHANNEL_FAILURE);
    EXPECT_EQ(cl->chan_request(id, "exec", msg().str(std::string("ls")).b), MSG_CHANNEL_FAILURE);
    EXPECT_EQ(g_opened.size(), 1u);
    // Without want-reply nothing is answered.
    ASSERT_TRUE(cl->send_payload(msg(MSG_CHANNEL_REQUEST).u32(id).str(std::string("shell")).boolean(false)));
    EXPECT_EQ(events(*cl), evs{});
    // The subsystem gets the client's data.
    ASSERT_TRUE(cl->chan_data(id, bytes{'h', 'i'}));
    EXPECT_EQ(g_opened[0]->got, (bytes{'h', 'i'}));
}

TEST_F(Chan, RefusedCommandsReachTheClientAsStderrAndStatus126)
{
    struct row {
        const char *name;
        std::string cmd;
        int exec_on;
        std::string why;
        std::string why_log;
    } rows[] = {
        {"exec off", "ls -l", 0, "exec is disabled", "exec is disabled"},
        {"5000 bytes", std::string(5000, 'a'), 1, "command too long", "command too long"},
        {"NUL", std::string("ls\0-l", 5), 1, "NUL in command", "NUL in command"},
        {"not allowed", "\x1bls -l", 1, "'\x1bls' is not on the allow-list for user 'alice'",
         "'?ls' is not on the allow-list for user 'alice'"},
    };
    qzsshs_exec_clear();
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        qzsshs_exec_enable(r.exec_on);
        ASSERT_TRUE(connect("10.63.0." + std::to_string(++n)));
        uint32_t id = open();
        EXPECT_EQ(cl->chan_request(id, "exec", msg().str(r.cmd).b), MSG_CHANNEL_SUCCESS);
        EXPECT_EQ(events(*cl), evs({"ext1:qzsshs: exec refused: " + r.why + "\n", "exit-status:126", "eof", "close"}));
        EXPECT_EQ(slot(id)->kind, CHAN_REFUSED);
        std::string shown;
        for (char ch : r.cmd.substr(0, 200))
            shown += (unsigned char)ch < 0x20 ? '?' : ch;
        if (r.cmd.find('\0') != std::string::npos)
            shown = "ls";
        EXPECT_TRUE(ring_has("exec refused " + ip + " user=alice cmd=[" + shown + "] exit=126 why=" + r.why_log));
        // The client's CLOSE completes it; nothing more is sent.
        ASSERT_TRUE(cl->chan_close(id));
        EXPECT_EQ(events(*cl), evs{});
        EXPECT_EQ(slot(id)->used, 0);
    }
    qzsshs_exec_enable(0);
}

TEST_F(Chan, AllowedCommandRunsAndAClientCloseKillsARunningOne)
{
    // Removed, and the exec settings undone, however the test ends.
    TempDir d("qzt-chan");
    struct exec_back {
        ~exec_back()
        {
            qzsshs_exec_enable(0);
            qzsshs_exec_clear();
            qzsshs_remove_root("work");
        }
    } restore;
    ASSERT_FALSE(d.path().empty());
    qzsshs_exec_clear();
    ASSERT_EQ(qzsshs_add_root("work", d.path().c_str()), 0) << qzsshs_last_error();
    ASSERT_EQ(qzsshs_exec_allow("alice", "/bin/echo", "@word"), 0);
    ASSERT_EQ(qzsshs_exec_allow("alice", "/bin/sleep", "@int"), 0);
    qzsshs_exec_enable(1);

    uint32_t id = open(1);
    EXPECT_EQ(cl->chan_request(id, "exec", msg().str(std::string("echo hi")).b), MSG_CHANNEL_SUCCESS);
    EXPECT_TRUE(ring_has("exec start " + ip + " user=alice argv=[/bin/echo hi]"));
    evs all;
    for (int i = 0; i < 500 && (all.empty() || all.back() != "close"); i++) {
        conn_tick(m->c);
        for (const auto &e : events(*cl))
            all.push_back(e);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(all, evs({"data:3", "exit-status:0", "eof", "close"}));
    EXPECT_EQ(ring_count("exec end " + ip + " user=alice argv=[/bin/echo hi] exit=0 dur_ms="), 1);

    // A client CLOSE while the command runs kills it; no exit status is sent.
    uint32_t id2 = open(2);
    EXPECT_EQ(cl->chan_request(id2, "exec", msg().str(std::string("sleep 30")).b), MSG_CHANNEL_SUCCESS);
    ASSERT_NE(slot(id2)->proc, nullptr);
    ASSERT_TRUE(cl->chan_close(id2));
    EXPECT_EQ(events(*cl), evs({"close"}));
    EXPECT_EQ(slot(id2)->used, 0);
    EXPECT_EQ(ring_count("exec killed on close " + ip + " user=alice argv=[/bin/sleep 30] bytes_out=0 dur_ms="), 1);
}

// ---- closing ----------------------------------------------------------------------------

TEST_F(Chan, EofAndCloseAtEveryStage)
{
    uint32_t id;
    {
        SCOPED_TRACE("EOF on a channel with no program: EOF and CLOSE, no status");
        id = open();
        ASSERT_TRUE(cl->chan_eof(id));
        EXPECT_EQ(events(*cl), evs({"eof", "close"}));
        ASSERT_TRUE(cl->chan_request(id, "shell") == 0) << "requests after the server's CLOSE are ignored";
        ASSERT_TRUE(cl->chan_close(id));
        EXPECT_EQ(events(*cl), evs{});
        EXPECT_EQ(slot(id)->used, 0);
    }
    {
        SCOPED_TRACE("a program asked for behind an EOF, before the channel closed: refused");
        id = open();
        m->t->tick = false;
        ASSERT_TRUE(cl->chan_eof(id));
        EXPECT_EQ(cl->chan_request(id, "subsystem", msg().str(std::string("rec")).b), MSG_CHANNEL_FAILURE);
        EXPECT_EQ(cl->chan_request(id, "exec", msg().str(std::string("ls")).b), MSG_CHANNEL_FAILURE);
        EXPECT_TRUE(g_opened.empty());
        m->t->tick = true;
        conn_tick(m->c);
        EXPECT_EQ(events(*cl), evs({"eof", "close"}));
        ASSERT_TRUE(cl->chan_close(id));
        EXPECT_EQ(slot(id)->used, 0);
    }
    {
        SCOPED_TRACE("CLOSE on a channel with no program");
        id = open();
        ASSERT_TRUE(cl->chan_close(id));
        EXPECT_EQ(events(*cl), evs({"close"}));
        EXPECT_EQ(slot(id)->used, 0);
    }
    {
        SCOPED_TRACE("EOF to a subsystem: its end of input, its output, status 0, EOF, CLOSE");
        g_tmpl.echo = true;
        rec_sub *s = open_rec(&id);
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(cl->chan_data(id, pattern(5, 3)));
        ASSERT_TRUE(cl->chan_eof(id));
        EXPECT_EQ(s->calls, evs({"data:5", "eof"}));
        EXPECT_EQ(events(*cl), evs({"data:5", "exit-status:0", "eof", "close"}));
        ASSERT_TRUE(cl->chan_eof(id));
        EXPECT_EQ(s->calls.size(), 2u) << "the end of input comes once";
        EXPECT_EQ(s->closes, 0);
        ASSERT_TRUE(cl->chan_close(id));
        EXPECT_EQ(s->closes, 1);
        EXPECT_EQ(events(*cl), evs{});
        g_tmpl.echo = false;
    }
    {
        SCOPED_TRACE("CLOSE to a running subsystem: CLOSE only, close callback once");
        rec_sub *s = open_rec(&id);
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(cl->chan_close(id));
        EXPECT_EQ(events(*cl), evs({"close"}));
        EXPECT_EQ(s->closes, 1);
        EXPECT_EQ(s->calls, evs{});
    }
    {
        SCOPED_TRACE("a subsystem closes itself with a status; later data is dropped");
        g_tmpl.close_status = 3;
        rec_sub *s = open_rec(&id);
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(cl->chan_data(id, pattern(4, 1)));
        EXPECT_EQ(events(*cl), evs({"exit-status:3", "eof", "close"}));
        ASSERT_TRUE(cl->chan_data(id, pattern(4, 1)));
        ASSERT_TRUE(cl->chan_eof(id));
        EXPECT_EQ(s->calls, evs({"data:4"}));
        ASSERT_TRUE(cl->chan_close(id));
        EXPECT_EQ(s->closes, 1);
        g_tmpl.close_status = -1;
    }
    for (const int negative : {int{QZSSHS_CLOSE}, -7}) {
        SCOPED_TRACE("any negative answer closes the channel from the server side: " + std::to_string(negative));
        g_tmpl.script = {{negative, 0}};
        rec_sub *s = open_rec(&id);
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(cl->chan_data(id, pattern(2, 1)));
        EXPECT_EQ(events(*cl), evs({"exit-status:0", "eof", "close"}));
        ASSERT_TRUE(cl->chan_close(id));
        EXPECT_EQ(s->closes, 1);
        g_tmpl.script.clear();
    }
    {
        SCOPED_TRACE("the end of the connection releases an open subsystem");
        rec_sub *s = open_rec(&id);
        ASSERT_NE(s, nullptr);
        m.reset();
        EXPECT_EQ(s->closes, 1);
    }
}

TEST_F(Chan, ChannelWriteAndCloseResults)
{
    uint32_t id;
    rec_sub *s = open_rec(&id, 0);
    ASSERT_NE(s, nullptr);
    const bytes ten = pattern(10, 0);
    // A call is offered room up to the channel's low-water mark.
    EXPECT_EQ(qzsshs_channel_room(s->chan), (int)CHAN_OUT_LOWAT);
    EXPECT_EQ(qzsshs_channel_write(s->chan, ten.data(), 10), 10);
    EXPECT_EQ(qzsshs_channel_room(s->chan), (int)CHAN_OUT_LOWAT - 10);
    EXPECT_EQ(qzsshs_channel_write(s->chan, nullptr, 0), 0);
    EXPECT_EQ(qzsshs_channel_write(s->chan, nullptr, 5), -1);
    EXPECT_EQ(qzsshs_channel_write(s->chan, ten.data(), -1), -1);
    EXPECT_EQ(qzsshs_channel_write(nullptr, ten.data(), 10), -1);
    // Up to 16 MiB may wait; a write beyond takes nothing.
    bytes big(CHAN_OUT_MAX - 10, 'b');
    EXPECT_EQ(qzsshs_channel_write(s->chan, big.data(), (int)big.size()), (int)big.size());
    EXPECT_EQ(qzsshs_channel_write(s->chan, ten.data(), 1), -5);
    EXPECT_EQ(slot(id)->out.len, CHAN_OUT_MAX);
    EXPECT_EQ(qzsshs_channel_room(s->chan), 0);
    EXPECT_EQ(qzsshs_channel_close(s->chan, 9), 0);
    EXPECT_EQ(qzsshs_channel_write(s->chan, ten.data(), 0), -2);
    EXPECT_EQ(qzsshs_channel_write(s->chan, ten.data(), 1), -2);
    EXPECT_EQ(qzsshs_channel_close(nullptr, 0), -1);
    EXPECT_EQ(qzsshs_channel_room(nullptr), -1);
    void *h = s->chan;
    ASSERT_TRUE(cl->chan_close(id));
    EXPECT_EQ(qzsshs_channel_write(h, ten.data(), 1), -1) << "a released slot is not a channel in use";
    EXPECT_EQ(qzsshs_channel_close(h, 0), -1);
    EXPECT_EQ(qzsshs_channel_room(h), -1);
}

TEST_F(Chan, RoomStopsAtTheConnectionsMarkAndWritesAreTakenUpToTheBudget)
{
    // The room offered against what the connection holds: bytes unsent in
    // its buffer (the client is not reading) and the channel's own output
    // (behind a closed window). From CONN_ROOM_MARK on no room is offered,
    // but a write past the room by less than CHAN_OUT_LOWAT is taken until
    // the budget is held.
    uint32_t id;
    rec_sub *s = open_rec(&id, 0);
    ASSERT_NE(s, nullptr);
    constexpr size_t MARK = CONN_ROOM_MARK;
    constexpr int LOW = (int)CHAN_OUT_LOWAT;
    constexpr int PAST = LOW - 1;
    struct row {
        const char *name;
        size_t conn;  // unsent bytes in the connection's buffer
        size_t own;   // the channel's own waiting output
        int room;
        int write_rc; // of a write of PAST bytes after it
    } rows[] = {
        {"nothing held", 0, 0, LOW, PAST},
        {"own output", 0, 100000, LOW - 100000, PAST},
        {"own output a byte below its mark", 0, CHAN_OUT_LOWAT - 1, 1, PAST},
        {"own output at its mark", 0, CHAN_OUT_LOWAT, 0, PAST},
        {"the connection's mark is nearer", MARK - 1000, 0, 1000, PAST},
        {"the own output counts toward the connection's mark", MARK - 1300, 300, 1000, PAST},
        {"a byte below the mark", MARK - 1, 0, 1, PAST},
        {"at the mark", MARK, 0, 0, PAST},
        {"at the mark with the own output", MARK - 300, 300, 0, PAST},
        {"between mark and budget", (MARK + CONN_BUDGET) / 2, 0, 0, PAST},
        {"a byte below the budget", CONN_BUDGET - 1, 0, 0, PAST},
        {"at the budget", CONN_BUDGET, 0, 0, -5},
        {"at the budget with the own output", CONN_BUDGET - 300, 300, 0, -5},
    };
    const bytes fill(CONN_BUDGET, 'f');
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(m->c->out.len, 0u);
        ASSERT_EQ(qzsshs_channel_write(s->chan, fill.data(), (int)r.own), (int)r.own);
        wb_put(&m->c->out, fill.data(), r.conn);
        ASSERT_EQ(conn_out_held(m->c), r.conn + r.own);
        EXPECT_EQ(qzsshs_channel_room(s->chan), r.room);
        EXPECT_EQ(qzsshs_channel_write(s->chan, fill.data(), PAST), r.write_rc);
        wb_consume(&m->c->out, m->c->out.len);
        wb_consume(&slot(id)->out, slot(id)->out.len);
    }
}

TEST_F(Chan, AReservationEndsWithTheCallItWasMadeIn)
{
    // Room reserved in one call and committed in a later one is refused and
    // appends nothing: the room was the channel's only during that call.
    // Each channel gets two data messages; the resume after a 1 comes from
    // the tick that follows the first.
    struct row {
        const char *name;
        std::deque<step> script;
        evs calls;
        int commit_rc;
        size_t sent;
    } rows[] = {
        {"reserved and committed in one call", {{0, 0, 100, 100}}, {"data:1", "data:1"}, 100, 100},
        {"reserved in a data call answered 1, committed in the resume",
         {{1, 0, 100}, {0, 0, 0, 100}}, {"data:1", "resume", "data:1"}, -1, 0},
        {"reserved in a data call answered 0, committed in the next",
         {{0, 0, 100}, {0, 0, 0, 100}}, {"data:1", "data:1"}, -1, 0},
    };
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(connect("10.64.2." + std::to_string(++n)));
        g_tmpl = rec_sub{};
        g_tmpl.script = r.script;
        uint32_t id;
        rec_sub *s = open_rec(&id);
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(cl->chan_data(id, pattern(1, 0)));
        ASSERT_TRUE(cl->chan_data(id, pattern(1, 1)));
        EXPECT_EQ(s->calls, r.calls);
        EXPECT_EQ(s->commits, std::vector<int>{r.commit_rc});
        EXPECT_EQ(data_bytes(events(*cl)), r.sent);
        EXPECT_EQ(chan_out_waiting(slot(id)), 0u);
    }
}

// A second set of callbacks registered under "rec" while a channel of it is open.
int g_other_calls = 0;
void *other_open(const char *, void *, void *)
{
    static int token;
    return &token;
}
int other_data(void *, const uint8_t *, int, void *)
{
    g_other_calls++;
    return 0;
}
void other_close(void *, void *)
{
    g_other_calls++;
}

TEST_F(Chan, ReRegisteringASubsystemLeavesOpenChannelsWithTheirCallbacks)
{
    uint32_t id;
    rec_sub *s = open_rec(&id);
    ASSERT_NE(s, nullptr);
    g_other_calls = 0;
    int other_ud = 0;
    const qzsshs_sub_ops other{other_open, other_data, nullptr, nullptr, other_close};
    ASSERT_EQ(qzsshs_register_subsystem("rec", &other, &other_ud), 0);
    ASSERT_TRUE(cl->chan_data(id, pattern(6, 2)));
    EXPECT_EQ(s->calls, evs({"data:6"}));
    // A channel opened now gets the new callbacks.
    const uint32_t id2 = open(8);
    ASSERT_EQ(cl->chan_request(id2, "subsystem", msg().str(std::string("rec")).b), MSG_CHANNEL_SUCCESS);
    EXPECT_EQ(slot(id2)->sub_ud, &other_ud);
    ASSERT_TRUE(cl->chan_data(id2, pattern(3, 1)));
    EXPECT_EQ(g_other_calls, 1);
    ASSERT_TRUE(cl->chan_eof(id));
    ASSERT_TRUE(cl->chan_close(id));
    EXPECT_EQ(s->calls, evs({"data:6", "eof"}));
    EXPECT_EQ(s->closes, 1);
    EXPECT_EQ(g_other_calls, 1) << "the first channel never reached the new callbacks";
}

// ---- back-pressure ---------------------------------------------------------------------------

// Output past the channel's low-water mark that still leaves the connection
// below its own once it has moved there: the resume can follow in the tick
// that sent it.
constexpr size_t OVER_MARK = CHAN_OUT_LOWAT + 65536;
static_assert(OVER_MARK < CONN_OUT_LOWAT, "the channel's burst must not reach the connection's mark");

TEST_F(Chan, ABackedUpSubsystemGetsEveryPieceAsItArrivesAndTheWindowWaitsForItsZero)
{
    // The first call backs up with output over a low-water mark: the
    // channel's (the client's window is closed) or the connection's (the
    // client has not read it yet). Everything the client sends meanwhile is
    // handed over at once, an EOF after it too, but there is no resume and no
    // window refill until the output drained and a resume answered 0.
    struct row {
        const char *name;
        uint32_t window;  // the client's window for the server's output
        size_t write;     // written by the first call
        bool eof;         // the client sends EOF while the subsystem is backed up
    } rows[] = {
        {"channel output over its mark", 0, OVER_MARK, false},
        {"channel output over its mark, then EOF", 0, OVER_MARK, true},
        {"connection output over its mark", 0xffffffffu, CONN_OUT_LOWAT + 4096, false},
        {"connection output over its mark, then EOF", 0xffffffffu, CONN_OUT_LOWAT + 4096, true},
    };
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(connect("10.64.1." + std::to_string(++n)));
        g_tmpl = rec_sub{};
        // Backed up by its first call, it answers 1 to every later data
        // call, and 0 to its first resume.
        g_tmpl.script = {{1, r.write}};
        g_tmpl.script.insert(g_tmpl.script.end(), 40, step{1, 0});
        g_tmpl.script.push_back(step{0, 0});
        g_tmpl.close_on_eof = false;
        g_tmpl.eof_result = 1;
        uint32_t id;
        rec_sub *s = open_rec(&id, r.window);
        ASSERT_NE(s, nullptr);
        bytes sent = pattern(100, 9);
        evs want{"data:100"};
        ASSERT_TRUE(cl->chan_data(id, sent));
        for (int i = 0; i < 40; i++) {
            bytes piece = pattern(32768 + (size_t)i, (uint8_t)i);
            ASSERT_TRUE(cl->chan_data(id, piece));
            sent.insert(sent.end(), piece.begin(), piece.end());
            want.push_back("data:" + std::to_string(piece.size()));
        }
        if (r.eof) {
            ASSERT_TRUE(cl->chan_eof(id));
            ASSERT_TRUE(cl->chan_eof(id)); // a repeated EOF changes nothing
            want.push_back("eof");
        }
        for (int i = 0; i < 3; i++)
            conn_tick(m->c);
        EXPECT_EQ(s->calls, want);
        EXPECT_EQ(s->got, sent);
        EXPECT_EQ(slot(id)->lwin, CHAN_LWIN - sent.size()) << "no window refill while backed up";
        EXPECT_EQ(slot(id)->want_close, 0);

        // The output drains: one resume, which answers 0.
        if (r.window == 0) {
            ASSERT_TRUE(cl->chan_adjust(id, 1u << 24));
        }
        evs ev = events(*cl);
        conn_tick(m->c);
        for (const auto &e : events(*cl))
            ev.push_back(e);
        want.push_back("resume");
        EXPECT_EQ(s->calls, want);
        ASSERT_FALSE(ev.empty());
        if (r.eof) {
            ASSERT_GE(ev.size(), 3u);
            EXPECT_EQ(evs(ev.end() - 3, ev.end()), evs({"exit-status:0", "eof", "close"}));
            ev.resize(ev.size() - 3);
        } else {
            EXPECT_EQ(ev.back(), "adjust:" + std::to_string(sent.size()));
            ev.pop_back();
            EXPECT_EQ(slot(id)->lwin, CHAN_LWIN);
        }
        bool only = false;
        EXPECT_EQ(data_bytes(ev, &only), r.write);
        EXPECT_TRUE(only);
    }
}

TEST_F(Chan, ResumeCallsComeUntilTheSubsystemAnswersZero)
{
    g_tmpl.script = {{1, 0}, {1, 0}, {1, 0}, {0, 0}};
    uint32_t id;
    rec_sub *s = open_rec(&id);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(cl->chan_data(id, pattern(10, 0))); // answered 1; the tick after it asks once
    EXPECT_EQ(s->calls, evs({"data:10", "resume"}));
    for (int i = 0; i < 5; i++)
        conn_tick(m->c);
    EXPECT_EQ(s->calls, evs({"data:10", "resume", "resume", "resume"})) << "no calls once it answered 0";
    EXPECT_EQ(slot(id)->sub_wait, 0);
}

TEST_F(Chan, NoResumeWhileChannelOrConnectionOutputIsAboveItsLowWaterMark)
{
    // Channel output: 3 MiB written into a 1 MiB client window.
    g_tmpl.script = {{1, 3 * CHAN_OUT_LOWAT}};
    uint32_t id;
    rec_sub *s = open_rec(&id, (uint32_t)CHAN_OUT_LOWAT);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(cl->chan_data(id, pattern(1, 0)));
    EXPECT_EQ(s->count("resume"), 0);
    ASSERT_TRUE(cl->chan_adjust(id, (uint32_t)CHAN_OUT_LOWAT / 2));
    EXPECT_EQ(s->count("resume"), 0) << "1.5 MiB still wait in the channel";
    ASSERT_TRUE(cl->chan_adjust(id, (uint32_t)CHAN_OUT_LOWAT));
    EXPECT_EQ(data_bytes(events(*cl)), 5 * CHAN_OUT_LOWAT / 2) << "as far as the window allowed";
    // The channel is below its mark; once the connection's output is sent
    // too, the owner ticks again at once and the subsystem is asked.
    EXPECT_EQ(conn_want(m->c).tick_now, 1);
    conn_tick(m->c);
    EXPECT_EQ(s->count("resume"), 1);

    // Connection output: the client's window is wide open, but what was sent
    // has not left the connection yet.
    ASSERT_TRUE(connect("10.64.0.2"));
    g_tmpl.script = {{1, CONN_OUT_LOWAT + 4096}};
    s = open_rec(&id, 0xffffffffu);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(cl->chan_data(id, pattern(1, 0)));
    EXPECT_EQ(slot(id)->out.len, 0u);
    EXPECT_EQ(s->count("resume"), 0);
    EXPECT_GT(m->c->out.len, CONN_OUT_LOWAT);
    EXPECT_EQ(data_bytes(events(*cl)), CONN_OUT_LOWAT + 4096); // the owner sends it
    conn_tick(m->c);
    EXPECT_EQ(s->count("resume"), 1);
}

TEST_F(Chan, AnEofWhileBackedUpComesAtOnceAndAnEofAnsweredWithOneKeepsTheChannel)
{
    // The subsystem closes its channel on EOF; the close waits for the
    // output it wrote before.
    g_tmpl.script = {{1, OVER_MARK}, {1, 0}};
    uint32_t id;
    rec_sub *s = open_rec(&id, 0);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(cl->chan_data(id, pattern(7, 0)));
    ASSERT_TRUE(cl->chan_data(id, pattern(8, 0)));
    ASSERT_TRUE(cl->chan_eof(id));
    ASSERT_TRUE(cl->chan_eof(id));
    EXPECT_EQ(s->calls, evs({"data:7", "data:8", "eof"})) << "the EOF comes once";
    EXPECT_EQ(events(*cl), evs{});
    ASSERT_TRUE(cl->chan_adjust(id, 1u << 24));
    EXPECT_EQ(s->calls, evs({"data:7", "data:8", "eof"}));
    evs ev = events(*cl);
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(evs(ev.end() - 3, ev.end()), evs({"exit-status:0", "eof", "close"}));
    EXPECT_EQ(data_bytes(evs(ev.begin(), ev.end() - 3)), OVER_MARK);
    ASSERT_TRUE(cl->chan_close(id));

    // An end of input answered with 1: resume calls until 0, and output
    // written meanwhile is delivered before the close.
    g_tmpl = rec_sub{};
    g_tmpl.close_on_eof = false;
    g_tmpl.eof_result = 1;
    g_tmpl.script = {{1, 1000}, {0, 2000}};
    s = open_rec(&id);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(cl->chan_eof(id));
    EXPECT_EQ(s->calls, evs({"eof", "resume", "resume"}));
    EXPECT_EQ(events(*cl), evs({"data:3000", "exit-status:0", "eof", "close"}));
}

TEST_F(Chan, NoWindowRefillWhileTheSubsystemIsBackedUp)
{
    // Sixteen pieces taken at once leave the window at its refill mark; the
    // seventeenth takes it below, and the subsystem backs up on it. The
    // client gets no more window (not even for an empty data message) until
    // the subsystem is ready again.
    g_tmpl.script.assign(16, step{0, 0});
    g_tmpl.script.push_back(step{1, OVER_MARK});
    uint32_t id;
    rec_sub *s = open_rec(&id, 0);
    ASSERT_NE(s, nullptr);
    for (int i = 0; i < 17; i++)
        ASSERT_TRUE(cl->chan_data(id, pattern(65536, (uint8_t)i)));
    EXPECT_LT(slot(id)->lwin, CHAN_LWIN_REFILL);
    EXPECT_EQ(slot(id)->sub_wait, 1);
    ASSERT_TRUE(cl->chan_data(id, bytes{}));
    EXPECT_EQ(events(*cl), evs{}) << "no window refill while the subsystem is backed up";

    // The client reads: the output drains, the resume answers 0, and the
    // window is refilled.
    const uint32_t lwin = slot(id)->lwin;
    ASSERT_TRUE(cl->chan_adjust(id, 1u << 24));
    EXPECT_EQ(s->count("resume"), 1);
    evs ev = events(*cl);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back(), "adjust:" + std::to_string(CHAN_LWIN - lwin));
}

TEST_F(Chan, ABackedUpSubsystemIsHandedAtMostOneWindow)
{
    g_tmpl.script = {{1, OVER_MARK}};
    g_tmpl.script.insert(g_tmpl.script.end(), 64, step{1, 0}); // still backed up
    uint32_t id;
    rec_sub *s = open_rec(&id, 0);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(cl->chan_data(id, pattern(1, 0)));
    size_t sent = 1;
    for (int i = 0; i < 64 && slot(id)->lwin > 0; i++) {
        const size_t n = std::min<size_t>(slot(id)->lwin, 65536);
        ASSERT_TRUE(cl->chan_data(id, pattern(n, 1)));
        sent += n;
    }
    EXPECT_EQ(sent, CHAN_LWIN);
    EXPECT_EQ(s->got.size(), CHAN_LWIN);
    EXPECT_EQ(s->count("resume"), 0);
    ASSERT_TRUE(cl->chan_data(id, pattern(1, 2)));
    EXPECT_EQ(disconnect_text(), "channel window exceeded");
}

// ---- the connection's budget ----------------------------------------------------------------

TEST_F(Chan, NoWindowRefillWhileTheConnectionHoldsItsBudget)
{
    // The subsystem is ready (it answers 0), but its first call left the
    // whole budget waiting behind the client's closed window. The client's
    // data takes the window below its refill mark: no refill while that
    // output is held, none while it has only moved into the connection's
    // buffer, and the refill in the tick after it was sent.
    g_tmpl.script = {{0, CONN_BUDGET}};
    uint32_t id;
    rec_sub *s = open_rec(&id, 0);
    ASSERT_NE(s, nullptr);
    for (int i = 0; i < 17; i++) {
        ASSERT_EQ(conn_want(m->c).read, 1) << "the owner reads on: the client may open its window";
        ASSERT_TRUE(cl->chan_data(id, pattern(65536, (uint8_t)i)));
    }
    EXPECT_EQ(s->got.size(), 17u * 65536);
    const uint32_t lwin = slot(id)->lwin;
    EXPECT_LT(lwin, CHAN_LWIN_REFILL);
    EXPECT_EQ(slot(id)->sub_wait, 0);
    EXPECT_EQ(conn_held(m->c), CONN_BUDGET);
    EXPECT_EQ(events(*cl), evs{}) << "a refill while the connection holds its budget";

    ASSERT_TRUE(cl->chan_adjust(id, 1u << 24));
    EXPECT_GE(conn_out_held(m->c), CONN_BUDGET) << "nothing has been sent yet";
    bool only = false;
    const size_t first = data_bytes(events(*cl), &only); // the owner sends
    EXPECT_TRUE(only) << "a refill before the output was sent";
    EXPECT_LT(first, CONN_BUDGET) << "the rest waits for room in the connection's buffer";
    ASSERT_EQ(conn_want(m->c).tick_now, 1);
    conn_tick(m->c);
    evs ev = events(*cl);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back(), "adjust:" + std::to_string(CHAN_LWIN - lwin));
    ev.pop_back();
    EXPECT_EQ(first + data_bytes(ev, &only), CONN_BUDGET);
    EXPECT_TRUE(only);
    EXPECT_EQ(slot(id)->lwin, CHAN_LWIN);
}

TEST_F(Chan, TheOwnerStopsReadingOnlyWhileOutputToANonReadingClientWaits)
{
    // conn_want's read once the budget is spent. Output the client has not
    // read means it is not reading: its requests wait in the socket, not in
    // memory. With nothing unread, the client's window adjust or its half of
    // the key exchange may be what lets the output move, so the owner reads.
    struct row {
        const char *name;
        uint32_t window; // the client's window for the server's output
        int result;      // of every call of the subsystem
        size_t write;    // written by its first call
        size_t feed;     // client data
        bool kex;        // a server re-key runs, its KEXINIT sent
        bool unread;     // output left unread: the KEXINIT, or a reply to a global request
        int wants;
    } rows[] = {
        {"below the budget, a reply unread", 0, 0, CONN_BUDGET - 65536, 1, false, true, 1},
        {"behind a closed window, nothing unread", 0, 0, CONN_BUDGET, 1, false, false, 1},
        {"behind a closed window, a reply unread", 0, 0, CONN_BUDGET, 1, false, true, 0},
        {"during a key exchange, nothing unread", 0xffffffffu, 0, CONN_BUDGET, 1, true, false, 1},
        {"during a key exchange, its KEXINIT unread", 0xffffffffu, 0, CONN_BUDGET, 1, true, true, 0},
        {"a window of client data held by a backed-up subsystem", 0xffffffffu, 1, 0, CHAN_LWIN, false, false, 0},
    };
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(connect("10.64.3." + std::to_string(++n)));
        g_tmpl = rec_sub{};
        g_tmpl.script.assign(200, step{r.result, 0});
        g_tmpl.script[0].write = r.write;
        uint32_t id;
        rec_sub *s = open_rec(&id, r.window);
        ASSERT_NE(s, nullptr);
        if (r.kex)
            send_kexinit(m->c);
        for (size_t sent = 0; sent < r.feed;) {
            const size_t k = std::min<size_t>(r.feed - sent, 65536);
            ASSERT_TRUE(cl->chan_data(id, pattern(k, (uint8_t)sent)));
            sent += k;
        }
        bytes p;
        if (r.kex && !r.unread) {
            ASSERT_EQ(cl->recv_msg(p, 0), RC_OK);
            ASSERT_EQ(p[0], MSG_KEXINIT);
        }
        if (r.unread && !r.kex) {
            ASSERT_TRUE(cl->send_payload(msg(MSG_GLOBAL_REQUEST).str(std::string("keepalive@openssh.com")).boolean(true)));
        }
        ASSERT_EQ(m->c->out.len != 0, r.unread);
        ASSERT_EQ(conn_held(m->c) >= CONN_BUDGET, r.write >= CONN_BUDGET || r.feed >= CHAN_LWIN);
        EXPECT_EQ(conn_want(m->c).read, r.wants);
    }
}

// ---- no stall under the connection's budget ----------------------------------------------

// A subsystem that owes AMPLIFY bytes of output per byte of input and writes
// what it owes from its resume calls, at most PUMP_CALL_MAX per call (past
// its allowance, but what a drained connection still takes), backing up
// while it still owes; its EOF is answered once all is written.
constexpr size_t AMPLIFY = 64;
constexpr size_t PUMP_CALL_MAX = 1048576;
static_assert(CONN_OUT_LOWAT + PUMP_CALL_MAX <= CONN_BUDGET, "a resume made while drained is never refused");
struct pump_sub {
    void *chan;
    size_t owed = 0;
    size_t written = 0;
    bool eof = false;
};
std::vector<std::unique_ptr<pump_sub>> g_pumps;

void *pump_open(const char *, void *chan, void *)
{
    g_pumps.push_back(std::make_unique<pump_sub>());
    g_pumps.back()->chan = chan;
    return g_pumps.back().get();
}

int pump_data(void *sub, const uint8_t *, int len, void *)
{
    auto *s = static_cast<pump_sub *>(sub);
    s->owed += (size_t)len * AMPLIFY;
    return 1; // written once drained
}

int pump_resume(void *sub, void *)
{
    auto *s = static_cast<pump_sub *>(sub);
    static const bytes chunk(65536, 'p');
    for (size_t call = 0; s->owed > 0 && call + chunk.size() <= PUMP_CALL_MAX;) {
        const size_t n = std::min(s->owed, chunk.size());
        if (qzsshs_channel_write(s->chan, chunk.data(), (int)n) != (int)n)
            break;
        s->owed -= n;
        s->written += n;
        call += n;
    }
    return s->owed > 0 ? 1 : 0;
}

int pump_eof(void *sub, void *)
{
    auto *s = static_cast<pump_sub *>(sub);
    s->eof = true;
    return s->owed > 0 ? 1 : 0;
}

// A legal client that floods every channel with data up to the window it was
// granted, sends EOF once its share is out, and reads with a small window of
// its own that it tops up by what it consumed. The test plays the owner: the
// client's bytes reach the engine only while it wants input, and the engine
// is ticked again after its output went while it is ready. Some step must
// always move something until every channel has sent all it owes and closed.
TEST_F(Chan, NoStateWhereNothingMovesUnderTheBudget)
{
    const qzsshs_sub_ops pump{pump_open, pump_data, pump_eof, pump_resume, nullptr};
    ASSERT_EQ(qzsshs_register_subsystem("pump", &pump, nullptr), 0);
    struct row {
        const char *name;
        int chans;
        uint32_t window;    // the client's window for the server's output
        size_t per_chan;    // client data per channel
        long long rekey;    // server re-keys after this many bytes, 0 never
    } rows[] = {
        {"one channel, wide window", 1, 0xffffffffu, 3u << 20, 0},
        {"eight channels, tiny window", 8, 1024, 1u << 18, 0},
        {"eight channels, one data message of window", 8, 32768, 1u << 19, 0},
        {"four channels, re-keying every 8 MiB", 4, 1u << 20, 1u << 20, 8ll << 20},
    };
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        g_pumps.clear();
        ASSERT_EQ(qzsshs_set_rekey_limits(r.rekey, 0), 0);
        ASSERT_TRUE(connect("10.65.0." + std::to_string(++n)));
        std::vector<uint32_t> sid(r.chans);
        std::vector<size_t> sent(r.chans, 0), got(r.chans, 0), grant(r.chans, CHAN_LWIN);
        std::vector<bool> closed(r.chans, false), eof_sent(r.chans, false);
        for (int i = 0; i < r.chans; i++) {
            ASSERT_TRUE(cl->open_session((uint32_t)i, r.window, 32768, &sid[i]));
            ASSERT_EQ(cl->chan_request(sid[i], "subsystem", msg().str(std::string("pump")).b), MSG_CHANNEL_SUCCESS);
        }
        m->t->tick = false; // ticks come from the loop below, as from the owner
        int nclosed = 0;
        bool stalled = false;
        size_t most_out = 0;  // the most output the connection held after a tick
        for (int step = 0; step < 2000000 && nclosed < r.chans && !m->c->dead; step++) {
            bool moved = false;
            bytes p;
            // The owner sends; the client reads all of it.
            while (cl->recv_msg(p, 0) == RC_OK) {
                moved = true;
                reader rd(p, 1);
                const uint32_t to = rd.u32();
                if (p[0] == MSG_KEXINIT) {
                    ASSERT_TRUE(cl->answer_rekey(p)) << cl->last_error;
                } else if (p[0] == MSG_CHANNEL_DATA && to < (uint32_t)r.chans) {
                    const size_t len = rd.str().size();
                    got[to] += len;
                    ASSERT_TRUE(cl->chan_adjust(sid[to], (uint32_t)len));
                } else if (p[0] == MSG_CHANNEL_WINDOW_ADJUST && to < (uint32_t)r.chans) {
                    grant[to] += rd.u32();
                } else if (p[0] == MSG_CHANNEL_CLOSE && to < (uint32_t)r.chans && !closed[to]) {
                    closed[to] = true;
                    nclosed++;
                    ASSERT_TRUE(cl->chan_close(sid[to]));
                }
            }
            if (moved && conn_want(m->c).tick_now) {
                conn_tick(m->c);
                continue;
            }
            // The owner reads the client's next piece only while it wants input.
            if (conn_want(m->c).read) {
                for (int i = 0; i < r.chans && !moved; i++) {
                    const size_t room = std::min(grant[i] - sent[i], r.per_chan - sent[i]);
                    if (room > 0) {
                        ASSERT_TRUE(cl->chan_data(sid[i], pattern(std::min<size_t>(room, 32768), (uint8_t)i)));
                        sent[i] += std::min<size_t>(room, 32768);
                        moved = true;
                    } else if (sent[i] == r.per_chan && !eof_sent[i]) {
                        ASSERT_TRUE(cl->chan_eof(sid[i]));
                        eof_sent[i] = true;
                        moved = true;
                    }
                }
            }
            const size_t before = m->c->out.len;
            conn_tick(m->c); // the owner's poll timeout
            most_out = std::max(most_out, conn_out_held(m->c));
            if (!moved && m->c->out.len == before && !conn_want(m->c).tick_now) {
                stalled = true;
                break;
            }
        }
        EXPECT_FALSE(stalled) << "nothing sent, nothing read, nothing resumed: held " << conn_held(m->c)
                              << ", output " << conn_out_held(m->c);
        EXPECT_EQ(m->c->dead, 0) << m->c->why;
        EXPECT_EQ(nclosed, r.chans);
        for (int i = 0; i < r.chans; i++) {
            EXPECT_EQ(got[i], r.per_chan * AMPLIFY) << "channel " << i;
            ASSERT_LT((size_t)i, g_pumps.size());
            EXPECT_EQ(g_pumps[i]->written, r.per_chan * AMPLIFY);
        }
        EXPECT_LE(most_out, CONN_BUDGET) << "a call made while drained was refused or overshot";
    }
    ASSERT_EQ(qzsshs_set_rekey_limits(0, 0), 0);
}
