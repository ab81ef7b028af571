// conn_chan — the connection protocol (RFC 4254) as far as the server offers
// it: global requests (always refused), up to CHAN_MAX "session" channels
// with flow control in both directions, subsystems from the registry, the
// exec request with the owner's policy and runner (conn_cmds), and the close
// sequence exit-status, EOF, CLOSE.
//
// Everything runs on the connection's thread. A subsystem is found through
// the owner when it is requested, and its callbacks and context are copied
// into the channel then; the exec switch comes with the connection's
// configuration. Every callback, the policy check and the spawn run without
// a lock held here. A subsystem is
// never re-entered: it is called from the data handler, the EOF handler and
// the resume in chan_tick, which never nest. Time and log lines come from the
// connection's owner (conn_now, conn_log).
#include "conn.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t OPEN_PROHIBITED = 1;
constexpr uint32_t OPEN_RESOURCE_SHORTAGE = 4;

// 1 while the connection's output (with the key-exchange queue) has room for
// another data packet below CONN_OUT_FILL.
bool conn_out_room(const conn *c)
{
    return c->out.len + c->hold.len < CONN_OUT_FILL;
}

// Sends the waiting bytes of buf as data messages (94, or 95 with type 1)
// within the window and the connection's room, each framed straight from
// buf into the connection's output; sent bytes are consumed.
void flush_stream(conn *c, chan *h, wbuf *buf, bool ext)
{
    while (buf->len != 0 && h->rwin > 0 && conn_out_room(c) && !c->dead) {
        size_t n = buf->len;
        if (n > h->rwin)
            n = h->rwin;
        if (n > h->rmaxpkt)
            n = h->rmaxpkt;
        if (n > CHAN_MAXPKT)
            n = CHAN_MAXPKT;
        uint8_t head[13];
        size_t hl = 0;
        head[hl++] = ext ? MSG_CHANNEL_EXTENDED_DATA : MSG_CHANNEL_DATA;
        be32_store(head + hl, h->rid);
        hl += 4;
        if (ext) {
            be32_store(head + hl, 1);
            hl += 4;
        }
        be32_store(head + hl, (uint32_t)n);
        hl += 4;
        send_payload_parts(c, head, hl, buf->p, n);
        h->rwin -= (uint32_t)n;
        h->bytes_out += n;
        wb_consume(buf, n);
    }
}

void open_failure(conn *c, uint32_t sender, uint32_t reason, const char *text)
{
    wbuf w;
    wb_init(&w, 128);
    wb_u8(&w, MSG_CHANNEL_OPEN_FAILURE);
    wb_u32(&w, sender);
    wb_u32(&w, reason);
    wb_cstr(&w, text);
    wb_cstr(&w, "");
    send_payload(c, &w);
    wb_free(&w);
}

// ---- subsystem calls --------------------------------------------------------------

bool sub_live(const chan *h)
{
    return h->kind == CHAN_SUBSYSTEM && h->sub != nullptr && !h->want_close;
}

// Applies the result of a call (qzsshs_sub_result; any negative value
// closes), and once the client's EOF was handed over the first ready closes.
void sub_result(chan *h, int rc)
{
    h->reserved = 0; // a reservation ends with the call
    if (rc < QZSSHS_READY) {
        h->want_close = 1;
        h->sub_wait = 0;
        return;
    }
    h->sub_wait = rc == QZSSHS_BACKED_UP;
    if (!h->sub_wait && h->eof_given)
        h->want_close = 1;
}

void sub_give_data(chan *h, const uint8_t *p, size_t n)
{
    sub_result(h, h->sub_ops.data(h->sub, p, (int)n, h->sub_ud));
}

// The client's EOF, handed over once; without an eof callback the channel
// closes at once.
void sub_give_eof(chan *h)
{
    h->eof_given = 1;
    if (h->sub_ops.eof == nullptr) {
        h->sub_wait = 0;
        h->want_close = 1;
        return;
    }
    sub_result(h, h->sub_ops.eof(h->sub, h->sub_ud));
}

// Room for len more bytes at the end of h's output (the caller checked that
// the channel takes them), recorded as h's reservation; NULL when out of
// memory, with the buffer as it was.
uint8_t *out_reserve(chan *h, size_t len)
{
    h->reserved = 0;
    if (wb_reserve(&h->out, len) != 0) {
        h->out.oom = 0;
        return nullptr;
    }
    h->reserved = len;
    return h->out.p + h->out.len;
}

// 1 when h's output cannot take len more bytes: its own cap, or the
// connection's budget spent.
bool out_refuses(const chan *h, size_t len)
{
    return len > CHAN_OUT_MAX - chan_out_waiting(h) || conn_out_held(h->c) >= CONN_BUDGET;
}

void refill_window(conn *c, chan *h)
{
    // The window is the only brake on client data: it is refilled only
    // while the subsystem is ready (what a backed-up one is handed stays
    // within what was left of the window), not while the connection holds
    // its whole budget (chan_tick tries again), and never after the
    // server's CLOSE.
    if (h->lwin >= CHAN_LWIN_REFILL || h->sub_wait || h->close_sent || conn_held(c) >= CONN_BUDGET)
        return;
    wbuf w;
    wb_init(&w, 16);
    wb_u8(&w, MSG_CHANNEL_WINDOW_ADJUST);
    wb_u32(&w, h->rid);
    wb_u32(&w, CHAN_LWIN - h->lwin);
    send_payload(c, &w);
    wb_free(&w);
    h->lwin = CHAN_LWIN;
}

// One resume of a backed-up subsystem whose channel has drained, and the
// window refill once it is ready again. Without a resume callback the drain
// itself makes it ready.
void chan_resume(conn *c, chan *h)
{
    if (!sub_live(h) || !h->sub_wait || !chan_drained(c, h))
        return;
    if (h->sub_ops.resume == nullptr)
        sub_result(h, QZSSHS_READY);
    else
        sub_result(h, h->sub_ops.resume(h->sub, h->sub_ud));
    if (!h->sub_wait && !h->want_close)
        refill_window(c, h);
}

// ---- message handlers ---------------------------------------------------------------

void global_request(conn *c, rbuf *r)
{
    char name[GLOBAL_NAME_CAP];
    if (rb_cstr(r, name, sizeof name) != 0) {
        conn_fail(c, DC_PROTOCOL, "bad GLOBAL_REQUEST");
        return;
    }
    const int want = rb_bool(r);
    if (std::strcmp(name, "keepalive@openssh.com") != 0 && std::strcmp(name, "no-more-sessions@openssh.com") != 0) {
        char nlog[GLOBAL_NAME_CAP];
        sanitize_log_token(nlog, sizeof nlog, name);
        conn_log(c, QZSSHS_LOG_INFO, "global request refused %s user=%s name=%s", c->ip, conn_user_log(c), nlog);
    }
    if (want && !r->err) {
        wbuf w;
        wb_init(&w, 16);
        wb_u8(&w, MSG_REQUEST_FAILURE);
        send_payload(c, &w);
        wb_free(&w);
    }
}

void channel_open(conn *c, rbuf *r)
{
    char type[CHAN_TYPE_CAP];
    const int tok = rb_cstr(r, type, sizeof type);
    const uint32_t sender = rb_u32(r);
    const uint32_t window = rb_u32(r);
    const uint32_t maxpkt = rb_u32(r);
    if (tok != 0 || r->err) {
        conn_fail(c, DC_PROTOCOL, "bad CHANNEL_OPEN");
        return;
    }
    if (std::strcmp(type, "session") != 0) {
        char tlog[CHAN_TYPE_CAP];
        sanitize_log_token(tlog, sizeof tlog, type);
        conn_log(c, QZSSHS_LOG_WARN, "channel open refused %s user=%s type=%s", c->ip, conn_user_log(c), tlog);
        open_failure(c, sender, OPEN_PROHIBITED, "only session channels are supported");
        return;
    }
    int l = 0;
    while (l < CHAN_MAX && c->ch[l].used)
        l++;
    if (l == CHAN_MAX) {
        open_failure(c, sender, OPEN_RESOURCE_SHORTAGE, "too many channels");
        return;
    }
    chan *h = &c->ch[l];
    std::memset(h, 0, sizeof *h);
    h->c = c;
    h->used = 1;
    h->lid = (uint32_t)l;
    h->rid = sender;
    h->rwin = window;
    h->rmaxpkt = maxpkt != 0 ? maxpkt : 1;
    h->lwin = CHAN_LWIN;
    wb_init(&h->out, CHAN_OUT_MAX);
    wb_init(&h->err, CHAN_ERR_MAX);
    wbuf w;
    wb_init(&w, 32);
    wb_u8(&w, MSG_CHANNEL_OPEN_CONFIRMATION);
    wb_u32(&w, sender);
    wb_u32(&w, h->lid);
    wb_u32(&w, CHAN_LWIN);
    wb_u32(&w, CHAN_MAXPKT);
    send_payload(c, &w);
    wb_free(&w);
}

void window_adjust(conn *c, rbuf *r)
{
    const uint32_t id = rb_u32(r);
    const uint32_t inc = rb_u32(r);
    chan *h = r->err ? nullptr : chan_get(c, id);
    if (h == nullptr) {
        conn_fail(c, DC_PROTOCOL, "bad WINDOW_ADJUST");
        return;
    }
    h->rwin = inc > UINT32_MAX - h->rwin ? UINT32_MAX : h->rwin + inc;
}

void channel_data(conn *c, int t, rbuf *r)
{
    const uint32_t id = rb_u32(r);
    if (t == MSG_CHANNEL_EXTENDED_DATA)
        (void)rb_u32(r); // data type code, ignored
    size_t n = 0;
    const uint8_t *d = rb_str(r, &n);
    chan *h = (d == nullptr || r->err) ? nullptr : chan_get(c, id);
    if (h == nullptr) {
        conn_fail(c, DC_PROTOCOL, "bad CHANNEL_DATA");
        return;
    }
    if (n > h->lwin) {
        conn_fail(c, DC_PROTOCOL, "channel window exceeded");
        return;
    }
    h->lwin -= (uint32_t)n;
    if (t == MSG_CHANNEL_DATA && sub_live(h) && !h->eof_given && n > 0)
        sub_give_data(h, d, n);
    refill_window(c, h);
}

void channel_eof(conn *c, rbuf *r)
{
    const uint32_t id = rb_u32(r);
    chan *h = r->err ? nullptr : chan_get(c, id);
    if (h == nullptr) {
        conn_fail(c, DC_PROTOCOL, "bad CHANNEL_EOF");
        return;
    }
    switch (h->kind) {
    case CHAN_SUBSYSTEM:
        if (h->eof_given)
            break; // a repeated EOF changes nothing
        if (!sub_live(h))
            h->want_close = 1;
        else
            sub_give_eof(h);
        break;
    case CHAN_COMMAND:
        break; // the command's output still flows; it closes when the command ends
    default:
        h->want_close = 1;
        break;
    }
}

void channel_close(conn *c, rbuf *r)
{
    const uint32_t id = rb_u32(r);
    chan *h = r->err ? nullptr : chan_get(c, id);
    if (h == nullptr) {
        conn_fail(c, DC_PROTOCOL, "bad CHANNEL_CLOSE");
        return;
    }
    if (chan_running_cmd(h)) {
        char argv[CHAN_ARGVLOG_CAP];
        sanitize_log_token(argv, sizeof argv, h->argvlog);
        conn_log(c, QZSSHS_LOG_INFO, "exec killed on close %s user=%s argv=[%s] bytes_out=%llu dur_ms=%llu", c->ip, c->user,
                 argv, (unsigned long long)h->bytes_out, (unsigned long long)(conn_now(c) - h->start_ms));
    }
    if (!h->close_sent) {
        chan_send_simple(c, h, MSG_CHANNEL_CLOSE);
        h->close_sent = 1;
    }
    chan_release(c, h);
}

// One program per channel, and none on a channel that is already closing
// (a client EOF before any program ends it): it would run unseen and its
// channel would report exit status 0 at once.
bool takes_program(const chan *h)
{
    return h->kind == CHAN_NONE && !h->want_close;
}

void req_subsystem(conn *c, chan *h, rbuf *r, int want)
{
    char name[CHAN_TYPE_CAP];
    if (rb_cstr(r, name, sizeof name) != 0 || !takes_program(h)) {
        chan_reply(c, h, want, 0);
        return;
    }
    char nlog[CHAN_TYPE_CAP];
    sanitize_log_token(nlog, sizeof nlog, name);
    conn_sub sub{};
    if (conn_find_subsystem(c, name, &sub) != 0) {
        conn_log(c, QZSSHS_LOG_WARN, "subsystem refused %s user=%s name=%s (not registered)", c->ip, c->user, nlog);
        chan_reply(c, h, want, 0);
        return;
    }
    h->kind = CHAN_SUBSYSTEM;
    h->sub_ops = sub.ops;
    h->sub_ud = sub.ud;
    h->sub = sub.ops.open != nullptr && sub.ops.data != nullptr ? sub.ops.open(c->user, h, h->sub_ud) : nullptr;
    if (h->sub != nullptr) {
        conn_log(c, QZSSHS_LOG_INFO, "subsystem %s user=%s name=%s", c->ip, c->user, nlog);
        chan_reply(c, h, want, 1);
        return;
    }
    h->kind = CHAN_NONE;
    h->sub_ops = qzsshs_sub_ops{};
    h->sub_ud = nullptr;
    conn_log(c, QZSSHS_LOG_ERROR, "subsystem refused %s user=%s name=%s (open returned NULL)", c->ip, c->user, nlog);
    chan_reply(c, h, want, 0);
}

// Asks the owner's policy, then its runner, for cmd on h; a refusal of
// either becomes the channel's stderr text and exit status 126.
void cmd_start(conn *c, chan *h, const char *cmd)
{
    const conn_cmds &x = c->env.cmds;
    void *plan = nullptr;
    char why[EXEC_WHY_TEXT + 1];
    why[0] = '\0';
    if (x.policy(c->env.ud, c->user, cmd, &plan, h->argvlog, sizeof h->argvlog, why, sizeof why) != 0) {
        exec_refuse(c, h, cmd, why);
        return;
    }
    h->kind = CHAN_COMMAND;
    h->start_ms = conn_now(c);
    why[0] = '\0';
    h->proc = x.spawn(c->env.ud, plan, why, sizeof why);
    if (h->proc == nullptr) {
        exec_refuse(c, h, cmd, why[0] ? why : "spawn failed");
        return;
    }
    char alog[CHAN_ARGVLOG_CAP];
    sanitize_log_token(alog, sizeof alog, h->argvlog);
    conn_log(c, QZSSHS_LOG_INFO, "exec start %s user=%s argv=[%s]", c->ip, c->user, alog);
}

// "exec": success is answered before the policy decides, so every refusal
// reaches the client as stderr text and exit status 126.
void req_exec(conn *c, chan *h, rbuf *r, int want)
{
    size_t n = 0;
    const uint8_t *p = rb_str(r, &n);
    if (p == nullptr || r->err || !takes_program(h)) {
        chan_reply(c, h, want, 0);
        return;
    }
    char cmd[CHAN_CMD_MAX + 1];
    const bool too_long = n > CHAN_CMD_MAX;
    const size_t keep = too_long ? CHAN_CMD_MAX : n;
    std::memcpy(cmd, p, keep);
    cmd[keep] = '\0';
    chan_reply(c, h, want, 1);
    if (too_long) {
        exec_refuse(c, h, cmd, "command too long");
        return;
    }
    if (std::memchr(cmd, 0, keep) != nullptr) {
        exec_refuse(c, h, cmd, "NUL in command");
        return;
    }
    if (!conn_config(c).exec_on) {
        exec_refuse(c, h, cmd, "exec is disabled");
        return;
    }
    cmd_start(c, h, cmd);
}

void channel_request(conn *c, rbuf *r)
{
    const uint32_t id = rb_u32(r);
    char type[CHAN_TYPE_CAP];
    const int tok = rb_cstr(r, type, sizeof type);
    const int want = rb_bool(r);
    if (tok != 0 || r->err) {
        conn_fail(c, DC_PROTOCOL, "bad CHANNEL_REQUEST");
        return;
    }
    chan *h = chan_get(c, id);
    if (h == nullptr) {
        conn_fail(c, DC_PROTOCOL, "CHANNEL_REQUEST for unknown channel");
        return;
    }
    if (h->close_sent)
        return;
    if (std::strcmp(type, "subsystem") == 0) {
        req_subsystem(c, h, r, want);
    } else if (std::strcmp(type, "exec") == 0) {
        req_exec(c, h, r, want);
    } else {
        char tlog[CHAN_TYPE_CAP];
        sanitize_log_token(tlog, sizeof tlog, type);
        conn_log(c, QZSSHS_LOG_INFO, "channel request refused %s user=%s type=%s", c->ip, conn_user_log(c), tlog);
        chan_reply(c, h, want, 0);
    }
}

} // namespace

chan *chan_get(conn *c, uint32_t id)
{
    if (id >= (uint32_t)CHAN_MAX || !c->ch[id].used)
        return nullptr;
    return &c->ch[id];
}

void chan_send_simple(conn *c, chan *h, uint8_t t)
{
    wbuf w;
    wb_init(&w, 16);
    wb_u8(&w, t);
    wb_u32(&w, h->rid);
    send_payload(c, &w);
    wb_free(&w);
}

void chan_reply(conn *c, chan *h, int want, int ok)
{
    if (want)
        chan_send_simple(c, h, ok ? MSG_CHANNEL_SUCCESS : MSG_CHANNEL_FAILURE);
}

int chan_running_cmd(const chan *h)
{
    return h->used && h->proc != nullptr && !h->proc_done;
}

int chan_drained(const conn *c, const chan *h)
{
    return chan_waiting(h) < CHAN_OUT_LOWAT && conn_out_held(c) < CONN_OUT_LOWAT;
}

size_t conn_out_held(const conn *c)
{
    size_t n = c->out.len + c->hold.len;
    for (int i = 0; i < CHAN_MAX; i++)
        if (c->ch[i].used)
            n += chan_waiting(&c->ch[i]);
    return n;
}

size_t conn_held(const conn *c)
{
    size_t n = conn_out_held(c);
    for (int i = 0; i < CHAN_MAX; i++) {
        const chan *h = &c->ch[i];
        if (!h->used)
            continue;
        // A backed-up subsystem holds at most what the client sent since the
        // last refill; a ready one has answered all of it.
        if (h->kind == CHAN_SUBSYSTEM && h->sub_wait)
            n += CHAN_LWIN - h->lwin;
    }
    return n;
}

namespace {

// False while the budget is spent and the connection's own output waits
// (the peer is not reading it), or while nothing the client could send
// would let anything move.
bool budget_wants_input(const conn *c)
{
    if (conn_held(c) < CONN_BUDGET)
        return true;
    if (c->out.len != 0)
        return false; // the peer is not reading what it was sent
    // Nothing on its way: read on if output waits for the client, for a
    // window or for the end of a key exchange; else the backed-up
    // subsystems have the room to answer what they hold.
    if (c->our_kexinit_sent || c->their_kexinit || c->hold.len != 0)
        return true;
    for (int i = 0; i < CHAN_MAX; i++) {
        const chan *h = &c->ch[i];
        if (h->used && h->rwin == 0 && chan_waiting(h) != 0)
            return true;
    }
    return false;
}

// A tick now would move what the owner's sending made possible.
bool ready_to_move(const conn *c)
{
    if (c->dead)
        return false;
    const bool room = conn_out_room(c);
    const bool refill = conn_held(c) < CONN_BUDGET;
    for (int i = 0; i < CHAN_MAX; i++) {
        const chan *h = &c->ch[i];
        if (!h->used || h->close_sent)
            continue;
        if (room && h->rwin > 0 && chan_waiting(h) != 0)
            return true; // output held back from the connection's
        const bool waiting = sub_live(h) && h->sub_wait;
        if (waiting && chan_drained(c, h))
            return true;
        if (!waiting && refill && h->lwin < CHAN_LWIN_REFILL)
            return true; // a refill held back by the budget
    }
    return false;
}

} // namespace

conn_wants conn_want(const conn *c)
{
    conn_wants w{};
    w.write = c->out.len != 0;
    w.deadline = conn_next_deadline(c);
    if (c->dead)
        return w;
    // While a login answer waits out its back-off what the client sends is
    // read after the answer went.
    w.read = c->auth_wait_until == 0 && budget_wants_input(c);
    w.tick_now = ready_to_move(c);
    return w;
}

void handle_channel_msg(conn *c, int t, rbuf *r, uint32_t seq)
{
    switch (t) {
    case MSG_GLOBAL_REQUEST:
        global_request(c, r);
        break;
    case MSG_REQUEST_SUCCESS:
    case MSG_REQUEST_FAILURE:
    case MSG_CHANNEL_SUCCESS:
    case MSG_CHANNEL_FAILURE:
        break;
    case MSG_CHANNEL_OPEN:
        channel_open(c, r);
        break;
    case MSG_CHANNEL_OPEN_CONFIRMATION:
    case MSG_CHANNEL_OPEN_FAILURE:
        conn_fail(c, DC_PROTOCOL, "unexpected channel open reply"); // the server never opens channels
        break;
    case MSG_CHANNEL_WINDOW_ADJUST:
        window_adjust(c, r);
        break;
    case MSG_CHANNEL_DATA:
    case MSG_CHANNEL_EXTENDED_DATA:
        channel_data(c, t, r);
        break;
    case MSG_CHANNEL_EOF:
        channel_eof(c, r);
        break;
    case MSG_CHANNEL_CLOSE:
        channel_close(c, r);
        break;
    case MSG_CHANNEL_REQUEST:
        channel_request(c, r);
        break;
    default:
        send_unimplemented(c, seq); // 83..89, 101..127
        break;
    }
}

void exec_refuse(conn *c, chan *h, const char *cmd, const char *why)
{
    h->kind = CHAN_REFUSED;
    char text[EXEC_WHY_TEXT + 1];
    const int n = std::snprintf(text, sizeof text, "qzsshs: exec refused: %s\n", why);
    if (n > 0)
        wb_put(&h->err, text, (size_t)n < sizeof text ? (size_t)n : sizeof text - 1);
    h->want_close = 1;
    h->exit_status = 126;
    char clog[CHAN_CMD_MAX + 1];
    sanitize_log_token(clog, sizeof clog, cmd);
    char wlog[EXEC_WHY_TEXT + 1];
    sanitize_log_token(wlog, sizeof wlog, why);
    conn_log(c, QZSSHS_LOG_WARN, "exec refused %s user=%s cmd=[%.200s] exit=126 why=%s", c->ip, c->user, clog, wlog);
}

void chan_flush(conn *c, chan *h)
{
    flush_stream(c, h, &h->out, false);
    flush_stream(c, h, &h->err, true);
    if (c->dead || !h->want_close || chan_waiting(h) != 0)
        return;
    if (!h->exit_sent && h->kind != CHAN_NONE) {
        wbuf w;
        wb_init(&w, 64);
        wb_u8(&w, MSG_CHANNEL_REQUEST);
        wb_u32(&w, h->rid);
        wb_cstr(&w, "exit-status");
        wb_u8(&w, 0);
        wb_u32(&w, (uint32_t)h->exit_status);
        send_payload(c, &w);
        wb_free(&w);
        h->exit_sent = 1;
    }
    if (!h->eof_sent) {
        chan_send_simple(c, h, MSG_CHANNEL_EOF);
        h->eof_sent = 1;
    }
    chan_send_simple(c, h, MSG_CHANNEL_CLOSE);
    h->close_sent = 1;
}

namespace {

// Output of a command counted against its cap: sent and waiting.
uint64_t cmd_pending(const chan *h)
{
    return h->bytes_out + h->out.len + h->err.len;
}

uint64_t cmd_cap(int exec_max_out)
{
    return exec_max_out > 0 ? (uint64_t)exec_max_out : 0;
}

// A connection at its budget (a client that does not drain its window gets
// there) stops the reading of a command's output: the child then blocks on
// its pipe.
bool cmd_reading_stopped(const conn *c, const chan *)
{
    return conn_out_held(c) >= CONN_BUDGET;
}

// How much of its output the next pump may read: what is left below the cap.
size_t cmd_room(const conn *c, const chan *h, int exec_max_out)
{
    const uint64_t pending = cmd_pending(h);
    const uint64_t cap = cmd_cap(exec_max_out);
    if (pending >= cap || cmd_reading_stopped(c, h))
        return 0;
    return (size_t)(cap - pending);
}

} // namespace


int conn_wait_fds(const conn *c, int *fds, int cap)
{
    if (c->dead)
        return 0;
    int max_out = -1; // looked up once a command runs
    int n = 0;
    for (int i = 0; i < CHAN_MAX && n + CONN_CMD_FDS <= cap; i++) {
        const chan *h = &c->ch[i];
        if (!chan_running_cmd(h))
            continue;
        if (max_out < 0)
            max_out = conn_config(c).exec_max_out;
        // A pipe the pump would not read from is left out: readable, it
        // would wake the owner again and again for nothing. At the cap it
        // stays in: more output there ends the command.
        const bool output = cmd_room(c, h, max_out) > 0 || cmd_pending(h) >= cmd_cap(max_out);
        n += c->env.cmds.wait_fds(c->env.ud, h->proc, output, fds + n);
    }
    return n;
}

uint64_t chan_cmd_deadline(const chan *h, int exec_timeout_ms)
{
    if (!chan_running_cmd(h) || exec_timeout_ms <= 0)
        return CONN_NO_DEADLINE;
    return h->start_ms + (uint64_t)exec_timeout_ms + 1; // chan_tick ends it once past
}

namespace {

// Ends the command on h for a limit: the message on its stderr, its status.
int cmd_stop(conn *c, chan *h, const char *m, int status)
{
    c->env.cmds.kill(c->env.ud, h->proc);
    wb_put(&h->err, m, std::strlen(m));
    return status;
}

// One pump of the command running on h, and its limits: the output cap
// and the time limit end it; its own end closes the channel.
void cmd_tick(conn *c, chan *h, int exec_max_out, int exec_timeout_ms)
{
    const conn_cmds &x = c->env.cmds;
    const uint64_t pending = cmd_pending(h);
    const uint64_t cap = cmd_cap(exec_max_out);
    const size_t room = cmd_room(c, h, exec_max_out);
    int status = 0;
    const int rc = x.pump(c->env.ud, h->proc, &h->out, &h->err, room, &status);
    const uint64_t dur = conn_now(c) - h->start_ms;
    // At the cap, a command still running is over it only once it wrote
    // more: output that ends exactly at the cap is no reason to kill.
    if (rc == 0 && room == 0 && pending >= cap && x.has_more(c->env.ud, h->proc))
        status = cmd_stop(c, h, "qzsshs: output cap reached, killed\n", 125);
    else if (rc == 0 && exec_timeout_ms > 0 && dur > (uint64_t)exec_timeout_ms)
        status = cmd_stop(c, h, "qzsshs: timeout, killed\n", 124);
    else if (rc < 0)
        status = 127;
    else if (rc == 0)
        return;
    h->proc_done = 1;
    h->exit_status = status;
    h->want_close = 1;
    char argv[CHAN_ARGVLOG_CAP];
    sanitize_log_token(argv, sizeof argv, h->argvlog);
    conn_log(c, QZSSHS_LOG_INFO, "exec end %s user=%s argv=[%s] exit=%d dur_ms=%llu bytes_out=%llu", c->ip, c->user,
             argv, status, (unsigned long long)dur, (unsigned long long)(h->bytes_out + chan_waiting(h)));
}

} // namespace

void chan_tick(conn *c, chan *h, int exec_max_out, int exec_timeout_ms)
{
    if (chan_running_cmd(h))
        cmd_tick(c, h, exec_max_out, exec_timeout_ms);
    if (h->close_sent)
        return;
    chan_flush(c, h);
    // What the subsystem writes goes out in this same tick: with nothing in
    // the connection's output the owner would not wake for it. While the
    // channel is drained, or drains again once flushed (the client's window
    // takes what was written), the subsystem is resumed again, so the
    // connection's output stays filled.
    for (int round = 0; round < CHAN_RESUME_ROUNDS; round++) {
        if (!sub_live(h) || !h->sub_wait || c->dead)
            break;
        if (!chan_drained(c, h)) {
            chan_flush(c, h);
            if (c->dead || !chan_drained(c, h))
                break;
        }
        const uint64_t before = h->bytes_out + chan_waiting(h);
        chan_resume(c, h);
        if (c->dead || h->bytes_out + chan_waiting(h) == before)
            break; // nothing written: ask again next tick
    }
    if (!h->close_sent && !c->dead)
        chan_flush(c, h);
    if (!h->close_sent && !c->dead)
        refill_window(c, h); // one held back by the budget
}

void chan_release(conn *c, chan *h)
{
    if (!h->used)
        return;
    if (h->kind == CHAN_SUBSYSTEM && h->sub != nullptr && h->sub_ops.close != nullptr)
        h->sub_ops.close(h->sub, h->sub_ud);
    if (h->proc != nullptr)
        c->env.cmds.release(c->env.ud, h->proc);
    wb_free(&h->out);
    wb_free(&h->err);
    std::memset(h, 0, sizeof *h);
    h->c = c;
}

// ---- channel output for subsystems ------------------------------------------------

extern "C" {

uint8_t *qzsshs_channel_reserve(void *handle, int len)
{
    chan *h = static_cast<chan *>(handle);
    if (h == nullptr || !h->used || len <= 0 || h->want_close || h->close_sent)
        return nullptr;
    h->reserved = 0;
    if (out_refuses(h, (size_t)len))
        return nullptr;
    return out_reserve(h, (size_t)len);
}

int qzsshs_channel_commit(void *handle, int len)
{
    chan *h = static_cast<chan *>(handle);
    if (h == nullptr || !h->used || len < 0 || (size_t)len > h->reserved)
        return -1;
    h->out.len += (size_t)len;
    h->reserved = 0;
    return len;
}

int qzsshs_channel_write(void *handle, const uint8_t *data, int len)
{
    chan *h = static_cast<chan *>(handle);
    if (h == nullptr || !h->used || len < 0 || (data == nullptr && len > 0))
        return -1;
    if (h->want_close || h->close_sent)
        return -2;
    if (out_refuses(h, (size_t)len))
        return -5;
    if (len == 0)
        return 0;
    uint8_t *room = out_reserve(h, (size_t)len);
    if (room == nullptr)
        return -5;
    std::memcpy(room, data, (size_t)len);
    h->c->dp_copied += (size_t)len;
    return qzsshs_channel_commit(h, len);
}

int qzsshs_channel_room(void *handle)
{
    const chan *h = static_cast<const chan *>(handle);
    if (h == nullptr || !h->used)
        return -1;
    // What one call writes waits in the channel until the tick after it
    // frames it: up to the channel's low-water mark (a resume always finds
    // room), and up to CONN_ROOM_MARK of the connection's output.
    const size_t held = conn_out_held(h->c);
    const size_t waiting = chan_waiting(h);
    if (h->want_close || h->close_sent || held >= CONN_ROOM_MARK || waiting >= CHAN_OUT_LOWAT)
        return 0;
    const size_t own = CHAN_OUT_LOWAT - waiting;
    return (int)(CONN_ROOM_MARK - held < own ? CONN_ROOM_MARK - held : own);
}

int qzsshs_channel_close(void *handle, int exit_status)
{
    chan *h = static_cast<chan *>(handle);
    if (h == nullptr || !h->used)
        return -1;
    h->exit_status = exit_status;
    h->want_close = 1;
    return 0;
}

} // extern "C"
