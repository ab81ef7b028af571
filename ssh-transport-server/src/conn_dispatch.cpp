// conn_dispatch — routing of verified payloads with the per-phase filters,
// the service request, and the connection timers.
#include "conn.h"
#include "server.h"

#include <cstring>

namespace {

// Sets svc_userauth, without which dispatch refuses messages 50 to 79. An unreadable name, another
// service or a request after login ends the connection.
int service_request(conn *c, rbuf *r)
{
    char name[64];
    bool ok = rb_cstr(r, name, sizeof name) == 0;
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
    conn_disconnect(c, DC_SERVICE, "service not available");
    return -1;
}

// Lets a caller disconnect and return -1, the end-of-connection result, in one statement.
int fail(conn *c, int reason, const char *msg)
{
    conn_disconnect(c, reason, msg);
    return -1;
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

// Replaces control bytes one for one, so that client text cannot break or forge log lines, and
// cuts at cap - 1 bytes. With cap 4, a, newline, b, c becomes "a?b". A null src gives an empty
// string.
void sanitize_log_token(char *dst, size_t cap, const char *src)
{
    if (dst == nullptr || cap == 0)
        return;
    size_t i = 0;
    if (src != nullptr) {
        for (; i + 1 < cap && src[i] != '\0'; i++) {
            // Where char is signed, bytes from 0x80 up would otherwise compare below 0x20 and be
            // replaced.
            unsigned char b = (unsigned char)src[i];
            dst[i] = (b < 0x20 || b == 0x7f) ? '?' : (char)b;
        }
    }
    dst[i] = '\0';
}

// Returns 0 to go on and -1 when the connection is over. The phase checks come before the routing,
// so the handlers need not repeat them.
int dispatch(conn *c, const uint8_t *payload, size_t n, uint32_t seq)
{
    if (n == 0)
        return fail(c, DC_PROTOCOL, "empty packet");
    const int t = payload[0];
    rbuf r;
    rb_init(&r, payload + 1, n - 1);
    // Any non-empty packet restarts the idle timer, even one that is ignored or refused below.
    c->last_rx_ms = plat_now_ms();

    // The flag drops one key exchange message only; other types pass by and leave it set.
    if (c->ignore_next_kex && is_kex_msg(t)) {
        c->ignore_next_kex = 0; // the client's wrong guess
        return 0;
    }
    if (c->kex_count == 0) {
        // Strict mode refuses even IGNORE and DEBUG in the first exchange, because extra packets
        // would shift the sequence numbers unnoticed.
        if (c->strict) {
            if (!(t == MSG_KEXINIT || t == MSG_NEWKEYS || is_kex_msg(t)))
                return fail(c, DC_PROTOCOL, "strict KEX: unexpected message during initial key exchange");
        } else if (!c->their_kexinit && !is_transport_msg(t)) {
            return fail(c, DC_PROTOCOL, "message before KEXINIT");
        }
    }
    // Applies to rekeys as well: from the client's KEXINIT until its NEWKEYS, no login or channel
    // data is accepted.
    if (c->their_kexinit && !c->newkeys_rcvd && !is_transport_msg(t))
        return fail(c, DC_PROTOCOL, "non-transport message during key exchange");

    if (t == MSG_DISCONNECT) {
        conn_fail(c, 0, "client disconnected");
        return -1;
    }
    if (t == MSG_IGNORE || t == MSG_UNIMPLEMENTED || t == MSG_DEBUG)
        return 0;
    if (t == MSG_SERVICE_REQUEST)
        return service_request(c, &r);
    if (t == MSG_KEXINIT)
        return handle_kexinit(c, &r, seq);
    if (t == MSG_NEWKEYS)
        return handle_newkeys(c);
    if (t == MSG_KEX_INIT)
        return handle_kex_init(c, &r);
    // Must follow the MSG_KEX_INIT test, which takes the one message of this kind that is served.
    if (t >= 31 && t <= 49)
        return fail(c, DC_PROTOCOL, "unexpected KEX message");
    if (t >= 50 && t <= 79) {
        if (!c->svc_userauth)
            return fail(c, DC_PROTOCOL, "userauth before service request");
        if (t != MSG_USERAUTH_REQUEST)
            return fail(c, DC_PROTOCOL, "unexpected userauth message");
        return handle_userauth(c, &r);
    }
    if (t >= 80 && t <= 127) {
        if (!c->authed)
            return fail(c, DC_PROTOCOL, "connection protocol before authentication");
        handle_channel_msg(c, t, &r, seq);
        return c->dead ? -1 : 0;
    }
    send_unimplemented(c, seq);
    return c->dead ? -1 : 0;
}

// Channels are served first, because whether a command still runs decides if the idle timeout
// applies.
void conn_tick(conn *c)
{
    if (c->dead)
        return;
    int exec_max_out, exec_timeout_ms, idle_s, grace_s, rekey_s;
    long long rekey_bytes;
    {
        // Settings are copied in one go, so the lock is not held during the sends and process work
        // below.
        plat_lock lk(G.mu);
        exec_max_out = G.exec_max_out;
        exec_timeout_ms = G.exec_timeout_ms;
        idle_s = G.idle_s;
        grace_s = G.grace_s;
        rekey_bytes = G.rekey_bytes;
        rekey_s = G.rekey_s;
    }
    bool running = false;
    for (int i = 0; i < CHAN_MAX && !c->dead; i++) {
        chan *h = &c->ch[i];
        if (!h->used)
            continue;
        chan_tick(c, h, exec_max_out, exec_timeout_ms);
        // Asked after the tick, so a command that ended in it no longer holds off the idle
        // timeout.
        if (h->used && chan_running_cmd(h))
            running = true;
    }
    if (c->dead)
        return;

    const uint64_t now = plat_now_ms();
    if (!c->authed && grace_s > 0 && now - c->born_ms > (uint64_t)grace_s * 1000u) {
        conn_disconnect(c, DC_BYAPP, "login grace time exceeded");
        return;
    }
    // Only received packets count as activity; output sent to the client does not. With idle_s at
    // 300, closing needs more than 300000 ms of silence and no running command.
    if (idle_s > 0 && now - c->last_rx_ms > (uint64_t)idle_s * 1000u && !running) {
        conn_disconnect(c, DC_BYAPP, "idle timeout");
        return;
    }
    // A rekey starts only after the first exchange and while neither side has begun another. A
    // byte or time limit of zero or less turns that trigger off.
    if (c->kex_count > 0 && !c->our_kexinit_sent && !c->their_kexinit) {
        bool by_bytes = rekey_bytes > 0 && c->kex_bytes > (uint64_t)rekey_bytes;
        bool by_time = rekey_s > 0 && now - c->kex_start_ms > (uint64_t)rekey_s * 1000u;
        if (by_bytes || by_time) {
            slog("rekey %s (bytes=%llu)", c->ip, (unsigned long long)c->kex_bytes);
            send_kexinit(c);
        }
    }
}
