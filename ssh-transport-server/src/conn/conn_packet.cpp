// conn_packet — the connection object, the identification exchange and the
// binary packet protocol of RFC 4253 section 6 for every cipher and MAC.
#include "conn.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// ---- protection parameters -------------------------------------------------

// The length field is covered by the block rule only with no cipher and
// with AES-CTR + hmac-sha2-256 (encrypt-and-MAC).
bool dk_len_counts(const dirkeys *k)
{
    return suite_of(k->cipher).len_counts && k->mac != MAC_HMAC256_ETM;
}

void seq_be(uint32_t seq, uint8_t out[4])
{
    be32_store(out, seq);
}

// A piece of a packet as the MAC sees it.
struct span {
    const uint8_t *p;
    size_t n;
};

// HMAC-SHA-256 under k->mackey of seq followed by the packet: the keyed
// state is computed once per key and copied per packet (final wipes the
// copy). This is the copy with seq already fed.
qz_hmac256_ctx hmac_begin(dirkeys *k, uint32_t seq)
{
    if (!k->hmac_ready) {
        qz_hmac256_init(&k->hmac, k->mackey, 32);
        k->hmac_ready = 1;
    }
    qz_hmac256_ctx h = k->hmac;
    uint8_t sb[4];
    seq_be(seq, sb);
    qz_hmac256_update(&h, sb, 4);
    return h;
}

// The tag of the pieces in order.
void hmac_seq(dirkeys *k, uint32_t seq, const span *parts, int nparts, uint8_t tag[32])
{
    qz_hmac256_ctx h = hmac_begin(k, seq);
    for (int i = 0; i < nparts; i++)
        if (parts[i].n != 0) // an empty piece may have no buffer
            qz_hmac256_update(&h, parts[i].p, parts[i].n);
    qz_hmac256_final(&h, tag);
}

void hmac_seq(dirkeys *k, uint32_t seq, const uint8_t *d, size_t n, uint8_t tag[32])
{
    const span one{d, n};
    hmac_seq(k, seq, &one, 1, tag);
}

constexpr size_t HMAC_TAG = 32;

// The tags of two whole packets (each n bytes from its length field, its
// tag right behind it), computed together through two SHA-256 lanes.
void hmac_seq_pair(dirkeys *k, uint32_t seq_a, uint8_t *a, size_t na, uint32_t seq_b, uint8_t *b, size_t nb)
{
    qz_hmac256_ctx ha = hmac_begin(k, seq_a), hb = hmac_begin(k, seq_b);
    qz_hmac256_update2(&ha, a, na, &hb, b, nb);
    qz_hmac256_final(&ha, a + na);
    qz_hmac256_final(&hb, b + nb);
}

// n padding bytes (n <= sizeof pad_ks) from the connection's keystream. The
// key is drawn from the random source on first use; 0, or -1 when that fails.
int pad_fill(conn *c, uint8_t *out, size_t n)
{
    constexpr size_t KS = sizeof c->pad_ks;
    static_assert(KS % 64 == 0, "refills are whole ChaCha20 blocks");
    if (!c->pad_keyed) {
        if (c->env.random(c->env.ud, c->pad_key, sizeof c->pad_key) != 0) {
            qz_wipe(c->pad_key, sizeof c->pad_key);
            return -1;
        }
        c->pad_keyed = 1;
        c->pad_left = 0;
        c->pad_block = 0;
    }
    // The key is this connection's alone, so a zero nonce and a counter that
    // never repeats (2^64 blocks) give a stream nobody else can predict.
    static const uint8_t nonce[8] = {};
    while (n > 0) {
        if (c->pad_left == 0) {
            c->pad_block = crypto_chacha20_djb(c->pad_ks, nullptr, KS, c->pad_key, nonce, c->pad_block);
            c->pad_left = KS;
        }
        const size_t take = n < c->pad_left ? n : c->pad_left;
        uint8_t *src = c->pad_ks + (KS - c->pad_left);
        std::memcpy(out, src, take);
        c->pad_left -= take;
        out += take;
        n -= take;
    }
    return 0;
}

// ---- identification exchange ------------------------------------------------

bool starts_with(const uint8_t *p, size_t n, const char *pfx)
{
    size_t m = std::strlen(pfx);
    return n >= m && std::memcmp(p, pfx, m) == 0;
}

// Processes buffered lines until the identification line is accepted. 0 when
// more input is needed or the line was accepted, -1 when the connection ended.
int version_step(conn *c)
{
    while (!c->got_version) {
        const uint8_t *p = c->in.p;
        size_t n = c->in.len;
        const uint8_t *lf = n ? static_cast<const uint8_t *>(std::memchr(p, '\n', n)) : nullptr;
        if (lf == nullptr) {
            if (n >= VERSION_LINE_MAX) {
                conn_fail(c, DC_PROTOCOL, "version line too long");
                return -1;
            }
            return 0;
        }
        size_t linelen = (size_t)(lf - p);
        if (linelen >= VERSION_LINE_MAX) {
            conn_fail(c, DC_PROTOCOL, "version line too long");
            return -1;
        }
        if (linelen >= 4 && starts_with(p, linelen, "SSH-")) {
            size_t l = linelen;
            if (l > 0 && p[l - 1] == '\r')
                l--;
            bool ok = l >= 8 && (starts_with(p, l, "SSH-2.0-") || starts_with(p, l, "SSH-1.99-")) &&
                      std::memchr(p, 0, l) == nullptr;
            // Set before the refusal so that its DISCONNECT goes out as a packet.
            c->got_version = 1;
            if (!ok) {
                conn_fail(c, DC_VERSION, "only SSH-2.0 is supported");
                return -1;
            }
            std::memcpy(c->vc, p, l);
            c->vc[l] = '\0';
            wb_consume(&c->in, linelen + 1);
            if (!c->our_kexinit_sent)
                send_kexinit(c);
            return c->dead ? -1 : 0;
        }
        if (c->prelines >= PRELINES_MAX) {
            conn_fail(c, DC_PROTOCOL, "too many lines before version");
            return -1;
        }
        c->prelines++;
        wb_consume(&c->in, linelen + 1);
    }
    return 0;
}

// Bodies at least this long are encrypted (and MACed) straight from the
// caller's buffer instead of being copied into `out` first.
constexpr size_t DIRECT_MIN = 256;
static_assert(DIRECT_MIN >= 2 * 64, "a direct body holds a whole grain after its first boundary");

// A packet of pktlen bytes after its length field at p, of which the
// bytes at offsets [a, b) from p are still in the caller's buffer (at mid)
// and the rest is in place. a == b == 4 + pktlen when all is in place.
struct framed {
    uint8_t *p;
    size_t pktlen;
    const uint8_t *mid; // the body bytes that belong at p + a
    size_t a, b;
};

// Each encrypts the packet's stream part in three pieces: in place up to a,
// from mid for [a, b), in place after b; a and b lie on the cipher's grain
// counted from where its stream starts. chacha20-poly1305 also writes the
// tag (it authenticates each stretch right after encrypting it).
void chacha_pieces(const dirkeys *k, uint32_t seq, const framed &f)
{
    const qz_chachapoly_piece pieces[3] = {
        {f.p + 4, f.a - 4}, {f.mid, f.b - f.a}, {f.p + f.b, 4 + f.pktlen - f.b}};
    qz_chachapoly_seal(k->k1, k->k2, seq, f.p, f.pktlen, pieces, 3);
}

void gcm_pieces(dirkeys *k, const framed &f)
{
    uint8_t *e = f.p + 4;
    const size_t a = f.a - 4, b = f.b - 4, end = f.pktlen;
    qz_gcm_msg m;
    qz_gcm_seal_begin(&k->gcm, &m, f.p, 4);
    qz_gcm_seal_part(&k->gcm, &m, e, e, a);
    qz_gcm_seal_part(&k->gcm, &m, e + a, f.mid, b - a);
    qz_gcm_seal_part(&k->gcm, &m, e + b, e + b, end - b);
    qz_gcm_seal_end(&k->gcm, &m, e + end);
}

// AES-CTR's stream starts at offset `from`: 4 (encrypt-then-MAC) or 0.
void ctr_pieces(dirkeys *k, const framed &f, size_t from)
{
    uint8_t *p = f.p;
    const size_t end = 4 + f.pktlen;
    qz_aesctr_crypt(&k->ctr, p + from, p + from, f.a - from);
    qz_aesctr_crypt(&k->ctr, p + f.a, f.mid, f.b - f.a);
    qz_aesctr_crypt(&k->ctr, p + f.b, p + f.b, end - f.b);
}

// The encrypt-and-MAC tag of AES-CTR: over the plaintext, read where it
// lies, before anything is encrypted.
void ctr_mac(dirkeys *k, uint32_t seq, const framed &f)
{
    const span parts[3] = {{f.p, f.a}, {f.mid, f.b - f.a}, {f.p + f.b, 4 + f.pktlen - f.b}};
    hmac_seq(k, seq, parts, 3, f.p + 4 + f.pktlen);
}

// ---- protection, one row per cipher ------------------------------------------

// Reads the length of the packet at the front of `in` into *L: false when
// more input is needed first.
bool len_plain(conn *c, dirkeys *, uint32_t, uint32_t *L)
{
    if (c->in.len < 4)
        return false;
    *L = be32_load(c->in.p);
    return true;
}

bool len_chacha(conn *c, dirkeys *k, uint32_t seq, uint32_t *L)
{
    if (c->in.len < 4)
        return false;
    *L = qz_chachapoly_length(k->k1, seq, c->in.p);
    return true;
}

// Encrypt-and-MAC encrypts the length with the first block, which is
// decrypted once even if the rest of the packet arrives later.
bool len_ctr_em(conn *c, dirkeys *k, uint32_t, uint32_t *L)
{
    if (c->in.len < 16)
        return false;
    if (c->rx_dec == 0) {
        qz_aesctr_xor(&k->ctr, c->in.p, 16);
        c->rx_dec = 16;
    }
    *L = be32_load(c->in.p);
    return true;
}

// Each checks the tag of the whole packet at p (L bytes after the length)
// before anything is decrypted or used, except encrypt-and-MAC, which must
// decrypt to compute its MAC; then the packet lies in place in the clear.
bool open_none(dirkeys *, uint32_t, uint8_t *, uint32_t)
{
    return true;
}

bool open_chacha(dirkeys *k, uint32_t seq, uint8_t *p, uint32_t L)
{
    return qz_chachapoly_open(k->k1, k->k2, seq, p, L, p + 4 + L) == 0;
}

bool open_gcm(dirkeys *k, uint32_t, uint8_t *p, uint32_t L)
{
    return qz_gcm_open(&k->gcm, p, 4, p + 4, L, p + 4 + L) == 0;
}

bool open_ctr_etm(dirkeys *k, uint32_t seq, uint8_t *p, uint32_t L)
{
    uint8_t tag[32];
    hmac_seq(k, seq, p, 4 + (size_t)L, tag);
    if (qz_ct_eq(tag, p + 4 + L, 32) == 0)
        return false;
    qz_aesctr_xor(&k->ctr, p + 4, L);
    return true;
}

bool open_ctr_em(dirkeys *k, uint32_t seq, uint8_t *p, uint32_t L)
{
    uint8_t tag[32];
    qz_aesctr_xor(&k->ctr, p + 16, (size_t)L - 12);
    hmac_seq(k, seq, p, 4 + (size_t)L, tag);
    return qz_ct_eq(tag, p + 4 + L, 32) != 0;
}

void seal_none(dirkeys *, uint32_t, const framed &) {}

void seal_chacha(dirkeys *k, uint32_t seq, const framed &f)
{
    chacha_pieces(k, seq, f);
}

void seal_gcm(dirkeys *k, uint32_t, const framed &f)
{
    gcm_pieces(k, f);
}

// Packets from this long on wait for a partner to share the MAC's lanes.
constexpr size_t MAC_PAIR_MIN = 1024;

// The packet of n bytes whose tag goes at tag (the end of out) waits for a
// partner. Its tag bytes are cleared: a connection that dies before the tag
// is computed sends zeros there, never what the buffer held before.
void mac_wait_begin(dirkeys *k, uint32_t seq, size_t n, uint8_t *tag)
{
    std::memset(tag, 0, HMAC_TAG);
    k->mac_wait = n + HMAC_TAG;
    k->mac_wait_seq = seq;
}

// f.p is the end of out: a packet waiting there lies right before it.
void seal_ctr_etm(dirkeys *k, uint32_t seq, const framed &f)
{
    ctr_pieces(k, f, 4);
    const size_t n = 4 + f.pktlen;
    if (k->mac_wait != 0) {
        uint8_t *w = f.p - k->mac_wait;
        hmac_seq_pair(k, k->mac_wait_seq, w, k->mac_wait - HMAC_TAG, seq, f.p, n);
        k->mac_wait = 0;
    } else if (n >= MAC_PAIR_MIN) {
        mac_wait_begin(k, seq, n, f.p + n);
    } else {
        hmac_seq(k, seq, f.p, n, f.p + n);
    }
}

// Plaintext of the waiting encrypt-and-MAC packet comes back this much at a
// time, into the MAC and then wiped.
constexpr size_t EM_STRETCH = 8192;

// Feeds ha the plaintext of the n bytes at w (decrypted with s, the stream
// of the waiting packet), the stretches beside b's next bytes (through two
// lanes) while b has any.
void em_lane(qz_aesctr_ctx *s, qz_hmac256_ctx *ha, const uint8_t *w, size_t n, qz_hmac256_ctx *hb, const span &b)
{
    uint8_t clear[EM_STRETCH];
    for (size_t off = 0; off < n;) {
        size_t take = n - off < sizeof clear ? n - off : sizeof clear;
        if (off < b.n && b.n - off < take)
            take = b.n - off;
        qz_aesctr_crypt(s, clear, w + off, take);
        if (off < b.n)
            qz_hmac256_update2(ha, clear, take, hb, b.p + off, take);
        else
            qz_hmac256_update(ha, clear, take);
        off += take;
    }
    qz_wipe(clear, sizeof clear);
}

// The tags of the waiting encrypt-and-MAC packet (nw bytes at w, encrypted)
// and of the next one (in place and at f.mid, in the clear) at once.
void hmac_em_pair(dirkeys *k, uint32_t seq_w, uint8_t *w, size_t nw, uint32_t seq, const framed &f)
{
    qz_hmac256_ctx ha = hmac_begin(k, seq_w), hb = hmac_begin(k, seq);
    qz_aesctr_ctx s;
    qz_aesctr_seek(&k->ctr, &k->mac_wait_pos, &s);
    const span parts[3] = {{f.p, f.a}, {f.mid, f.b - f.a}, {f.p + f.b, 4 + f.pktlen - f.b}};
    size_t done = 0; // of w
    for (const span &b : parts) {
        const size_t beside = done < nw ? (nw - done < b.n ? nw - done : b.n) : 0;
        em_lane(&s, &ha, w + done, beside, &hb, b);
        done += beside;
        if (b.n > beside)
            qz_hmac256_update(&hb, b.p + beside, b.n - beside);
    }
    em_lane(&s, &ha, w + done, nw - done, &hb, span{nullptr, 0});
    qz_wipe(&s, sizeof s);
    qz_hmac256_final(&ha, w + nw);
    qz_hmac256_final(&hb, f.p + 4 + f.pktlen);
}

// The tag of a waiting encrypt-and-MAC packet alone.
void hmac_em_alone(dirkeys *k, uint8_t *w, size_t nw)
{
    qz_hmac256_ctx h = hmac_begin(k, k->mac_wait_seq);
    qz_aesctr_ctx s;
    qz_aesctr_seek(&k->ctr, &k->mac_wait_pos, &s);
    em_lane(&s, &h, w, nw, nullptr, span{nullptr, 0});
    qz_wipe(&s, sizeof s);
    qz_hmac256_final(&h, w + nw);
}

void seal_ctr_em(dirkeys *k, uint32_t seq, const framed &f)
{
    const size_t n = 4 + f.pktlen;
    if (k->mac_wait != 0) {
        uint8_t *w = f.p - k->mac_wait;
        hmac_em_pair(k, k->mac_wait_seq, w, k->mac_wait - HMAC_TAG, seq, f);
        k->mac_wait = 0;
    } else if (n >= MAC_PAIR_MIN) {
        qz_aesctr_tell(&k->ctr, &k->mac_wait_pos);
        mac_wait_begin(k, seq, n, f.p + n);
    } else {
        ctr_mac(k, seq, f);
    }
    ctr_pieces(k, f, 0);
}

struct protection {
    bool (*length)(conn *c, dirkeys *k, uint32_t seq, uint32_t *L);
    bool (*open)(dirkeys *k, uint32_t seq, uint8_t *p, uint32_t L);
    void (*seal)(dirkeys *k, uint32_t seq, const framed &f);
};

// One row per CI_* code, beside CIPHER_SUITES; AES-CTR's rows are its
// encrypt-and-MAC form, and CTR_ETM its encrypt-then-MAC one.
constexpr protection PROTECTIONS[] = {
    {len_plain, open_none, seal_none},
    {len_chacha, open_chacha, seal_chacha},
    {len_plain, open_gcm, seal_gcm},
    {len_plain, open_gcm, seal_gcm},
    {len_ctr_em, open_ctr_em, seal_ctr_em},
    {len_ctr_em, open_ctr_em, seal_ctr_em},
};
static_assert(sizeof PROTECTIONS / sizeof PROTECTIONS[0] == CI_COUNT, "one row per cipher code");
constexpr protection CTR_ETM = {len_plain, open_ctr_etm, seal_ctr_etm};

const protection &protection_of(const dirkeys *k)
{
    const int ci = k->cipher > 0 && k->cipher < CI_COUNT ? k->cipher : CI_NONE;
    if (suite_of(ci).ctr && k->mac == MAC_HMAC256_ETM)
        return CTR_ETM;
    return PROTECTIONS[ci];
}

// ---- incoming packets -----------------------------------------------------

enum class step : int { more, done, dead };

// The length rules of RFC 4253 section 6; false (and the connection failed)
// when L breaks one.
bool length_ok(conn *c, const dirkeys *k, uint32_t L)
{
    if (L < PKT_LEN_MIN || L > PKT_LEN_MAX) {
        conn_fail(c, DC_PROTOCOL, "bad packet length");
        return false;
    }
    if (((dk_len_counts(k) ? (size_t)L + 4 : (size_t)L) % dk_block(k)) != 0) {
        conn_fail(c, DC_PROTOCOL, "packet length not a multiple of the block size");
        return false;
    }
    return true;
}

// Verifies, decrypts and routes the packet at the front of `in`, if complete.
step packet_step(conn *c)
{
    dirkeys *k = &c->rx;
    const protection &pr = protection_of(k);
    const uint32_t seq = c->rseq;
    uint32_t L = 0;
    if (!pr.length(c, k, seq, &L))
        return step::more;
    if (!length_ok(c, k, L))
        return step::dead;
    uint8_t *p = c->in.p;
    const size_t need = 4 + (size_t)L + dk_tag(k);
    if (c->in.len < need)
        return step::more;

    const bool mac_ok = pr.open(k, seq, p, L);
    c->rx_dec = 0;
    if (!mac_ok) {
        conn_fail(c, DC_MAC, "MAC error");
        return step::dead;
    }

    const uint32_t padlen = p[4];
    if (padlen < 4 || padlen >= L) {
        conn_fail(c, DC_PROTOCOL, "bad padding length");
        return step::dead;
    }
    c->rseq = seq + 1;
    if (c->strict && c->kex_count == 0 && c->rseq == 0) {
        conn_fail(c, DC_PROTOCOL, "sequence wrapped during initial KEX");
        return step::dead;
    }
    c->kex_bytes += 4 + (uint64_t)L;

    // Routed from where it was decrypted: nothing appends to `in` while a
    // packet is dispatched, so the view stays valid; the packet then leaves
    // `in` wiped.
    const size_t plen = (size_t)L - padlen - 1;
    const int rc = dispatch(c, p + 5, plen, seq);
    qz_wipe(p, need);
    wb_consume(&c->in, need);
    if (rc < 0 || c->dead)
        return step::dead;
    return step::done;
}

} // namespace

size_t dk_block(const dirkeys *k)
{
    return suite_of(k->cipher).block;
}

size_t dk_tag(const dirkeys *k)
{
    return suite_of(k->cipher).tag;
}

const char *conn_user_log(const conn *c)
{
    return c->user[0] ? c->user : "-";
}

// ---- lifecycle --------------------------------------------------------------

conn *conn_new(sock_t s, const char *ip, const uint8_t *addr, const conn_env *env)
{
    conn *c = static_cast<conn *>(std::calloc(1, sizeof(conn)));
    if (c == nullptr)
        return nullptr;
    c->s = s;
    c->env = env != nullptr ? *env : conn_env{};
    conn_env_complete(&c->env);
    std::snprintf(c->ip, sizeof c->ip, "%.63s", ip != nullptr ? ip : "?");
    if (addr != nullptr)
        std::memcpy(c->addr, addr, 16);
    wb_init(&c->in, CONN_IN_MAX);
    wb_init(&c->out, CONN_OUT_MAX);
    wb_init(&c->i_c, CONN_KEXINIT_MAX);
    wb_init(&c->i_s, CONN_KEXINIT_MAX);
    wb_init(&c->hold, CONN_HOLD_MAX);
    wb_init(&c->K, CONN_K_MAX);
    c->born_ms = c->last_rx_ms = conn_now(c);
    for (int i = 0; i < CHAN_MAX; i++)
        c->ch[i].c = c;
    return c;
}

int conn_start(conn *c)
{
    wb_put(&c->out, SERVER_IDENT.data(), SERVER_IDENT.size());
    return 0;
}

void conn_free(conn *c)
{
    if (c == nullptr)
        return;
    for (int i = 0; i < CHAN_MAX; i++)
        chan_release(c, &c->ch[i]);
    wb_free(&c->in);
    wb_free(&c->out);
    wb_free(&c->i_c);
    wb_free(&c->i_s);
    wb_free(&c->hold);
    wb_free(&c->K);
    crypto_wipe(c, sizeof *c);
    std::free(c);
}

uint8_t *conn_in_room(conn *c, size_t *n)
{
    if (c->dead)
        return nullptr;
    const size_t left = CONN_IN_MAX - c->in.len;
    if (*n > left)
        *n = left;
    if (*n == 0 || wb_reserve(&c->in, *n) != 0) {
        conn_fail(c, DC_PROTOCOL, "input buffer overflow");
        return nullptr;
    }
    return c->in.p + c->in.len;
}

namespace {

// Reads the identification line, then every whole packet in `in`.
int consume_input(conn *c)
{
    if (c->auth_wait_until != 0)
        return 0; // read once the waiting login answer went (conn_tick)
    if (!c->got_version) {
        if (version_step(c) < 0)
            return -1;
        if (!c->got_version)
            return 0;
    }
    for (;;) {
        switch (packet_step(c)) {
        case step::more:
            return c->dead ? -1 : 0;
        case step::dead:
            return -1;
        case step::done:
            if (c->auth_wait_until != 0)
                return 0; // the rest waits with the login answer
            break;
        }
    }
}

} // namespace

int conn_received(conn *c, size_t n)
{
    if (c->dead)
        return -1;
    c->in.len += n;
    const int rc = consume_input(c);
    conn_out_seal(c);
    return rc;
}

int conn_feed(conn *c, const uint8_t *data, size_t n)
{
    if (c->dead)
        return -1;
    wb_put(&c->in, data, n);
    if (c->in.oom) {
        conn_fail(c, DC_PROTOCOL, "input buffer overflow");
        return -1;
    }
    return conn_received(c, 0);
}

void conn_fail(conn *c, int reason, const char *text)
{
    if (c->dead)
        return;
    if (reason > 0 && c->got_version) {
        wbuf w;
        wb_init(&w, 1024);
        wb_u8(&w, MSG_DISCONNECT);
        wb_u32(&w, (uint32_t)reason);
        wb_cstr(&w, text);
        wb_cstr(&w, "");
        if (!w.oom)
            send_raw_packet(c, w.p, w.len);
        wb_free(&w);
    }
    std::snprintf(c->why, sizeof c->why, "%s", text);
    // Ended by this side's own choice (a stop, the host, a time-out) it is
    // news; for anything the client did wrong it is a warning.
    if (reason > 0)
        conn_log(c, reason == DC_BYAPP ? QZSSHS_LOG_INFO : QZSSHS_LOG_WARN, "disconnect %s user=%s reason=%d: %s",
                 c->ip, conn_user_log(c), reason, text);
    conn_out_seal(c); // what is left in out is all the owner still sends
    c->dead = 1;
}

// ---- outgoing packets ---------------------------------------------------------

namespace {

// Frames, protects and appends one packet whose payload is head || body.
void send_raw_parts(conn *c, const uint8_t *head, size_t hlen, const uint8_t *body, size_t blen)
{
    if (c->dead)
        return;
    dirkeys *k = &c->tx;
    const size_t plen = hlen + blen;
    const size_t bs = dk_block(k);
    const size_t lenpart = dk_len_counts(k) ? 4 : 0;
    size_t padding = bs - ((plen + 1 + lenpart) % bs);
    if (padding < 4)
        padding += bs;
    const size_t pktlen = 1 + plen + padding;
    const size_t tagn = dk_tag(k);
    if (pktlen > 0xffffffffu || wb_reserve(&c->out, 4 + pktlen + 32) != 0) {
        conn_fail(c, 0, "out of memory");
        return;
    }
    uint8_t *p = c->out.p + c->out.len;
    be32_store(p, (uint32_t)pktlen);
    p[4] = (uint8_t)padding;
    if (hlen)
        std::memcpy(p + 5, head, hlen);
    // The body's whole grains (body[direct_off .. direct_off + direct_n))
    // are read from the caller's buffer by the cipher below; the bytes
    // before and after them are copied into place.
    // The cipher's stream starts at the length field where that is encrypted
    // with the rest (AES-CTR with encrypt-and-MAC), else after it.
    const size_t g = suite_of(k->cipher).grain, start = lenpart ? 0 : 4;
    size_t direct_off = 0, direct_n = 0;
    if (g != 0 && blen >= DIRECT_MIN) {
        direct_off = (g - (5 + hlen - start) % g) % g; // body bytes up to a grain boundary
        direct_n = (blen - direct_off) & ~(g - 1);
    }
    if (direct_off)
        std::memcpy(p + 5 + hlen, body, direct_off);
    if (blen > direct_off + direct_n)
        std::memcpy(p + 5 + hlen + direct_off + direct_n, body + direct_off + direct_n,
                    blen - direct_off - direct_n);
    c->dp_copied += blen - direct_n;
    uint8_t *pad = p + 5 + plen;
    if (k->cipher == CI_NONE) {
        std::memset(pad, 0, padding);
    } else if (pad_fill(c, pad, padding) != 0) {
        // Never send padding the random source did not produce: the packet
        // is dropped (out.len was not raised) and the connection ends; the
        // owner's close line carries the reason.
        qz_wipe(p, 4 + pktlen);
        conn_fail(c, 0, "random source failed");
        return;
    }
    // Without a direct part the whole packet is one piece in place.
    const size_t a = direct_n != 0 ? 5 + hlen + direct_off : 4 + pktlen;
    const framed f{p, pktlen, body + direct_off, a, a + direct_n};

    const uint32_t seq = c->sseq;
    // A packet waiting for a partner lies at the end of out, unless a reader
    // took part of it without conn_out_seal; then it is past mending.
    if (k->mac_wait > c->out.len)
        k->mac_wait = 0;
    protection_of(k).seal(k, seq, f);
    c->out.len += 4 + pktlen + tagn;
    c->sseq = seq + 1;
    c->kex_bytes += 4 + pktlen;
}

} // namespace

void conn_out_seal(conn *c)
{
    dirkeys *k = &c->tx;
    if (k->mac_wait == 0)
        return;
    // Only a reader that skipped this call can have taken part of it.
    if (k->mac_wait <= c->out.len) {
        uint8_t *w = c->out.p + c->out.len - k->mac_wait;
        const size_t n = k->mac_wait - HMAC_TAG;
        if (k->mac == MAC_HMAC256_ETM)
            hmac_seq(k, k->mac_wait_seq, w, n, w + n);
        else
            hmac_em_alone(k, w, n);
    }
    k->mac_wait = 0;
}

void send_raw_packet(conn *c, const uint8_t *payload, size_t plen)
{
    send_raw_parts(c, payload, plen, nullptr, 0);
}

void send_payload_parts(conn *c, const uint8_t *head, size_t hlen, const uint8_t *body, size_t blen)
{
    if (c->dead)
        return;
    if (hlen == 0) {
        conn_fail(c, 0, "out of memory");
        return;
    }
    const int t = head[0];
    if (c->our_kexinit_sent && !c->newkeys_sent && !is_transport_msg(t)) {
        wb_u32(&c->hold, (uint32_t)(hlen + blen));
        wb_put(&c->hold, head, hlen);
        wb_put(&c->hold, body, blen);
        c->dp_copied += blen;
        if (c->hold.oom) {
            conn_fail(c, 0, "out of memory");
        }
        return;
    }
    send_raw_parts(c, head, hlen, body, blen);
}

void send_payload(conn *c, const wbuf *w)
{
    if (c->dead)
        return;
    if (w->oom || w->len == 0) {
        conn_fail(c, 0, "out of memory");
        return;
    }
    send_payload_parts(c, w->p, w->len, nullptr, 0);
}
