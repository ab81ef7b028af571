// conn_kex — key exchange (the hybrid mlkem768x25519-sha256 and
// sntrup761x25519-sha512, curve25519-sha256, diffie-hellman-group14-sha256,
// diffie-hellman-group16-sha512), strict key exchange, EXT_INFO and key
// derivation. The same code runs the first exchange and every re-key.
#include "conn.h"
#include "keys.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr const char KEX_STRICT_S[] = "kex-strict-s-v00@openssh.com";
constexpr const char KEX_STRICT_C[] = "kex-strict-c-v00@openssh.com";
constexpr const char EXT_INFO_C[] = "ext-info-c";
constexpr const char CIPHERS[] =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com,aes256-ctr,"
    "aes128-ctr";
constexpr const char MACS[] = "hmac-sha2-256-etm@openssh.com,hmac-sha2-256";
constexpr const char HOSTKEY_ED[] = "ssh-ed25519";
constexpr const char HOSTKEY_ALL[] = "ssh-ed25519,rsa-sha2-512,rsa-sha2-256";
constexpr const char SERVER_SIG_ALGS[] = "ssh-ed25519,rsa-sha2-512,rsa-sha2-256";

// RFC 3526 MODP groups 14 (2048-bit) and 16 (4096-bit); generator 2.
constexpr char G14[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF";
constexpr char G16[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AAAC42DAD33170D04507A33"
    "A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864"
    "D87602733EC86A64521F2B18177B200CBBE117577A615D6C770988C0BAD946E2"
    "08E24FA074E5AB3143DB5BFCE0FD108E4B82D120A92108011A723C12A787E6D7"
    "88719A10BDBA5B2699C327186AF4E23C1A946834B6150BDA2583E9CA2AD44CE8"
    "DBBBC2DB04DE8EF92E8EFC141FBECAA6287C59474E6BC05D99B2964FA090C3A2"
    "233BA186515BE7ED1F612970CEE2D7AFB81BDD762170481CD0069127D5B05AA9"
    "93B4EA988D8FDDC186FFB7DC90A6C08F4DF435C934063199FFFFFFFFFFFFFFFF";

constexpr size_t DH_X_BYTES = 64; // a 512-bit exponent in both groups

// Wipes a block of memory when the scope ends.
struct wipe_guard {
    void *p;
    size_t n;
    ~wipe_guard() { qz_wipe(p, n); }
};

// The code of a negotiated cipher (one of CIPHERS, so always a row).
int cipher_code(const char *name)
{
    for (int ci = CI_CHACHA; ci < CI_COUNT; ci++)
        if (std::strcmp(name, CIPHER_SUITES[ci].name) == 0)
            return ci;
    return CI_NONE;
}

// The code of a negotiated MAC (one of MACS, so always a row).
int mac_code(const char *name)
{
    for (int mi = MAC_HMAC256; mi < MAC_COUNT; mi++)
        if (std::strcmp(name, MAC_NAMES[mi]) == 0)
            return mi;
    return MAC_NONE;
}

// A name-list's first name (a client's preferred algorithm, or ours).
std::string_view first_name(std::string_view list)
{
    return list.substr(0, list.find(','));
}

// The host-key algorithms offered on this connection: the RSA ones only
// while an RSA key is loaded.
const char *offered_hostkeys(const conn *c)
{
    return conn_host_key(c, 1) != nullptr ? HOSTKEY_ALL : HOSTKEY_ED;
}

void send_direct(conn *c, const wbuf *w)
{
    if (w->oom) {
        conn_fail(c, 0, "out of memory");
        return;
    }
    send_raw_packet(c, w->p, w->len);
}

// Sends what was queued in `hold` while the server's NEWKEYS was pending.
void flush_hold(conn *c)
{
    size_t off = 0;
    while (off + 4 <= c->hold.len && !c->dead) {
        uint32_t n = be32_load(c->hold.p + off);
        send_raw_packet(c, c->hold.p + off + 4, n);
        off += 4 + (size_t)n;
    }
    if (c->hold.p)
        qz_wipe(c->hold.p, c->hold.len);
    wb_reset(&c->hold);
}

// ---- the methods ------------------------------------------------------------

struct kex_method;

// A method's side of KEX_ECDH_INIT / KEXDH_INIT: reads the client value
// from r and fills the client value (cval) and the server value (sval) as
// the exchange hash takes them (wire-encoded), and K. 0, or -1 with the
// connection ended.
using kex_run = int (*)(conn *c, rbuf *r, wbuf *cval, wbuf *sval, const kex_method &m);

// The post-quantum half of a hybrid method: encapsulates to the client's KEM
// public key, writing the ciphertext and the 32-byte KEM secret, with
// randomness from rnd. 0; -1 the public key is refused; -2 the random source
// failed.
struct hybrid_kem {
    const char *name;     // the family, for the disconnect texts of every alias
    size_t pk;            // the client's KEM public key
    size_t ct;            // the server's ciphertext
    int (*encaps)(const uint8_t *pk, uint8_t *ct, uint8_t ss[32], int (*rnd)(void *, size_t));
};

// A finite-field group: the prime in hex, generator 2.
struct dh_group {
    const char *prime_hex;
    size_t bytes;
};

// One row per name we offer; aliases repeat their method's row.
struct kex_method {
    const char *name;        // on the wire and in the "kex N done" line
    int alg;                 // KEX_*
    bool is512;              // SHA-512 for the exchange hash and the keys, else SHA-256
    kex_run run;
    const hybrid_kem *kem;   // a hybrid's KEM, else NULL
    const dh_group *group;   // a finite-field method's group, else NULL
};

// curve25519: the client value is string Q_C, the server value string Q_S,
// K the shared secret as an mpint.
int kex_curve25519(conn *c, rbuf *r, wbuf *cval, wbuf *sval, const kex_method &)
{
    size_t qn = 0;
    const uint8_t *qc = rb_str(r, &qn);
    if (qc == nullptr || r->err || qn != 32 || rb_left(r) != 0)
        return conn_refuse(c, DC_KEX, "bad curve25519 public key");
    uint8_t sec[32], qs[32], shared[32];
    wipe_guard g1{sec, sizeof sec}, g2{shared, sizeof shared};
    if (c->env.random(c->env.ud, sec, sizeof sec) != 0)
        return conn_refuse(c, DC_KEX, "random source failed");
    crypto_x25519_public_key(qs, sec);
    crypto_x25519(shared, sec, qc);
    static const uint8_t zero[32] = {};
    if (qz_ct_eq(shared, zero, 32))
        return conn_refuse(c, DC_KEX, "curve25519 shared secret is zero");
    wb_mpint(&c->K, shared, 32);
    wb_str(cval, qc, 32);
    wb_str(sval, qs, 32);
    return 0;
}

int mlkem_encaps(const uint8_t *pk, uint8_t *ct, uint8_t ss[32], int (*rnd)(void *, size_t))
{
    uint8_t m[32];
    wipe_guard g{m, sizeof m};
    if (rnd(m, sizeof m) != 0)
        return -2;
    return qz_mlkem768_encaps(pk, m, ct, ss) == 0 ? 0 : -1;
}

int sntrup_encaps(const uint8_t *pk, uint8_t *ct, uint8_t ss[32], int (*rnd)(void *, size_t))
{
    return qz_sntrup761_encaps(pk, ct, ss, rnd) == 0 ? 0 : -2;
}

constexpr hybrid_kem KEM_MLKEM768 = {"mlkem768x25519-sha256", QZ_MLKEM768_EK, QZ_MLKEM768_CT, mlkem_encaps};
constexpr hybrid_kem KEM_SNTRUP761 = {"sntrup761x25519-sha512", QZ_SNTRUP761_PK, QZ_SNTRUP761_CT, sntrup_encaps};
constexpr size_t KEM_CT_MAX = QZ_MLKEM768_CT > QZ_SNTRUP761_CT ? QZ_MLKEM768_CT : QZ_SNTRUP761_CT;
// The wire form of the largest client or server value: a string or mpint.
constexpr size_t KEX_VALUE_MAX = 2048;
static_assert(QZ_MLKEM768_EK + 32 + 4 <= KEX_VALUE_MAX && QZ_SNTRUP761_PK + 32 + 4 <= KEX_VALUE_MAX &&
                  512 + 1 + 4 <= KEX_VALUE_MAX,
              "every method's values fit");

int hybrid_fail(conn *c, const hybrid_kem &m, const char *what)
{
    char msg[96];
    std::snprintf(msg, sizeof msg, "%s: %s", m.name, what);
    return conn_refuse(c, DC_KEX, msg);
}

// A hybrid method: the client value is its KEM public key followed by its
// X25519 public key, the server value the ciphertext followed by the
// server's X25519 public key (both strings), and K = HASH(KEM secret ||
// X25519 secret) enters the exchange hash and the key derivation as a
// string, not as an mpint.
int kex_hybrid(conn *c, rbuf *r, wbuf *cval, wbuf *sval, const kex_method &km)
{
    const hybrid_kem &m = *km.kem;
    size_t qn = 0;
    const uint8_t *qc = rb_str(r, &qn);
    if (qc == nullptr || r->err || qn != m.pk + 32 || rb_left(r) != 0)
        return hybrid_fail(c, m, "bad client value");
    uint8_t reply[KEM_CT_MAX + 32], ss[64], sec[32], k[64];
    wipe_guard g1{ss, sizeof ss}, g2{sec, sizeof sec}, g3{k, sizeof k};
    const int rc = m.encaps(qc, reply, ss, conn_random_fn(c));
    if (rc == -1)
        return hybrid_fail(c, m, "bad KEM public key");
    if (rc != 0 || c->env.random(c->env.ud, sec, sizeof sec) != 0)
        return conn_refuse(c, DC_KEX, "random source failed");
    crypto_x25519_public_key(reply + m.ct, sec);
    crypto_x25519(ss + 32, sec, qc + m.pk);
    static const uint8_t zero[32] = {};
    if (qz_ct_eq(ss + 32, zero, 32))
        return hybrid_fail(c, m, "x25519 shared secret is zero");
    if (km.is512)
        crypto_sha512(k, ss, sizeof ss);
    else
        qz_sha256(ss, sizeof ss, k);
    wb_str(&c->K, k, qz_hash_len(km.is512));
    wb_str(cval, qc, qn);
    wb_str(sval, reply, m.ct + 32);
    return 0;
}

constexpr dh_group GROUP14 = {G14, 256};
constexpr dh_group GROUP16 = {G16, 512};
constexpr size_t DH_P_MAX = 512; // the largest group's prime
static_assert(sizeof G14 == 2 * GROUP14.bytes + 1 && sizeof G16 == 2 * GROUP16.bytes + 1 &&
                  GROUP14.bytes <= DH_P_MAX && GROUP16.bytes <= DH_P_MAX,
              "each group's size is its prime's, and every prime fits the scratch buffer");

// The steps of kex_dh that can fail, on its scratch numbers; false with the
// connection ended when the client value is refused.
bool dh_compute(conn *c, rbuf *r, wbuf *cval, wbuf *sval, const dh_group &g, qz_bn *bn, uint8_t (&buf)[DH_P_MAX],
                uint8_t (&x)[DH_X_BYTES])
{
    qz_bn *P = &bn[0], *E = &bn[1], *X = &bn[2], *R = &bn[3];
    const size_t plen = g.bytes;
    if (hex_get(buf, g.prime_hex, plen) != 0 || qz_bn_from_bytes(P, buf, plen) != 0)
        return false;
    size_t en = 0;
    const uint8_t *e = rb_mpint(r, &en);
    if (e == nullptr || r->err || rb_left(r) != 0 || en > plen || qz_bn_from_bytes(E, e, en) != 0) {
        conn_fail(c, DC_KEX, "bad DH public value");
        return false;
    }
    // 1 < e < p - 1
    *R = *P;
    qz_bn_sub_u32(R, 1);
    qz_bn *one = X;
    qz_bn_set_u32(one, 1);
    if (qz_bn_cmp(E, one) <= 0 || qz_bn_cmp(E, R) >= 0) {
        conn_fail(c, DC_KEX, "DH public value out of range");
        return false;
    }
    if (c->env.random(c->env.ud, x, sizeof x) != 0) {
        conn_fail(c, DC_KEX, "random source failed");
        return false;
    }
    x[0] = (uint8_t)((x[0] & 0x3f) | 0x40);
    if (qz_bn_from_bytes(X, x, sizeof x) != 0)
        return false;
    qz_bn_set_u32(R, 2);
    if (qz_bn_modexp(R, R, X, P) != 0)
        return false;
    qz_bn_to_bytes(R, buf, plen);
    wb_mpint(sval, buf, plen);
    if (qz_bn_modexp(R, E, X, P) != 0)
        return false;
    qz_bn_to_bytes(R, buf, plen);
    wb_mpint(&c->K, buf, plen);
    wb_mpint(cval, e, en);
    return true;
}

// Finite-field Diffie-Hellman in the row's group: the client value is mpint
// e, the server value mpint f, K an mpint.
int kex_dh(conn *c, rbuf *r, wbuf *cval, wbuf *sval, const kex_method &km)
{
    qz_bn *bn = static_cast<qz_bn *>(std::calloc(4, sizeof(qz_bn)));
    if (bn == nullptr)
        return conn_refuse(c, 0, "out of memory");
    uint8_t buf[DH_P_MAX], x[DH_X_BYTES];
    const bool ok = dh_compute(c, r, cval, sval, *km.group, bn, buf, x);
    qz_wipe(x, sizeof x);
    qz_wipe(buf, sizeof buf);
    qz_wipe(bn, 4 * sizeof(qz_bn));
    std::free(bn);
    if (!ok && !c->dead)
        conn_fail(c, DC_KEX, "key exchange failed");
    return ok ? 0 : -1;
}

// Every method we offer, in our order of preference: post-quantum hybrids
// first, so that a client that speaks them is protected against a recording
// decrypted once a quantum computer exists. The offered list is made from
// these rows.
constexpr kex_method KEX_METHODS[] = {
    {"mlkem768x25519-sha256", KEX_MLKEM768X25519, false, kex_hybrid, &KEM_MLKEM768, nullptr},
    {"sntrup761x25519-sha512", KEX_SNTRUP761X25519, true, kex_hybrid, &KEM_SNTRUP761, nullptr},
    {"sntrup761x25519-sha512@openssh.com", KEX_SNTRUP761X25519, true, kex_hybrid, &KEM_SNTRUP761, nullptr},
    {"curve25519-sha256", KEX_CURVE25519, false, kex_curve25519, nullptr, nullptr},
    {"curve25519-sha256@libssh.org", KEX_CURVE25519, false, kex_curve25519, nullptr, nullptr},
    {"diffie-hellman-group16-sha512", KEX_DH16, true, kex_dh, nullptr, &GROUP16},
    {"diffie-hellman-group14-sha256", KEX_DH14, false, kex_dh, nullptr, &GROUP14},
};

// Each row carries what its handler reads, and an alias is its method's row
// under another name.
constexpr bool rows_consistent()
{
    for (const kex_method &m : KEX_METHODS) {
        if ((m.run == kex_hybrid) != (m.kem != nullptr) || (m.run == kex_dh) != (m.group != nullptr))
            return false;
        for (const kex_method &o : KEX_METHODS)
            if (o.alg == m.alg && (o.is512 != m.is512 || o.run != m.run || o.kem != m.kem || o.group != m.group))
                return false;
    }
    return true;
}
static_assert(rows_consistent(), "a row has what its handler needs, aliases agree");

// The offered name-list, "name,name,...", made from the rows at compile time.
constexpr size_t kex_list_size()
{
    size_t n = 0;
    for (const kex_method &m : KEX_METHODS)
        n += std::char_traits<char>::length(m.name) + 1; // a comma, or the terminator
    return n;
}
struct kex_list {
    char text[kex_list_size()];
};
constexpr kex_list make_kex_list()
{
    kex_list l{};
    size_t at = 0;
    for (const kex_method &m : KEX_METHODS) {
        if (at != 0)
            l.text[at++] = ',';
        for (const char *p = m.name; *p != '\0'; p++)
            l.text[at++] = *p;
    }
    return l;
}
constexpr kex_list KEX_ALGS = make_kex_list();

// The row of a name picked from KEX_ALGS (so always a row).
const kex_method &kex_named(const char *name)
{
    for (const kex_method &m : KEX_METHODS)
        if (std::strcmp(m.name, name) == 0)
            return m;
    return KEX_METHODS[0];
}

// The row of the negotiated method: the first with its KEX_* code, which its
// aliases share (rows_consistent).
const kex_method &kex_of(const conn *c)
{
    for (const kex_method &m : KEX_METHODS)
        if (m.alg == c->kex_alg)
            return m;
    return KEX_METHODS[0];
}

// The exchange hash over the pieces that RFC 4253 section 8 names; the
// client and server values are already wire-encoded (string or mpint).
void exchange_hash(conn *c, const hostkey *hk, const wbuf *cval, const wbuf *sval)
{
    const bool is512 = kex_of(c).is512;
    wbuf h;
    wb_init(&h, 0);
    wb_cstr(&h, c->vc);
    wb_cstr(&h, SERVER_VERSION);
    wb_str(&h, c->i_c.p, c->i_c.len);
    wb_str(&h, c->i_s.p, c->i_s.len);
    wb_str(&h, hk->blob, hk->bloblen);
    wb_put(&h, cval->p, cval->len);
    wb_put(&h, sval->p, sval->len);
    wb_put(&h, c->K.p, c->K.len);
    qz_hash_ctx hc;
    qz_hash_init(&hc, is512);
    qz_hash_update(&hc, h.p, h.len);
    qz_hash_final(&hc, c->H);
    qz_wipe(&hc, sizeof hc);
    c->hlen = qz_hash_len(is512);
    if (h.oom)
        conn_fail(c, 0, "out of memory");
    wb_free(&h);
}

void wipe_shared_secret(conn *c)
{
    if (c->K.p)
        qz_wipe(c->K.p, c->K.cap);
    wb_reset(&c->K);
}

// A client's algorithm name for a log line: at most 64 characters, sanitised.
void log_name(char (&out)[65], std::string_view name)
{
    char raw[sizeof out];
    const size_t n = std::min(name.size(), sizeof raw - 1);
    std::memcpy(raw, name.data(), n);
    raw[n] = '\0';
    sanitize_log_token(out, sizeof out, raw);
}

// "kex guess ADDR: kept", or "dropped" with the client's first names.
void log_guess(const conn *c, bool kept, std::string_view kex, std::string_view hk)
{
    if (kept) {
        conn_log(c, QZSSHS_LOG_INFO, "kex guess %s: kept", c->ip);
        return;
    }
    char kexlog[65], hklog[65];
    log_name(kexlog, kex);
    log_name(hklog, hk);
    conn_log(c, QZSSHS_LOG_INFO, "kex guess %s: dropped (first kex=%s hostkey=%s)", c->ip, kexlog, hklog);
}

// A negotiated pair for the log: one name when both directions agree,
// else "c2s/s2c".
void both_ways(char *out, size_t cap, const char *c2s, const char *s2c)
{
    if (std::strcmp(c2s, s2c) == 0)
        std::snprintf(out, cap, "%s", c2s);
    else
        std::snprintf(out, cap, "%s/%s", c2s, s2c);
}

// A MAC in the log: its wire name, "-" when the AEAD cipher needs none.
const char *mac_log_name(int mac)
{
    return mac > MAC_NONE && mac < MAC_COUNT ? MAC_NAMES[mac] : "-";
}

} // namespace

void send_kexinit(conn *c)
{
    uint8_t cookie[16];
    if (c->env.random(c->env.ud, cookie, sizeof cookie) != 0) {
        conn_fail(c, DC_KEX, "random source failed");
        return;
    }
    char kex[sizeof KEX_ALGS.text + sizeof KEX_STRICT_S + 1];
    std::snprintf(kex, sizeof kex, "%s%s%s", KEX_ALGS.text, c->kex_count == 0 ? "," : "",
                  c->kex_count == 0 ? KEX_STRICT_S : "");
    wbuf *w = &c->i_s;
    wb_reset(w);
    wb_u8(w, MSG_KEXINIT);
    wb_put(w, cookie, sizeof cookie);
    wb_cstr(w, kex);
    wb_cstr(w, offered_hostkeys(c));
    wb_cstr(w, CIPHERS);
    wb_cstr(w, CIPHERS);
    wb_cstr(w, MACS);
    wb_cstr(w, MACS);
    wb_cstr(w, "none");
    wb_cstr(w, "none");
    wb_cstr(w, "");
    wb_cstr(w, "");
    wb_u8(w, 0);
    wb_u32(w, 0);
    send_direct(c, w);
    c->our_kexinit_sent = 1;
    c->newkeys_sent = 0;
    c->newkeys_rcvd = 0;
    c->kex_reply_sent = 0;
}

namespace {

// A client KEXINIT's ten name-lists (not terminated: list[i][0..len[i])).
struct kexinit_lists {
    const char *list[10];
    size_t len[10];
    bool follows;   // first_kex_packet_follows
    std::string_view of(int i) const { return {list[i], len[i]}; }
};

// Reads the body after the message byte; false when malformed.
bool read_kexinit(rbuf *r, kexinit_lists *k)
{
    rb_raw(r, 16);
    for (int i = 0; i < 10; i++) {
        k->len[i] = 0;
        k->list[i] = reinterpret_cast<const char *>(rb_str(r, &k->len[i]));
        if (k->list[i] == nullptr || k->len[i] > NAMELIST_MAX)
            r->err = 1;
    }
    k->follows = rb_bool(r) != 0;
    rb_u32(r);
    return r->err == 0;
}

// The first exchange decides strict mode and EXT_INFO; a strict client's
// KEXINIT must have been its very first packet. 0, or -1 with the end.
int note_first_kexinit(conn *c, const kexinit_lists &k, uint32_t seq)
{
    if (c->kex_count != 0)
        return 0;
    c->strict = nl_contains(k.list[0], k.len[0], KEX_STRICT_C);
    c->ext_info_c = nl_contains(k.list[0], k.len[0], EXT_INFO_C);
    if (c->strict && seq != 0)
        return conn_refuse(c, DC_PROTOCOL, "strict KEX: KEXINIT was not the first packet");
    return 0;
}

// The method and host-key algorithm, and whether the client's guessed
// packet is to be dropped. 0, or -1 with the end.
int pick_kex_and_hostkey(conn *c, const kexinit_lists &k)
{
    char chosen[128];
    if (nl_pick(k.list[0], k.len[0], KEX_ALGS.text, chosen, sizeof chosen) != 0)
        return conn_refuse(c, DC_KEX, "no common kex algorithm");
    const kex_method &method = kex_named(chosen);
    c->kex_alg = method.alg;
    c->kex_name = method.name;

    const char *our_hkl = offered_hostkeys(c);
    if (nl_pick(k.list[1], k.len[1], our_hkl, c->hk_alg, sizeof c->hk_alg) != 0)
        return conn_refuse(c, DC_KEX, "no common host key algorithm");

    // RFC 4253 section 7: the guess is right only when the client's first
    // key-exchange and host-key names are our first ones. What we chose
    // does not decide: a client whose first method is one we merely support
    // compares its firsts with ours, finds its guess wrong and sends its
    // init again.
    const std::string_view their_kex = first_name(k.of(0)), their_hk = first_name(k.of(1));
    const bool guess_right = their_kex == first_name(KEX_ALGS.text) && their_hk == first_name(our_hkl);
    c->ignore_next_kex = k.follows && !guess_right;
    if (k.follows)
        log_guess(c, guess_right, their_kex, their_hk);
    return 0;
}

// Cipher, MAC (for the non-AEAD ciphers) and compression per direction.
// 0, or -1 with the end.
int pick_ciphers(conn *c, const kexinit_lists &k)
{
    for (int dir = 0; dir < 2; dir++) {
        char name[128];
        if (nl_pick(k.list[2 + dir], k.len[2 + dir], CIPHERS, name, sizeof name) != 0)
            return conn_refuse(c, DC_KEX, "no common cipher");
        c->neg_cipher[dir] = cipher_code(name);
        c->neg_mac[dir] = MAC_NONE;
        if (suite_of(c->neg_cipher[dir]).ctr) {
            if (nl_pick(k.list[4 + dir], k.len[4 + dir], MACS, name, sizeof name) != 0)
                return conn_refuse(c, DC_KEX, "no common MAC");
            c->neg_mac[dir] = mac_code(name);
        }
        if (!nl_contains(k.list[6 + dir], k.len[6 + dir], "none"))
            return conn_refuse(c, DC_KEX, "no common compression (only none)");
    }
    return 0;
}

} // namespace

int handle_kexinit(conn *c, rbuf *r, uint32_t seq)
{
    const uint8_t *body = r->p + r->off;
    const size_t bodylen = rb_left(r);
    kexinit_lists k{};
    if (!read_kexinit(r, &k))
        return conn_refuse(c, DC_PROTOCOL, "bad KEXINIT");
    if (c->their_kexinit)
        return conn_refuse(c, DC_PROTOCOL, "duplicate KEXINIT");
    if (note_first_kexinit(c, k, seq) != 0)
        return -1;
    wb_reset(&c->i_c);
    wb_u8(&c->i_c, MSG_KEXINIT);
    wb_put(&c->i_c, body, bodylen);
    if (c->i_c.oom)
        return conn_refuse(c, 0, "out of memory");
    c->their_kexinit = 1;
    if (!c->our_kexinit_sent)
        send_kexinit(c);
    if (c->dead)
        return -1;
    if (pick_kex_and_hostkey(c, k) != 0)
        return -1;
    return pick_ciphers(c, k);
}

namespace {

// The exchange hash (and the session id at the first exchange) and its
// signature. 0, or -1 with the end.
int hash_and_sign(conn *c, const hostkey *hk, const wbuf *cval, const wbuf *sval, wbuf *sig)
{
    exchange_hash(c, hk, cval, sval);
    if (c->sidlen == 0) {
        std::memcpy(c->session_id, c->H, c->hlen);
        c->sidlen = c->hlen;
    }
    if (c->dead)
        return -1;
    if (key_sign(hk, c->hk_alg, c->H, c->hlen, sig) != 0 || sig->oom)
        return conn_refuse(c, DC_KEX, "host key signature failed");
    return 0;
}

// EXT_INFO with server-sig-algs, once, after the first NEWKEYS.
void send_ext_info(conn *c)
{
    wbuf e;
    wb_init(&e, 256);
    wb_u8(&e, MSG_EXT_INFO);
    wb_u32(&e, 1);
    wb_cstr(&e, "server-sig-algs");
    wb_cstr(&e, SERVER_SIG_ALGS);
    send_direct(c, &e);
    wb_free(&e);
}

// The reply, our NEWKEYS and the switch of the sending direction to the new
// keys, then what waited in `hold`. 0, or -1 with the end.
int send_reply_and_newkeys(conn *c, const hostkey *hk, const wbuf *sval, const wbuf *sig)
{
    wbuf w;
    wb_init(&w, 0);
    wb_u8(&w, MSG_KEX_REPLY);
    wb_str(&w, hk->blob, hk->bloblen);
    wb_put(&w, sval->p, sval->len);
    wb_str(&w, sig->p, sig->len);
    send_direct(c, &w);
    wb_free(&w);
    c->kex_reply_sent = 1;
    const uint8_t nk = MSG_NEWKEYS;
    send_raw_packet(c, &nk, 1);

    setup_dir(c, &c->ntx, 1);
    setup_dir(c, &c->nrx, 0);
    c->tx = c->ntx;
    qz_wipe(&c->ntx, sizeof c->ntx);
    c->newkeys_sent = 1;
    if (c->strict)
        c->sseq = 0;
    if (c->kex_count == 0 && c->ext_info_c)
        send_ext_info(c);
    flush_hold(c);
    return c->dead ? -1 : 0;
}

} // namespace

int handle_kex_init(conn *c, rbuf *r)
{
    if (!c->their_kexinit || c->kex_reply_sent)
        return conn_refuse(c, DC_PROTOCOL, "unexpected KEX_ECDH_INIT");
    const hostkey *hk = conn_host_key(c, std::strcmp(c->hk_alg, "ssh-ed25519") != 0);
    if (hk == nullptr)
        return conn_refuse(c, DC_KEX, "host key gone");
    wipe_shared_secret(c);

    wbuf cval, sval, sig;
    wb_init(&cval, KEX_VALUE_MAX);
    wb_init(&sval, KEX_VALUE_MAX);
    wb_init(&sig, 2048);
    const kex_method &m = kex_of(c);
    int rc = m.run(c, r, &cval, &sval, m);
    if (rc == 0 && (c->K.oom || cval.oom || sval.oom))
        rc = conn_refuse(c, 0, "out of memory");
    if (rc == 0)
        rc = hash_and_sign(c, hk, &cval, &sval, &sig);
    if (rc == 0)
        rc = send_reply_and_newkeys(c, hk, &sval, &sig);
    wb_free(&cval);
    wb_free(&sval);
    wb_free(&sig);
    wipe_shared_secret(c);  // both directions' keys are derived: K is used up
    return rc;
}

int handle_newkeys(conn *c)
{
    if (!c->newkeys_sent || c->newkeys_rcvd)
        return conn_refuse(c, DC_PROTOCOL, "unexpected NEWKEYS");
    c->rx = c->nrx;
    qz_wipe(&c->nrx, sizeof c->nrx);
    c->newkeys_rcvd = 1;
    c->rx_dec = 0;
    if (c->strict)
        c->rseq = 0;
    kex_done(c);
    return 0;
}

void kex_done(conn *c)
{
    c->kex_count++;
    c->kex_bytes = 0;
    c->our_kexinit_sent = 0;
    c->their_kexinit = 0;
    c->newkeys_sent = 0;
    c->newkeys_rcvd = 0;
    c->kex_reply_sent = 0;
    c->kex_start_ms = conn_now(c);
    char cipher[2 * 32 + 2], mac[2 * 32 + 2];
    both_ways(cipher, sizeof cipher, suite_of(c->neg_cipher[0]).name, suite_of(c->neg_cipher[1]).name);
    both_ways(mac, sizeof mac, mac_log_name(c->neg_mac[0]), mac_log_name(c->neg_mac[1]));
    conn_log(c, QZSSHS_LOG_INFO, "kex %d done %s: kex=%s hostkey=%s cipher=%s mac=%s strict=%d", c->kex_count, c->ip,
             c->kex_name, c->hk_alg, cipher, mac, c->strict);
}

void derive(conn *c, char letter, uint8_t *out, size_t need)
{
    const bool is512 = kex_of(c).is512;
    const size_t hl = qz_hash_len(is512);
    uint8_t blocks[128];
    wipe_guard g{blocks, sizeof blocks};
    size_t have = 0;
    qz_hash_ctx hc;
    qz_hash_init(&hc, is512);
    qz_hash_update(&hc, c->K.p, c->K.len);
    qz_hash_update(&hc, c->H, c->hlen);
    const uint8_t l = (uint8_t)letter;
    qz_hash_update(&hc, &l, 1);
    qz_hash_update(&hc, c->session_id, c->sidlen);
    qz_hash_final(&hc, blocks);
    have = hl;
    while (have < need && have + hl <= sizeof blocks) {
        qz_hash_init(&hc, is512);
        qz_hash_update(&hc, c->K.p, c->K.len);
        qz_hash_update(&hc, c->H, c->hlen);
        qz_hash_update(&hc, blocks, have);
        qz_hash_final(&hc, blocks + have);
        have += hl;
    }
    qz_wipe(&hc, sizeof hc);
    std::memcpy(out, blocks, need);
}

void setup_dir(conn *c, dirkeys *k, int dir)
{
    std::memset(k, 0, sizeof *k);
    k->cipher = c->neg_cipher[dir];
    k->mac = c->neg_mac[dir];
    const cipher_suite &cs = suite_of(k->cipher);
    uint8_t iv[16], key[64], mk[32];
    static_assert(sizeof iv >= 16 && sizeof key >= 64, "room for every suite's IV and key");
    wipe_guard g1{iv, sizeof iv}, g2{key, sizeof key}, g3{mk, sizeof mk};
    if (cs.iv_len != 0)
        derive(c, dir ? 'B' : 'A', iv, cs.iv_len);
    if (cs.key_len != 0)
        derive(c, dir ? 'D' : 'C', key, cs.key_len);
    if (k->cipher == CI_CHACHA) {
        std::memcpy(k->k2, key, 32);
        std::memcpy(k->k1, key + 32, 32);
    } else if (cs.aead && cs.aes_bits != 0) {
        qz_gcm_init(&k->gcm, key, cs.aes_bits, iv);
    } else if (cs.ctr) {
        qz_aesctr_init(&k->ctr, key, cs.aes_bits, iv);
    }
    if (k->mac != MAC_NONE) {
        derive(c, dir ? 'F' : 'E', mk, sizeof mk);
        std::memcpy(k->mackey, mk, 32);
    }
}
