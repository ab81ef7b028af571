// sftp_sess — framing, the version exchange, dispatch and the session's
// life.
#include "sftp_sess.h"

#include "sftp_events.h"
#include "sftp_ext.h"
#include "sftp_files.h"
#include "sftp_ops.h"
#include "sftp_reply.h"
#include "sftp_stats.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The requests that would modify the share: each is refused whatever its
// arguments, and the host hears what was refused and of which path.
struct modifying_row {
    uint8_t type;
    const char *what;   // as the host hears it
    bool by_handle;     // the argument is a handle, not a path
};

constexpr modifying_row MODIFYING[] = {
    {FXP_WRITE, "write", true},
    {FXP_SETSTAT, "setstat", false},
    {FXP_FSETSTAT, "setstat", true},
    {FXP_REMOVE, "remove", false},
    {FXP_MKDIR, "mkdir", false},
    {FXP_RMDIR, "rmdir", false},
    {FXP_RENAME, "rename", false},
    {FXP_SYMLINK, "symlink", false},
};

const modifying_row *modifying(uint8_t type)
{
    for (const modifying_row &m : MODIFYING)
        if (m.type == type)
            return &m;
    return nullptr;
}

// Refuses the modifying request m whose arguments follow in r: counted as
// denied and told to the host with the path it names (a handle's file by
// its virtual path, when it has one).
void refuse_modifying(sftp_sess *s, uint32_t id, const modifying_row &m, const rbuf *r)
{
    stats_add(ST_DENIED, 1);
    if (sess_chan(s) != nullptr) {
        rbuf a;
        rb_init(&a, r->p + r->off, rb_left(r));
        size_t len = 0;
        const uint8_t *p = sfr_str(&a, &len);
        const char *path = reinterpret_cast<const char *>(p);
        if (m.by_handle) {
            const sftp_handle_t *h = p != nullptr ? h_find(s, p, len) : nullptr;
            path = h != nullptr && h->watch != nullptr ? h->watch->vpath : nullptr;
            len = path != nullptr ? strlen(path) : 0;
        }
        ev_denied(s, m.what, path, len);
    }
    send_status(s, id, FX_PERMISSION_DENIED, "read-only server");
}

void send_version(sftp_sess *s)
{
    size_t mark = rep_begin_raw(s, FXP_VERSION);
    wb_u32(&s->out, SFTP_VERSION_SENT);
    ext_announce(&s->out);
    rep_end(s, mark);
}

// The requests the session answers, each with the operation that answers
// it: one that reads its own arguments from the body, or one that takes the
// single string (a path or a handle) its request begins with.
using op_body_fn = void (*)(sftp_sess *s, uint32_t id, rbuf *r);
using op_str_fn = void (*)(sftp_sess *s, uint32_t id, const uint8_t *p, size_t n);

struct request_row {
    uint8_t type;
    op_body_fn body;
    op_str_fn str;
    const char *bad;  // the STATUS text for a string argument that does not parse
};

void op_stat_follow(sftp_sess *s, uint32_t id, const uint8_t *p, size_t n)
{
    op_stat(s, id, p, n, 1);
}

void op_lstat(sftp_sess *s, uint32_t id, const uint8_t *p, size_t n)
{
    op_stat(s, id, p, n, 0);
}

constexpr request_row REQUESTS[] = {
    {FXP_OPEN, op_open, nullptr, nullptr},
    {FXP_READ, op_read, nullptr, nullptr},
    {FXP_EXTENDED, op_extended, nullptr, nullptr},
    {FXP_CLOSE, nullptr, op_close, "bad close"},
    {FXP_FSTAT, nullptr, op_fstat, "bad handle"},
    {FXP_READDIR, nullptr, op_readdir, "bad handle"},
    {FXP_LSTAT, nullptr, op_lstat, "bad path"},
    {FXP_STAT, nullptr, op_stat_follow, "bad path"},
    {FXP_OPENDIR, nullptr, op_opendir, "bad path"},
    {FXP_REALPATH, nullptr, op_realpath, "bad path"},
    {FXP_READLINK, nullptr, op_readlink, "bad path"},
};

const request_row *request(uint8_t type)
{
    for (const request_row &q : REQUESTS)
        if (q.type == type)
            return &q;
    return nullptr;
}

// Answers one request after INIT: a packet too short for its id makes the
// session fatal; every other request gets exactly one reply.
void dispatch(sftp_sess *s, rbuf *r)
{
    const uint8_t type = rb_u8(r);
    const modifying_row *m = modifying(type);
    const uint32_t id = rb_u32(r);
    if (r->err) {
        sess_fail(s, m != nullptr ? "truncated request" : "packet without request id");
        return;
    }
    if (m != nullptr) {
        refuse_modifying(s, id, *m, r);
        return;
    }
    const request_row *q = request(type);
    if (q == nullptr) {
        send_status(s, id, FX_OP_UNSUPPORTED, "operation not supported");
        return;
    }
    if (q->body != nullptr) {
        q->body(s, id, r);
        return;
    }
    size_t n = 0;
    const uint8_t *a = sfr_str(r, &n);
    if (r->err) {
        send_status(s, id, FX_BAD_MESSAGE, q->bad);
        return;
    }
    q->str(s, id, a, n);
}

void handle_packet(sftp_sess *s, const uint8_t *body, size_t len)
{
    rbuf r;
    rb_init(&r, body, len);
    if (!s->inited) {
        uint8_t type = rb_u8(&r);
        (void)rb_u32(&r);  // any client version is answered with ours
        if (r.err || type != FXP_INIT) {
            sess_fail(s, "expected SSH_FXP_INIT");
            return;
        }
        s->inited = 1;
        send_version(s);
        return;
    }
    dispatch(s, &r);
}

// The owner's allowance is spent by what went to the sink and what waits in
// the queue: the queue reaches the owner's output before anything more.
bool sink_spent(const sftp_sess *s)
{
    const int room = s->sink_room(s->chan);
    return room <= 0 || static_cast<size_t>(room) <= sess_queued(s);
}

} // namespace

sftp_sess *sess_new(const char *user, void *chan)
{
    sftp_sess *s = static_cast<sftp_sess *>(calloc(1, sizeof(sftp_sess)));
    if (s == nullptr)
        return nullptr;
    snprintf(s->user, sizeof s->user, "%s", user != nullptr ? user : "");
    s->chan = chan;
    s->next_id = 1;
    sfw_init(&s->in);
    sfw_init(&s->out);
    stats_add(ST_SESSIONS, 1);
    return s;
}

void sess_close_handles(sftp_sess *s)
{
    for (auto &h : s->h)
        if (h.used)
            h_close(&h);
}

void sess_free(sftp_sess *s)
{
    if (s == nullptr)
        return;
    sess_close_handles(s);
    wb_free(&s->in);
    wb_free(&s->out);
    free(s);
}

int sess_pending(const sftp_sess *s)
{
    if (s->fatal || s->in.len < 4)
        return 0;
    uint32_t len = be32_load(s->in.p);
    // A bad length is work too: dispatching it makes the session fatal.
    return len == 0 || len > SESS_PKT_MAX || s->in.len - 4 >= len;
}

int sess_busy(const sftp_sess *s)
{
    return sess_queued(s) != 0 || sess_pending(s);
}

void sess_set_in_limit(sftp_sess *s, size_t limit)
{
    s->in_limit = limit;
}

namespace {

// The inbound cap: a session whose backlog (kept and newly handed bytes
// together) would reach its limit is fatal, whatever of it would be
// answered at once. 0, or -1.
int check_in_limit(sftp_sess *s, size_t n)
{
    const size_t limit = s->in_limit != 0 ? s->in_limit : SESS_IN_LIMIT;
    if (s->in.len + n < limit)
        return 0;
    // Named by the part of the limit beyond one largest request.
    const size_t over = limit > SESS_PKT_MAX + 4 ? limit - SESS_PKT_MAX - 4 : 0;
    char why[64];
    snprintf(why, sizeof why, "inbound backlog over %zu MiB", over >> 20);
    sess_fail(s, why);
    return -1;
}

// Keeps d[0..n) behind what the inbound buffer holds; 0, or -1 (out of memory).
int keep(sftp_sess *s, const uint8_t *d, size_t n)
{
    if (n == 0)
        return 0;
    wb_put(&s->in, d, n);
    if (!s->in.oom)
        return 0;
    sess_fail(s, "out of memory");
    return -1;
}

// Work left: the owner drains and feeds zero bytes. With a sink, what is
// queued counts against the allowance too, so one feed hands on at most the
// allowance and one reply.
bool paused(const sftp_sess *s)
{
    return sess_queued(s) > SESS_OUT_HIGH || (s->sink_reserve != nullptr && sink_spent(s));
}

// Answers the whole requests at the front of p[0..n) until dispatch pauses,
// the session turns fatal or only a partial request is left; the bytes
// answered. Nothing writes to p meanwhile, so each body stays valid while it
// is answered.
size_t dispatch_from(sftp_sess *s, const uint8_t *p, size_t n)
{
    size_t used = 0;
    while (n - used >= 4 && !paused(s)) {
        const uint32_t len = be32_load(p + used);
        if (len == 0 || len > SESS_PKT_MAX) {
            sess_fail(s, "bad packet length");
            break;
        }
        if (n - used - 4 < len)
            break;
        stats_add(ST_REQ, 1);
        handle_packet(s, p + used + 4, len);
        used += 4 + static_cast<size_t>(len);
        if (s->fatal)
            break;
    }
    return used;
}

// How many of the n bytes at d complete the partial request the inbound
// buffer ends with (all n when they do not; at least the length field).
size_t completes(const sftp_sess *s, const uint8_t *d, size_t n)
{
    uint8_t head[4];
    size_t have = s->in.len < 4 ? s->in.len : 4;
    memcpy(head, s->in.p, have);
    if (have < 4) {
        const size_t more = 4 - have < n ? 4 - have : n;
        memcpy(head + have, d, more);
        if (have + more < 4)
            return n;
    }
    const uint32_t len = be32_load(head);
    if (len == 0 || len > SESS_PKT_MAX)
        return 4 - have < n ? 4 - have : n; // dispatch makes the session fatal
    const size_t need = 4 + static_cast<size_t>(len) - s->in.len;
    return need < n ? need : n;
}

} // namespace

int sess_take(sftp_sess *s, const uint8_t *d, size_t n)
{
    if (s->fatal)
        return -1;
    if (d == nullptr || n == 0)
        return 0;
    if (check_in_limit(s, n) != 0)
        return -1;
    return keep(s, d, n);
}

// Requests are answered straight from the bytes handed in: only a partial
// request at their end, or what waits while dispatch pauses, is copied into
// the inbound buffer. What it already holds goes first.
int sess_feed(sftp_sess *s, const uint8_t *d, size_t n)
{
    if (s->fatal)
        return -1;
    if (d == nullptr)
        n = 0;
    if (n != 0 && check_in_limit(s, n) != 0)
        return -1;
    if (s->in.len != 0) {
        // A partial request is completed from d; behind whole ones d waits.
        const size_t k = n == 0 ? 0 : sess_pending(s) ? n : completes(s, d, n);
        if (keep(s, d, k) != 0)
            return -1;
        d += k;
        n -= k;
        wb_consume(&s->in, dispatch_from(s, s->in.p, s->in.len));
    }
    if (s->in.len == 0 && !s->fatal && n != 0) {
        const size_t used = dispatch_from(s, d, n);
        d += used;
        n -= used;
    }
    if (s->fatal || keep(s, d, n) != 0)
        return -1;
    if (s->in.len == 0 && s->in.cap > SESS_IN_KEEP)
        wb_free(&s->in);
    return sess_pending(s);
}

const uint8_t *sess_out(const sftp_sess *s, size_t *n)
{
    *n = sess_queued(s);
    return s->out.p;
}

void sess_out_consume(sftp_sess *s, size_t n)
{
    wb_consume(&s->out, n);
}

void *sess_chan(const sftp_sess *s)
{
    return s->chan;
}

void sess_set_sink(sftp_sess *s, sess_reserve_fn reserve, sess_commit_fn commit, sess_room_fn room)
{
    const bool whole = reserve != nullptr && commit != nullptr && room != nullptr;
    s->sink_reserve = whole ? reserve : nullptr;
    s->sink_commit = commit;
    s->sink_room = room;
}

const char *sess_why(const sftp_sess *s)
{
    return s->why;
}

void sess_fail(sftp_sess *s, const char *why)
{
    if (s->fatal)
        return;
    snprintf(s->why, sizeof s->why, "%s", why);
    s->fatal = 1;
}
