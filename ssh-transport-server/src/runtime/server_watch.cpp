// server_watch — what the host may see of the clients: the event hook, the
// per-connection records behind qzsshs_clients, and ending a connection on
// the host's word.
//
// The hook and its context are read under HOOKMU (a leaf) and called with no
// lock held. A record's texts are written under G.mu, its byte counters by
// its connection thread alone; the snapshot reads both under G.mu while the
// slot points at the record, and the thread unbinds it before freeing it.
#include "conn.h"
#include "qzsshs_watch.h"
#include "server.h"
#include "server_pwcheck.h"
#include "server_watch.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

struct watch_rec {
    int id;
    int port;
    int64_t since;             // Unix seconds
    char ip[64];
    int authed;                // texts below: under G.mu
    char user[AUTH_USER_CAP];
    char method[16];
    char client[QZSSHS_CLIENT_TEXT];
    std::atomic<uint64_t> in;  // written by the connection thread only
    std::atomic<uint64_t> out;
};

namespace {

// The client's text for the host is cut where the snapshot's field ends.
static_assert(sizeof(watch_rec::client) == sizeof(qzsshs_client_info::client));
static_assert(sizeof(watch_rec::user) == sizeof(qzsshs_client_info::user));
static_assert(sizeof(watch_rec::method) == sizeof(qzsshs_client_info::method));
static_assert(sizeof(watch_rec::ip) == sizeof(qzsshs_client_info::addr));

constexpr const char KICK_TEXT[] = "disconnected by the host application";

pthread_mutex_t HOOKMU = PTHREAD_MUTEX_INITIALIZER;
qzsshs_event_fn s_hook;
void *s_hook_ud;
std::atomic<int> s_next_id{0};

void emit(const qzsshs_event &ev)
{
    qzsshs_event_fn fn;
    void *ud;
    {
        plat_lock lk(HOOKMU);
        fn = s_hook;
        ud = s_hook_ud;
    }
    if (fn != nullptr)
        fn(&ev, ud);
}

qzsshs_event event_of(int kind, const conn *c)
{
    qzsshs_event ev{};
    ev.kind = kind;
    ev.addr = c->ip;
    if (c->watch != nullptr) {
        ev.id = c->watch->id;
        ev.port = c->watch->port;
    }
    return ev;
}

// The next id: 1, 2, ... and never 0 or negative, even after 2^31 clients.
int next_id()
{
    int id = s_next_id.fetch_add(1, std::memory_order_relaxed) + 1;
    while (id <= 0) {
        int cur = s_next_id.load(std::memory_order_relaxed);
        if (cur <= 0)
            s_next_id.compare_exchange_weak(cur, 1, std::memory_order_relaxed);
        id = s_next_id.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    return id;
}

} // namespace

watch_rec *watch_rec_new(const char *ip, int port)
{
    watch_rec *w = new (std::nothrow) watch_rec{};
    if (w == nullptr)
        return nullptr;
    w->id = next_id();
    w->port = port;
    w->since = plat_wall_ms() / 1000;
    std::snprintf(w->ip, sizeof w->ip, "%s", ip != nullptr ? ip : "?");
    return w;
}

void watch_rec_free(watch_rec *w)
{
    delete w;
}

int watch_id(const watch_rec *w)
{
    return w != nullptr ? w->id : 0;
}

void watch_bind(int slot, watch_rec *w)
{
    plat_lock lk(G.mu);
    if (slot >= 0 && slot < MAX_SLOTS && G.slots[slot].used)
        G.slots[slot].w = w;
}

void watch_wire(watch_rec *w, uint64_t in, uint64_t out)
{
    if (w == nullptr)
        return;
    // One writer: a load and a store, no locked read-modify-write.
    if (in != 0)
        w->in.store(w->in.load(std::memory_order_relaxed) + in, std::memory_order_relaxed);
    if (out != 0)
        w->out.store(w->out.load(std::memory_order_relaxed) + out, std::memory_order_relaxed);
}

void watch_ident(watch_rec *w, const char *vc)
{
    if (w == nullptr)
        return;
    char t[sizeof w->client];
    sanitize_log_token(t, sizeof t, vc);
    plat_lock lk(G.mu);
    std::memcpy(w->client, t, sizeof t);
}

int slot_told(int slot)
{
    // The slot is its caller's own until the caller releases it: what it was
    // told is published with the change (slot_tell_locked), no lock needed.
    if (slot < 0 || slot >= MAX_SLOTS)
        return 0;
    return G.told[slot].load(std::memory_order_acquire);
}

void watch_refused(const char *ip, int port, const char *reason)
{
    qzsshs_event ev{};
    ev.kind = QZSSHS_EV_REFUSED;
    ev.addr = ip;
    ev.port = port;
    ev.reason = reason;
    emit(ev);
}

void watch_connect(const conn *c)
{
    emit(event_of(QZSSHS_EV_CONNECT, c));
}

void watch_login(const conn *c, const char *method)
{
    char ulog[AUTH_USER_CAP];
    sanitize_log_token(ulog, sizeof ulog, c->user);
    if (c->watch != nullptr) {
        plat_lock lk(G.mu);
        std::memcpy(c->watch->user, ulog, sizeof ulog);
        std::snprintf(c->watch->method, sizeof c->watch->method, "%s", method);
        c->watch->authed = 1;
    }
    qzsshs_event ev = event_of(QZSSHS_EV_LOGIN, c);
    ev.user = ulog;
    ev.method = method;
    emit(ev);
}

void watch_login_failed(const conn *c, const char *user, const char *method)
{
    char ulog[AUTH_USER_CAP];
    sanitize_log_token(ulog, sizeof ulog, user);
    qzsshs_event ev = event_of(QZSSHS_EV_LOGIN_FAILED, c);
    ev.user = ulog;
    ev.method = method;
    emit(ev);
}

void watch_lockout(const conn *c)
{
    qzsshs_event ev = event_of(QZSSHS_EV_REFUSED, c);
    ev.reason = "lock-out";
    emit(ev);
}

void watch_disconnect(const watch_rec *w, const char *user, const char *reason)
{
    if (w == nullptr)
        return;
    qzsshs_event ev{};
    ev.kind = QZSSHS_EV_DISCONNECT;
    ev.id = w->id;
    ev.addr = w->ip;
    ev.port = w->port;
    ev.user = user;
    ev.reason = reason;
    emit(ev);
}

extern "C" {

void qzsshs_set_event_hook(qzsshs_event_fn fn, void *ud)
{
    plat_lock lk(HOOKMU);
    s_hook = fn;
    s_hook_ud = ud;
}

int qzsshs_clients(qzsshs_client_info *out, int cap)
{
    g_init();
    if (out == nullptr || cap <= 0)
        return 0;
    int n = 0;
    {
        plat_lock lk(G.mu);
        for (int i = 0; i < MAX_SLOTS && n < cap; i++) {
            const conn_slot &s = G.slots[i];
            if (!s.used || s.w == nullptr)
                continue;
            const watch_rec &w = *s.w;
            qzsshs_client_info &o = out[n++];
            o.id = w.id;
            std::memcpy(o.addr, w.ip, sizeof o.addr);
            o.port = w.port;
            o.authed = w.authed;
            std::memcpy(o.user, w.user, sizeof o.user);
            std::memcpy(o.method, w.method, sizeof o.method);
            std::memcpy(o.client, w.client, sizeof o.client);
            o.since = w.since;
            o.bytes_in = w.in.load(std::memory_order_relaxed);
            o.bytes_out = w.out.load(std::memory_order_relaxed);
        }
    }
    std::sort(out, out + n, [](const qzsshs_client_info &a, const qzsshs_client_info &b) {
        return a.id < b.id;
    });
    return n;
}

int qzsshs_disconnect_client(int id)
{
    g_init();
    char ip[64] = "";
    bool found = false;
    uint64_t seq = 0;
    if (id > 0) {
        plat_lock lk(G.mu);
        for (int i = 0; i < MAX_SLOTS; i++) {
            conn_slot &s = G.slots[i];
            if (!s.used || s.w == nullptr || s.w->id != id)
                continue;
            s.kick = 1;
            slot_tell_locked(i);
            seq = s.seq;
            plat_wake(s.wake1 - 1);
            std::memcpy(ip, s.w->ip, sizeof ip);
            found = true;
            break;
        }
    }
    if (!found) {
        set_err("disconnect_client: no such connection %d", id);
        return -6;
    }
    pwcheck_abandon(seq); // a password check waiting its turn is not made
    slog(QZSSHS_LOG_INFO, "kick %s id=%d: %s", ip, id, KICK_TEXT);
    return 0;
}

int qzsshs_channel_conn_id(void *chan)
{
    const ::chan *h = static_cast<const ::chan *>(chan);
    return h != nullptr && h->c != nullptr ? watch_id(h->c->watch) : 0;
}

const char *qzsshs_channel_peer(void *chan)
{
    const ::chan *h = static_cast<const ::chan *>(chan);
    return h != nullptr && h->c != nullptr ? h->c->ip : "?";
}

} // extern "C"

// The text of a connection's end on the host's word (server_life.cpp).
const char *watch_kick_text()
{
    return KICK_TEXT;
}
