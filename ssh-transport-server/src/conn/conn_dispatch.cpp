// conn_dispatch — routing of verified payloads with the per-phase filters,
// the service request, and the connection timers.
#include "conn.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Takes one verified payload at a time and decides whether the connection may act on it now, then
// runs the connection's timers between packets. For a payload, dispatch sorts the type byte into a
// class, checks that class against the mask of the current phase and calls the class's handler.
// The phase is not stored but worked out from the key exchange flags in conn, which the handlers
// and send_kexinit change. conn_tick applies the deadlines, and conn_next_deadline tells the owner
// when the next tick is due, so both must read the timers in the same way.
int service_request(conn *c, rbuf *r)
{
    char name[64];
    bool ok = rb_cstr(r, name, sizeof name) == 0;
    // A repeated request is accepted again until login succeeds. After that, even the right name
    // ends the connection.
    if (ok && std::strcmp(name, "ssh-userauth") == 0 && !c->authed) {
        c->svc_userauth = 1;
        wbuf w;
        wb_init(&w, 64);
        wb_u8(&w, MSG_SERVICE_ACCEPT);
        wb_cstr(&w, "ssh-userauth");
        send_payload(c, &w);
        wb_free(&w);
        return 0;
    }
    return conn_refuse(c, DC_SERVICE, "service not available");
}

} // namespace

void send_unimplemented(conn *c, uint32_t seq)
{
    wbuf w;
    wb_init(&w, 16);
    wb_u8(&w, MSG_UNIMPLEMENTED);
    wb_u32(&w, seq);
    send_payload(c, &w);
    wb_free(&w);
}

// Makes text from the client fit for one log line. Control bytes become '?', bytes from 0x80 up
// pass unchanged, and a null src gives an empty string. With cap 4, "ab\ncd" becomes "ab?", since
// one byte is kept for the terminator.
void sanitize_log_token(char *dst, size_t cap, const char *src)
{
    if (dst == nullptr || cap == 0)
        return;
    size_t i = 0;
    if (src != nullptr) {
        for (; i + 1 < cap && src[i] != '\0'; i++) {
            unsigned char b = (unsigned char)src[i];
            dst[i] = (b < 0x20 || b == 0x7f) ? '?' : (char)b;
        }
    }
    dst[i] = '\0';
}

// kex_done raises kex_count and clears the flags read here, which moves a finished exchange to
// open. Before the first exchange ends, only the client's KEXINIT counts, whether or not ours is
// out.
conn_phase conn_phase_of(const conn *c)
{
    if (c->kex_count == 0) {
        if (!c->their_kexinit)
            return conn_phase::before_kexinit;
        return c->strict ? conn_phase::first_kex_strict : conn_phase::first_kex;
    }
    if (c->their_kexinit && !c->newkeys_rcvd)
        return conn_phase::rekey;
    return c->our_kexinit_sent ? conn_phase::rekey_offered : conn_phase::open;
}

namespace {

constexpr uint8_t bit(msg_class k) { return (uint8_t)(1u << (unsigned)k); }
constexpr uint8_t KEX_OWN = bit(msg_class::kexinit) | bit(msg_class::newkeys) | bit(msg_class::kex);
// Service, userauth, connection and unknown messages are left out, so they are refused during an
// exchange rather than answered with UNIMPLEMENTED.
constexpr uint8_t TRANSPORT = bit(msg_class::generic) | KEX_OWN;
constexpr uint8_t ANY = 0xff;
static_assert(MSG_CLASS_COUNT <= 8, "a class is one bit of the mask");

// A table indexed by an enum: `count` rows, row i the one whose key is i.
template <class Row, size_t N, class Key>
constexpr bool indexed_by(const Row (&rows)[N], int count, Key key)
{
    if ((int)N != count)
        return false;
    for (int i = 0; i < count; i++)
        if ((int)key(rows[i]) != i)
            return false;
    return true;
}

// The message classes a phase lets through to their handlers, and the
// disconnect text for the rest (strict rules: the terrapin fix).
struct phase_rule {
    conn_phase phase;
    uint8_t allowed;
    const char *refusal;
};
// The strict row lacks the generic bit, so even IGNORE or DEBUG ends the connection there. Rows
// with ANY need no text because their mask refuses nothing.
constexpr phase_rule PHASE_RULES[] = {
    {conn_phase::before_kexinit, TRANSPORT, "message before KEXINIT"},
    {conn_phase::first_kex, TRANSPORT, "non-transport message during key exchange"},
    {conn_phase::first_kex_strict, KEX_OWN, "strict KEX: unexpected message during initial key exchange"},
    {conn_phase::open, ANY, nullptr},
    // Our KEXINIT being out holds back what we send, not what we take.
    {conn_phase::rekey_offered, ANY, nullptr},
    {conn_phase::rekey, TRANSPORT, "non-transport message during key exchange"},
};
static_assert(indexed_by(PHASE_RULES, CONN_PHASE_COUNT, [](const phase_rule &r) { return r.phase; }),
              "one row per phase, in the order of the enum");

// One handler per message class, for a message its phase let through. 0
// processed, -1 the connection ended.
using route_fn = int (*)(conn *c, int t, rbuf *r, uint32_t seq);

int route_generic(conn *c, int t, rbuf *, uint32_t)
{
    if (t == MSG_DISCONNECT)
        return conn_refuse(c, 0, "client disconnected");
    return 0; // IGNORE, UNIMPLEMENTED, DEBUG
}

int route_service(conn *c, int, rbuf *r, uint32_t) { return service_request(c, r); }
int route_kexinit(conn *c, int, rbuf *r, uint32_t seq) { return handle_kexinit(c, r, seq); }
int route_newkeys(conn *c, int, rbuf *, uint32_t) { return handle_newkeys(c); }

int route_kex(conn *c, int t, rbuf *r, uint32_t)
{
    if (t != MSG_KEX_INIT)
        return conn_refuse(c, DC_PROTOCOL, "unexpected KEX message");
    return handle_kex_init(c, r);
}

int route_userauth(conn *c, int t, rbuf *r, uint32_t)
{
    if (!c->svc_userauth)
        return conn_refuse(c, DC_PROTOCOL, "userauth before service request");
    if (t != MSG_USERAUTH_REQUEST)
        return conn_refuse(c, DC_PROTOCOL, "unexpected userauth message");
    return handle_userauth(c, r);
}

int route_connection(conn *c, int t, rbuf *r, uint32_t seq)
{
    if (!c->authed)
        return conn_refuse(c, DC_PROTOCOL, "connection protocol before authentication");
    // The handler's outcome is read from the dead flag, as its call gives no result here.
    handle_channel_msg(c, t, r, seq);
    return c->dead ? -1 : 0;
}

int route_other(conn *c, int, rbuf *, uint32_t seq)
{
    send_unimplemented(c, seq);
    return c->dead ? -1 : 0;
}

struct route {
    msg_class cls;
    route_fn fn;
};
constexpr route ROUTES[] = {
    {msg_class::generic, route_generic},   {msg_class::service, route_service},
    {msg_class::kexinit, route_kexinit},   {msg_class::newkeys, route_newkeys},
    {msg_class::kex, route_kex},           {msg_class::userauth, route_userauth},
    {msg_class::connection, route_connection}, {msg_class::other, route_other},
};
static_assert(indexed_by(ROUTES, MSG_CLASS_COUNT, [](const route &r) { return r.cls; }),
              "one route per class, in the order of the enum");

} // namespace

int dispatch(conn *c, const uint8_t *payload, size_t n, uint32_t seq)
{
    if (n == 0)
        return conn_refuse(c, DC_PROTOCOL, "empty packet");
    const int t = payload[0];
    rbuf r;
    rb_init(&r, payload + 1, n - 1);
    // Set before the filters, so a skipped or ignored message also restarts the idle time. An
    // empty packet does not.
    c->last_rx_ms = conn_now(c);

    const msg_class k = class_of(t);
    // The flag is set by handle_kexinit and used up by one message of the kex class. This must
    // come before routing, or the wrong guess would be taken as the real init and the client's
    // second init refused.
    if (c->ignore_next_kex && k == msg_class::kex) {
        c->ignore_next_kex = 0; // the client's wrong guess
        return 0;
    }
    const phase_rule &rule = PHASE_RULES[(int)conn_phase_of(c)];
    if ((rule.allowed & bit(k)) == 0)
        return conn_refuse(c, DC_PROTOCOL, rule.refusal);
    return ROUTES[(int)k].fn(c, t, &r, seq);
}

uint64_t conn_now(const conn *c)
{
    return c->env.now_ms(c->env.ud);
}

conn_cfg conn_config(const conn *c)
{
    // Zeroed first, so a limit the owner leaves unset reads as 0, which turns the timers below
    // off.
    conn_cfg k{};
    c->env.config(c->env.ud, &k);
    return k;
}

void conn_log(const conn *c, int level, const char *fmt, ...)
{
    char line[CONN_LOG_WIDTH];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    c->env.log(c->env.ud, level, line);
}

int conn_find_subsystem(const conn *c, const char *name, conn_sub *out)
{
    return c->env.find_subsystem(c->env.ud, name, out);
}

namespace {

bool cmd_running(const conn *c)
{
    for (int i = 0; i < CHAN_MAX; i++)
        if (c->ch[i].used && chan_running_cmd(&c->ch[i]))
            return true;
    return false;
}

// Seconds after a start, in milliseconds; never wraps.
uint64_t after_s(uint64_t from, long long s)
{
    const uint64_t d = (uint64_t)s * 1000u;
    // The room left is compared before adding, so the sum stays in range. From 5000 with 10
    // seconds the result is 15000.
    return from > CONN_NO_DEADLINE - d ? CONN_NO_DEADLINE : from + d;
}

// The timers of conn_tick as absolute times; CONN_NO_DEADLINE when off. A
// timer fires once the time is past its deadline.
struct timers {
    uint64_t grace = CONN_NO_DEADLINE;
    uint64_t idle = CONN_NO_DEADLINE;
    uint64_t rekey = CONN_NO_DEADLINE;
};

// Grace counts from the start of the connection, so traffic cannot extend it. Idle is off while a
// command runs, but still counts from the last packet received once it ends. The rekey timer runs
// in the open phase only, so an offer already sent is not repeated.
timers timers_of(const conn *c, const conn_cfg &k)
{
    timers t;
    if (!c->authed && k.grace_s > 0)
        t.grace = after_s(c->born_ms, k.grace_s);
    if (k.idle_s > 0 && !cmd_running(c))
        t.idle = after_s(c->last_rx_ms, k.idle_s);
    if (k.rekey_s > 0 && conn_phase_of(c) == conn_phase::open)
        t.rekey = after_s(c->kex_start_ms, k.rekey_s);
    return t;
}

// Sends the login answer that waited out the back-off, then reads the input
// that arrived meanwhile.
void auth_wait_end(conn *c)
{
    // Copied and cleared before the calls below, so that a new wait set during them is not erased.
    const int final = c->auth_wait_final;
    c->auth_wait_until = 0;
    c->auth_wait_final = 0;
    auth_answer(c, final);
    if (!c->dead)
        conn_feed(c, nullptr, 0);
}

} // namespace

uint64_t conn_next_deadline(const conn *c)
{
    if (c->dead)
        return CONN_NO_DEADLINE;
    const conn_cfg k = conn_config(c);
    const timers t = timers_of(c, k);
    uint64_t d = t.grace < t.idle ? t.grace : t.idle;
    if (t.rekey < d)
        d = t.rekey;
    // A deadline is reached once the time is past it (see conn_tick).
    if (d != CONN_NO_DEADLINE)
        d++;
    // The login wait ends at its exact time, since tick_step tests it with >=, so it gets no extra
    // millisecond.
    if (c->auth_wait_until != 0 && c->auth_wait_until < d)
        d = c->auth_wait_until;
    for (int i = 0; i < CHAN_MAX; i++) {
        const uint64_t cmd = chan_cmd_deadline(&c->ch[i], k.exec_timeout_ms);
        if (cmd < d)
            d = cmd;
    }
    return d;
}

uint64_t conn_grace_deadline(const conn *c)
{
    const uint64_t grace = timers_of(c, conn_config(c)).grace;
    return grace == CONN_NO_DEADLINE ? grace : grace + 1; // the tick ends it once past
}

namespace {

void tick_step(conn *c)
{
    const conn_cfg k = conn_config(c);
    const uint64_t now = conn_now(c);
    // Comes first because the answer may complete the login, which switches the grace timer off
    // before it is tested below.
    if (c->auth_wait_until != 0 && now >= c->auth_wait_until) {
        auth_wait_end(c);
        if (c->dead)
            return;
    }
    for (int i = 0; i < CHAN_MAX && !c->dead; i++)
        if (c->ch[i].used)
            chan_tick(c, &c->ch[i], k.exec_max_out, k.exec_timeout_ms);
    if (c->dead)
        return;

    // Worked out after the channels have ticked, since a command that has just ended there no
    // longer holds back the idle timer.
    const timers t = timers_of(c, k);
    if (now > t.grace) {
        conn_fail(c, DC_BYAPP, "login grace time exceeded");
        return;
    }
    if (now > t.idle) {
        conn_fail(c, DC_BYAPP, "idle timeout");
        return;
    }
    if (conn_phase_of(c) == conn_phase::open) {
        // The byte limit has no deadline of its own and is noticed at whichever tick comes next.
        bool by_bytes = k.rekey_bytes > 0 && c->kex_bytes > (uint64_t)k.rekey_bytes;
        bool by_time = now > t.rekey;
        if (by_bytes || by_time) {
            conn_log(c, QZSSHS_LOG_INFO, "rekey %s (bytes=%llu)", c->ip, (unsigned long long)c->kex_bytes);
            // This sets our_kexinit_sent, so the phase leaves open and later ticks do not send a
            // second KEXINIT.
            send_kexinit(c);
        }
    }
}

} // namespace

void conn_tick(conn *c)
{
    if (c->dead)
        return;
    tick_step(c);
    // Runs even when the step has just ended the connection.
    conn_out_seal(c);
}
