#include "support/ssh_client.h"

#include "buf.h"
#include "conn.h"
#include "keys.h"
#include "server.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>

namespace qzt {

// ---- msg / reader -------------------------------------------------------------

msg &msg::u8(uint8_t v)
{
    b.push_back(v);
    return *this;
}

msg &msg::u32(uint32_t v)
{
    uint8_t x[4];
    be32_store(x, v);
    return raw(x, 4);
}

msg &msg::raw(const void *p, size_t n)
{
    const uint8_t *q = static_cast<const uint8_t *>(p);
    b.insert(b.end(), q, q + n);
    return *this;
}

msg &msg::str(const void *p, size_t n)
{
    u32((uint32_t)n);
    return raw(p, n);
}

msg &msg::mpint(const bytes &be, size_t extra_zeros)
{
    size_t i = 0;
    while (i < be.size() && be[i] == 0)
        i++;
    bytes m(extra_zeros, 0);
    if (i < be.size() && (be[i] & 0x80))
        m.push_back(0);
    m.insert(m.end(), be.begin() + (long)i, be.end());
    return str(m);
}

uint8_t reader::u8()
{
    if (err || off + 1 > b.size()) {
        err = true;
        return 0;
    }
    return b[off++];
}

uint32_t reader::u32()
{
    if (err || off + 4 > b.size()) {
        err = true;
        return 0;
    }
    uint32_t v = be32_load(&b[off]);
    off += 4;
    return v;
}

bytes reader::str()
{
    uint32_t n = u32();
    if (err || off + n > b.size()) {
        err = true;
        return {};
    }
    bytes v(b.begin() + (long)off, b.begin() + (long)(off + n));
    off += n;
    return v;
}

std::string reader::text()
{
    bytes v = str();
    return std::string(v.begin(), v.end());
}

bool parse_disconnect(const bytes &p, uint32_t *code, std::string *text)
{
    if (p.empty() || p[0] != MSG_DISCONNECT)
        return false;
    reader r(p, 1);
    uint32_t c = r.u32();
    std::string t = r.text();
    if (r.err)
        return false;
    if (code)
        *code = c;
    if (text)
        *text = t;
    return true;
}

// ---- transports ------------------------------------------------------------------

bool mem_transport::send(const uint8_t *p, size_t n)
{
    conn_feed(c, p, n);
    if (tick && !c->dead)
        conn_tick(c);
    return true;
}

int mem_transport::recv(bytes &into, int)
{
    if (c->out.len == 0 && clock != nullptr && c->auth_wait_until != 0 && !c->dead) {
        if (*clock < c->auth_wait_until)
            *clock = c->auth_wait_until;
        conn_tick(c);
    }
    if (c->out.len > 0) {
        size_t n = c->out.len;
        into.insert(into.end(), c->out.p, c->out.p + n);
        wb_consume(&c->out, n);
        return (int)n;
    }
    return c->dead ? -1 : 0;
}

sock_transport::~sock_transport()
{
    close_now();
}

void sock_transport::close_now()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool sock_transport::connect_to(const char *host, int port, int timeout_ms)
{
    addrinfo hints{}, *res = nullptr;
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    std::string ps = std::to_string(port);
    if (getaddrinfo(host, ps.c_str(), &hints, &res) != 0 || res == nullptr)
        return false;
    fd = socket(res->ai_family, SOCK_STREAM, 0);
    if (fd < 0) {
        freeaddrinfo(res);
        return false;
    }
    // Also the limit of each send: a send that moves no byte for that long
    // ends with EAGAIN (see send).
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    send_stall_ms = timeout_ms;
    int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    if (rc != 0) {
        close_now();
        return false;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

bool sock_transport::send(const uint8_t *p, size_t n)
{
    while (n > 0 && fd >= 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) {
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                why = "the server took no byte for " + secs(send_stall_ms);
            else
                why = w < 0 ? std::strerror(errno) : "nothing sent";
            return false;
        }
        p += w;
        n -= (size_t)w;
    }
    return fd >= 0;
}

int sock_transport::recv(bytes &into, int timeout_ms)
{
    if (fd < 0)
        return -1;
    pollfd pf{fd, POLLIN, 0};
    int pr = poll(&pf, 1, timeout_ms);
    if (pr == 0)
        return 0;
    if (pr < 0)
        return errno == EINTR ? 0 : -1;
    uint8_t buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
        return (n < 0 && (errno == EINTR || errno == EAGAIN)) ? 0 : -1;
    into.insert(into.end(), buf, buf + n);
    return (int)n;
}

// ---- client ---------------------------------------------------------------------

namespace {

using clk = std::chrono::steady_clock;

int ms_left(clk::time_point deadline)
{
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clk::now()).count();
    return d < 0 ? 0 : (int)d;
}

bool is_ctr(int ci) { return ci == CI_CTR128 || ci == CI_CTR256; }
bool is_aead(int ci) { return ci == CI_CHACHA || ci == CI_GCM128 || ci == CI_GCM256; }
size_t blk(const cdir &d) { return (d.cipher == CI_NONE || d.cipher == CI_CHACHA) ? 8 : 16; }
size_t tagn(const cdir &d) { return is_aead(d.cipher) ? 16 : is_ctr(d.cipher) ? 32 : 0; }
bool len_counts(const cdir &d) { return d.cipher == CI_NONE || (is_ctr(d.cipher) && d.mac == MAC_HMAC256); }

int cipher_of(const std::string &n)
{
    if (n == "chacha20-poly1305@openssh.com")
        return CI_CHACHA;
    if (n == "aes128-gcm@openssh.com")
        return CI_GCM128;
    if (n == "aes256-gcm@openssh.com")
        return CI_GCM256;
    if (n == "aes128-ctr")
        return CI_CTR128;
    if (n == "aes256-ctr")
        return CI_CTR256;
    return -1;
}

void hmac(const uint8_t key[32], uint32_t seq, const uint8_t *d, size_t n, uint8_t out[32])
{
    qz_hmac256_ctx h;
    uint8_t s[4];
    be32_store(s, seq);
    qz_hmac256_init(&h, key, 32);
    qz_hmac256_update(&h, s, 4);
    qz_hmac256_update(&h, d, n);
    qz_hmac256_final(&h, out);
}

void nonce_of(uint32_t seq, uint8_t n[8])
{
    std::memset(n, 0, 4);
    be32_store(n + 4, seq);
}

// b^e mod p with libcrypto: an oracle independent of the engine's big numbers.
bytes modexp(const bytes &b, const bytes &e, const bytes &p)
{
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *B = BN_bin2bn(b.data(), (int)b.size(), nullptr);
    BIGNUM *E = BN_bin2bn(e.data(), (int)e.size(), nullptr);
    BIGNUM *P = BN_bin2bn(p.data(), (int)p.size(), nullptr);
    BIGNUM *R = BN_new();
    BN_mod_exp(R, B, E, P, ctx);
    bytes out(p.size());
    BN_bn2binpad(R, out.data(), (int)out.size());
    BN_free(B);
    BN_free(E);
    BN_free(P);
    BN_free(R);
    BN_CTX_free(ctx);
    return out;
}

std::string pick(const std::string &client, const std::string &server)
{
    char out[128];
    if (nl_pick(client.data(), client.size(), server.c_str(), out, sizeof out) != 0)
        return "";
    return out;
}

} // namespace

bytes group_prime(bool g16)
{
    BIGNUM *p = g16 ? BN_get_rfc3526_prime_4096(nullptr) : BN_get_rfc3526_prime_2048(nullptr);
    bytes out(g16 ? 512 : 256);
    BN_bn2binpad(p, out.data(), (int)out.size());
    BN_free(p);
    return out;
}

ssh_client::ssh_client(transport &t, client_opts o) : opt(std::move(o)), t_(t) {}

ssh_client::~ssh_client()
{
    qz_wipe(&tx, sizeof tx);
    qz_wipe(&rx, sizeof rx);
}

bool ssh_client::fail(const std::string &why)
{
    if (last_error.empty())
        last_error = why;
    return false;
}

std::string wait_failure(int rc, const std::string &what, int waited_ms)
{
    const std::string w = " while waiting for " + what;
    if (rc == RC_TIMEOUT)
        return "server sent nothing for " + secs(waited_ms) + w;
    if (rc == RC_CLOSED)
        return "connection closed" + w;
    if (rc == RC_BAD)
        return "bad packet" + w;
    return "unexpected reply" + w;
}

bool ssh_client::send_version()
{
    std::string l = opt.version + "\r\n";
    return send_raw(bytes(l.begin(), l.end()));
}

bool ssh_client::read_version()
{
    for (int k = 0; k < 100000; k++) {
        for (size_t i = 0; i < inbuf.size(); i++) {
            if (inbuf[i] != '\n')
                continue;
            std::string line(inbuf.begin(), inbuf.begin() + (long)i);
            inbuf.erase(inbuf.begin(), inbuf.begin() + (long)i + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.rfind("SSH-", 0) == 0) {
                server_version = line;
                return true;
            }
            i = (size_t)-1; // a banner line: rescan from the start
        }
        const int r = t_.recv(inbuf, opt.stall_ms);
        if (r <= 0)
            return fail_wait(r < 0 ? RC_CLOSED : RC_TIMEOUT, "the version line", opt.stall_ms);
    }
    return fail("no version line in 100000 reads");
}

bool ssh_client::send_kexinit()
{
    std::string kex = opt.kex;
    if (kex_done == 0) {
        if (opt.strict)
            kex += ",kex-strict-c-v00@openssh.com";
        if (opt.ext_info)
            kex += ",ext-info-c";
    }
    uint8_t cookie[16];
    if (qz_random(cookie, sizeof cookie) != 0)
        return fail("random");
    msg m(MSG_KEXINIT);
    m.raw(cookie, 16)
        .str(kex)
        .str(opt.hostkey)
        .str(opt.cipher_c2s)
        .str(opt.cipher_s2c)
        .str(opt.mac_c2s)
        .str(opt.mac_s2c)
        .str(opt.comp_c2s)
        .str(opt.comp_s2c)
        .str(std::string())
        .str(std::string())
        .boolean(opt.first_kex_follows)
        .u32(0);
    client_kexinit = m.b;
    return send_payload(m.b);
}

bool ssh_client::negotiate()
{
    reader r(server_kexinit, 17);
    std::string l[10];
    for (auto &s : l)
        s = r.text();
    if (r.err)
        return fail("bad server KEXINIT");
    std::string kexl = opt.kex;
    kex_alg = pick(kexl, l[0]);
    if (kex_done == 0)
        strict = opt.strict && nl_contains(l[0].data(), l[0].size(), "kex-strict-s-v00@openssh.com");
    hk_alg = pick(opt.hostkey, l[1]);
    const std::string *cl[2] = {&opt.cipher_c2s, &opt.cipher_s2c};
    const std::string *ml[2] = {&opt.mac_c2s, &opt.mac_s2c};
    for (int d = 0; d < 2; d++) {
        enc[d] = pick(*cl[d], l[2 + d]);
        int ci = cipher_of(enc[d]);
        macn[d] = is_ctr(ci) ? pick(*ml[d], l[4 + d]) : "";
    }
    if (kex_alg.empty() || hk_alg.empty() || enc[0].empty() || enc[1].empty())
        return fail("no common algorithm");
    return true;
}

bool ssh_client::read_kexinit()
{
    bytes p;
    for (int i = 0; i < 10000; i++) {
        int r = recv_msg(p, opt.stall_ms);
        if (r != RC_OK)
            return fail_wait(r, "KEXINIT", opt.stall_ms);
        if (p[0] == MSG_KEXINIT) {
            server_kexinit = p;
            return negotiate();
        }
        if (p[0] == MSG_DISCONNECT) {
            early.push_back(p);
            return fail("disconnected before KEXINIT");
        }
        early.push_back(p);
    }
    return fail("no server KEXINIT");
}

namespace {

bool is_mlkem(const std::string &kex) { return kex == "mlkem768x25519-sha256"; }
bool is_sntrup(const std::string &kex) { return kex.rfind("sntrup761x25519-sha512", 0) == 0; }

} // namespace

bool ssh_client::is512() const
{
    return kex_alg == "diffie-hellman-group16-sha512" || is_sntrup(kex_alg);
}

// The hybrid methods' client value: a fresh KEM public key followed by a
// fresh X25519 public key.
bool ssh_client::hybrid_value(bytes *value)
{
    bytes pk;
    if (is_mlkem(kex_alg)) {
        uint8_t dz[64];
        if (qz_random(dz, sizeof dz) != 0)
            return fail("random");
        pk.assign(QZ_MLKEM768_EK, 0);
        kem_sk_.assign(QZ_MLKEM768_DK, 0);
        qz_mlkem768_keygen(dz, dz + 32, pk.data(), kem_sk_.data());
    } else {
        pk.assign(QZ_SNTRUP761_PK, 0);
        kem_sk_.assign(QZ_SNTRUP761_SK, 0);
        if (qz_sntrup761_keygen(pk.data(), kem_sk_.data(), qz_random) != 0)
            return fail("random");
    }
    uint8_t pub[32];
    xsec_.assign(32, 0);
    if (qz_random(xsec_.data(), 32) != 0)
        return fail("random");
    crypto_x25519_public_key(pub, xsec_.data());
    *value = pk;
    value->insert(value->end(), pub, pub + 32);
    return true;
}

// K of a hybrid method from the server's value (ciphertext || X25519 key):
// HASH(KEM secret || X25519 secret), as a string.
bool ssh_client::hybrid_secret(const bytes &sv)
{
    const bool ml = is_mlkem(kex_alg);
    const size_t ctn = ml ? QZ_MLKEM768_CT : QZ_SNTRUP761_CT;
    if (sv.size() != ctn + 32)
        return fail("bad hybrid server value");
    uint8_t ss[64], k[64];
    if (ml)
        qz_mlkem768_decaps(kem_sk_.data(), sv.data(), ss);
    else
        qz_sntrup761_decaps(kem_sk_.data(), sv.data(), ss);
    crypto_x25519(ss + 32, xsec_.data(), sv.data() + ctn);
    if (ml)
        qz_sha256(ss, sizeof ss, k);
    else
        crypto_sha512(k, ss, sizeof ss);
    K_ = msg().str(k, ml ? 32 : 64).b;
    return true;
}

bool ssh_client::send_kex_init()
{
    msg m(MSG_KEX_INIT);
    if (is_mlkem(kex_alg) || is_sntrup(kex_alg)) {
        bytes v;
        if (!hybrid_value(&v))
            return false;
        if (opt.kex_value_hook)
            opt.kex_value_hook(v);
        qc_ = msg().str(v).b;
        m.str(v);
    } else if (kex_alg.rfind("curve25519", 0) == 0) {
        xsec_.assign(32, 0);
        uint8_t pub[32];
        if (qz_random(xsec_.data(), 32) != 0)
            return fail("random");
        crypto_x25519_public_key(pub, xsec_.data());
        bytes v(pub, pub + 32);
        if (opt.kex_value_hook)
            opt.kex_value_hook(v);
        qc_ = msg().str(v).b;
        m.str(v);
    } else {
        bool g16 = kex_alg == "diffie-hellman-group16-sha512";
        bytes p = group_prime(g16);
        xsec_.assign(32, 0);
        if (qz_random(xsec_.data(), 32) != 0)
            return fail("random");
        bytes e = modexp(bytes{2}, xsec_, p);
        qc_ = msg().mpint(e).b;
        m.mpint(e, opt.dh_leading_zeros);
    }
    return send_payload(m.b);
}

void ssh_client::derive(char letter, uint8_t *out, size_t need)
{
    const int is512 = this->is512();
    const size_t hl = qz_hash_len(is512);
    bytes acc;
    qz_hash_ctx h;
    uint8_t blockb[64];
    qz_hash_init(&h, is512);
    qz_hash_update(&h, K_.data(), K_.size());
    qz_hash_update(&h, H.data(), H.size());
    uint8_t l = (uint8_t)letter;
    qz_hash_update(&h, &l, 1);
    qz_hash_update(&h, session_id.data(), session_id.size());
    qz_hash_final(&h, blockb);
    acc.insert(acc.end(), blockb, blockb + hl);
    while (acc.size() < need) {
        qz_hash_init(&h, is512);
        qz_hash_update(&h, K_.data(), K_.size());
        qz_hash_update(&h, H.data(), H.size());
        qz_hash_update(&h, acc.data(), acc.size());
        qz_hash_final(&h, blockb);
        acc.insert(acc.end(), blockb, blockb + hl);
    }
    std::memcpy(out, acc.data(), need);
}

void ssh_client::setup(cdir &d, int dir)
{
    d = cdir{};
    d.cipher = cipher_of(enc[dir]);
    d.mac = !is_ctr(d.cipher) ? MAC_NONE
            : macn[dir] == "hmac-sha2-256-etm@openssh.com" ? MAC_HMAC256_ETM
                                                          : MAC_HMAC256;
    uint8_t iv[16], key[64];
    derive(dir ? 'B' : 'A', iv, 16);
    derive(dir ? 'D' : 'C', key, 64);
    if (d.cipher == CI_CHACHA) {
        std::memcpy(d.k2, key, 32);
        std::memcpy(d.k1, key + 32, 32);
    } else if (d.cipher == CI_GCM128 || d.cipher == CI_GCM256) {
        qz_gcm_init(&d.gcm, key, d.cipher == CI_GCM128 ? 128 : 256, iv);
    } else if (is_ctr(d.cipher)) {
        qz_aesctr_init(&d.ctr, key, d.cipher == CI_CTR128 ? 128 : 256, iv);
    }
    if (d.mac != MAC_NONE)
        derive(dir ? 'F' : 'E', d.mackey, 32);
}

bool ssh_client::finish_kex()
{
    bytes p;
    for (;;) {
        if (int rc = recv_msg(p, opt.stall_ms); rc != RC_OK)
            return fail_wait(rc, "KEX_REPLY", opt.stall_ms);
        if (p[0] == MSG_KEX_REPLY)
            break;
        early.push_back(p);
        if (p[0] == MSG_DISCONNECT)
            return fail("disconnected during kex");
    }
    reader r(p, 1);
    host_key_blob = r.str();
    size_t sval_start = r.off;
    bytes sv = r.str();
    size_t sval_end = r.off;
    bytes sig = r.str();
    if (r.err || r.left() != 0)
        return fail("bad KEX_REPLY");
    bytes svwire(p.begin() + (long)sval_start, p.begin() + (long)sval_end);
    if (is_mlkem(kex_alg) || is_sntrup(kex_alg)) {
        if (!hybrid_secret(sv))
            return false;
    } else if (kex_alg.rfind("curve25519", 0) == 0) {
        if (sv.size() != 32)
            return fail("bad Q_S");
        uint8_t shared[32];
        crypto_x25519(shared, xsec_.data(), sv.data());
        K_ = msg().mpint(bytes(shared, shared + 32)).b;
    } else {
        bool g16 = kex_alg == "diffie-hellman-group16-sha512";
        bytes k = modexp(sv, xsec_, group_prime(g16));
        K_ = msg().mpint(k).b;
    }
    msg hin;
    hin.str(opt.version).str(server_version).str(client_kexinit).str(server_kexinit).str(host_key_blob);
    hin.raw(qc_).raw(svwire).raw(K_);
    const int is512 = this->is512();
    H.assign(qz_hash_len(is512), 0);
    qz_hash_ctx hc;
    qz_hash_init(&hc, is512);
    qz_hash_update(&hc, hin.b.data(), hin.b.size());
    qz_hash_final(&hc, H.data());
    if (key_verify(host_key_blob.data(), host_key_blob.size(), hk_alg.c_str(), sig.data(), sig.size(),
                   H.data(), H.size()) != 0)
        return fail("host key signature over H does not verify");
    if (session_id.empty())
        session_id = H;
    setup(ntx_, 0);
    setup(nrx_, 1);
    if (!send_payload(msg(MSG_NEWKEYS).b))
        return false;
    tx = ntx_;
    if (strict)
        sseq = 0;
    for (;;) {
        if (int rc = recv_packet(p, opt.stall_ms); rc != RC_OK)
            return fail_wait(rc, "NEWKEYS", opt.stall_ms);
        if (p[0] == MSG_NEWKEYS)
            break;
        if (p[0] != MSG_IGNORE && p[0] != MSG_DEBUG)
            early.push_back(p);
        if (p[0] == MSG_DISCONNECT)
            return fail("disconnected before NEWKEYS");
    }
    rx = nrx_;
    rx_hdr_done_ = false;
    if (strict)
        rseq = 0;
    kex_done++;
    return true;
}

bool ssh_client::handshake()
{
    return send_version() && read_version() && send_kexinit() && read_kexinit() && send_kex_init() &&
           finish_kex();
}

bool ssh_client::rekey()
{
    return send_kexinit() && read_kexinit() && send_kex_init() && finish_kex();
}

bool ssh_client::answer_rekey(const bytes &skex)
{
    server_kexinit = skex;
    return send_kexinit() && negotiate() && send_kex_init() && finish_kex();
}

bool ssh_client::request_userauth()
{
    if (!send_payload(msg(MSG_SERVICE_REQUEST).str(std::string("ssh-userauth")).b))
        return false;
    bytes p;
    const int rc = recv_msg(p, opt.stall_ms);
    if (rc != RC_OK || p[0] != MSG_SERVICE_ACCEPT)
        return fail_wait(rc, "SERVICE_ACCEPT", opt.stall_ms);
    return true;
}

// ---- user authentication ----------------------------------------------------------

int ssh_client::auth_send(const bytes &request, int timeout_ms)
{
    reply.clear();
    if (!send_payload(request))
        return 0;
    if (int rc = recv_msg(reply, timeout_ms); rc != RC_OK) {
        reply.clear();
        fail_wait(rc, "the reply to USERAUTH_REQUEST", timeout_ms);
        return 0;
    }
    const uint8_t t = reply[0];
    return t == MSG_USERAUTH_FAILURE || t == MSG_USERAUTH_SUCCESS || t == MSG_USERAUTH_PK_OK ? t : 0;
}

int ssh_client::auth_none(const std::string &user, int timeout_ms)
{
    return auth_send(msg(MSG_USERAUTH_REQUEST).str(user).str(std::string("ssh-connection")).str(std::string("none")),
                     timeout_ms);
}

int ssh_client::auth_password(const std::string &user, const std::string &pass, int timeout_ms)
{
    return auth_send(msg(MSG_USERAUTH_REQUEST)
                         .str(user)
                         .str(std::string("ssh-connection"))
                         .str(std::string("password"))
                         .boolean(false)
                         .str(pass),
                     timeout_ms);
}

int ssh_client::auth_pk_query(const std::string &user, const std::string &alg, const bytes &blob, int timeout_ms)
{
    return auth_send(msg(MSG_USERAUTH_REQUEST)
                         .str(user)
                         .str(std::string("ssh-connection"))
                         .str(std::string("publickey"))
                         .boolean(false)
                         .str(alg)
                         .str(blob),
                     timeout_ms);
}

int ssh_client::auth_pk_signed(const std::string &user, const user_key &k, const std::string &alg, int timeout_ms)
{
    bytes sig = k.sign(alg, pk_signed_data(session_id, user, alg, k.blob));
    return auth_send(msg(MSG_USERAUTH_REQUEST)
                         .str(user)
                         .str(std::string("ssh-connection"))
                         .str(std::string("publickey"))
                         .boolean(true)
                         .str(alg)
                         .str(k.blob)
                         .str(sig),
                     timeout_ms);
}

bytes pk_signed_data(const bytes &session_id, const std::string &user, const std::string &alg, const bytes &blob)
{
    return msg()
        .str(session_id)
        .u8(MSG_USERAUTH_REQUEST)
        .str(user)
        .str(std::string("ssh-connection"))
        .str(std::string("publickey"))
        .boolean(true)
        .str(alg)
        .str(blob)
        .b;
}

// ---- channels -----------------------------------------------------------------------

bool ssh_client::open_session(uint32_t sender, uint32_t window, uint32_t maxpkt, uint32_t *server_id)
{
    if (!send_payload(msg(MSG_CHANNEL_OPEN).str(std::string("session")).u32(sender).u32(window).u32(maxpkt)))
        return false;
    bytes p;
    for (int i = 0; i < 1000; i++) {
        if (int rc = recv_msg(p, opt.stall_ms); rc != RC_OK)
            return fail_wait(rc, "the reply to CHANNEL_OPEN", opt.stall_ms);
        if (p[0] == MSG_CHANNEL_OPEN_CONFIRMATION || p[0] == MSG_CHANNEL_OPEN_FAILURE) {
            reader r(p, 1);
            if (r.u32() != sender)
                return fail("open reply for another channel");
            if (p[0] == MSG_CHANNEL_OPEN_FAILURE) {
                reply = p;
                return fail("channel open refused");
            }
            uint32_t id = r.u32();
            if (server_id)
                *server_id = id;
            return !r.err;
        }
        chan_msgs.push_back(p);
    }
    return fail("no reply to CHANNEL_OPEN");
}

int ssh_client::chan_request(uint32_t rid, const std::string &type, const bytes &extra, int timeout_ms)
{
    if (!send_payload(msg(MSG_CHANNEL_REQUEST).u32(rid).str(type).boolean(true).raw(extra)))
        return 0;
    bytes p;
    for (int i = 0; i < 1000; i++) {
        if (int rc = recv_msg(p, timeout_ms); rc != RC_OK) {
            fail_wait(rc, "the reply to CHANNEL_REQUEST " + type, timeout_ms);
            return 0;
        }
        if (p[0] == MSG_CHANNEL_SUCCESS || p[0] == MSG_CHANNEL_FAILURE)
            return p[0];
        chan_msgs.push_back(p);
    }
    return 0;
}

bool ssh_client::chan_data(uint32_t rid, const bytes &data)
{
    return send_payload(msg(MSG_CHANNEL_DATA).u32(rid).str(data));
}

bool ssh_client::chan_eof(uint32_t rid)
{
    return send_payload(msg(MSG_CHANNEL_EOF).u32(rid));
}

bool ssh_client::chan_close(uint32_t rid)
{
    return send_payload(msg(MSG_CHANNEL_CLOSE).u32(rid));
}

bool ssh_client::chan_adjust(uint32_t rid, uint32_t inc)
{
    return send_payload(msg(MSG_CHANNEL_WINDOW_ADJUST).u32(rid).u32(inc));
}

// ---- user keys -----------------------------------------------------------------------

namespace {

std::string line_of(const char *type, const bytes &blob)
{
    std::string b64(blob.size() * 2 + 8, '\0');
    int n = b64_encode(blob.data(), blob.size(), b64.data(), b64.size(), 1);
    if (n < 0)
        return "";
    b64.resize((size_t)n);
    return std::string(type) + " " + b64 + " qztest";
}

bytes bn_bytes(EVP_PKEY *pk, const char *name)
{
    BIGNUM *bn = nullptr;
    if (EVP_PKEY_get_bn_param(pk, name, &bn) != 1)
        return {};
    bytes out((size_t)BN_num_bytes(bn));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

} // namespace

user_key::~user_key()
{
    qz_wipe(ed_sec, sizeof ed_sec);
    EVP_PKEY_free(static_cast<EVP_PKEY *>(rsa));
}

bool user_key::make_ed25519(user_key &k)
{
    uint8_t seed[32], pub[32];
    if (qz_random(seed, sizeof seed) != 0)
        return false;
    crypto_ed25519_key_pair(k.ed_sec, pub, seed);
    k.type = KEY_ED25519;
    k.blob = msg().str(std::string("ssh-ed25519")).str(pub, 32).b;
    k.line = line_of("ssh-ed25519", k.blob);
    return !k.line.empty();
}

bool user_key::make_rsa(user_key &k)
{
    EVP_PKEY *pk = EVP_RSA_gen(2048);
    if (pk == nullptr)
        return false;
    k.rsa = pk;
    k.type = KEY_RSA;
    k.blob = msg().str(std::string("ssh-rsa")).mpint(bn_bytes(pk, OSSL_PKEY_PARAM_RSA_E)).mpint(bn_bytes(pk, OSSL_PKEY_PARAM_RSA_N)).b;
    k.line = line_of("ssh-rsa", k.blob);
    return !k.line.empty();
}

bytes user_key::sign(const std::string &alg, const bytes &m) const
{
    if (type == KEY_ED25519) {
        uint8_t sig[64];
        crypto_ed25519_sign(sig, ed_sec, m.data(), m.size());
        return msg().str(alg).str(sig, 64).b;
    }
    if (type != KEY_RSA)
        return {};
    const EVP_MD *md = alg == "rsa-sha2-512" ? EVP_sha512() : alg == "rsa-sha2-256" ? EVP_sha256() : EVP_sha1();
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bytes sig(1024);
    size_t sl = sig.size();
    bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, md, nullptr, static_cast<EVP_PKEY *>(rsa)) == 1 &&
              EVP_DigestSign(ctx, sig.data(), &sl, m.data(), m.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok)
        return {};
    sig.resize(sl);
    return msg().str(alg).str(sig).b;
}

bytes ssh_client::frame(const bytes &payload, int pad_override, int padlen_byte)
{
    cdir &d = tx;
    const size_t bs = blk(d);
    const size_t lp = len_counts(d) ? 4 : 0;
    size_t pad = bs - ((payload.size() + 1 + lp) % bs);
    if (pad < 4)
        pad += bs;
    if (pad_override > 0)
        pad = (size_t)pad_override;
    const size_t L = 1 + payload.size() + pad;
    bytes b(4 + L + tagn(d));
    uint8_t *p = b.data();
    be32_store(p, (uint32_t)L);
    p[4] = padlen_byte >= 0 ? (uint8_t)padlen_byte : (uint8_t)pad;
    if (!payload.empty())
        std::memcpy(p + 5, payload.data(), payload.size());
    if (d.cipher != CI_NONE && qz_random(p + 5 + payload.size(), pad) != 0)
        return {};
    const uint32_t seq = sseq++;
    uint8_t n[8], pk[32] = {};
    switch (d.cipher) {
    case CI_CHACHA:
        nonce_of(seq, n);
        crypto_chacha20_djb(pk, pk, 32, d.k2, n, 0);
        crypto_chacha20_djb(p, p, 4, d.k1, n, 0);
        crypto_chacha20_djb(p + 4, p + 4, L, d.k2, n, 1);
        crypto_poly1305(p + 4 + L, p, 4 + L, pk);
        break;
    case CI_GCM128:
    case CI_GCM256:
        qz_gcm_seal(&d.gcm, p, 4, p + 4, L, p + 4 + L);
        break;
    case CI_CTR128:
    case CI_CTR256:
        if (d.mac == MAC_HMAC256_ETM) {
            qz_aesctr_xor(&d.ctr, p + 4, L);
            hmac(d.mackey, seq, p, 4 + L, p + 4 + L);
        } else {
            hmac(d.mackey, seq, p, 4 + L, p + 4 + L);
            qz_aesctr_xor(&d.ctr, p, 4 + L);
        }
        break;
    default:
        break;
    }
    return b;
}

bool ssh_client::send_payload(const bytes &payload)
{
    bytes b = frame(payload);
    if (b.empty())
        return fail("frame failed");
    return send_raw(b);
}

bool ssh_client::send_raw(const bytes &b)
{
    if (t_.send(b.data(), b.size()))
        return true;
    return fail("send failed: " + t_.why);
}

int ssh_client::recv_packet(bytes &payload, int timeout_ms)
{
    for (;;) {
        cdir &d = rx;
        const uint32_t seq = rseq;
        size_t need_hdr = (is_ctr(d.cipher) && d.mac == MAC_HMAC256) ? 16 : 4;
        if (inbuf.size() >= need_hdr) {
            uint8_t *p = inbuf.data();
            uint32_t L;
            uint8_t n[8];
            if (d.cipher == CI_CHACHA) {
                uint8_t lb[4];
                nonce_of(seq, n);
                crypto_chacha20_djb(lb, p, 4, d.k1, n, 0);
                L = be32_load(lb);
            } else if (need_hdr == 16) {
                if (!rx_hdr_done_) {
                    qz_aesctr_xor(&d.ctr, p, 16);
                    rx_hdr_done_ = true;
                }
                L = be32_load(p);
            } else {
                L = be32_load(p);
            }
            if (L < 5 || L > 300000)
                return RC_BAD;
            const size_t total = 4 + L + tagn(d);
            if (inbuf.size() >= total) {
                bool ok = true;
                p = inbuf.data();
                if (d.cipher == CI_CHACHA) {
                    uint8_t pk[32] = {}, tag[16];
                    crypto_chacha20_djb(pk, pk, 32, d.k2, n, 0);
                    crypto_poly1305(tag, p, 4 + L, pk);
                    ok = qz_ct_eq(tag, p + 4 + L, 16);
                    if (ok) {
                        crypto_chacha20_djb(p, p, 4, d.k1, n, 0);
                        crypto_chacha20_djb(p + 4, p + 4, L, d.k2, n, 1);
                    }
                } else if (d.cipher == CI_GCM128 || d.cipher == CI_GCM256) {
                    ok = qz_gcm_open(&d.gcm, p, 4, p + 4, L, p + 4 + L) == 0;
                } else if (is_ctr(d.cipher)) {
                    uint8_t tag[32];
                    if (d.mac == MAC_HMAC256_ETM) {
                        hmac(d.mackey, seq, p, 4 + L, tag);
                        ok = qz_ct_eq(tag, p + 4 + L, 32);
                        if (ok)
                            qz_aesctr_xor(&d.ctr, p + 4, L);
                    } else {
                        qz_aesctr_xor(&d.ctr, p + 16, L - 12);
                        hmac(d.mackey, seq, p, 4 + L, tag);
                        ok = qz_ct_eq(tag, p + 4 + L, 32);
                    }
                }
                rx_hdr_done_ = false;
                if (!ok)
                    return RC_BAD;
                uint8_t padlen = p[4];
                if (padlen < 4 || padlen >= L)
                    return RC_BAD;
                payload.assign(p + 5, p + 5 + (L - padlen - 1));
                inbuf.erase(inbuf.begin(), inbuf.begin() + (long)total);
                rx_hdr_done_ = false;
                last_rseq = seq;
                rseq = seq + 1;
                if (payload.empty())
                    return RC_BAD;
                return RC_OK;
            }
        }
        // Each arrival restarts the wait: a limit on silence.
        int r = t_.recv(inbuf, timeout_ms);
        if (r < 0)
            return RC_CLOSED;
        if (r == 0)
            return RC_TIMEOUT;
    }
}

int ssh_client::recv_msg(bytes &payload, int timeout_ms)
{
    for (int i = 0; i < 100000; i++) {
        int r = recv_packet(payload, timeout_ms);
        if (r != RC_OK)
            return r;
        uint8_t t = payload[0];
        if (t == MSG_IGNORE || t == MSG_DEBUG)
            continue;
        if (t == MSG_EXT_INFO) {
            ext_info_seen = true;
            reader rd(payload, 1);
            uint32_t n = rd.u32();
            for (uint32_t k = 0; k < n && !rd.err; k++) {
                std::string name = rd.text();
                std::string val = rd.text();
                if (name == "server-sig-algs")
                    server_sig_algs = val;
            }
            continue;
        }
        return RC_OK;
    }
    return RC_TIMEOUT;
}

bool ssh_client::expect_disconnect(uint32_t *code, std::string *text, int timeout_ms)
{
    bytes p;
    for (const bytes &e : early)
        if (parse_disconnect(e, code, text))
            return true;
    auto deadline = clk::now() + std::chrono::milliseconds(timeout_ms);
    for (int i = 0; i < 100000; i++) {
        int r = recv_packet(p, ms_left(deadline));
        if (r != RC_OK)
            return false;
        if (parse_disconnect(p, code, text))
            return true;
    }
    return false;
}

bool ssh_client::expect_closed_silently(int timeout_ms)
{
    auto deadline = clk::now() + std::chrono::milliseconds(timeout_ms);
    for (int i = 0; i < 1000; i++) {
        if (!inbuf.empty())
            return false;
        int r = t_.recv(inbuf, ms_left(deadline));
        if (r < 0)
            return inbuf.empty();
        if (r == 0)
            return false;
    }
    return false;
}

// ---- fixtures ----------------------------------------------------------------------

bool ring_has(const std::string &line)
{
    for (int i = qzsshs_log_count() - 1; i >= 0; i--)
        if (line == qzsshs_log_line(i))
            return true;
    return false;
}

int ring_count(const std::string &part)
{
    int n = 0;
    for (int i = qzsshs_log_count() - 1; i >= 0; i--)
        if (std::string(qzsshs_log_line(i)).find(part) != std::string::npos)
            n++;
    return n;
}

void clear_ip_failures()
{
    ip_failures_forget();
}

void reset_admission()
{
    qzsshs_clear_cidr();
    ip_failures_forget();
    ip_rates_forget();
}

void mem_addr(const char *ip, uint8_t a[16])
{
    const uint8_t v4[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    std::memcpy(a, v4, 16);
    in6_addr a6;
    in_addr a4;
    if (ip != nullptr && inet_pton(AF_INET, ip, &a4) == 1)
        std::memcpy(a + 12, &a4, 4);
    else if (ip != nullptr && inet_pton(AF_INET6, ip, &a6) == 1)
        std::memcpy(a, &a6, 16);
}

mem_conn::mem_conn(const char *ip, const hostkey *rsa) : rsa_key(rsa)
{
    uint8_t a[16];
    mem_addr(ip, a);
    now_ms = plat_now_ms();
    conn_env env{};
    env.now_ms = [](void *ud) { return static_cast<mem_conn *>(ud)->now_ms; };
    env.host_key = [](void *ud, int want_rsa) -> const hostkey * {
        return want_rsa ? static_cast<mem_conn *>(ud)->rsa_key : test_host_key();
    };
    env.ud = this;
    c = conn_new(-1, ip, a, &env);
    conn_start(c);
    t = new mem_transport(c);
    t->clock = &now_ms;
}

mem_conn::~mem_conn()
{
    delete t;
    conn_free(c);
}

} // namespace qzt
