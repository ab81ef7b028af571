// server_life — start and stop, the listener with its accept thread, and one
// thread per connection that moves bytes between the socket and its conn.
#include "conn.h"
#include "server.h"
#include "server_pwcheck.h"
#include "server_watch.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool linger_wanted(const linger_case &e)
{
    return !e.gone && !e.output_left && !e.stopping && !e.evicted;
}

namespace {

constexpr size_t RECV_CHUNK = 16384;
constexpr size_t SEND_CHUNK = 1048576;
// A connection thread sleeps in poll until its socket, its wake descriptor,
// one of its commands' descriptors (conn_wait_fds: output to read, an exit)
// or its next deadline (conn_next_deadline) calls. Output that waits for the
// client's window or the budget waits for the socket: writable, or readable
// with the window adjust; a command's pipe is left out of the poll while its
// output could not be taken. Only right after a pass that sent something
// and left a tick able to move more (conn_ready) does it not sleep at all.
// Without a wake descriptor (out of descriptors) it looks every
// POLL_NOWAKE_MS, so a stop or an eviction is still seen.
constexpr int POLL_NOWAKE_MS = 100;
static_assert(CONN_WAIT_FDS_MAX <= PLAT_POLL_FDS_MAX, "every command descriptor fits the poll");
constexpr int DRAIN_MS = 2000;
constexpr int STOP_WAIT_STEPS = 1001; // 10 ms each
// Once the server stops, a connection gets this long in all to hand its
// last output to the client: a client that keeps reading a trickle must not
// keep its thread (and so the stop) waiting for megabytes of queued replies.
constexpr uint64_t STOP_DRAIN_MS = DRAIN_MS;
// A connection the server ends is closed only after the client has had its
// last packets (when linger_wanted says so): the sending side is shut, and
// the client's input is read and dropped until it closes, for at most
// LINGER_MS and LINGER_MAX bytes. A close with unread input would answer
// with a reset, which can overtake the DISCONNECT that says why (a client
// ended mid-download still has READs on their way).
constexpr int LINGER_MS = 1000;
constexpr size_t LINGER_MAX = 1048576;
// After an accept that failed for want of descriptors or memory, the accept
// thread waits this long before it tries again; the pending connection keeps
// the listening socket readable, so without a pause it would spin.
constexpr int ACCEPT_BACKOFF_MS = 100;
// An evicted connection says goodbye with "too many connections" (RFC 4253).
constexpr int DC_EVICTED = 12;
constexpr const char EVICT_TEXT[] = "too many connections not logged in";

// The accept thread's hand-off to a connection thread.
struct conn_arg {
    sock_t s;
    int slot;           // its connection slot (conn_admit)
    uint8_t addr[16];
    char ip[64];
    int port;
};

// The peer in the 16-byte form (IPv4 IPv4-mapped), as text, and its port.
void peer_of(const sockaddr_storage *ss, uint8_t addr[16], char *ip, size_t ipcap, int *port)
{
    std::memset(addr, 0, 16);
    *port = 0;
    if (ss->ss_family == AF_INET) {
        const sockaddr_in *a = reinterpret_cast<const sockaddr_in *>(ss);
        *port = ntohs(a->sin_port);
        addr[10] = 0xff;
        addr[11] = 0xff;
        std::memcpy(addr + 12, &a->sin_addr, 4);
        if (inet_ntop(AF_INET, &a->sin_addr, ip, (socklen_t)ipcap) == nullptr)
            std::snprintf(ip, ipcap, "?");
    } else if (ss->ss_family == AF_INET6) {
        const sockaddr_in6 *a = reinterpret_cast<const sockaddr_in6 *>(ss);
        *port = ntohs(a->sin6_port);
        std::memcpy(addr, &a->sin6_addr, 16);
        if (inet_ntop(AF_INET6, &a->sin6_addr, ip, (socklen_t)ipcap) == nullptr)
            std::snprintf(ip, ipcap, "?");
    } else {
        std::snprintf(ip, ipcap, "?");
    }
}

// Copies text into dst unless dst already holds it.
void set_text(char *dst, size_t cap, const char *text)
{
    if (std::strncmp(dst, text, cap) != 0)
        std::snprintf(dst, cap, "%s", text);
}

// The stop flag is cleared again when a stop gives up waiting; a connection
// thread that was held up past that wait must still end, so "not running"
// counts as stopping too (no start happens while such a thread lives).
bool stopping()
{
    return G.stop.load(std::memory_order_acquire) != 0 || !G.running.load(std::memory_order_acquire);
}

void send_ident_and_close(sock_t s)
{
    // A client that reset the connection meanwhile gets nothing, and the
    // process no SIGPIPE.
    long r = plat_send(s, SERVER_IDENT_LINE, std::strlen(SERVER_IDENT_LINE));
    (void)r;
}

// The limits a connection thread hands its engine (conn_env::config): taken
// at the start and again only once their generation moved, which the change
// also wakes the thread for. So a pass of the loop reads one atomic, not
// G.mu.
struct cfg_snap {
    conn_cfg k{};
    uint64_t gen = 0;
};

void snap_config(void *ud, conn_cfg *out)
{
    *out = static_cast<const cfg_snap *>(ud)->k;
}

void snap_refresh(cfg_snap *s)
{
    if (config_gen() != s->gen)
        config_take(&s->k, &s->gen);
}

// The connection ends for a reason of the socket (the first reason stays):
// nothing more can be sent, and *gone records that the socket is done.
void drop_output(conn *c, const char *why, bool *gone)
{
    conn_fail(c, 0, why);
    wb_consume(&c->out, c->out.len);
    *gone = true;
}

// A socket call failed for good: the reason goes into the close line unless
// the connection already has one (a reset would otherwise read as "done").
void socket_failed(conn *c, const char *call, int e, bool *gone)
{
    char why[160];
    std::snprintf(why, sizeof why, "%s failed: %s", call, std::strerror(e));
    drop_output(c, why, gone);
}

// Shuts the sending side of s and reads what the peer still sends until it
// closes, LINGER_MS have passed or LINGER_MAX bytes were dropped. The slot
// and its wake descriptor (wake, -1 none) stay bound meanwhile, so the linger
// counts as the connection it was, and linger_wanted is asked again at each
// wake-up: an eviction or a stop ends it at once.
void linger_close(sock_t s, int wake, int slot, uint8_t *buf, size_t cap)
{
    if (shutdown(s, SHUT_WR) != 0)
        return;
    const uint64_t until = plat_now_ms() + LINGER_MS;
    size_t dropped = 0;
    while (dropped < LINGER_MAX) {
        const uint64_t now = plat_now_ms();
        if (now >= until)
            return;
        int ms = (int)(until - now);
        if (wake < 0 && ms > POLL_NOWAKE_MS)
            ms = POLL_NOWAKE_MS;
        const int pr = plat_poll_wake(s, PLAT_POLL_IN, wake, ms);
        if (pr < 0)
            return;
        if (pr & PLAT_POLL_WAKE)
            plat_drain(wake);
        if ((pr & PLAT_POLL_WAKE || wake < 0) &&
            !linger_wanted({false, false, stopping(), slot_evicted(slot) != 0}))
            return;
        if (!(pr & PLAT_POLL_IN))
            continue;
        const ssize_t n = recv(s, buf, cap, 0);
        if (n == 0 || (n < 0 && !plat_would_block()))
            return;
        if (n > 0)
            dropped += (size_t)n;
    }
}

// How long the connection thread may sleep in poll: until the next
// deadline, or less while stopping or without a wake descriptor; -1 without
// end.
int poll_wait_ms(const conn *c, bool have_wake, uint64_t stop_seen_ms)
{
    const uint64_t now = plat_now_ms();
    uint64_t until = conn_next_deadline(c);
    if (stop_seen_ms != 0 && stop_seen_ms + STOP_DRAIN_MS + 1 < until)
        until = stop_seen_ms + STOP_DRAIN_MS + 1;
    int ms = -1;
    if (until != CONN_NO_DEADLINE)
        ms = until <= now ? 0 : until - now > 86400000u ? 86400000 : (int)(until - now);
    if (!have_wake && (ms < 0 || ms > POLL_NOWAKE_MS))
        ms = POLL_NOWAKE_MS;
    return ms;
}

void *conn_thread(void *argp)
{
    conn_arg a = *static_cast<conn_arg *>(argp);
    std::free(argp);
    cfg_snap snap;
    config_take(&snap.k, &snap.gen);
    conn_env env{};
    env.config = snap_config;
    env.ud = &snap; // the other hooks are the server's own, which ignore it
    conn *c = conn_new(a.s, a.ip, a.addr, &env);
    const int wake = c != nullptr ? plat_wake_open() : -1;
    const bool have_wake = wake >= 0;
    watch_rec *wrec = c != nullptr ? watch_rec_new(a.ip, a.port) : nullptr;
    if (c != nullptr)
        c->watch = wrec;
    slot_bind(a.slot, c, wake);
    watch_bind(a.slot, wrec);
    if (c != nullptr) {
        plat_sock_nonblock(a.s);
        int one = 1;
        setsockopt(a.s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        slog(QZSSHS_LOG_INFO, "connect %s", a.ip);
        watch_connect(c);
        conn_start(c);
        uint8_t buf[RECV_CHUNK];
        uint64_t stop_seen_ms = 0;
        bool sent_some = false;  // output went since the last poll
        bool ident_seen = false; // the client's line went to the watch record
        bool gone = false;       // the socket failed or the peer closed it
        for (;;) {
            if (stop_seen_ms == 0 && stopping()) {
                stop_seen_ms = plat_now_ms();
                if (!c->dead)
                    conn_fail(c, DC_BYAPP, "server shutting down");
            }
            const int told = c->dead ? 0 : slot_told(a.slot);
            if (told == 1)
                conn_fail(c, DC_EVICTED, EVICT_TEXT);
            else if (told == 2)
                conn_fail(c, DC_BYAPP, watch_kick_text());
            if (stop_seen_ms != 0 && c->out.len > 0 && plat_now_ms() - stop_seen_ms > STOP_DRAIN_MS)
                break;
            const size_t pending = c->out.len;
            if (c->dead && pending == 0)
                break;
            // A client whose budget is spent while our output to it waits is
            // not read: its requests wait in the socket, not in memory. Once
            // some output went, a tick that it made possible (a backed-up
            // subsystem now drained, a held-back refill) comes at once. While
            // a login answer waits out its back-off the client is not read
            // either: what it sends meanwhile is read after the answer.
            const bool blocked = !c->dead && !conn_wants_input(c);
            const bool reading = !c->dead && !blocked && c->auth_wait_until == 0;
            int want = reading ? PLAT_POLL_IN : 0;
            if (c->dead || pending)
                want |= PLAT_POLL_OUT;
            // A tick that the output just sent made able to move more
            // (conn_ready) comes at once. Every pass without a sleep so
            // follows bytes that went to the socket: no spinning.
            int wait_ms = poll_wait_ms(c, have_wake, stop_seen_ms);
            if (sent_some && conn_ready(c))  // 0 once dead
                wait_ms = 0;
            sent_some = false;
            int fds[CONN_WAIT_FDS_MAX];
            const int nfds = conn_wait_fds(c, fds, CONN_WAIT_FDS_MAX);
            int pr = plat_poll_fds(a.s, want, wake, fds, nfds, wait_ms);
            if (pr < 0) {
                socket_failed(c, "poll", errno, &gone);
                break;
            }
            if (pr & PLAT_POLL_WAKE)
                plat_drain(wake); // the flags are read at the top of the loop
            snap_refresh(&snap);  // before the tick, so a changed limit applies to it
            if (!(pr & PLAT_POLL_IN)) {
                if (!c->dead)
                    conn_tick(c);
            } else if (!c->dead) {
                ssize_t n = recv(a.s, buf, sizeof buf, 0);
                if (n == 0) {
                    drop_output(c, "peer closed", &gone);
                    continue;
                }
                if (n < 0) {
                    if (plat_would_block()) {
                        conn_tick(c);
                    } else {
                        socket_failed(c, "recv", errno, &gone);
                        continue;
                    }
                } else {
                    watch_wire(wrec, (uint64_t)n, 0);
                    conn_feed(c, buf, (size_t)n);
                    if (!ident_seen && c->got_version) {
                        watch_ident(wrec, c->vc);
                        ident_seen = true;
                    }
                    if (!c->dead)
                        conn_tick(c);
                }
            }
            int broken = -1;  // errno of a failed send
            conn_out_seal(c);
            while (c->out.len > 0) {
                size_t n = c->out.len < SEND_CHUNK ? c->out.len : SEND_CHUNK;
                const long w = plat_send(a.s, c->out.p, n);
                if (w > 0) {
                    watch_wire(wrec, 0, (uint64_t)w);
                    wb_consume(&c->out, (size_t)w);
                    sent_some = true;
                    continue;
                }
                if (w < 0 && plat_would_block())
                    break;
                broken = w < 0 ? errno : EPIPE;
                break;
            }
            if (broken >= 0) {
                socket_failed(c, "send", broken, &gone);
                continue;
            }
            if (c->dead && c->out.len > 0) {
                int wr = plat_poll1(a.s, PLAT_POLL_OUT, DRAIN_MS);
                if (wr <= 0 || !(wr & PLAT_POLL_OUT))
                    break;
            }
        }
        qz_wipe(buf, sizeof buf);
        slog(QZSSHS_LOG_INFO, "close %s user=%s: %s", a.ip, conn_user_log(c), c->why[0] ? c->why : "done");
        // The host hears of the end after the channels (and their sessions)
        // are released, so a session's last events come before it.
        char why[sizeof c->why], user[sizeof c->user];
        std::snprintf(why, sizeof why, "%s", c->why[0] ? c->why : "done");
        sanitize_log_token(user, sizeof user, c->user);
        const bool authed = c->authed != 0;
        const bool linger = linger_wanted({gone, c->out.len > 0, stopping(), slot_evicted(a.slot) != 0});
        // Not listed while it lingers, but still counted, and still woken by
        // an eviction or a stop.
        slot_bind(a.slot, nullptr, wake);
        watch_bind(a.slot, nullptr);
        conn_free(c);
        watch_disconnect(wrec, authed ? user : nullptr, why);
        if (linger)
            linger_close(a.s, wake, a.slot, buf, sizeof buf);
        slot_bind(a.slot, nullptr); // no more wake-ups: the descriptor closes below
    }
    watch_rec_free(wrec);
    plat_wake_close(wake);
    // The socket goes last but for the slot: a client that sees its
    // connection closed finds the slot free a moment later.
    plat_sock_close(a.s);
    slot_release(a.slot);
    return nullptr;
}

// How log lines name the group of an address (or of a group key): its /64
// for IPv6, the address itself for IPv4.
const char *group_word(const uint8_t addr[16])
{
    return ip_is_v4(addr) ? "address" : "/64";
}

// Takes a slot for the connection or refuses it; an eviction is logged
// before the newcomer's "connect" line. True when admitted (*slot is set).
bool admit_or_refuse(sock_t s, const uint8_t addr[16], const char *ip, int *slot)
{
    const admit_verdict v = conn_admit(addr, ip);
    if (v.slot < 0) {
        send_ident_and_close(s);
        if (v.closing >= v.limit)
            slog(QZSSHS_LOG_WARN, "refused %s: too many connections (limit %d, %d evicted still closing)", ip, v.limit,
                 v.closing);
        else
            slog(QZSSHS_LOG_WARN, "refused %s: too many connections (limit %d, %d not logged in, %d from its %s)", ip,
                 v.limit, v.unauthed, v.own_held, group_word(addr));
        return false;
    }
    if (v.victim >= 0) {
        // Told first (conn_admit), withdrawn second: a password check of the
        // victim that waits its turn must not keep it and its slot that long.
        pwcheck_abandon(v.victim_seq);
        slog(QZSSHS_LOG_WARN, "evict %s: not logged in, connection limit %d reached, %d of %d not logged in from its %s, "
             "for %s",
             v.victim_ip, v.limit, v.victim_held, v.unauthed, group_word(v.victim_group), ip);
    }
    *slot = v.slot;
    return true;
}

// Sleeps in poll until a connection comes or the stop wakes it (the wake
// descriptor is never drained: a stopping server stays awake).
void *accept_thread(void *)
{
    bool starved = false;  // the last accept failed for want of resources
    sock_t ls;
    int wake;
    {
        plat_lock lk(G.mu);
        ls = G.lsock;
        wake = G.wake;
    }
    for (;;) {
        if (stopping())
            return nullptr;
        int pr = plat_poll_wake(ls, PLAT_POLL_IN, wake, -1);
        if (pr <= 0 || !(pr & PLAT_POLL_IN))
            continue;
        sockaddr_storage ss{};
        socklen_t sl = sizeof ss;
        sock_t s = accept(ls, reinterpret_cast<sockaddr *>(&ss), &sl);
        if (s < 0) {
            const int e = errno;
            if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
                // Logged once per episode; the clients already connected go on.
                if (!starved)
                    slog(QZSSHS_LOG_ERROR, "accept failed: %s", std::strerror(e));
                starved = true;
                plat_sleep_ms(ACCEPT_BACKOFF_MS);
            }
            continue;
        }
        starved = false;
        plat_sock_cloexec(s);
        plat_sock_nosigpipe(s);
        uint8_t addr[16];
        char ip[INET6_ADDRSTRLEN + 8];
        int port = 0;
        peer_of(&ss, addr, ip, sizeof ip, &port);
        if (!addr_allowed(addr)) {
            slog(QZSSHS_LOG_WARN, "refused %s: not in the client allow-list", ip);
            plat_sock_close(s);
            watch_refused(ip, port, "allow-list");
            continue;
        }
        if (!ip_rate_allow(addr)) {
            send_ident_and_close(s);
            slog(QZSSHS_LOG_WARN, "refused %s: pre-auth rate limit", ip);
            plat_sock_close(s);
            watch_refused(ip, port, "rate limit");
            continue;
        }
        int slot = -1;
        if (!admit_or_refuse(s, addr, ip, &slot)) {
            plat_sock_close(s);
            watch_refused(ip, port, "connection limit");
            continue;
        }
        conn_arg *a = static_cast<conn_arg *>(std::calloc(1, sizeof(conn_arg)));
        if (a != nullptr) {
            a->s = s;
            a->slot = slot;
            std::memcpy(a->addr, addr, 16);
            std::snprintf(a->ip, sizeof a->ip, "%.63s", ip);
            a->port = port;
        }
        if (a == nullptr || plat_thread_start(nullptr, conn_thread, a, 1) != 0) {
            std::free(a);
            plat_sock_close(s);
            slot_release(slot);
        }
    }
}

} // namespace

extern "C" {

int qzsshs_start(const char *bind_ip, int port, const char *hkpath, const char *rsapath)
{
    g_init();
    if (bind_ip == nullptr || !*bind_ip || hkpath == nullptr || !*hkpath || port < 0 || port > 65535) {
        set_err("start: bad argument");
        return -1;
    }
    bool busy;
    {
        // Connection threads of an earlier run that outlived its stop still
        // use the host key and the tables: the server is still stopping.
        plat_lock lk(G.mu);
        busy = G.running || G.nconns > 0;
    }
    if (busy) {
        set_err("start: already running");
        return -2;
    }
    // The keys are loaded aside and installed under G.mu, so that the
    // queries, which may run on any host thread, never see a half-made key.
    hostkey ed{}, rsa{};
    char err[256];
    err[0] = '\0';
    int krc = key_load_or_create_ed25519(hkpath, &ed, err, sizeof err);
    if (krc == 0 && rsapath != nullptr && *rsapath) {
        err[0] = '\0';
        krc = key_load_rsa(rsapath, &rsa, err, sizeof err);
    }
    if (krc != 0) {
        key_free(&ed);  // the record may be partly filled; it is unusable either way
        key_free(&rsa);
        {
            plat_lock lk(G.mu);
            key_free(&G.ed);
            key_free(&G.rsa);
            G.have_rsa = 0;
        }
        set_err("start: %s", err);
        return -4;
    }
    const int with_rsa = rsa.type != KEY_NONE;
    char fp_ed[sizeof G.fp_ed], fp_rsa[sizeof G.fp_rsa], publine[sizeof G.publine];
    key_fingerprint(ed.blob, ed.bloblen, fp_ed, sizeof fp_ed);
    fp_rsa[0] = '\0';
    if (with_rsa)
        key_fingerprint(rsa.blob, rsa.bloblen, fp_rsa, sizeof fp_rsa);
    char b64[128];
    if (b64_encode(ed.blob, ed.bloblen, b64, sizeof b64, 1) < 0)
        b64[0] = '\0';
    std::snprintf(publine, sizeof publine, "ssh-ed25519 %s qzsshs", b64);
    {
        plat_lock lk(G.mu);
        key_free(&G.ed);
        key_free(&G.rsa);
        G.ed = ed;    // the records move: G owns the RSA parts now
        G.rsa = rsa;
        G.have_rsa = with_rsa;
        // The texts are handed out without a lock: rewritten only when they
        // change, so a restart with the same keys leaves them untouched.
        set_text(G.fp_ed, sizeof G.fp_ed, fp_ed);
        set_text(G.fp_rsa, sizeof G.fp_rsa, fp_rsa);
        set_text(G.publine, sizeof G.publine, publine);
    }
    qz_wipe(&ed, sizeof ed);
    qz_wipe(&rsa, sizeof rsa);

    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    char portstr[16];
    std::snprintf(portstr, sizeof portstr, "%d", port);
    addrinfo *res = nullptr;
    if (getaddrinfo(bind_ip, portstr, &hints, &res) != 0 || res == nullptr) {
        if (res != nullptr)
            freeaddrinfo(res);
        set_err("start: bind address must be a numeric IP");
        return -1;
    }
    sock_t s = socket(res->ai_family, SOCK_STREAM, 0);
    if (s < 0) {
        freeaddrinfo(res);
        set_err("start: socket() failed");
        return -3;
    }
    plat_sock_cloexec(s);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(s, res->ai_addr, res->ai_addrlen) != 0 || listen(s, 16) != 0) {
        freeaddrinfo(res);
        plat_sock_close(s);
        set_err("start: cannot bind %s:%d", bind_ip, port);
        return -3;
    }
    freeaddrinfo(res);
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    int bound = port;
    if (getsockname(s, reinterpret_cast<sockaddr *>(&ss), &sl) == 0) {
        if (ss.ss_family == AF_INET)
            bound = ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
        else if (ss.ss_family == AF_INET6)
            bound = ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    }
    plat_sock_nonblock(s);
    const int wake = plat_wake_open();
    if (wake < 0) {
        plat_sock_close(s);
        set_err("start: wake descriptor failed");
        return -3;
    }
    {
        plat_lock lk(G.mu);
        G.port = bound;
        G.lsock = s;
        G.wake = wake;
        G.running = 1;
        G.stop = 0;
    }
    if (plat_thread_start(&G.accept_thr, accept_thread, nullptr, 0) != 0) {
        plat_sock_close(s);
        plat_wake_close(wake);
        {
            plat_lock lk(G.mu);
            G.running = 0;
            G.port = 0;
            G.lsock = -1;
            G.wake = -1;
        }
        set_err("start: thread failed");
        return -3;
    }
    slog(QZSSHS_LOG_INFO, "listening %s:%d hostkey %s%s%s", bind_ip, bound, fp_ed, with_rsa ? " rsa " : "", fp_rsa);
    return 0;
}

void qzsshs_stop(void)
{
    g_init();
    {
        plat_lock lk(G.mu);
        if (!G.running)
            return;
        G.stop = 1;
        plat_wake(G.wake);
        slots_wake_locked();
    }
    pwcheck_halt(); // queued password checks are abandoned: their connections end now
    plat_thread_join(G.accept_thr);
    sock_t ls;
    int wake;
    {
        plat_lock lk(G.mu);
        ls = G.lsock;
        G.lsock = -1;
        wake = G.wake;
        G.wake = -1;
    }
    plat_sock_close(ls);
    plat_wake_close(wake);
    for (int i = 0; i < STOP_WAIT_STEPS; i++) {
        {
            plat_lock lk(G.mu);
            if (G.nconns <= 0)
                break;
        }
        plat_sleep_ms(10);
    }
    pwcheck_resume(); // no verifier thread outlives the stop
    {
        plat_lock lk(G.mu);
        G.running = 0;
        G.stop = 0;
        G.port = 0;
    }
    slog(QZSSHS_LOG_INFO, "stopped");
}

int qzsshs_is_running(void)
{
    g_init();
    plat_lock lk(G.mu);
    return G.running;
}

int qzsshs_port(void)
{
    g_init();
    plat_lock lk(G.mu);
    return G.running ? G.port : 0;
}

int qzsshs_session_count(void)
{
    g_init();
    plat_lock lk(G.mu);
    return G.nconns;
}

// The host-key texts: whether a key is loaded is read under G.mu; the text
// itself is read by the caller after the call, unlocked, and changes only at
// a start that loads a different key.
const char *qzsshs_host_fingerprint(void)
{
    g_init();
    plat_lock lk(G.mu);
    return G.ed.type != KEY_NONE ? G.fp_ed : "";
}

const char *qzsshs_host_fingerprint_rsa(void)
{
    g_init();
    plat_lock lk(G.mu);
    return G.have_rsa ? G.fp_rsa : "";
}

const char *qzsshs_host_pubkey_line(void)
{
    g_init();
    plat_lock lk(G.mu);
    return G.ed.type != KEY_NONE ? G.publine : "";
}

} // extern "C"
