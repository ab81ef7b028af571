// The fast data path of the engine, checked where it could go wrong without
// any other test noticing: channel output that is sent part by part (the
// sent bytes are dropped lazily, and an append may have to compact first),
// the connection's output held below its budget, the sftp glue on its
// channel (replies written in place, what a backed-up glue takes and when it
// answers), padding drawn from the connection's own keystream, and the MAC
// state kept per key across re-keys.
#include "conn.h"
#include "server.h"
#include "support/sftp_client.h"
#include "support/ssh_client.h"
#include "qzsftps.h"
#include "sftp_sess.h"
#include "sftp_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace qzt;

namespace {

int g_token;

void *dp_open(const char *, void *chan, void *)
{
    return chan; // the test writes to the channel itself
}

int dp_data(void *, const uint8_t *, int, void *)
{
    return 0;
}

bytes pattern(size_t n, uint32_t seed)
{
    bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[i] = (uint8_t)x;
    }
    return b;
}

// A logged-in connection in memory with one "dp" session channel.
struct dp_conn {
    std::unique_ptr<mem_conn> m;
    std::unique_ptr<ssh_client> cl;
    uint32_t id = 0;
    void *handle = nullptr;
    bytes got;           // channel data received, in order
    size_t max_msg = 0;  // largest data message

    bool start(uint32_t window, uint32_t maxpkt)
    {
        const qzsshs_sub_ops dp{dp_open, dp_data, nullptr, nullptr, nullptr};
        if (qzsshs_register_subsystem("dp", &dp, &g_token) != 0)
            return false;
        m = std::make_unique<mem_conn>("10.70.0.1");
        cl = std::make_unique<ssh_client>(*m->t);
        if (!cl->handshake())
            return false;
        m->c->authed = 1;
        std::snprintf(m->c->user, sizeof m->c->user, "dp");
        if (!cl->open_session(5, window, maxpkt, &id))
            return false;
        if (cl->chan_request(id, "subsystem", msg().str(std::string("dp")).b) != MSG_CHANNEL_SUCCESS)
            return false;
        handle = &m->c->ch[id];
        return true;
    }
    chan *slot() { return &m->c->ch[id]; }
    // Opens the client's window by inc (the server flushes at once) and
    // collects what arrives.
    void adjust(uint32_t inc)
    {
        ASSERT_TRUE(cl->chan_adjust(id, inc));
        drain();
    }
    // Takes everything sent; as the owner does once its output went, ticks
    // again while the engine holds output back from the connection's buffer.
    void drain()
    {
        bytes p;
        for (int round = 0; round < 10000; round++) {
            while (cl->recv_msg(p, 0) == RC_OK) {
                ASSERT_EQ(p[0], MSG_CHANNEL_DATA);
                reader r(p, 1);
                EXPECT_EQ(r.u32(), 5u);
                bytes d = r.str();
                ASSERT_FALSE(r.err);
                max_msg = std::max(max_msg, d.size());
                got.insert(got.end(), d.begin(), d.end());
            }
            if (!conn_want(m->c).tick_now)
                return;
            conn_tick(m->c);
        }
    }
};

// ---- the queue buffer beneath every stream -------------------------------------------------

TEST(DataPath, QueueBufferKeepsOrderAndTakesBackConsumedRoomInsteadOfGrowing)
{
    // Appends and consumes of odd sizes as a stream moves through: contents
    // match a plain model throughout, and a steady stream of at most 40,000
    // waiting bytes never needs a block beyond twice that.
    wbuf b;
    wb_init(&b, 1u << 20);
    bytes model;
    size_t most_cap = 0;
    uint32_t x = 7;
    for (int i = 0; i < 4000; i++) {
        x = x * 1103515245u + 12345u;
        const size_t add = 1 + (x >> 8) % 9000;
        if (model.size() + add <= 40000) {
            const bytes piece = pattern(add, x);
            wb_put(&b, piece.data(), piece.size());
            model.insert(model.end(), piece.begin(), piece.end());
        }
        const size_t take = (x >> 4) % 7000;
        wb_consume(&b, take);
        model.erase(model.begin(), model.begin() + (long)std::min(take, model.size()));
        ASSERT_EQ(b.len, model.size()) << i;
        ASSERT_TRUE(model.empty() || std::memcmp(b.p, model.data(), model.size()) == 0) << i;
        most_cap = std::max(most_cap, b.cap);
    }
    EXPECT_FALSE(b.oom);
    EXPECT_LE(most_cap, 2 * 65536u);
    // At the cap, the consumed room is taken back rather than refused.
    wb_free(&b);
    wb_init(&b, 1024);
    const bytes k = pattern(1024, 1);
    wb_put(&b, k.data(), 1024);
    wb_consume(&b, 1000);
    wb_put(&b, k.data(), 1000);
    EXPECT_FALSE(b.oom);
    ASSERT_EQ(b.len, 1024u);
    EXPECT_EQ(std::memcmp(b.p, k.data() + 1000, 24), 0);
    EXPECT_EQ(std::memcmp(b.p + 24, k.data(), 1000), 0);
    wb_put(&b, k.data(), 1);
    EXPECT_TRUE(b.oom) << "nothing consumed, nothing more fits";
    wb_free(&b);
}

// ---- channel output sent part by part ---------------------------------------------------

TEST(DataPath, ChannelOutputArrivesWholeAndInOrderThroughPartialSends)
{
    dp_conn d;
    ASSERT_TRUE(d.start(0, 30000)) << d.cl->last_error;
    bytes want;
    auto write = [&](size_t n, uint32_t seed) {
        const bytes b = pattern(n, seed);
        const int w = qzsshs_channel_write(d.handle, b.data(), (int)b.size());
        if (w == (int)n)
            want.insert(want.end(), b.begin(), b.end());
        return w;
    };

    // 12 MiB wait behind a closed window (a write is taken whole while the
    // connection holds less than its budget); part of it leaves in odd steps,
    // the larger ones held back in the channel until the connection's own
    // buffer has room.
    ASSERT_EQ(write(12u << 20, 1), (int)(12u << 20));
    for (uint32_t inc : {1u, 29999u, 700001u, 1048576u, 3333333u})
        d.adjust(inc);
    size_t sent = 1u + 29999u + 700001u + 1048576u + 3333333u;
    ASSERT_EQ(d.got.size(), sent);
    EXPECT_EQ(chan_out_waiting(d.slot()), (12u << 20) - sent);
    EXPECT_EQ(write(1, 2), -5) << "nothing is taken while the connection holds its budget";

    // Sent down to below the budget, with the sent front not yet dropped:
    // the limit counts waiting bytes only, so exactly up to 16 MiB more
    // fits, though the sent front must make room for it first.
    const size_t below = CONN_BUDGET - 65536;
    d.adjust((uint32_t)(chan_out_waiting(d.slot()) - below));
    sent = (12u << 20) - below;
    ASSERT_EQ(d.got.size(), sent);
    ASSERT_GT(d.slot()->out.head, 0u);
    const size_t room = CHAN_OUT_MAX - chan_out_waiting(d.slot());
    ASSERT_GT(d.slot()->out.head + d.slot()->out.len + room, CHAN_OUT_MAX);
    EXPECT_EQ(write(room + 1, 3), -5) << "a write beyond 16 MiB waiting takes nothing";
    ASSERT_EQ(write(room, 4), (int)room);
    EXPECT_EQ(write(1, 5), -5);
    EXPECT_EQ(chan_out_waiting(d.slot()), CHAN_OUT_MAX);

    // Drained to a little, then a few small writes between sends (the
    // sent front is dropped once it dwarfs what waits).
    while (chan_out_waiting(d.slot()) > 100000)
        d.adjust(1u << 20);
    for (uint32_t seed = 10; seed < 20; seed++) {
        ASSERT_EQ(write(50000 + seed, seed), (int)(50000 + seed));
        d.adjust(40000);
    }
    while (chan_out_waiting(d.slot()) > 0)
        d.adjust(1u << 20);

    EXPECT_EQ(d.got.size(), want.size());
    EXPECT_TRUE(d.got == want) << "channel data lost, repeated or reordered";
    EXPECT_LE(d.max_msg, 30000u);
    EXPECT_EQ(d.slot()->out.len, 0u) << "a fully sent buffer is emptied";
}

TEST(DataPath, OutputWrittenInPlaceIsCopiedOnlyAtPacketEdges)
{
    dp_conn d;
    ASSERT_TRUE(d.start(1u << 30, 32768)) << d.cl->last_error;
    ASSERT_EQ(d.m->c->tx.cipher, CI_CHACHA);
    {
        SCOPED_TRACE("reserve and commit");
        EXPECT_EQ(qzsshs_channel_reserve(d.handle, 0), nullptr);
        EXPECT_EQ(qzsshs_channel_commit(d.handle, 1), -1) << "nothing reserved";
        ASSERT_NE(qzsshs_channel_reserve(d.handle, 10), nullptr);
        EXPECT_EQ(qzsshs_channel_commit(d.handle, 11), -1) << "past the reservation";
        ASSERT_NE(qzsshs_channel_reserve(d.handle, 10), nullptr);
        EXPECT_EQ(d.slot()->out.len, 0u) << "a reservation takes nothing";
        EXPECT_EQ(qzsshs_channel_commit(nullptr, 0), -1);
    }
    const size_t N = 1u << 20;
    const bytes want = pattern(N, 3);
    const uint64_t before = d.m->c->dp_copied;
    uint8_t *room = qzsshs_channel_reserve(d.handle, (int)N);
    ASSERT_NE(room, nullptr);
    std::memcpy(room, want.data(), N); // stands for the file read into it
    ASSERT_EQ(qzsshs_channel_commit(d.handle, (int)N), (int)N);
    EXPECT_EQ(qzsshs_channel_commit(d.handle, 1), -1) << "a commit ends the reservation";
    d.drain();
    ASSERT_TRUE(d.got == want);
    // Each 32 KiB message copies less than a ChaCha20 block at either end;
    // the rest is encrypted from the channel's output.
    const uint64_t copied = d.m->c->dp_copied - before;
    EXPECT_LE(copied, 128 * (N / 32768)) << copied << " bytes copied of " << N;
    // A write copies its bytes into the channel.
    ASSERT_EQ(qzsshs_channel_write(d.handle, want.data(), 65536), 65536);
    EXPECT_GE(d.m->c->dp_copied - before - copied, 65536u);
}

// ---- the sftp glue on its channel ----------------------------------------------------------

constexpr uint32_t SFTP_SENDER = 5; // the client's numbers of the two channels
constexpr uint32_t OTHER_SENDER = 6;

// The real sftp glue (registered by the start) on a logged-in connection in
// memory, beside a channel of the "dp" subsystem whose client window is
// closed: what the test writes there waits in the connection, as another
// channel's output does. The client takes what it is sent only when the
// test says so.
struct sftp_mem {
    sftpc::tree t;
    std::unique_ptr<mem_conn> m;
    std::unique_ptr<ssh_client> cl;
    uint32_t id = 0;              // the sftp channel
    uint32_t other = 0;           // the dp channel
    std::string got;              // the SFTP stream received
    std::vector<uint32_t> adjusts; // window adjusts of the sftp channel
    std::vector<uint8_t> others;  // any other message
    size_t other_got = 0;         // channel data received on the dp channel

    ::testing::AssertionResult start(const char *ip, uint32_t window)
    {
        const qzsshs_sub_ops dp{dp_open, dp_data, nullptr, nullptr, nullptr};
        if (qzsshs_register_subsystem("dp", &dp, &g_token) != 0 || qzsftps_add_root("dpdocs", t.docs().c_str()) != 0)
            return ::testing::AssertionFailure() << "registration";
        if (qzsftps_start("127.0.0.1", 0, nullptr) != 0)
            return ::testing::AssertionFailure() << qzsftps_last_error();
        m = std::make_unique<mem_conn>(ip);
        cl = std::make_unique<ssh_client>(*m->t);
        if (!cl->handshake())
            return ::testing::AssertionFailure() << cl->last_error;
        m->c->authed = 1;
        std::snprintf(m->c->user, sizeof m->c->user, "dp");
        if (!cl->open_session(SFTP_SENDER, window, 32768, &id) || !cl->open_session(OTHER_SENDER, 0, 32768, &other))
            return ::testing::AssertionFailure() << cl->last_error;
        if (cl->chan_request(id, "subsystem", msg().str(std::string("sftp")).b) != MSG_CHANNEL_SUCCESS ||
            cl->chan_request(other, "subsystem", msg().str(std::string("dp")).b) != MSG_CHANNEL_SUCCESS)
            return ::testing::AssertionFailure() << "subsystem refused";
        return ::testing::AssertionSuccess();
    }
    ~sftp_mem()
    {
        cl.reset();
        m.reset();
        qzsftps_stop();
        qzsftps_remove_root("dpdocs");
    }
    chan *slot() { return &m->c->ch[id]; }
    // Sends a request stream in data messages of at most 32 KiB; with
    // owner_reads, each only while the owner would read its socket.
    ::testing::AssertionResult send(const std::string &stream, bool owner_reads = false)
    {
        for (size_t off = 0; off < stream.size(); off += 32768) {
            if (owner_reads && !conn_want(m->c).read)
                return ::testing::AssertionFailure() << "the owner stopped reading at " << off;
            const size_t n = std::min<size_t>(32768, stream.size() - off);
            if (!cl->chan_data(id, bytes(stream.begin() + (long)off, stream.begin() + (long)(off + n))))
                return ::testing::AssertionFailure() << cl->last_error;
        }
        return ::testing::AssertionSuccess();
    }
    // Takes everything sent so far.
    void take()
    {
        bytes p;
        while (cl->recv_msg(p, 0) == RC_OK) {
            reader r(p, 1);
            const uint32_t to = r.u32();
            if (p[0] == MSG_CHANNEL_DATA) {
                const bytes d = r.str();
                if (to == SFTP_SENDER)
                    got.append(d.begin(), d.end());
                else
                    other_got += d.size();
            } else if (p[0] == MSG_CHANNEL_WINDOW_ADJUST && to == SFTP_SENDER) {
                adjusts.push_back(r.u32());
            } else {
                others.push_back(p[0]);
            }
        }
    }
    // Takes everything and, as the owner does once its output went, ticks
    // again while the engine is ready.
    void drain()
    {
        for (int round = 0; round < 10000; round++) {
            take();
            if (!conn_want(m->c).tick_now)
                return;
            conn_tick(m->c);
        }
    }
};

TEST(DataPath, SftpReadRepliesAreReadIntoTheChannelAndEncryptedFromThere)
{
    sftp_mem s;
    ASSERT_TRUE(s.start("10.70.0.2", 1u << 30));
    ASSERT_EQ(s.m->c->tx.cipher, CI_CHACHA);
    ASSERT_TRUE(s.send(sftpc::init() + sftpc::open(1, "/dpdocs/big")));
    s.drain();
    std::vector<sftpc::reply> v = sftpc::decode_stream(s.got);
    ASSERT_EQ(v.size(), 2u);
    ASSERT_EQ(v[1].type, FXP_HANDLE);
    s.got.clear();

    // 2,000,000 bytes in pipelined READs of 64 KiB.
    const uint64_t before = s.m->c->dp_copied;
    std::string reads;
    uint32_t n = 0;
    for (uint64_t off = 0; off < 2000000; off += 65536)
        reads += sftpc::read(10 + n++, v[1].handle, off, 65536);
    ASSERT_TRUE(s.send(reads));
    s.drain();
    v = sftpc::decode_stream(s.got);
    ASSERT_EQ(v.size(), n);
    std::string data;
    for (const auto &r : v)
        data += r.data;
    ASSERT_EQ(data.size(), 2000000u);
    for (size_t i = 0; i < data.size(); i += 4099)
        ASSERT_EQ((uint8_t)data[i], (uint8_t)sftpc::tree::pattern(i)) << i;
    // Written once by the file read into the channel's output; framing
    // copies only the edges of each 32 KiB message.
    const uint64_t copied = s.m->c->dp_copied - before;
    EXPECT_LE(copied, 128 * (s.got.size() / 32768 + 1)) << copied << " of " << s.got.size() << " bytes copied";
}

// Checks that replies answer the requests first_id.. in order, the READs
// among them (read_ids, each of `len` bytes from offset 0) with the file's
// bytes and the rest with a STATUS.
void expect_in_order(const std::vector<sftpc::reply> &v, uint32_t first_id, const std::set<uint32_t> &read_ids,
                     size_t len)
{
    for (size_t i = 0; i < v.size(); i++) {
        const uint32_t want = first_id + (uint32_t)i;
        ASSERT_EQ(v[i].id, want) << "reply " << i;
        if (read_ids.count(want) == 0) {
            ASSERT_EQ(v[i].type, FXP_STATUS) << "reply " << i;
            continue;
        }
        ASSERT_EQ(v[i].type, FXP_DATA) << "reply " << i;
        ASSERT_EQ(v[i].data.size(), len) << "reply " << i;
        for (size_t b = 0; b < len; b += 4099)
            ASSERT_EQ((uint8_t)v[i].data[b], (uint8_t)sftpc::tree::pattern(b)) << "reply " << i;
    }
}

TEST(DataPath, ABackedUpSftpChannelTakesNewRequestsButAnswersThemFromItsResume)
{
    // Once backed up, the glue takes what the client sends and answers it
    // only when the channel resumes it: a data call writes nothing, not even
    // once the output it waited for has been sent.
    sftp_mem s;
    ASSERT_TRUE(s.start("10.70.0.4", 1u << 30));
    ASSERT_TRUE(s.send(sftpc::init() + sftpc::open(1, "/dpdocs/big")));
    s.drain();
    std::vector<sftpc::reply> v = sftpc::decode_stream(s.got);
    ASSERT_EQ(v.size(), 2u);
    const std::string h = v[1].handle;
    s.got.clear();
    std::string reads;
    std::set<uint32_t> read_ids;
    for (uint32_t i = 0; i < 10; i++) {
        reads += sftpc::read(10 + i, h, 0, 200000);
        read_ids.insert(10 + i);
    }
    ASSERT_TRUE(s.send(reads));
    ASSERT_EQ(s.slot()->sub_wait, 1) << "two MB of replies fit no call's room";
    s.m->t->tick = false;
    s.take(); // the owner has sent it all and not ticked yet
    ASSERT_EQ(chan_drained(s.m->c, s.slot()), 1);
    const size_t waiting = chan_waiting(s.slot());
    ASSERT_TRUE(s.send(sftpc::stat(20, "/nosuch")));
    EXPECT_EQ(chan_waiting(s.slot()), waiting) << "replies written by a data call while backed up";
    EXPECT_EQ(s.m->c->out.len, 0u);
    EXPECT_EQ(s.slot()->sub_wait, 1);
    s.drain(); // the tick resumes it
    v = sftpc::decode_stream(s.got);
    ASSERT_EQ(v.size(), 11u);
    expect_in_order(v, 10, read_ids, 200000);
    EXPECT_TRUE(s.others.empty());
}

// STAT requests of `total` bytes in all, each at most a largest request (a
// long path that does not exist), numbered from *id on.
std::string stats_of(size_t total, uint32_t *id)
{
    constexpr size_t FRAME = 13; // length, type, id, path length
    std::string all;
    while (all.size() < total) {
        const size_t left = total - all.size();
        size_t n = std::min<size_t>(left, SESS_PKT_MAX + 4);
        if (left - n != 0 && left - n <= FRAME)
            n = left - FRAME - 1; // the last one keeps a path of its own
        all += sftpc::stat((*id)++, std::string(n - FRAME, 'p'));
    }
    return all;
}

TEST(DataPath, ABackedUpSftpChannelHoldsAPartialRequestAndAWholeWindowBehindIt)
{
    // The window is refilled after a 0 while the start of a READ waits in
    // the session. Another channel's output then holds the connection's
    // room (behind that channel's closed window, so the owner reads on) and
    // the client sends one whole window, which the backed-up glue only
    // takes. The session holds the partial READ and the window behind it,
    // and answers every request once resumed.
    sftp_mem s;
    ASSERT_TRUE(s.start("10.70.0.5", 1u << 30));
    uint32_t id = 1;
    const std::string head = sftpc::init() + sftpc::open(id++, "/dpdocs/big");
    ASSERT_TRUE(s.send(head));
    s.drain();
    std::vector<sftpc::reply> v = sftpc::decode_stream(s.got);
    ASSERT_EQ(v.size(), 2u);
    const std::string h = v[1].handle;
    ASSERT_TRUE(s.send(stats_of(CHAN_LWIN - CHAN_LWIN_REFILL - head.size(), &id)));
    s.drain();
    ASSERT_EQ(s.slot()->lwin, CHAN_LWIN_REFILL);
    ASSERT_TRUE(s.adjusts.empty());
    const uint32_t rid = id++;
    const std::string rd = sftpc::read(rid, h, 0, 261120);
    constexpr size_t PART = 20;
    ASSERT_TRUE(s.send(rd.substr(0, PART)));
    s.drain();
    ASSERT_EQ(s.adjusts, std::vector<uint32_t>{CHAN_LWIN - CHAN_LWIN_REFILL + PART}) << "the refill after the 0";
    ASSERT_EQ(s.slot()->lwin, CHAN_LWIN);
    const size_t answered = sftpc::decode_stream(s.got).size();
    ASSERT_EQ(answered, rid) << "the version and every complete request";

    const bytes fill = pattern(CONN_ROOM_MARK + 65536, 5);
    ASSERT_EQ(qzsshs_channel_write(&s.m->c->ch[s.other], fill.data(), (int)fill.size()), (int)fill.size());
    conn_tick(s.m->c);
    ASSERT_TRUE(s.send(rd.substr(PART) + stats_of(CHAN_LWIN - (rd.size() - PART), &id), true));
    EXPECT_EQ(s.slot()->lwin, 0u);
    EXPECT_EQ(s.slot()->sub_wait, 1);
    EXPECT_EQ(s.slot()->want_close, 0) << qzsftps_last_error();
    EXPECT_EQ(sftpc::decode_stream(s.got).size(), answered) << "answered while backed up";

    // The other channel's output is read; the glue is resumed and answers all.
    ASSERT_TRUE(s.cl->chan_adjust(s.other, 1u << 24));
    s.drain();
    EXPECT_EQ(s.other_got, fill.size());
    v = sftpc::decode_stream(s.got);
    ASSERT_EQ(v.size(), id);
    expect_in_order(std::vector<sftpc::reply>(v.begin() + (long)answered, v.end()), rid, {rid}, 261120);
    ASSERT_FALSE(s.adjusts.empty());
    EXPECT_EQ(s.adjusts.back(), CHAN_LWIN) << "the refill after the resume's 0";
    EXPECT_TRUE(s.others.empty());
    EXPECT_EQ(s.m->c->dead, 0) << s.m->c->why;
}

TEST(DataPath, CloseSequenceWaitsForTheLastUnsentByte)
{
    dp_conn d;
    ASSERT_TRUE(d.start(0, 32768)) << d.cl->last_error;
    const bytes b = pattern(100000, 7);
    ASSERT_EQ(qzsshs_channel_write(d.handle, b.data(), (int)b.size()), 100000);
    ASSERT_EQ(qzsshs_channel_close(d.handle, 3), 0);
    ASSERT_TRUE(d.cl->chan_adjust(d.id, 99999));
    conn_tick(d.m->c);
    std::vector<uint8_t> types;
    bytes p;
    while (d.cl->recv_msg(p, 0) == RC_OK)
        types.push_back(p[0]);
    EXPECT_EQ(std::count(types.begin(), types.end(), MSG_CHANNEL_CLOSE), 0) << "one byte still waits";
    EXPECT_EQ(chan_out_waiting(d.slot()), 1u);
    ASSERT_TRUE(d.cl->chan_adjust(d.id, 1));
    types.clear();
    while (d.cl->recv_msg(p, 0) == RC_OK)
        types.push_back(p[0]);
    EXPECT_EQ(types, (std::vector<uint8_t>{MSG_CHANNEL_DATA, MSG_CHANNEL_REQUEST, MSG_CHANNEL_EOF, MSG_CHANNEL_CLOSE}));
}

TEST(DataPath, ChannelDataDuringARekeyIsHeldAndArrivesWholeUnderTheNewKeys)
{
    dp_conn d;
    ASSERT_TRUE(d.start(1u << 30, 32768)) << d.cl->last_error;
    ASSERT_EQ(qzsshs_set_rekey_limits(65536, 0), 0);
    bytes want, skex, p;
    for (uint32_t i = 0; i < 50 && skex.empty(); i++) {
        const bytes b = pattern(20000, i);
        ASSERT_EQ(qzsshs_channel_write(d.handle, b.data(), (int)b.size()), 20000);
        want.insert(want.end(), b.begin(), b.end());
        conn_tick(d.m->c);
        while (d.cl->recv_msg(p, 0) == RC_OK) {
            if (p[0] == MSG_KEXINIT) {
                skex = p;
            } else {
                ASSERT_EQ(p[0], MSG_CHANNEL_DATA);
                reader r(p, 5);
                const bytes data = r.str();
                d.got.insert(d.got.end(), data.begin(), data.end());
            }
        }
    }
    ASSERT_EQ(qzsshs_set_rekey_limits(DEF_REKEY_BYTES, DEF_REKEY_S), 0);
    ASSERT_FALSE(skex.empty()) << "no server KEXINIT";
    // Written while the exchange runs: framed into `hold`, header and body.
    const bytes b = pattern(100000, 99);
    ASSERT_EQ(qzsshs_channel_write(d.handle, b.data(), (int)b.size()), 100000);
    want.insert(want.end(), b.begin(), b.end());
    conn_tick(d.m->c);
    EXPECT_EQ(d.m->c->hold.len, 100000u + 4 * (4 + 9)) << "four messages queued whole";
    ASSERT_TRUE(d.cl->answer_rekey(skex)) << d.cl->last_error;
    EXPECT_TRUE(d.cl->early.empty()) << "data passed the key exchange";
    d.drain();
    EXPECT_EQ(d.m->c->kex_count, 2);
    EXPECT_TRUE(d.got == want) << "channel data lost or reordered across the re-key";
}

// A subsystem that backs up after every MiB it writes, as the sftp glue
// does, until it has written `total` bytes.
struct burst_sub {
    void *chan = nullptr;
    size_t total = 0, written = 0;
    int calls = 0;
};
burst_sub g_burst;

void *burst_open(const char *, void *chan, void *)
{
    g_burst.chan = chan;
    return &g_burst;
}

// Writes the next MiB of what is left, from the first data call and from
// every resume.
int burst_resume(void *sub, void *)
{
    auto *b = static_cast<burst_sub *>(sub);
    b->calls++;
    const size_t n = std::min<size_t>(1u << 20, b->total - b->written);
    const bytes piece = pattern(n, (uint32_t)b->written);
    if (n > 0 && qzsshs_channel_write(b->chan, piece.data(), (int)n) == (int)n)
        b->written += n;
    return b->written < b->total ? 1 : 0;
}

// Logs the client in and opens a session channel with the subsystem name
// behind a window of 4 GiB less one byte: the client never holds the server
// back. False with the reason in cl.last_error (or none for a refusal).
bool open_wide(mem_conn &m, ssh_client &cl, const char *name, uint32_t *id)
{
    if (!cl.handshake())
        return false;
    m.c->authed = 1;
    return cl.open_session(5, 0xffffffffu, 32768, id) &&
           cl.chan_request(*id, "subsystem", msg().str(std::string(name)).b) == MSG_CHANNEL_SUCCESS;
}

int burst_data(void *sub, const uint8_t *, int, void *ud)
{
    return burst_resume(sub, ud);
}

TEST(DataPath, EarlyBackUpStillFillsTheOutputWhileTheWindowIsOpen)
{
    // With a wide client window nothing else wakes the connection: the one
    // tick after the request must fill the output to its low-water mark,
    // not stop at the subsystem's first MiB.
    const qzsshs_sub_ops burst{burst_open, burst_data, nullptr, burst_resume, nullptr};
    ASSERT_EQ(qzsshs_register_subsystem("burst", &burst, nullptr), 0);
    mem_conn m("10.70.0.3");
    ssh_client cl(*m.t);
    uint32_t id = 0;
    ASSERT_TRUE(open_wide(m, cl, "burst", &id)) << cl.last_error;
    g_burst.total = 24u << 20;
    m.t->tick = false;
    ASSERT_TRUE(cl.chan_data(id, bytes(1, 0)));
    conn_tick(m.c);
    EXPECT_GE(m.c->out.len, CONN_OUT_LOWAT) << "output stopped at " << m.c->out.len;
    EXPECT_LT(m.c->out.len, CONN_OUT_LOWAT + (2u << 20)) << "past the low-water mark";
    // The rest follows tick by tick as the owner sends.
    bytes got, p;
    for (int i = 0; i < 100 && got.size() < g_burst.total; i++) {
        while (cl.recv_msg(p, 0) == RC_OK) {
            ASSERT_EQ(p[0], MSG_CHANNEL_DATA);
            reader r(p, 5);
            const bytes d = r.str();
            got.insert(got.end(), d.begin(), d.end());
        }
        conn_tick(m.c);
    }
    ASSERT_EQ(got.size(), g_burst.total);
    bytes want;
    for (size_t off = 0; off < g_burst.total; off += 1u << 20) {
        const bytes piece = pattern(1u << 20, (uint32_t)off);
        want.insert(want.end(), piece.begin(), piece.end());
    }
    EXPECT_TRUE(got == want);
}

// A subsystem that keeps producing: every call writes until the channel
// refuses (the connection holds its budget), then backs up.
void *flood_open(const char *, void *chan, void *)
{
    return chan;
}

int flood_resume(void *chan, void *)
{
    static const bytes piece = pattern(100003, 11);
    for (int i = 0; i < 64 && qzsshs_channel_write(chan, piece.data(), (int)piece.size()) > 0; i++) {
    }
    return 1;
}

int flood_data(void *chan, const uint8_t *, int, void *ud)
{
    return flood_resume(chan, ud);
}

TEST(DataPath, TheConnectionsOutputNeverPassesTheBudget)
{
    // The client granted a large window and reads slowly: the owner sends a
    // little of the output between ticks while the subsystem keeps writing
    // up to the budget. Channel data is framed into the output only while a
    // whole data packet still fits below the budget.
    const qzsshs_sub_ops flood{flood_open, flood_data, nullptr, flood_resume, nullptr};
    ASSERT_EQ(qzsshs_register_subsystem("flood", &flood, nullptr), 0);
    mem_conn m("10.70.0.6");
    ssh_client cl(*m.t);
    uint32_t id = 0;
    ASSERT_TRUE(open_wide(m, cl, "flood", &id)) << cl.last_error;
    m.t->tick = false;
    ASSERT_TRUE(cl.chan_data(id, bytes(1, 0)));
    size_t most = 0;
    uint64_t sent = 0;
    for (int round = 0; round < 120; round++) {
        conn_tick(m.c);
        ASSERT_LE(m.c->out.len, CONN_BUDGET) << "after tick " << round;
        most = std::max(most, m.c->out.len);
        const size_t n = std::min<size_t>(m.c->out.len, 20011u * (1 + round % 7));
        wb_consume(&m.c->out, n); // what a slow socket took
        sent += n;
    }
    EXPECT_FALSE(m.c->dead) << m.c->why;
    EXPECT_GE(most, CONN_OUT_FILL) << "the output never came near the budget";
    EXPECT_GT(sent, 4 * (uint64_t)CONN_BUDGET) << "the subsystem did not keep producing";
}

// ---- padding ------------------------------------------------------------------------------

// Every packet in c->out, sent under chacha20-poly1305 with the keys k1, k2
// from sequence number seq0 on, decrypted independently of the sender (one
// pass over the whole packet); tags are checked.
struct plain_pkt {
    bytes payload, padding;
    bool tag_ok;
};
std::vector<plain_pkt> decode_chacha(conn *c, const uint8_t k1[32], const uint8_t k2[32], uint32_t seq0)
{
    std::vector<plain_pkt> out;
    size_t off = 0;
    uint32_t seq = seq0;
    while (off + 4 <= c->out.len) {
        uint8_t nonce[8] = {};
        be32_store(nonce + 4, seq++);
        uint8_t lb[4];
        crypto_chacha20_djb(lb, c->out.p + off, 4, k1, nonce, 0);
        const uint32_t L = be32_load(lb);
        if (off + 4 + L + 16 > c->out.len)
            break;
        uint8_t pk[32] = {}, tag[16];
        crypto_chacha20_djb(pk, pk, 32, k2, nonce, 0);
        crypto_poly1305(tag, c->out.p + off, 4 + L, pk);
        plain_pkt pp;
        pp.tag_ok = std::memcmp(tag, c->out.p + off + 4 + L, 16) == 0;
        bytes body(c->out.p + off + 4, c->out.p + off + 4 + L);
        crypto_chacha20_djb(body.data(), body.data(), L, k2, nonce, 1);
        const uint8_t padlen = body[0];
        pp.payload.assign(body.begin() + 1, body.end() - padlen);
        pp.padding.assign(body.end() - padlen, body.end());
        out.push_back(std::move(pp));
        off += 4 + L + 16;
    }
    return out;
}

void chacha_test_keys(uint8_t k1[32], uint8_t k2[32])
{
    for (int i = 0; i < 32; i++) {
        k1[i] = (uint8_t)i;
        k2[i] = (uint8_t)(0xa0 + i);
    }
}

conn *chacha_conn(const uint8_t k1[32], const uint8_t k2[32])
{
    conn *c = conn_new(-1, "10.70.0.2", nullptr);
    if (c == nullptr)
        return nullptr;
    c->got_version = 1;
    c->tx.cipher = CI_CHACHA;
    std::memcpy(c->tx.k1, k1, 32);
    std::memcpy(c->tx.k2, k2, 32);
    return c;
}

TEST(DataPath, ChachaPayloadInTwoPartsAtEveryAlignment)
{
    // The body is encrypted out of place in whole keystream blocks, so what
    // matters is where it starts within a block (1 + head length) and how
    // much is left over at either end.
    uint8_t k1[32], k2[32];
    chacha_test_keys(k1, k2);
    conn *c = chacha_conn(k1, k2);
    ASSERT_NE(c, nullptr);
    std::vector<bytes> want;
    for (size_t hl = 1; hl <= 70; hl++) {
        for (size_t bl : {0u, 1u, 63u, 255u, 256u, 257u, 319u, 320u, 383u, 1000u, 32768u}) {
            const bytes head = pattern(hl, (uint32_t)hl);
            const bytes body = pattern(bl, (uint32_t)(1000 + bl));
            send_payload_parts(c, head.data(), head.size(), body.data(), body.size());
            bytes w = head;
            w.insert(w.end(), body.begin(), body.end());
            want.push_back(w);
        }
    }
    ASSERT_FALSE(c->dead);
    const std::vector<plain_pkt> got = decode_chacha(c, k1, k2, 0);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_TRUE(got[i].tag_ok) << "packet " << i;
        ASSERT_EQ(got[i].payload, want[i]) << "packet " << i;
    }
    conn_free(c);
}

TEST(DataPath, PaddingIsFreshForEveryPacketAndEveryConnection)
{
    uint8_t k1[32], k2[32];
    chacha_test_keys(k1, k2);
    std::vector<std::vector<plain_pkt>> per_conn;
    for (int n = 0; n < 2; n++) {
        conn *c = chacha_conn(k1, k2);
        ASSERT_NE(c, nullptr);
        // 300 packets draw more padding than one keystream refill holds;
        // payload sizes vary so every padding length 4..11 occurs.
        for (int i = 0; i < 300; i++) {
            const bytes pl = pattern(1 + (size_t)(i % 8), 9);
            send_raw_packet(c, pl.data(), pl.size());
        }
        ASSERT_FALSE(c->dead);
        per_conn.push_back(decode_chacha(c, k1, k2, 0));
        conn_free(c);
    }
    ASSERT_EQ(per_conn[0].size(), 300u);
    ASSERT_EQ(per_conn[1].size(), 300u);
    std::set<bytes> seen;
    size_t zero = 0, total = 0;
    for (const auto &pc : per_conn) {
        for (const plain_pkt &pp : pc) {
            EXPECT_GE(pp.padding.size(), 4u);
            seen.insert(pp.padding);
            for (uint8_t v : pp.padding)
                zero += v == 0;
            total += pp.padding.size();
        }
    }
    EXPECT_EQ(seen.size(), 600u) << "padding repeats within or across connections";
    EXPECT_LT(zero * 64, total) << "padding is mostly zero bytes";
}

// ---- MAC state per key --------------------------------------------------------------------

TEST(DataPath, MacSuitesVerifyAcrossRekeysInBothDirections)
{
    struct row {
        const char *cipher, *mac;
    } rows[] = {
        {"aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
        {"aes256-ctr", "hmac-sha2-256"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.cipher) + " " + r.mac);
        mem_conn m;
        client_opts o;
        o.cipher_c2s = o.cipher_s2c = r.cipher;
        o.mac_c2s = o.mac_s2c = r.mac;
        ssh_client cl(*m.t, o);
        ASSERT_TRUE(cl.handshake()) << cl.last_error;
        // Each round trip is a MAC the server checks and one the client
        // checks; every re-key brings a new MAC key in each direction.
        for (int k = 0; k < 3; k++) {
            ASSERT_TRUE(cl.request_userauth()) << cl.last_error;
            ASSERT_TRUE(cl.request_userauth()) << cl.last_error;
            ASSERT_TRUE(cl.rekey()) << cl.last_error;
        }
        ASSERT_TRUE(cl.request_userauth()) << cl.last_error;
        EXPECT_EQ(m.c->kex_count, 4);
        EXPECT_FALSE(m.c->dead) << m.c->why;
    }
}

// The owner receives straight into the connection's input: what lands in
// the room is consumed there, the room is cut to what the input still
// takes, and a full input ends the connection. What the connection wants
// of its owner follows: no reading while a login answer waits, only the
// last output once it is dead.
TEST(DataPathInbound, ReceivedBytesAreConsumedWhereTheyLanded)
{
    mem_conn m;
    conn_wants w = conn_want(m.c);
    EXPECT_TRUE(w.read);
    EXPECT_TRUE(w.write) << "the identification line waits";
    EXPECT_FALSE(w.tick_now);

    const std::string line = "SSH-2.0-qztest_1.0\r\n";
    size_t n = 65536;
    uint8_t *at = conn_in_room(m.c, &n);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(n, 65536u);
    std::memcpy(at, line.data(), line.size());
    EXPECT_EQ(conn_received(m.c, line.size()), 0);
    EXPECT_STREQ(m.c->vc, "SSH-2.0-qztest_1.0");
    EXPECT_EQ(m.c->in.len, 0u) << "consumed where it was received";

    m.c->auth_wait_until = m.now_ms + 1000; // input is kept unread meanwhile
    EXPECT_FALSE(conn_want(m.c).read);
    n = SIZE_MAX;
    at = conn_in_room(m.c, &n);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(n, CONN_IN_MAX);
    std::memset(at, 0, n);
    EXPECT_EQ(conn_received(m.c, n), 0);
    EXPECT_EQ(m.c->in.len, CONN_IN_MAX);
    n = 1;
    EXPECT_EQ(conn_in_room(m.c, &n), nullptr);
    EXPECT_TRUE(m.c->dead);
    EXPECT_STREQ(m.c->why, "input buffer overflow");

    w = conn_want(m.c);
    EXPECT_FALSE(w.read);
    EXPECT_FALSE(w.tick_now);
    EXPECT_EQ(w.write, m.c->out.len != 0);
    EXPECT_EQ(w.deadline, CONN_NO_DEADLINE);
}

} // namespace
