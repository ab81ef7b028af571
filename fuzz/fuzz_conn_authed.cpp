// A conn past its key exchange (the test client's handshake, in memory),
// fed arbitrary *decrypted* payloads, which the client frames and protects
// so they pass the MAC check and reach the handlers above the packet layer:
// user authentication, global requests, channel open, data, window adjust,
// EOF, close and requests, subsystems and the exec request.
//
// Input: one mode byte, then messages as a 16-bit big-endian length and that
// many payload bytes (a short last message takes what is left).
//   mode bit 0     log in before the payloads; bits 5-6 say how: as
//                  "guest" by none, or as "fz2" by a signed publickey request
//                  with ssh-ed25519, rsa-sha2-256 or rsa-sha2-512
//   mode bit 1     command execution enabled (the only program: /bin/true,
//                  which ignores its arguments, with no arguments or with
//                  "@path @word", for every user; one engine root "t", an
//                  empty temporary folder, is the working directory)
//   mode bits 2-3  cipher: chacha20-poly1305, aes256-gcm, aes128-ctr with
//                  hmac-sha2-256, aes256-ctr with hmac-sha2-256-etm
//   mode bit 4     no conn_tick after each payload (ticks run only at the
//                  end), so requests pile up unpumped
// Subsystems: "sftp" (the product's, registered by qzsftps_start, with one
// root "d": files big (100000 bytes) and small, folder sub), "echo" (writes back what it gets; a piece starting with '!'
// fails it, '?' makes it report back-pressure once, '#' closes the channel
// with the next byte as exit status) and "refuse" (its open returns NULL).
// Users: "fz" with a password and an Ed25519 key (public half only), "fz2"
// with an Ed25519 and an RSA key made at start, guest on.
//
// Properties: no crash or sanitizer report, the output stays within its cap,
// every packet the server sends decodes and verifies with the client's keys
// (until the server itself switches keys after a re-key the payloads drove),
// the server keeps to the client's windows and packet sizes and sends
// nothing on a channel after its EOF or CLOSE (see `tracker`), a dead
// connection takes no more input.
#include "conn.h"
#include "server.h"
#include "qzsftps.h"
#include "support/ssh_client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace qzt;

namespace {

// An Ed25519 public key (its private half is not kept): enough for the
// PK_OK query and for a signature check that fails.
constexpr const char FZ_KEY_LINE[] =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINssghb6lr/PNA6ortRjFxfVjm7Farpmc0/0On7a6IVZ fz";

user_key g_ed, g_rsa; // fz2's keys

struct echo_sub {
    void *chan;
    int backed_up;
};

void *echo_open(const char *, void *chan, void *)
{
    auto *s = static_cast<echo_sub *>(std::calloc(1, sizeof(echo_sub)));
    if (s != nullptr)
        s->chan = chan;
    return s;
}

int echo_data(void *sub, const uint8_t *p, int len, void *)
{
    auto *s = static_cast<echo_sub *>(sub);
    if (p[0] == '!')
        return -1;
    if (p[0] == '#') {
        qzsshs_channel_close(s->chan, len > 1 ? p[1] : 0);
        return 0;
    }
    (void)qzsshs_channel_write(s->chan, p, len);
    if (p[0] == '?' && !s->backed_up) {
        s->backed_up = 1;
        return 1;
    }
    return s->backed_up;
}

int echo_eof(void *sub, void *)
{
    qzsshs_channel_close(static_cast<echo_sub *>(sub)->chan, 0);
    return 0;
}

int echo_resume(void *sub, void *) // after a back-pressure report
{
    static_cast<echo_sub *>(sub)->backed_up = 0;
    return 0;
}

void echo_close(void *sub, void *)
{
    std::free(sub);
}

void *refuse_open(const char *, void *, void *)
{
    return nullptr;
}

const qzsshs_sub_ops ECHO_OPS{echo_open, echo_data, echo_eof, echo_resume, echo_close};
const qzsshs_sub_ops REFUSE_OPS{refuse_open, echo_data, echo_eof, echo_resume, echo_close};

// Argon2id makes every password attempt cost tens of milliseconds; one per
// input keeps the method's parsing reachable without starving the fuzzer.
bool is_password_request(const bytes &p)
{
    if (p.size() < 1 || p[0] != MSG_USERAUTH_REQUEST)
        return false;
    size_t off = 1;
    std::string field;
    for (int i = 0; i < 3; i++) {
        if (p.size() - off < 4)
            return false;
        const uint32_t n = (uint32_t)p[off] << 24 | (uint32_t)p[off + 1] << 16 | (uint32_t)p[off + 2] << 8 | p[off + 3];
        off += 4;
        if (n > p.size() - off)
            return false;
        field.assign(reinterpret_cast<const char *>(p.data() + off), n);
        off += n;
    }
    return field == "password";
}

// The client's view of the channels, to check the server's side of the
// flow control: data only within the window the client gave and in messages
// no larger than its maximum packet size (nor CHAN_MAXPKT), nothing after
// the server's EOF or CLOSE, and every CHANNEL_OPEN answered in order.
struct peer_chan {
    bool open;
    uint32_t rid;     // the client's number
    uint64_t win;     // bytes the server may still send
    uint32_t maxpkt;
    bool eof, closed; // sent by the server
};

struct tracker {
    struct asked { uint32_t sender, window, maxpkt; };
    std::vector<asked> opens; // OPENs not answered yet, oldest first
    peer_chan ch[CHAN_MAX] = {};
    std::vector<uint32_t> rids, reused; // the client's numbers, and those it used again

    static bool rd32(const bytes &p, size_t &off, uint32_t *v)
    {
        if (p.size() < off + 4)
            return false;
        *v = (uint32_t)p[off] << 24 | (uint32_t)p[off + 1] << 16 | (uint32_t)p[off + 2] << 8 | p[off + 3];
        off += 4;
        return true;
    }

    // A payload the client sent while logged in.
    void sent(const bytes &p)
    {
        size_t off = 1;
        uint32_t a = 0, b = 0, w = 0, m = 0;
        if (p.empty())
            return;
        if (p[0] == MSG_CHANNEL_OPEN && rd32(p, off, &a) && p.size() - off >= a) {
            off += a;
            if (rd32(p, off, &b) && rd32(p, off, &w) && rd32(p, off, &m))
                opens.push_back({b, w, m});
        } else if (p[0] == MSG_CHANNEL_WINDOW_ADJUST && rd32(p, off, &a) && rd32(p, off, &b) && a < CHAN_MAX &&
                   ch[a].open) {
            ch[a].win = ch[a].win + b > UINT32_MAX ? UINT32_MAX : ch[a].win + b;
        } else if (p[0] == MSG_CHANNEL_CLOSE && rd32(p, off, &a) && a < CHAN_MAX) {
            ch[a].open = false; // released at once
        }
    }

    // A payload the server sent.
    void got(const bytes &p)
    {
        size_t off = 1;
        uint32_t rid = 0, lid = 0, len = 0;
        if (p.empty() || !rd32(p, off, &rid))
            return;
        switch (p[0]) {
        case MSG_CHANNEL_OPEN_CONFIRMATION:
        case MSG_CHANNEL_OPEN_FAILURE:
            if (opens.empty() || opens.front().sender != rid)
                std::abort(); // an answer to no OPEN, or out of order
            if (p[0] == MSG_CHANNEL_OPEN_CONFIRMATION) {
                if (!rd32(p, off, &lid) || lid >= CHAN_MAX || ch[lid].open)
                    std::abort();
                const asked &q = opens.front();
                ch[lid] = {true, rid, q.window, q.maxpkt != 0 ? q.maxpkt : 1, false, false};
                // A number the client uses twice leaves replies to it
                // unattributable (a CLOSE answering the client's may belong
                // to the old channel or the new one): not checked.
                for (uint32_t r : rids)
                    if (r == rid)
                        reused.push_back(rid);
                rids.push_back(rid);
            }
            opens.erase(opens.begin());
            return;
        case MSG_CHANNEL_DATA:
        case MSG_CHANNEL_EXTENDED_DATA:
        case MSG_CHANNEL_EOF:
        case MSG_CHANNEL_CLOSE:
            break;
        default:
            return;
        }
        for (uint32_t r : reused)
            if (r == rid)
                return;
        peer_chan *h = nullptr;
        for (peer_chan &c : ch)
            if (c.open && c.rid == rid)
                h = &c;
        if (h == nullptr)
            return; // closed by the client meanwhile
        if (h->closed)
            std::abort(); // nothing may follow the server's CLOSE
        if (p[0] == MSG_CHANNEL_CLOSE) {
            h->closed = true;
            return;
        }
        if (h->eof)
            std::abort(); // nor data or a second EOF after its EOF
        if (p[0] == MSG_CHANNEL_EOF) {
            h->eof = true;
            return;
        }
        if (p[0] == MSG_CHANNEL_EXTENDED_DATA && !rd32(p, off, &lid))
            std::abort();
        if (!rd32(p, off, &len) || len != p.size() - off || len > h->maxpkt || len > CHAN_MAXPKT || len > h->win)
            std::abort();
        h->win -= len;
    }
};

// mem_transport, but handing the server's output to the client in pieces of
// at most 64 KiB: the client drops each packet from the front of its buffer,
// which grows quadratic when megabytes of tiny packets (a maximum packet
// size of 1) arrive at once.
struct piece_transport : transport {
    conn *c;
    bool tick = true;
    explicit piece_transport(conn *cc) : c(cc) {}
    bool send(const uint8_t *p, size_t n) override
    {
        conn_feed(c, p, n);
        if (tick && !c->dead)
            conn_tick(c);
        return true;
    }
    int recv(bytes &into, int) override
    {
        if (c->out.len == 0)
            return c->dead ? -1 : 0;
        const size_t n = c->out.len < 65536 ? c->out.len : 65536;
        into.insert(into.end(), c->out.p, c->out.p + n);
        wb_consume(&c->out, n);
        return (int)n;
    }
};

void forget_failures()
{
    // Back-off sleeps and the address lock-out would make inputs slow and
    // order-dependent; the per-connection count (six ends it) still applies.
    ip_failures_forget();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static char root[] = "/tmp/qz-fuzz-authed-XXXXXX";
    static std::string big, small, sub;
    if (mkdtemp(root) == nullptr)
        std::abort();
    big = std::string(root) + "/big";
    small = std::string(root) + "/small";
    sub = std::string(root) + "/sub";
    FILE *f = std::fopen(big.c_str(), "wb");
    for (int i = 0; f != nullptr && i < 100000; i++)
        std::fputc(i * 13 & 0xff, f);
    if (f == nullptr || std::fclose(f) != 0 || (f = std::fopen(small.c_str(), "wb")) == nullptr ||
        std::fputs("hi\n", f) < 0 || std::fclose(f) != 0 || mkdir(sub.c_str(), 0755) != 0)
        std::abort();
    std::atexit([] {
        qzsftps_stop();
        unlink(big.c_str());
        unlink(small.c_str());
        rmdir(sub.c_str());
        rmdir(root);
    });
    // The product's start registers the "sftp" subsystem; its listening
    // socket (loopback, any port) is never connected to.
    if (qzsftps_add_root("d", root) != 0 || qzsftps_start("127.0.0.1", 0, nullptr) != 0 ||
        qzsshs_register_subsystem("echo", &ECHO_OPS, nullptr) != 0 ||
        qzsshs_register_subsystem("refuse", &REFUSE_OPS, nullptr) != 0 ||
        qzsshs_set_guest(1) != 0 || qzsshs_add_user_password("fz", "fuzzpass") != 0 ||
        qzsshs_add_user_key("fz", FZ_KEY_LINE) != 0 || qzsshs_exec_allow("*", "/bin/true", "") != 0 ||
        qzsshs_exec_allow("*", "/bin/true", "@path @word") != 0 || qzsshs_add_root("t", root) != 0 ||
        !user_key::make_ed25519(g_ed) || !user_key::make_rsa(g_rsa) ||
        qzsshs_add_user_key("fz2", g_ed.line.c_str()) != 0 || qzsshs_add_user_key("fz2", g_rsa.line.c_str()) != 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    forget_failures();
    (void)qzsshs_exec_enable((mode & 2) != 0);

    static const char *const ciphers[4][2] = {
        {"chacha20-poly1305@openssh.com", "hmac-sha2-256"},
        {"aes256-gcm@openssh.com", "hmac-sha2-256"},
        {"aes128-ctr", "hmac-sha2-256"},
        {"aes256-ctr", "hmac-sha2-256-etm@openssh.com"},
    };
    client_opts o;
    o.cipher_c2s = o.cipher_s2c = ciphers[(mode >> 2) & 3][0];
    o.mac_c2s = o.mac_s2c = ciphers[(mode >> 2) & 3][1];

    mem_conn mc;
    if (mc.c == nullptr)
        return 0;
    piece_transport pt(mc.c);
    pt.tick = (mode & 16) == 0;
    ssh_client cl(pt, o);
    if (!cl.handshake() || !cl.request_userauth())
        std::abort();
    if ((mode & 1) != 0) {
        const int how = (mode >> 5) & 3;
        const int rc = how == 0   ? cl.auth_none("guest", 0)
                       : how == 1 ? cl.auth_pk_signed("fz2", g_ed, "ssh-ed25519", 0)
                                  : cl.auth_pk_signed("fz2", g_rsa, how == 2 ? "rsa-sha2-256" : "rsa-sha2-512", 0);
        if (rc != MSG_USERAUTH_SUCCESS)
            std::abort();
    }

    bool keys_changed = false; // the server sent NEWKEYS: its packets no longer decode here
    tracker tr;
    auto drain = [&] {
        bytes got;
        for (int i = 0; i < 100000 && !keys_changed; i++) {
            const int rc = cl.recv_packet(got, 0);
            if (rc == RC_BAD)
                std::abort();
            if (rc != RC_OK)
                break;
            if (!got.empty() && got[0] == MSG_NEWKEYS)
                keys_changed = true;
            tr.got(got);
        }
        if (keys_changed)
            wb_consume(&mc.c->out, mc.c->out.len);
    };
    int passwords = 0;
    size_t off = 1;
    while (off < size && !mc.c->dead) {
        size_t n = size - off >= 2 ? (size_t)data[off] << 8 | data[off + 1] : 0;
        off += size - off >= 2 ? 2 : 1;
        if (n > size - off)
            n = size - off;
        bytes p(data + off, data + off + n);
        off += n;
        if (is_password_request(p) && passwords++ > 0)
            continue;
        forget_failures();
        if (mc.c->authed)
            tr.sent(p);
        cl.send_payload(p);
        if (mc.c->out.len > CONN_OUT_MAX || mc.c->in.len > CONN_IN_MAX)
            std::abort();
        drain();
    }
    // A few ticks, and while a command still runs, up to about 20 ms more
    // so that its exit, exit-status and close are reached too.
    for (int i = 0; i < 40 && !mc.c->dead; i++) {
        conn_tick(mc.c);
        drain();
        bool running = false;
        for (const chan &h : mc.c->ch)
            running = running || (h.used && h.proc != nullptr && !h.proc_done);
        if (i >= 4 && !running)
            break;
        if (running)
            usleep(500);
    }
    if (mc.c->dead && conn_feed(mc.c, data, 1) != -1)
        std::abort();
    return 0;
}
