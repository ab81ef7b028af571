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

// The most one recv takes into the connection's input (or drops, while a
// close lingers).
constexpr size_t RECV_CHUNK = 16384;
constexpr size_t SEND_CHUNK = 1048576;
// A connection thread sleeps in poll until its socket, its wake descriptor,
// one of its commands' descriptors (conn_wait_fds: output to read, an exit)
// or its next deadline calls, as the engine wants (conn_want). Output that
// waits for the client's window or the budget waits for the socket:
// writable, or readable with the window adjust; a command's pipe is left out
// of the poll while its output could not be taken. Only right after a pass
// that sent something and left a tick able to move more does it not sleep.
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
    long r = plat_send(s, SERVER_IDENT.data(), SERVER_IDENT.size());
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
void linger_close(sock_t s, int wake, int slot)
{
    uint8_t buf[RECV_CHUNK];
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
        const ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && !plat_would_block()))
            return;
        if (n > 0)
            dropped += (size_t)n;
    }
}

// One connection thread's state: its socket and conn, and what the loop
// remembers between passes.
struct conn_loop {
    conn_arg a;
    conn *c = nullptr;
    int wake = -1;
    watch_rec *wrec = nullptr;
    cfg_snap snap;
    uint64_t stop_seen_ms = 0;
    bool sent_some = false;  // output went since the last poll
    bool ident_seen = false; // the client's line went to the watch record
    bool gone = false;       // the socket failed or the peer closed it
};

// How long the connection thread may sleep in poll: until the next
// deadline, or less while stopping or without a wake descriptor; -1 without
// end.
int poll_wait_ms(const conn_loop &l, uint64_t deadline)
{
    const uint64_t now = plat_now_ms();
    uint64_t until = deadline;
    if (l.stop_seen_ms != 0 && l.stop_seen_ms + STOP_DRAIN_MS + 1 < until)
        until = l.stop_seen_ms + STOP_DRAIN_MS + 1;
    int ms = -1;
    if (until != CONN_NO_DEADLINE)
        ms = until <= now ? 0 : until - now > 86400000u ? 86400000 : (int)(until - now);
    if (l.wake < 0 && (ms < 0 || ms > POLL_NOWAKE_MS))
        ms = POLL_NOWAKE_MS;
    return ms;
}

// A stop, an eviction or a kick from the host ends the connection. False
// once the loop is over: nothing is left to send, or a stop's drain time
// ran out.
bool heed_flags(conn_loop &l)
{
    conn *c = l.c;
    if (l.stop_seen_ms == 0 && stopping()) {
        l.stop_seen_ms = plat_now_ms();
        if (!c->dead)
            conn_fail(c, DC_BYAPP, "server shutting down");
    }
    const int told = c->dead ? 0 : slot_told(l.a.slot);
    if (told == 1)
        conn_fail(c, DC_EVICTED, EVICT_TEXT);
    else if (told == 2)
        conn_fail(c, DC_BYAPP, watch_kick_text());
    if (l.stop_seen_ms != 0 && c->out.len > 0 && plat_now_ms() - l.stop_seen_ms > STOP_DRAIN_MS)
        return false;
    return !(c->dead && c->out.len == 0);
}

// Sleeps until the socket, the wake descriptor, a command's descriptor or
// the deadline calls, as the engine wants (conn_want). A tick that output
// just sent made able to move more comes at once: every pass without a
// sleep follows bytes that went to the socket, so it never spins. The poll
// result, or -1 when poll failed.
int wait_for_work(conn_loop &l)
{
    const conn_wants w = conn_want(l.c);
    int want = w.read ? PLAT_POLL_IN : 0;
    if (w.write)
        want |= PLAT_POLL_OUT;
    int wait_ms = poll_wait_ms(l, w.deadline);
    if (l.sent_some && w.tick_now)
        wait_ms = 0;
    l.sent_some = false;
    int fds[CONN_WAIT_FDS_MAX];
    const int nfds = conn_wait_fds(l.c, fds, CONN_WAIT_FDS_MAX);
    const int pr = plat_poll_fds(l.a.s, want, l.wake, fds, nfds, wait_ms);
    if (pr < 0) {
        socket_failed(l.c, "poll", errno, &l.gone);
        return -1;
    }
    if (pr & PLAT_POLL_WAKE)
        plat_drain(l.wake); // the flags are read at the top of the loop
    return pr;
}

// Receives straight into the connection's input and has it consumed, then
// ticks; a socket that would block only ticks.
void take_input(conn_loop &l)
{
    conn *c = l.c;
    size_t room = RECV_CHUNK;
    uint8_t *at = conn_in_room(c, &room);
    if (at == nullptr)
        return;
    const ssize_t n = recv(l.a.s, at, room, 0);
    if (n == 0) {
        drop_output(c, "peer closed", &l.gone);
        return;
    }
    if (n < 0) {
        if (plat_would_block())
            conn_tick(c);
        else
            socket_failed(c, "recv", errno, &l.gone);
        return;
    }
    watch_wire(l.wrec, (uint64_t)n, 0);
    conn_received(c, (size_t)n);
    if (!l.ident_seen && c->got_version) {
        watch_ident(l.wrec, c->vc);
        l.ident_seen = true;
    }
    if (!c->dead)
        conn_tick(c);
}

// Sends what the connection's output holds until the socket would block.
// False when the loop is over: the send failed, or a dead connection's last
// output could not go within DRAIN_MS.
bool send_output(conn_loop &l)
{
    conn *c = l.c;
    while (c->out.len > 0) {
        const size_t n = c->out.len < SEND_CHUNK ? c->out.len : SEND_CHUNK;
        const long w = plat_send(l.a.s, c->out.p, n);
        if (w > 0) {
            watch_wire(l.wrec, 0, (uint64_t)w);
            wb_consume(&c->out, (size_t)w);
            l.sent_some = true;
            continue;
        }
        if (w < 0 && plat_would_block())
            break;
        socket_failed(c, "send", w < 0 ? errno : EPIPE, &l.gone);
        return true; // the next pass sees it dead with nothing to send
    }
    if (c->dead && c->out.len > 0) {
        const int wr = plat_poll1(l.a.s, PLAT_POLL_OUT, DRAIN_MS);
        if (wr <= 0 || !(wr & PLAT_POLL_OUT))
            return false;
    }
    return true;
}

// Moves bytes between the socket and the engine until the connection ends.
void serve(conn_loop &l)
{
    conn *c = l.c;
    plat_sock_nonblock(l.a.s);
    int one = 1;
    setsockopt(l.a.s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    slog(QZSSHS_LOG_INFO, "connect %s", l.a.ip);
    watch_connect(c);
    conn_start(c);
    while (heed_flags(l)) {
        const int pr = wait_for_work(l);
        if (pr < 0)
            break;
        snap_refresh(&l.snap); // before the tick, so a changed limit applies to it
        if (!c->dead) { // else only its last output is left to send
            if (pr & PLAT_POLL_IN)
                take_input(l);
            else
                conn_tick(c);
        }
        if (!send_output(l))
            break;
    }
}

// Logs the close, tells the host after the channels (and their sessions)
// are released, so a session's last events come before it, and lingers
// when the client should still get its last packets.
void finish(conn_loop &l)
{
    conn *c = l.c;
    slog(QZSSHS_LOG_INFO, "close %s user=%s: %s", l.a.ip, conn_user_log(c), c->why[0] ? c->why : "done");
    char why[sizeof c->why], user[sizeof c->user];
    std::snprintf(why, sizeof why, "%s", c->why[0] ? c->why : "done");
    sanitize_log_token(user, sizeof user, c->user);
    const bool authed = c->authed != 0;
    const bool linger = linger_wanted({l.gone, c->out.len > 0, stopping(), slot_evicted(l.a.slot) != 0});
    // Not listed while it lingers, but still counted, and still woken by
    // an eviction or a stop.
    slot_bind(l.a.slot, nullptr, l.wake);
    watch_bind(l.a.slot, nullptr);
    conn_free(c);
    l.c = nullptr;
    watch_disconnect(l.wrec, authed ? user : nullptr, why);
    if (linger)
        linger_close(l.a.s, l.wake, l.a.slot);
    slot_bind(l.a.slot, nullptr); // no more wake-ups: the descriptor closes below
}

void *conn_thread(void *argp)
{
    conn_loop l;
    l.a = *static_cast<conn_arg *>(argp);
    std::free(argp);
    config_take(&l.snap.k, &l.snap.gen);
    conn_env env{};
    env.config = snap_config;
    env.ud = &l.snap; // the other hooks are the server's own, which ignore it
    l.c = conn_new(l.a.s, l.a.ip, l.a.addr, &env);
    l.wake = l.c != nullptr ? plat_wake_open() : -1;
    l.wrec = l.c != nullptr ? watch_rec_new(l.a.ip, l.a.port) : nullptr;
    if (l.c != nullptr)
        l.c->watch = l.wrec;
    slot_bind(l.a.slot, l.c, l.wake);
    watch_bind(l.a.slot, l.wrec);
    if (l.c != nullptr) {
        serve(l);
        finish(l);
    }
    watch_rec_free(l.wrec);
    plat_wake_close(l.wake);
    // The socket goes last but for the slot: a client that sees its
    // connection closed finds the slot free a moment later.
    plat_sock_close(l.a.s);
    slot_release(l.a.slot);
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

// Loads the host keys and installs them with their texts; fp_ed and fp_rsa
// (G's sizes) get the fingerprints, fp_rsa empty without an RSA key. 0, or
// qzsshs_start's -4 with the error text set.
int install_keys(const char *hkpath, const char *rsapath, char *fp_ed, char *fp_rsa)
{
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
    char publine[sizeof G.publine];
    key_fingerprint(ed.blob, ed.bloblen, fp_ed, sizeof G.fp_ed);
    fp_rsa[0] = '\0';
    if (with_rsa)
        key_fingerprint(rsa.blob, rsa.bloblen, fp_rsa, sizeof G.fp_rsa);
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
    return 0;
}

// The port a bound socket got (the asked one when it cannot be read).
int bound_port(sock_t s, int asked)
{
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    if (getsockname(s, reinterpret_cast<sockaddr *>(&ss), &sl) != 0)
        return asked;
    if (ss.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    return asked;
}

// A listening, non-blocking socket on bind_ip:port in *out, its port in
// *bound. 0, or qzsshs_start's -1 / -3 with the error text set.
int open_listener(const char *bind_ip, int port, sock_t *out, int *bound)
{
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
    *bound = bound_port(s, port);
    plat_sock_nonblock(s);
    *out = s;
    return 0;
}

// Publishes the listener and starts the accept thread; on failure the
// socket is closed and G is as before. 0, or qzsshs_start's -3.
int start_accepting(sock_t s, int bound)
{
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
    if (plat_thread_start(&G.accept_thr, accept_thread, nullptr, 0) == 0)
        return 0;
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
    char fp_ed[sizeof G.fp_ed], fp_rsa[sizeof G.fp_rsa];
    int rc = install_keys(hkpath, rsapath, fp_ed, fp_rsa);
    if (rc != 0)
        return rc;
    sock_t s = -1;
    int bound = port;
    rc = open_listener(bind_ip, port, &s, &bound);
    if (rc != 0)
        return rc;
    rc = start_accepting(s, bound);
    if (rc != 0)
        return rc;
    slog(QZSSHS_LOG_INFO, "listening %s:%d hostkey %s%s%s", bind_ip, bound, fp_ed, fp_rsa[0] ? " rsa " : "", fp_rsa);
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
