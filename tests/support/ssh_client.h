// ssh_client — the test-side SSH client: the client half of every key
// exchange, cipher and MAC of the engine, built from the engine's primitives
// (and libcrypto for the group primes), able to send any packet, well-formed
// or not. It talks through a transport: in memory to a `conn` (feeding
// conn_feed and reading its `out`), or over a loopback socket to a running
// server. Every wait gives up on a silent server after a stall limit
// (STALL_MS unless told otherwise) and says in last_error what it waited
// for. Test code only; never part of the product.
#pragma once

#include "crypto.h"
#include "support/test_host_key.h"
#include "support/testutil.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct conn;
struct hostkey;

namespace qzt {

using bytes = std::vector<uint8_t>;
struct user_key;
struct mem_env;

// ---- payload builder and reader ---------------------------------------------

struct msg {
    bytes b;
    msg() = default;
    explicit msg(uint8_t type) { b.push_back(type); }
    msg &u8(uint8_t v);
    msg &boolean(bool v) { return u8(v ? 1 : 0); }
    msg &u32(uint32_t v);
    msg &raw(const void *p, size_t n);
    msg &raw(const bytes &v) { return raw(v.data(), v.size()); }
    msg &str(const void *p, size_t n);
    msg &str(const std::string &s) { return str(s.data(), s.size()); }
    msg &str(const bytes &v) { return str(v.data(), v.size()); }
    // Unsigned big-endian magnitude as an mpint, with extra leading zero bytes.
    msg &mpint(const bytes &be, size_t extra_zeros = 0);
    operator const bytes &() const { return b; }
};

struct reader {
    const bytes &b;
    size_t off = 0;
    bool err = false;
    explicit reader(const bytes &v, size_t start = 0) : b(v), off(start) {}
    uint8_t u8();
    uint32_t u32();
    bool boolean() { return u8() != 0; }
    bytes str();
    std::string text();
    size_t left() const { return err ? 0 : b.size() - off; }
};

// Reads a DISCONNECT payload (type 1). false when p is none.
bool parse_disconnect(const bytes &p, uint32_t *code, std::string *text);

// ---- transports --------------------------------------------------------------

struct transport {
    virtual ~transport() = default;
    virtual bool send(const uint8_t *p, size_t n) = 0;
    // Appends what arrives within timeout_ms: bytes appended (> 0), 0 when
    // nothing arrived in time, -1 when the peer has closed.
    virtual int recv(bytes &into, int timeout_ms) = 0;
    std::string why; // why the last send failed, for messages
};

// Drives a conn in memory: send = conn_feed (then conn_tick, as the
// connection thread does), recv = take c->out. Never waits.
struct mem_transport : transport {
    conn *c;
    bool tick = true;
    // The connection's clock when it has one (mem_conn): a reply that waits
    // out a login back-off comes once recv moves it to the deadline.
    uint64_t *clock = nullptr;
    explicit mem_transport(conn *cc) : c(cc) {}
    bool send(const uint8_t *p, size_t n) override;
    int recv(bytes &into, int timeout_ms) override;
};

// A TCP connection to host:port (numeric, loopback). A send gives up when
// the server takes no byte for timeout_ms of connect_to.
struct sock_transport : transport {
    int fd = -1;
    int send_stall_ms = 0;
    sock_transport() = default;
    ~sock_transport() override;
    bool connect_to(const char *host, int port, int timeout_ms = STALL_MS);
    bool send(const uint8_t *p, size_t n) override;
    int recv(bytes &into, int timeout_ms) override;
    void close_now();
};

// ---- client --------------------------------------------------------------------

struct client_opts {
    std::string version = "SSH-2.0-qztest_1.0";
    std::string kex = "curve25519-sha256";
    std::string hostkey = "ssh-ed25519";
    std::string cipher_c2s = "chacha20-poly1305@openssh.com";
    std::string cipher_s2c = "chacha20-poly1305@openssh.com";
    std::string mac_c2s = "hmac-sha2-256-etm@openssh.com,hmac-sha2-256";
    std::string mac_s2c = "hmac-sha2-256-etm@openssh.com,hmac-sha2-256";
    std::string comp_c2s = "none";
    std::string comp_s2c = "none";
    bool strict = true;     // offer kex-strict-c-v00@openssh.com (first exchange)
    bool ext_info = true;   // offer ext-info-c (first exchange)
    bool first_kex_follows = false;
    size_t dh_leading_zeros = 0; // superfluous zero bytes before e (still in range)
    // Changes the client's key-exchange value before it is sent (curve25519
    // and the hybrids: the bytes inside its string), for hostile values.
    std::function<void(bytes &)> kex_value_hook;
    // How long a step of the handshake or a channel open waits for a server
    // that sends nothing.
    int stall_ms = STALL_MS;
};

// Protection state of one direction, the client's own implementation.
struct cdir {
    int cipher = 0; // CI_* codes of the engine
    int mac = 0;    // MAC_* codes
    uint8_t k1[32] = {}, k2[32] = {}, mackey[32] = {};
    qz_gcm_ctx gcm{};
    qz_aesctr_ctx ctr{};
};

enum rc : int { RC_OK = 1, RC_TIMEOUT = 0, RC_CLOSED = -1, RC_BAD = -2 };

// What a wait for `what` that ended in rc (of recv_packet) says, waited_ms
// being its limit: "server sent nothing for 30 s while waiting for
// KEX_REPLY", "connection closed while waiting for ...".
std::string wait_failure(int rc, const std::string &what, int waited_ms);

class ssh_client {
public:
    explicit ssh_client(transport &t, client_opts o = {});
    ~ssh_client();

    client_opts opt;

    // -- steps of the handshake; each false on failure (see last_error: what
    // was awaited, and whether the server closed, sent a bad packet or
    // nothing for opt.stall_ms)
    bool send_version();
    bool read_version();
    bool send_kexinit();
    // Reads packets up to the server's KEXINIT (others go to `early`).
    bool read_kexinit();
    bool send_kex_init();
    // KEX_REPLY (host-key signature over H checked), NEWKEYS both ways.
    bool finish_kex();
    bool handshake();
    // Client-initiated re-key.
    bool rekey();
    // Answers a server KEXINIT received as `server_kexinit`.
    bool answer_rekey(const bytes &server_kexinit);
    // "ssh-userauth" service request and its accept.
    bool request_userauth();

    // -- user authentication (after request_userauth). Each sends one
    // USERAUTH_REQUEST and returns the type of the reply (51 failure, 52
    // success, 60 PK_OK), or 0 when no reply came within timeout_ms (the
    // reply, or a DISCONNECT, is left in `reply`; the reason in last_error).
    int auth_none(const std::string &user, int timeout_ms = STALL_MS);
    int auth_password(const std::string &user, const std::string &pass, int timeout_ms = STALL_MS);
    int auth_pk_query(const std::string &user, const std::string &alg, const bytes &blob,
                      int timeout_ms = STALL_MS);
    // Signed publickey request over the data of RFC 4252 section 7.
    int auth_pk_signed(const std::string &user, const user_key &k, const std::string &alg,
                       int timeout_ms = STALL_MS);
    int auth_send(const bytes &request, int timeout_ms);
    bytes reply;

    // -- channels. Each returns false on failure (see last_error); replies
    // that are not the one waited for are kept in `chan_msgs`.
    // Opens a "session"; *server_id gets the server's channel number.
    bool open_session(uint32_t sender, uint32_t window, uint32_t maxpkt, uint32_t *server_id);
    // CHANNEL_REQUEST with want-reply; the reply type (99, 100), or 0.
    int chan_request(uint32_t rid, const std::string &type, const bytes &extra = {},
                     int timeout_ms = STALL_MS);
    bool chan_data(uint32_t rid, const bytes &data);
    bool chan_eof(uint32_t rid);
    bool chan_close(uint32_t rid);
    bool chan_adjust(uint32_t rid, uint32_t inc);
    std::vector<bytes> chan_msgs;

    // -- packets
    bool send_payload(const bytes &payload);
    bool send_raw(const bytes &b);
    // One framed and protected packet (advances the send sequence), not sent.
    // pad_override > 0 forces that padding length (framing then may be wrong
    // on purpose); padlen_byte >= 0 overwrites the padding-length byte.
    bytes frame(const bytes &payload, int pad_override = 0, int padlen_byte = -1);
    // Next packet: RC_OK with its payload, RC_TIMEOUT when no byte came for
    // timeout_ms (a limit on silence: a packet still arriving is waited
    // for), RC_CLOSED, RC_BAD.
    int recv_packet(bytes &payload, int timeout_ms = STALL_MS);
    // Next packet other than IGNORE, DEBUG and EXT_INFO (recorded).
    int recv_msg(bytes &payload, int timeout_ms = STALL_MS);
    // Reads until a DISCONNECT arrives, for at most timeout_ms in all; false
    // if the stream ends without one.
    bool expect_disconnect(uint32_t *code, std::string *text, int timeout_ms = STALL_MS);
    // true when the peer closes (or nothing more arrives) with no packet.
    bool expect_closed_silently(int timeout_ms = 2000);

    // -- state, for assertions
    std::string server_version;
    bytes server_kexinit;       // I_S
    bytes client_kexinit;       // I_C
    bytes host_key_blob;        // K_S
    bytes H, session_id;
    std::string kex_alg, hk_alg, enc[2], macn[2];
    bool strict = false;
    bool ext_info_seen = false;
    std::string server_sig_algs;
    uint32_t sseq = 0, rseq = 0;
    uint32_t last_rseq = 0;     // sequence number of the last packet received
    int kex_done = 0;
    std::vector<bytes> early;   // non-kex messages that arrived during a kex
    std::string last_error;
    bytes inbuf;                // received bytes not yet decoded
    cdir tx, rx;

private:
    transport &t_;
    bytes K_;                   // mpint-encoded
    bytes qc_, xsec_;           // client value (wire-encoded), secret
    bytes kem_sk_;              // the hybrid methods' KEM secret key
    cdir ntx_, nrx_;
    bool rx_hdr_done_ = false; // AES-CTR (MAC not ETM): first block of the next packet decrypted
    bool fail(const std::string &why);
    bool fail_wait(int rc, const std::string &what, int waited_ms) { return fail(wait_failure(rc, what, waited_ms)); }
    void derive(char letter, uint8_t *out, size_t need);
    void setup(cdir &d, int dir);
    bool negotiate();
    bool is512() const;
    bool hybrid_value(bytes *value);
    bool hybrid_secret(const bytes &sv);
};

// ---- user keys ---------------------------------------------------------------------

// A user key pair made for a test: Ed25519 from the engine's facade, RSA
// (2048 bits) made and used through libcrypto, an independent implementation.
struct user_key {
    int type = 0;            // KEY_ED25519 or KEY_RSA
    bytes blob;              // public-key blob
    std::string line;        // authorized-key line
    uint8_t ed_sec[64] = {};
    void *rsa = nullptr;     // EVP_PKEY*
    user_key() = default;
    user_key(const user_key &) = delete;
    user_key &operator=(const user_key &) = delete;
    ~user_key();
    static bool make_ed25519(user_key &k);
    static bool make_rsa(user_key &k);
    // Signature blob (string alg, string signature) over m; empty on failure.
    // alg "ssh-rsa" signs with SHA-1 as that old algorithm does.
    bytes sign(const std::string &alg, const bytes &m) const;
};

// The prime of RFC 3526 group 14 (256 bytes) or, with g16, group 16 (512
// bytes), big-endian, from libcrypto.
bytes group_prime(bool g16);

// The data a publickey signature covers (RFC 4252 section 7).
bytes pk_signed_data(const bytes &session_id, const std::string &user, const std::string &alg,
                     const bytes &blob);

// ---- fixtures ----------------------------------------------------------------------

// The log ring: whether a line equals `line` exactly, and how many lines
// hold `part` (use a text unique to the test, such as its client address).
bool ring_has(const std::string &line);
int ring_count(const std::string &part);

// Forgets every address's authentication failures (lock-out and back-off),
// so that a test starts from none.
void clear_ip_failures();
// The admission records as at first: no allow-list, no failures, no rates
// (the product never clears the last two; a case must not feed the next).
void reset_admission();

// The 16-byte address form of ip (IPv4 or IPv6 text; anything else gives
// 127.0.0.1).
void mem_addr(const char *ip, uint8_t a[16]);

// A server conn in memory with its identification line queued, and a
// transport to drive it. ip is also its address (IPv4 or IPv6 text; anything
// else gives 127.0.0.1).
struct mem_conn {
    conn *c = nullptr;
    mem_transport *t = nullptr;
    // The connection's clock (monotonic milliseconds): starts at the real
    // time, so it agrees with the server's admission records, and then moves
    // only by advance, or to a login answer's back-off deadline
    // (mem_transport).
    uint64_t now_ms = 0;
    void advance(uint64_t ms) { now_ms += ms; }
    // With rsa, the connection also has that RSA host key (beside the test
    // host key); it must outlive the connection.
    explicit mem_conn(const char *ip = "127.0.0.1", const hostkey *rsa = nullptr);
    const hostkey *rsa_key = nullptr;
    // One whose owner is env alone (its hooks, with this clock): no global
    // state is read or written. env must outlive it (mem_env.cpp).
    mem_conn(const char *ip, mem_env *env);
    ~mem_conn();
    mem_conn(const mem_conn &) = delete;
    mem_conn &operator=(const mem_conn &) = delete;
};

} // namespace qzt
