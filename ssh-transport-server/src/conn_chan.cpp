// conn_chan — channel slots: output flushing within the client's window, the
// close sequence, the command pump and the release of a slot. Messages of the
// connection protocol are not served yet: each is answered UNIMPLEMENTED.
#include "conn.h"
#include "exec.h"
#include "server.h"

#include <cstring>

namespace {

// The sequence number is the one of the refused packet, so the client can tell which of its
// messages was not understood.
void send_unimplemented(conn *c, uint32_t seq)
{
    wbuf w;
    wb_init(&w, 16);
    wb_u8(&w, MSG_UNIMPLEMENTED);
    wb_u32(&w, seq);
    send_payload(c, &w);
    wb_free(&w);
}

// Sends buf as data messages (94, or 95 with type 1) within the window.
void flush_stream(conn *c, chan *h, wbuf *buf, bool ext)
{
    // Each pass sends one packet, the smallest of what is left, the window, the client's packet
    // limit and CHAN_MAXPKT. With 100 bytes buffered, a window of 70 and a limit of 32
    // (CHAN_MAXPKT being larger), 32, 32 and 6 bytes go out and 30 stay for a later call.
    size_t sent = 0;
    while (sent < buf->len && h->rwin > 0 && !c->dead) {
        size_t n = buf->len - sent;
        if (n > h->rwin)
            n = h->rwin;
        if (n > h->rmaxpkt)
            n = h->rmaxpkt;
        if (n > CHAN_MAXPKT)
            n = CHAN_MAXPKT;
        wbuf w;
        wb_init(&w, CHAN_MAXPKT + 64);
        wb_u8(&w, ext ? MSG_CHANNEL_EXTENDED_DATA : MSG_CHANNEL_DATA);
        wb_u32(&w, h->rid);
        if (ext)
            wb_u32(&w, 1);
        wb_str(&w, buf->p + sent, n);
        send_payload(c, &w);
        wb_free(&w);
        // n was capped at rwin above, so the window stops at zero and cannot wrap.
        h->rwin -= (uint32_t)n;
        h->bytes_out += n;
        sent += n;
    }
    wb_consume(buf, sent);
}

} // namespace

// The id comes from the peer and is compared as unsigned before it indexes the array, so a huge
// value is refused rather than read out of bounds. A free slot gives nullptr too.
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

// A finished command keeps its proc until chan_release, so the pointer alone does not prove that
// it still runs.
int chan_running_cmd(const chan *h)
{
    return h->used && h->proc != nullptr && !h->proc_done;
}

// Returns nothing: a failed send shows only in c->dead, which dispatch reads afterwards.
void handle_channel_msg(conn *c, int t, rbuf *r, uint32_t seq)
{
    (void)t;
    (void)r;
    send_unimplemented(c, seq);
}

// Closing waits until both buffers are empty, so a full window delays it to a later call and no
// output is lost. Does not test close_sent itself; chan_tick does, which keeps a second CLOSE from
// going out.
void chan_flush(conn *c, chan *h)
{
    flush_stream(c, h, &h->out, false);
    flush_stream(c, h, &h->err, true);
    if (c->dead || !h->want_close || h->out.len != 0 || h->err.len != 0)
        return;
    // The exit status has to precede EOF and CLOSE, since nothing may follow CLOSE on the channel.
    if (!h->exit_sent && h->kind >= 1 && h->kind <= 3) {
        wbuf w;
        wb_init(&w, 64);
        wb_u8(&w, MSG_CHANNEL_REQUEST);
        wb_u32(&w, h->rid);
        wb_cstr(&w, "exit-status");
        // Want-reply is FALSE: the client sends no answer to this request.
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

void chan_tick(conn *c, chan *h, int exec_max_out, int exec_timeout_ms)
{
    if (h->kind == 2 && h->proc != nullptr && !h->proc_done) {
        // Sent plus queued bytes, so the cap covers all output and not just the backlog. With a
        // cap of 1000, 600 sent, 200 in out and 50 in err, room is 150.
        const uint64_t pending = h->bytes_out + h->out.len + h->err.len;
        const uint64_t cap = exec_max_out > 0 ? (uint64_t)exec_max_out : 0;
        size_t room = pending < cap ? (size_t)(cap - pending) : 0;
        // A client that does not drain its window stops the reading of the
        // child's output: the child then blocks on its pipe.
        if (h->out.len > 8388608)
            room = 0;
        int status = 0;
        const int rc = exec_pump(h->proc, &h->out, &h->err, room, &status);
        const uint64_t dur = plat_now_ms() - h->start_ms;
        bool ended = false;
        // Testing pending as well as room tells a reached cap from a mere backlog, which also sets
        // room to 0 but must not kill the child. A child that ended in this pump (rc != 0) keeps
        // its own status.
        if (rc == 0 && room == 0 && pending >= cap) {
            exec_kill(h->proc);
            const char *m = "qzsshs: output cap reached, killed\n";
            wb_put(&h->err, m, std::strlen(m));
            status = 125;
            ended = true;
        } else if (rc == 0 && exec_timeout_ms > 0 && dur > (uint64_t)exec_timeout_ms) {
            exec_kill(h->proc);
            const char *m = "qzsshs: timeout, killed\n";
            wb_put(&h->err, m, std::strlen(m));
            status = 124;
            ended = true;
        } else if (rc != 0) {
            if (rc < 0)
                status = 127;
            ended = true;
        }
        if (ended) {
            // Stops further pumping; the notice added to err still has to drain before chan_flush
            // closes the channel.
            h->proc_done = 1;
            h->exit_status = status;
            h->want_close = 1;
            char argv[600];
            sanitize_log_token(argv, sizeof argv, h->argvlog);
            slog("exec end %s user=%s argv=[%s] exit=%d dur_ms=%llu bytes_out=%llu", c->ip, c->user,
                 argv, status, (unsigned long long)dur,
                 (unsigned long long)(h->bytes_out + h->out.len + h->err.len));
        }
    }
    if (!h->close_sent)
        chan_flush(c, h);
}

void chan_release(conn *c, chan *h)
{
    if (!h->used)
        return;
    if (h->kind == 1 && h->sub != nullptr) {
        qzsshs_sub_close_fn fn = nullptr;
        void *ud = nullptr;
        {
            // The callback is copied under the lock but called after it is dropped, so foreign
            // code never runs while G.mu is held here.
            plat_lock lk(G.mu);
            if (h->sub_idx >= 0 && h->sub_idx < G.nsubs) {
                fn = G.subs[h->sub_idx].close;
                ud = G.subs[h->sub_idx].ud;
            }
        }
        if (fn != nullptr)
            fn(h->sub, ud);
    }
    if (h->proc != nullptr) {
        exec_kill(h->proc);
        exec_free(h->proc);
    }
    wb_free(&h->out);
    wb_free(&h->err);
    // Clearing the slot also resets used, which makes it free again; the back pointer to the
    // connection must survive that.
    std::memset(h, 0, sizeof *h);
    h->c = c;
}
