// SFTP sessions: framing and its limits, the version exchange, dispatch and
// refusals, the handle table, bounded work per feed, and the counters.
#include "qzsshs.h"
#include "sftp_handles.h"
#include "sftp_sess.h"
#include "sftp_stats.h"
#include "sftp_wire.h"

#include "support/sftp_client.h"
#include "support/sftp_suite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace sftpc;

struct counters {
    unsigned long long req, denied, bytes_read, bytes_out, sessions, errors;
};

counters snap()
{
    char buf[512];
    stats_json(buf, sizeof buf);
    counters c{};
    int roots;
    EXPECT_EQ(sscanf(buf,
                     "{\"requests\":%llu,\"denied\":%llu,\"bytes_read\":%llu,\"bytes_out\":%llu,"
                     "\"sessions\":%llu,\"errors\":%llu,\"roots\":%d}",
                     &c.req, &c.denied, &c.bytes_read, &c.bytes_out, &c.sessions, &c.errors,
                     &roots),
              7)
        << buf;
    return c;
}

// The VERSION reply announces limits@openssh.com ("1") and, since the
// figures of a root's file system are served, statvfs@openssh.com and
// fstatvfs@openssh.com (both "2").
const bytes VERSION_REPLY = unhex(
    "00000059020000000300000012" "6c696d697473406f70656e7373682e636f6d" "0000000131"
    "00000013" "73746174766673406f70656e7373682e636f6d" "0000000132"
    "00000014" "6673746174766673406f70656e7373682e636f6d" "0000000132");

class SftpSession : public tree_suite<false, false> {};

TEST_F(SftpSession, VersionExchange)
{
    offline o(false);
    EXPECT_EQ(o.feed(unhex("000000050100000003")), VERSION_REPLY);
    EXPECT_EQ(o.last_rc, 0);

    // Any client version, and extension pairs after it, get version 3.
    offline o6(false);
    EXPECT_EQ(o6.feed(packet(u8(1) + u32(6) + str("ext@x") + str("1"))), VERSION_REPLY);

    // The INIT split byte by byte is answered when its last byte arrives.
    offline os(false);
    bytes in = init();
    for (size_t i = 0; i + 1 < in.size(); i++)
        EXPECT_EQ(os.feed(in.substr(i, 1)), "") << i;
    EXPECT_EQ(os.feed(in.substr(in.size() - 1)), VERSION_REPLY);

    // A second INIT is an unsupported request whose id follows the type.
    reply r = os.call(packet(u8(1) + u32(77)));
    EXPECT_EQ(r.type, FXP_STATUS);
    EXPECT_EQ(r.id, 77u);
    EXPECT_EQ(r.code, FX_OP_UNSUPPORTED);
    EXPECT_EQ(r.msg, "operation not supported");
    EXPECT_EQ(r.lang, "en");
}

TEST_F(SftpSession, FatalConditions)
{
    struct row {
        const char *name;
        bytes after_init;  // "" with pre_init: fed instead of the INIT
        bytes pre_init;
        const char *why;
    };
    const std::vector<row> rows = {
        {"length 0", u32(0) + u8(1), "", "bad packet length"},
        {"length 262145", u32(262145), "", "bad packet length"},
        {"first packet not INIT", "", unhex("000000050200000003"), "expected SSH_FXP_INIT"},
        {"INIT too short", "", packet(u8(1) + bytes(3, '\0')), "expected SSH_FXP_INIT"},
        {"REMOVE, type only", packet(u8(FXP_REMOVE)), "", "truncated request"},
        {"WRITE, short id", packet(u8(FXP_WRITE) + bytes(3, '\0')), "", "truncated request"},
        {"STAT, type only", packet(u8(FXP_STAT)), "", "packet without request id"},
        {"type 0, short id", packet(u8(0) + bytes(2, '\0')), "", "packet without request id"},
    };
    for (const row &c : rows) {
        offline o(c.pre_init.empty());
        // A reply queued before the fatal packet is still there to drain.
        bytes before = c.pre_init.empty() ? realpath(1, "/") : bytes{};
        bytes got = o.feed(c.pre_init.empty() ? before + c.after_init + realpath(2, "/")
                                              : c.pre_init);
        EXPECT_EQ(o.last_rc, -1) << c.name;
        EXPECT_STREQ(sess_why(o.sess), c.why) << c.name;
        std::vector<reply> v = decode_stream(got);
        EXPECT_EQ(v.size(), c.pre_init.empty() ? 1u : 0u) << c.name;
        // Fatal is final: nothing more is accepted and the first reason stays.
        EXPECT_EQ(o.feed(realpath(3, "/")), "") << c.name;
        EXPECT_EQ(o.last_rc, -1) << c.name;
        EXPECT_STREQ(sess_why(o.sess), c.why) << c.name;
    }
}

TEST_F(SftpSession, PacketLengthLimits)
{
    offline o;
    // A complete packet of the largest length is served (its path is too long).
    bytes big = req(FXP_STAT, 9, str(bytes(262144 - 9, 'p')));
    ASSERT_EQ(big.size(), 262148u);
    // Header alone: waits for the rest.
    EXPECT_EQ(o.feed(big.substr(0, 4)), "");
    EXPECT_EQ(o.last_rc, 0);
    reply r = o.call(big.substr(4));
    EXPECT_EQ(describe(r), "STATUS 2 no such file");
    EXPECT_EQ(r.id, 9u);

    // Several packets in one feed are answered in order; a partial one stays.
    bytes two = realpath(1, "/docs") + realpath(2, "/docs/sub") + realpath(3, "/").substr(0, 7);
    std::vector<reply> v = o.run(two);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].names.at(0).name, "/docs");
    EXPECT_EQ(v[1].names.at(0).name, "/docs/sub");
    r = o.call(realpath(3, "/").substr(7));
    EXPECT_EQ(r.id, 3u);
    EXPECT_EQ(r.names.at(0).name, "/");
}

TEST_F(SftpSession, InboundBacklogLimit)
{
    // Five complete STAT packets whose total is exactly 1,310,725 bytes: fatal.
    auto stats_of = [](size_t last_len) {
        bytes in;
        for (int i = 0; i < 4; i++)
            in += req(FXP_STAT, static_cast<uint32_t>(i), str(bytes(262144 - 9, 'p')));
        in += req(FXP_STAT, 4, str(bytes(last_len - 9, 'p')));
        return in;
    };
    offline o;
    bytes in = stats_of(262129);
    ASSERT_EQ(in.size(), 1310725u);
    EXPECT_EQ(o.feed(in), "");
    EXPECT_EQ(o.last_rc, -1);
    EXPECT_STREQ(sess_why(o.sess), "inbound backlog over 1 MiB");

    offline ok;
    std::vector<reply> v = ok.run(stats_of(262128));
    EXPECT_EQ(ok.last_rc, 0);
    EXPECT_EQ(v.size(), 5u);

    // Unconsumed bytes count too: a partial packet plus the new piece.
    offline p;
    EXPECT_EQ(p.feed(u32(262144) + bytes(262000, 'x')), "");
    EXPECT_EQ(p.feed(bytes(1310725 - 262004, 'x')), "");
    EXPECT_EQ(p.last_rc, -1);
    EXPECT_STREQ(sess_why(p.sess), "inbound backlog over 1 MiB");
}

TEST_F(SftpSession, ModifyingRequestsAreRefused)
{
    offline o;
    bytes h = o.open_h("/docs/a.txt");
    ASSERT_EQ(h.size(), 4u);
    const std::vector<std::pair<const char *, bytes>> rows = {
        {"write", write(1, h, 0, "x")},
        {"setstat", setstat(2, "/docs/a.txt")},
        {"fsetstat", fsetstat(3, h)},
        {"remove", remove(4, "/docs/a.txt")},
        {"mkdir", mkdir(5, "/docs/new")},
        {"rmdir", rmdir(6, "/docs/sub")},
        {"rename", rename(7, "/docs/a.txt", "/docs/b.txt")},
        {"symlink", symlink(8, "/docs/l", "/docs/a.txt")},
        {"write, id only", req(FXP_WRITE, 9)},
    };
    const bytes before = qzt::slurp(t_->p("docs/a.txt"));
    for (const auto &c : rows) {
        counters a = snap();
        reply r = o.call(c.second);
        counters b = snap();
        EXPECT_EQ(describe(r), "STATUS 3 read-only server") << c.first;
        EXPECT_EQ(b.denied - a.denied, 1u) << c.first;
        EXPECT_EQ(b.errors - a.errors, 1u) << c.first;
    }
    EXPECT_EQ(qzt::slurp(t_->p("docs/a.txt")), before);
    EXPECT_EQ(qzt::slurp(t_->p("docs/new")), "");
}

TEST_F(SftpSession, UnknownTypesAreUnsupported)
{
    offline o;
    for (int type : {0, 2, 21, 100, 101, 199, 201, 255}) {
        reply r = o.call(req(static_cast<uint8_t>(type), 42, "junk"));
        EXPECT_EQ(describe(r), "STATUS 8 operation not supported") << type;
        EXPECT_EQ(r.id, 42u) << type;
    }
}

TEST_F(SftpSession, HandleTableLimitAndReuse)
{
    offline o;
    std::vector<bytes> hs;
    for (int i = 0; i < SESS_HANDLES; i++) {
        bytes h = o.opendir_h("/");
        ASSERT_EQ(h, u32(static_cast<uint32_t>(i + 1))) << i;
        hs.push_back(h);
    }
    EXPECT_EQ(describe(o.call(open(1, "/docs/a.txt"))), "STATUS 4 too many handles");
    EXPECT_EQ(describe(o.call(opendir(2, "/docs"))), "STATUS 4 too many handles");
    EXPECT_EQ(describe(o.call(opendir(3, "/"))), "STATUS 4 too many handles");

    reply r = o.call(close(4, hs[4]));
    EXPECT_EQ(r.type, FXP_STATUS);
    EXPECT_EQ(r.code, FX_OK);
    EXPECT_EQ(r.msg, "");
    EXPECT_EQ(r.lang, "en");
    // The freed slot is reused under a new id; the old id is dead.
    EXPECT_EQ(o.open_h("/docs/a.txt"), u32(257));
    EXPECT_EQ(o.sess->h[4].id, 257u);
    EXPECT_EQ(describe(o.call(readdir(5, hs[4]))), "STATUS 4 invalid handle");
    EXPECT_EQ(describe(o.call(close(6, hs[4]))), "STATUS 4 invalid handle");

    // Handles are closed on request, and the session stays usable.
    sess_close_handles(o.sess);
    EXPECT_EQ(describe(o.call(readdir(7, hs[0]))), "STATUS 4 invalid handle");
    EXPECT_EQ(o.opendir_h("/"), u32(258));
}

TEST_F(SftpSession, CloseArguments)
{
    offline o;
    const std::vector<std::pair<bytes, const char *>> rows = {
        {req(FXP_CLOSE, 1), "STATUS 5 bad close"},
        {req(FXP_CLOSE, 1, u32(4) + "ab"), "STATUS 5 bad close"},
        {close(1, "abc"), "STATUS 4 invalid handle"},
        {close(1, u32(1)), "STATUS 4 invalid handle"},
        {close(1, u32(1) + "x"), "STATUS 4 invalid handle"},
    };
    for (const auto &c : rows)
        EXPECT_EQ(describe(o.call(c.first)), c.second) << hex(c.first);
}

TEST_F(SftpSession, BoundedWorkPerFeed)
{
    std::string path = t_->p("docs/twelve");
    bytes data(12 * 1024 * 1024, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = tree::pattern(i);
    write_file(path, data);
    offline o;
    bytes h = o.open_h("/docs/twelve");
    ASSERT_EQ(h.size(), 4u);

    // 48 pipelined READs (about 12 MiB of replies) in one feed.
    const int N = 48;
    bytes in;
    for (int i = 0; i < N; i++)
        in += read(static_cast<uint32_t>(1000 + i), h, static_cast<uint64_t>(i) * 261120, 261120);
    int rc = sess_feed(o.sess, reinterpret_cast<const uint8_t *>(in.data()), in.size());
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(sess_pending(o.sess), 1);
    size_t n;
    sess_out(o.sess, &n);
    EXPECT_GT(n, SESS_OUT_HIGH);
    EXPECT_LT(n, SESS_OUT_HIGH + SESS_PKT_MAX + 4);

    // Without draining, a zero feed does nothing more.
    EXPECT_EQ(sess_feed(o.sess, nullptr, 0), 1);
    size_t n2;
    sess_out(o.sess, &n2);
    EXPECT_EQ(n2, n);

    // Waiting requests count against the inbound backlog...
    offline full;
    bytes fh = full.open_h("/docs/twelve");
    bytes many;
    for (int i = 0; i < 40; i++)
        many += read(static_cast<uint32_t>(i), fh, 0, 261120);
    EXPECT_EQ(sess_feed(full.sess, reinterpret_cast<const uint8_t *>(many.data()), many.size()), 1);
    bytes filler(SESS_IN_LIMIT - full.sess->in.len, 'x');
    EXPECT_EQ(sess_feed(full.sess, reinterpret_cast<const uint8_t *>(filler.data()),
                        filler.size()), -1);
    EXPECT_STREQ(sess_why(full.sess), "inbound backlog over 1 MiB");

    // ...and draining in pieces, then feeding zero bytes, answers them all in order.
    bytes got;
    for (int round = 0; round < 1000 && rc != 0; round++) {
        const uint8_t *p = sess_out(o.sess, &n);
        size_t take = n < 300000 ? n : 300000;
        got.append(reinterpret_cast<const char *>(p), take);
        sess_out_consume(o.sess, take);
        rc = sess_feed(o.sess, nullptr, 0);
        ASSERT_GE(rc, 0);
        sess_out(o.sess, &n);
        EXPECT_LT(n, SESS_OUT_HIGH + SESS_PKT_MAX + 4);
    }
    EXPECT_EQ(rc, 0);
    got += o.feed("");
    std::vector<reply> v = decode_stream(got);
    ASSERT_EQ(v.size(), static_cast<size_t>(N));
    bytes all;
    for (int i = 0; i < N; i++) {
        EXPECT_EQ(v[static_cast<size_t>(i)].id, static_cast<uint32_t>(1000 + i));
        all += v[static_cast<size_t>(i)].data;
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(N) * 261120);
    EXPECT_TRUE(all == data.substr(0, all.size()));
}

// Requests of `size` bytes in all (each a REALPATH of about 200 bytes that
// resolves to "/"), numbered from *id on.
bytes realpaths(size_t size, uint32_t *id)
{
    bytes all;
    while (all.size() < size) {
        const size_t left = size - all.size();
        // 13 bytes of framing; the last request takes exactly what is left.
        const size_t plen = left >= 2 * 213 ? 200 : left - 13;
        bytes path = "/";
        while (path.size() + 2 <= plen)
            path += "./";
        if (path.size() < plen)
            path += ".";
        all += realpath((*id)++, path);
    }
    return all;
}

// Takes in in pieces of one data message, answering nothing; 0 or the
// first failure.
int take(sftp_sess *s, const bytes &in)
{
    for (size_t off = 0; off < in.size(); off += 32768) {
        const size_t n = std::min<size_t>(32768, in.size() - off);
        const int rc = sess_take(s, reinterpret_cast<const uint8_t *>(in.data() + off), n);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// Drains everything queued into got and dispatches again; the feed result.
int answer_some(sftp_sess *s, bytes *got)
{
    size_t n;
    const uint8_t *p = sess_out(s, &n);
    got->append(reinterpret_cast<const char *>(p), n);
    sess_out_consume(s, n);
    return sess_feed(s, nullptr, 0);
}

TEST_F(SftpSession, AChannelSessionHoldsAWindowOfRequestsAndAnswersThemAllInOrder)
{
    // What a backed-up owner hands over is taken and not answered; answered
    // in part, then more taken (the consumed front makes room), then all of
    // it answered, in order.
    offline o;
    sess_set_in_limit(o.sess, QZSSHS_WINDOW + SESS_PKT_MAX + 4);
    uint32_t id = 1;
    ASSERT_EQ(take(o.sess, realpaths(1536u << 10, &id)), 0);
    size_t n;
    sess_out(o.sess, &n);
    EXPECT_EQ(n, 0u) << "taking answers nothing";
    bytes got;
    int rc = 1;
    for (int round = 0; round < 4 && rc == 1; round++)
        rc = answer_some(o.sess, &got);
    ASSERT_EQ(rc, 1) << "a part is left for after the next take";
    ASSERT_EQ(take(o.sess, realpaths(1u << 20, &id)), 0);
    for (int round = 0; round < 10000 && rc == 1; round++)
        rc = answer_some(o.sess, &got);
    EXPECT_EQ(rc, 0);
    got += o.feed("");
    const std::vector<reply> v = decode_stream(got);
    ASSERT_EQ(v.size(), id - 1);
    for (uint32_t i = 0; i < v.size(); i++) {
        ASSERT_EQ(v[i].id, i + 1);
        ASSERT_EQ(v[i].type, FXP_NAME);
    }

    // A whole window and one largest request short of a byte fit (far past
    // the offline runner's limit); one byte more is fatal.
    offline full;
    sess_set_in_limit(full.sess, QZSSHS_WINDOW + SESS_PKT_MAX + 4);
    uint32_t fid = 1;
    ASSERT_EQ(take(full.sess, realpaths(QZSSHS_WINDOW, &fid)), 0);
    ASSERT_EQ(take(full.sess, u32(SESS_PKT_MAX) + bytes(SESS_PKT_MAX - 1, 'x')), 0);
    EXPECT_EQ(take(full.sess, "x"), -1);
    EXPECT_STREQ(sess_why(full.sess), "inbound backlog over 2 MiB");
}

// Requests are answered straight from the bytes handed in: a session fed
// whole requests never fills its inbound buffer, and one fed a request cut
// anywhere keeps only the partial one and answers it once it is whole.
TEST_F(SftpSession, OnlyAPartialRequestIsKeptFromWhatIsHandedIn)
{
    offline whole;
    EXPECT_EQ(whole.run(realpath(1, "/") + realpath(2, "/.")).size(), 2u);
    EXPECT_EQ(whole.sess->in.cap, 0u) << "whole requests are not copied";

    const bytes first = realpath(7, "/"), second = realpath(8, "/.");
    const bytes both = first + second;
    for (size_t cut : {size_t{1}, size_t{3}, size_t{4}, size_t{5}, first.size() - 1, first.size(), first.size() + 2,
                       both.size() - 1}) {
        SCOPED_TRACE(cut);
        offline o;
        bytes out;
        auto feed = [&](const bytes &in) {
            const int rc = sess_feed(o.sess, reinterpret_cast<const uint8_t *>(in.data()), in.size());
            size_t n;
            const uint8_t *p = sess_out(o.sess, &n);
            out.append(reinterpret_cast<const char *>(p), n);
            sess_out_consume(o.sess, n);
            return rc;
        };
        EXPECT_EQ(feed(both.substr(0, cut)), 0);
        const size_t answered = cut >= first.size() ? 1 : 0;
        EXPECT_EQ(decode_stream(out).size(), answered);
        EXPECT_EQ(o.sess->in.len, cut - answered * first.size()) << "only the partial request is kept";
        EXPECT_EQ(feed(both.substr(cut)), 0) << "answered in the feed that completed it";
        const std::vector<reply> v = decode_stream(out);
        ASSERT_EQ(v.size(), 2u);
        EXPECT_EQ(v[0].id, 7u);
        EXPECT_EQ(v[1].id, 8u);
        EXPECT_EQ(v[1].type, FXP_NAME);
        EXPECT_EQ(o.sess->in.len, 0u);
    }
}

// An owner's output taking replies in place, within a fixed block; it
// refuses the next `refuse` reservations, and allows writes up to `until`.
struct sink {
    std::vector<uint8_t> block = std::vector<uint8_t>(1u << 20);
    size_t len = 0;
    size_t until = 0;
    int refuse = 0;
    static int room(void *chan)
    {
        const auto *k = static_cast<const sink *>(chan);
        return k->until > k->len ? static_cast<int>(k->until - k->len) : 0;
    }
    static uint8_t *reserve(void *chan, int n)
    {
        auto *k = static_cast<sink *>(chan);
        if (k->refuse > 0 || k->len + static_cast<size_t>(n) > k->block.size()) {
            k->refuse--;
            return nullptr;
        }
        return k->block.data() + k->len;
    }
    static int commit(void *chan, int n)
    {
        static_cast<sink *>(chan)->len += static_cast<size_t>(n);
        return n;
    }
    void append(const bytes &b)
    {
        std::memcpy(block.data() + len, b.data(), b.size());
        len += b.size();
    }
};

TEST_F(SftpSession, DataRepliesAreReadStraightIntoABoundSinkInOrder)
{
    offline o;
    const bytes h = o.open_h("/docs/big");
    ASSERT_EQ(h.size(), 4u);
    sink k;
    o.sess->chan = &k;
    sess_set_sink(o.sess, sink::reserve, sink::commit, sink::room);
    size_t sunk = 0;
    auto feed = [&](const bytes &in, size_t allow) {
        const size_t from = k.len;
        k.until = from + allow;
        const int rc = sess_feed(o.sess, reinterpret_cast<const uint8_t *>(in.data()), in.size());
        sunk = k.len - from;
        return rc;
    };
    auto drain = [&] {
        size_t n;
        const uint8_t *p = sess_out(o.sess, &n);
        bytes q(reinterpret_cast<const char *>(p), n);
        sess_out_consume(o.sess, n);
        return q;
    };
    constexpr size_t REPLY = 13 + 30000;

    // Six pipelined READs with room for about two: dispatch pauses once the
    // allowance is spent, and nothing went through the session's queue.
    bytes in;
    for (uint32_t i = 0; i < 6; i++)
        in += read(10 + i, h, i * 30000ull, 30000);
    EXPECT_EQ(feed(in, 50000), 1);
    EXPECT_EQ(sunk, 2 * REPLY);
    EXPECT_EQ(drain(), "");
    // A refused reservation queues that reply, and the ones after it follow
    // it into the queue though the sink would take them.
    k.refuse = 1;
    EXPECT_EQ(feed("", 1u << 20), 1) << "paused by the queue's high-water mark";
    EXPECT_EQ(sunk, 0u);
    const bytes queued = drain();
    EXPECT_EQ(queued.size(), 3 * REPLY);
    k.append(queued); // as the owner hands the queue on
    EXPECT_EQ(feed("", 1u << 20), 0);
    EXPECT_EQ(sunk, REPLY) << "the last READ, once the queue was drained";
    EXPECT_EQ(drain(), "");

    std::vector<reply> v = decode_stream(bytes(reinterpret_cast<const char *>(k.block.data()), k.len));
    ASSERT_EQ(v.size(), 6u);
    for (uint32_t i = 0; i < 6; i++) {
        EXPECT_EQ(v[i].type, FXP_DATA);
        EXPECT_EQ(v[i].id, 10 + i);
        ASSERT_EQ(v[i].data.size(), 30000u);
        for (size_t b = 0; b < 30000; b += 997)
            ASSERT_EQ(static_cast<uint8_t>(v[i].data[b]), static_cast<uint8_t>(tree::pattern(i * 30000 + b))) << i;
    }

    // Queued replies spend the allowance too: with room for two replies,
    // the second queued reply ends the feed.
    bytes more;
    for (uint32_t i = 0; i < 3; i++)
        more += read(20 + i, h, i * 30000ull, 30000);
    k.refuse = 1;
    EXPECT_EQ(feed(more, 2 * REPLY), 1);
    EXPECT_EQ(drain().size(), 2 * REPLY);
}

TEST_F(SftpSession, CountersFollowTraffic)
{
    counters a = snap();
    offline o;  // one session, one INIT, one VERSION_REPLY
    bytes h = o.open_h("/docs/a.txt");                     // HANDLE: 4+1+4+8
    reply d = o.call(read(1, h, 1000, 1000));              // DATA of 234 bytes
    reply e = o.call(read(2, h, 1234, 10));                // EOF: not an error
    reply m = o.call(stat(3, "/docs/nosuch"));             // an error
    counters b = snap();
    ASSERT_EQ(d.data.size(), 234u);
    EXPECT_EQ(describe(e), "STATUS 1 end of file");
    EXPECT_EQ(describe(m), "STATUS 2 no such file");
    EXPECT_EQ(b.sessions - a.sessions, 1u);
    EXPECT_EQ(b.req - a.req, 5u);
    EXPECT_EQ(b.bytes_read - a.bytes_read, 234u);
    const uint64_t status_eof = 4 + 1 + 4 + 4 + 4 + 11 + 4 + 2;
    const uint64_t status_nsf = 4 + 1 + 4 + 4 + 4 + 12 + 4 + 2;
    EXPECT_EQ(b.bytes_out - a.bytes_out, VERSION_REPLY.size() + 17u + (4 + 1 + 4 + 4 + 234) + status_eof + status_nsf);
    EXPECT_EQ(b.errors - a.errors, 1u);
    EXPECT_EQ(b.denied - a.denied, 0u);
}

} // namespace
