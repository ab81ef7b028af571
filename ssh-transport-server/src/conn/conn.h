// conn — the protocol engine of one SSH client connection: identification
// exchange and binary packet protocol (conn_packet.cpp), dispatch and timers
// (conn_dispatch.cpp), key exchange (conn_kex.cpp), user authentication
// (conn_auth.cpp) and channels (conn_chan.cpp).
//
// Sans-I/O: the owner feeds received bytes to conn_feed and sends whatever
// the engine appended to c->out; nothing here touches a socket. A conn is
// used by one thread only. The first fatal reason wins: once `dead` is set
// the engine takes no more input and produces no more output than what is
// already in `out`. Time, randomness, the limits, the subsystems, admission
// control and the log come from the owner through conn_env; the engine never
// sleeps: it says what it wants next (conn_want: read, write, a tick now, its
// next deadline) and is ticked once that came. The exec switch comes with
// the limits (conn_cfg), the host keys and the user table through hooks of
// their own, and commands (their policy, the child processes and their
// output) through the command hooks (conn_cmds): the engine never starts or
// signals a process itself.
#pragma once

#include "buf.h"
#include "crypto.h"
#include "plat.h"
#include "qzsshs.h"

#include <cstddef>
#include <cstdint>

struct hostkey;   // a loaded host key (keys.h)
struct conn;

// ---- limits -------------------------------------------------------------

constexpr size_t CONN_IN_MAX = 525312;       // received bytes not yet consumed
constexpr size_t CONN_OUT_MAX = 67108864;    // bytes waiting to be sent
constexpr size_t CONN_KEXINIT_MAX = 262144;  // i_c, i_s
constexpr size_t CONN_HOLD_MAX = 33554432;   // payloads queued during a key exchange
constexpr size_t CONN_K_MAX = 2048;          // shared secret as an mpint
constexpr uint32_t PKT_LEN_MIN = 5;
constexpr uint32_t PKT_LEN_MAX = 262144;
constexpr size_t VERSION_LINE_MAX = 256;     // a line this long or longer is refused
constexpr int PRELINES_MAX = 32;
constexpr size_t NAMELIST_MAX = 4096;        // per name-list of a client KEXINIT
static_assert(CONN_IN_MAX >= PKT_LEN_MAX + 4 + 32, "a largest packet must fit the input buffer");

// The server's version: hashed as V_S, and sent as the identification line
// (SERVER_IDENT, the same bytes and CR LF), so the two cannot drift apart.
constexpr char SERVER_VERSION[] = "SSH-2.0-qzsshs_1.0";

struct ident_line {
    char text[sizeof SERVER_VERSION + 1]; // the version without its terminator, CR, LF
    constexpr const char *data() const { return text; }
    constexpr size_t size() const { return sizeof text; }
};
constexpr ident_line make_ident_line()
{
    ident_line l{};
    for (size_t i = 0; i + 1 < sizeof SERVER_VERSION; i++)
        l.text[i] = SERVER_VERSION[i];
    l.text[sizeof SERVER_VERSION - 1] = '\r';
    l.text[sizeof SERVER_VERSION] = '\n';
    return l;
}
// The identification line as sent: no terminator, size() bytes.
constexpr ident_line SERVER_IDENT = make_ident_line();
static_assert(SERVER_IDENT.size() == sizeof SERVER_VERSION + 1 && SERVER_IDENT.text[SERVER_IDENT.size() - 2] == '\r' &&
                  SERVER_IDENT.text[SERVER_IDENT.size() - 1] == '\n',
              "V_S, CR, LF and no terminator");

constexpr int CHAN_MAX = 8;
constexpr size_t CHAN_OUT_MAX = 16777216;
constexpr size_t CHAN_ERR_MAX = 1048576;
constexpr uint32_t CHAN_LWIN = 2097152;        // receive window at open and after a refill
constexpr uint32_t CHAN_LWIN_REFILL = 1048576; // refill once the window falls below this
constexpr uint32_t CHAN_MAXPKT = 32768;        // announced, and the largest data message sent
static_assert(QZSSHS_WINDOW == CHAN_LWIN, "the subsystems are told the window they may be handed");

// ---- flow: every constant of the back-pressure between the client, the
// channels and their subsystems (the contract subsystems see is in qzsshs.h)
//
// CONN_BUDGET is what the server holds for one client, all its channels
// together: output not yet sent (the connection's own, the key-exchange
// queue and every channel's) and, per backed-up subsystem, the window the
// client used since the last refill (conn_held). With that much output no
// channel takes subsystem output and no command output is read; with that
// much held no receive window is refilled, and the connection stops wanting
// its socket read while its own output also waits (the peer is not reading).
// It never stops while that output is empty and a window adjust or a key
// exchange may be what the client waits for.
constexpr size_t CONN_BUDGET = 2097152;
// A backed-up subsystem is resumed once its channel holds less than
// CHAN_OUT_LOWAT and the connection less than CONN_OUT_LOWAT (chan_drained):
// half the budget, so a resume has the other half to write into.
constexpr size_t CHAN_OUT_LOWAT = 524288;
constexpr size_t CONN_OUT_LOWAT = CONN_BUDGET / 2;
// The allowance of one call (qzsshs_channel_room): up to CHAN_OUT_LOWAT
// waiting in its channel, as its output reaches the connection's only once
// the call returned, and up to CONN_ROOM_MARK of the connection's output. A
// call that keeps to it, passing it by less than CHAN_OUT_LOWAT (one reply),
// is never refused.
constexpr size_t CONN_ROOM_MARK = CONN_OUT_LOWAT + CHAN_OUT_LOWAT;
// One tick resumes a channel up to this often while it drains again after
// each (the client's window takes what was written), so the connection's
// output stays filled without a pass of the owner's loop per reply.
constexpr int CHAN_RESUME_ROUNDS = 64;
// Channel data is framed into the connection's output only while that (with
// the key-exchange queue) stays below the budget by a whole data packet, so
// the buffer never grows past CONN_BUDGET; the rest waits in its channel.
constexpr size_t CHAN_PKT_SLACK = 512;  // framing, padding and tag of one data packet
constexpr size_t CONN_OUT_FILL = CONN_BUDGET - CHAN_MAXPKT - CHAN_PKT_SLACK;
static_assert(CHAN_OUT_LOWAT < CHAN_OUT_MAX / 4, "the low-water mark must sit well below the channel cap");
static_assert(CHAN_OUT_LOWAT <= CONN_OUT_LOWAT, "a drained connection leaves room for a drained channel");
static_assert(CONN_ROOM_MARK + CHAN_OUT_LOWAT <= CONN_BUDGET, "a call that keeps to its allowance is never refused");
static_assert(CHAN_OUT_LOWAT == QZSSHS_WINDOW / 4, "qzsshs.h promises a quarter window past the allowance");
static_assert(CONN_BUDGET + CHAN_OUT_MAX < CONN_OUT_MAX / 2, "the budget must sit well below the output cap");
static_assert(CHAN_LWIN_REFILL < CHAN_LWIN, "a refill must add to the window");
static_assert(CONN_OUT_FILL > CONN_ROOM_MARK, "framing must not stop before the allowance is spent");

// Client texts read by the channel handlers (buffer sizes, NUL included).
constexpr size_t CHAN_TYPE_CAP = 64;      // channel types, request types, subsystem names
constexpr size_t GLOBAL_NAME_CAP = 128;   // global request names
constexpr size_t CHAN_CMD_MAX = 4096;     // longer commands are refused as too long
constexpr size_t CHAN_ARGVLOG_CAP = 600;
constexpr size_t EXEC_WHY_TEXT = 399;     // refusal reason written to stderr

// User authentication.
constexpr size_t AUTH_USER_CAP = 65;      // 64 characters
constexpr size_t AUTH_NAME_CAP = 32;      // service, method and algorithm names
constexpr size_t AUTH_PASS_CAP = 257;     // 256 characters
constexpr int AUTH_MAX_FAILS = 6;         // the sixth counted failure ends the connection

// ---- codes --------------------------------------------------------------

enum : int { CI_NONE = 0, CI_CHACHA = 1, CI_GCM128 = 2, CI_GCM256 = 3, CI_CTR128 = 4, CI_CTR256 = 5 };
enum : int { MAC_NONE = 0, MAC_HMAC256 = 1, MAC_HMAC256_ETM = 2 };

// The facts of each cipher, one row per CI_* code (the row's index). The
// AEAD ciphers bring their own tag and negotiate no MAC; AES-CTR is followed
// by the HMAC-SHA-256 tag, and its length field counts for the block rule
// unless the MAC is the encrypt-then-MAC form.
struct cipher_suite {
    const char *name;   // as negotiated
    size_t key_len;     // key bytes derived per direction
    size_t iv_len;      // IV bytes derived per direction
    int aes_bits;       // 128 or 256; 0 when not AES
    bool aead;
    bool ctr;
    size_t block;       // packets (with or without the length) are a multiple of it
    size_t tag;         // bytes after each packet
    bool len_counts;    // the length field is covered by the block rule
    size_t grain;       // its stream can go on from another buffer at multiples of this (0: never)
};
inline constexpr cipher_suite CIPHER_SUITES[] = {
    {"none", 0, 0, 0, false, false, 8, 0, true, 0},
    {"chacha20-poly1305@openssh.com", 64, 0, 0, true, false, 8, 16, false, 64},
    {"aes128-gcm@openssh.com", 16, 12, 128, true, false, 16, 16, false, 16},
    {"aes256-gcm@openssh.com", 32, 12, 256, true, false, 16, 16, false, 16},
    {"aes128-ctr", 16, 16, 128, false, true, 16, 32, true, 16},
    {"aes256-ctr", 32, 16, 256, false, true, 16, 32, true, 16},
};
constexpr int CI_COUNT = static_cast<int>(sizeof CIPHER_SUITES / sizeof CIPHER_SUITES[0]);
static_assert(CI_COUNT == CI_CTR256 + 1, "one row per cipher code");
// The row of cipher code ci (the "none" row for a code out of range).
inline const cipher_suite &suite_of(int ci)
{
    return CIPHER_SUITES[ci > 0 && ci < CI_COUNT ? ci : CI_NONE];
}

// The wire name of each MAC, one row per MAC_* code (the row's index).
// MAC_NONE goes with the AEAD ciphers, which negotiate no MAC.
inline constexpr const char *MAC_NAMES[] = {"none", "hmac-sha2-256", "hmac-sha2-256-etm@openssh.com"};
constexpr int MAC_COUNT = static_cast<int>(sizeof MAC_NAMES / sizeof MAC_NAMES[0]);
static_assert(MAC_COUNT == MAC_HMAC256_ETM + 1, "one row per MAC code");

// Disconnect reasons of RFC 4253 section 11.1.
enum : int {
    DC_PROTOCOL = 2,
    DC_KEX = 3,
    DC_MAC = 5,
    DC_SERVICE = 7,
    DC_VERSION = 8,   // used only for the identification line
    DC_BYAPP = 11,
    DC_NOAUTH = 14,
};

enum : uint8_t {
    MSG_DISCONNECT = 1,
    MSG_IGNORE = 2,
    MSG_UNIMPLEMENTED = 3,
    MSG_DEBUG = 4,
    MSG_SERVICE_REQUEST = 5,
    MSG_SERVICE_ACCEPT = 6,
    MSG_EXT_INFO = 7,
    MSG_KEXINIT = 20,
    MSG_NEWKEYS = 21,
    MSG_KEX_INIT = 30,   // KEX_ECDH_INIT and KEXDH_INIT
    MSG_KEX_REPLY = 31,
    MSG_USERAUTH_REQUEST = 50,
    MSG_USERAUTH_FAILURE = 51,
    MSG_USERAUTH_SUCCESS = 52,
    MSG_USERAUTH_PK_OK = 60,
    MSG_GLOBAL_REQUEST = 80,
    MSG_REQUEST_SUCCESS = 81,
    MSG_REQUEST_FAILURE = 82,
    MSG_CHANNEL_OPEN = 90,
    MSG_CHANNEL_OPEN_CONFIRMATION = 91,
    MSG_CHANNEL_OPEN_FAILURE = 92,
    MSG_CHANNEL_WINDOW_ADJUST = 93,
    MSG_CHANNEL_DATA = 94,
    MSG_CHANNEL_EXTENDED_DATA = 95,
    MSG_CHANNEL_EOF = 96,
    MSG_CHANNEL_CLOSE = 97,
    MSG_CHANNEL_REQUEST = 98,
    MSG_CHANNEL_SUCCESS = 99,
    MSG_CHANNEL_FAILURE = 100,
};

// What a received message number is, for the phase table of dispatch.
enum class msg_class : uint8_t {
    generic,     // 1..4: DISCONNECT, IGNORE, UNIMPLEMENTED, DEBUG
    service,     // 5: SERVICE_REQUEST
    kexinit,     // 20
    newkeys,     // 21
    kex,         // 30..49: the method's own messages
    userauth,    // 50..79
    connection,  // 80..127
    other,       // everything else: answered with UNIMPLEMENTED once keys are in place
};
constexpr int MSG_CLASS_COUNT = 8;
constexpr msg_class class_of(int t)
{
    if (t >= 1 && t <= 4)
        return msg_class::generic;
    if (t == MSG_SERVICE_REQUEST)
        return msg_class::service;
    if (t == MSG_KEXINIT)
        return msg_class::kexinit;
    if (t == MSG_NEWKEYS)
        return msg_class::newkeys;
    if (t >= 30 && t <= 49)
        return msg_class::kex;
    if (t >= 50 && t <= 79)
        return msg_class::userauth;
    if (t >= 80 && t <= 127)
        return msg_class::connection;
    return msg_class::other;
}
// Key-exchange messages 30..49.
constexpr bool is_kex_msg(int t) { return class_of(t) == msg_class::kex; }
// Messages that may pass while a key exchange runs: 1..4, 20, 21, 30..49.
constexpr bool is_transport_msg(int t)
{
    const msg_class k = class_of(t);
    return k == msg_class::generic || k == msg_class::kexinit || k == msg_class::newkeys || k == msg_class::kex;
}

// Where a connection's key exchange stands, as dispatch and the re-key timer
// see it (conn_phase_of derives it from the exchange's flags). Each phase
// has one row of allowed message classes in conn_dispatch.cpp.
enum class conn_phase : uint8_t {
    before_kexinit,    // first exchange, the client's KEXINIT not yet in
    first_kex,         // first exchange running
    first_kex_strict,  // first exchange running under strict rules: only its own messages
    open,              // keys in place and no exchange running
    rekey_offered,     // our KEXINIT of a re-exchange is out, the client's not yet in
    rekey,             // a re-exchange runs with the client's KEXINIT in
};
constexpr int CONN_PHASE_COUNT = 6;
conn_phase conn_phase_of(const conn *c);

enum : int { KEX_CURVE25519 = 1, KEX_DH14 = 2, KEX_DH16 = 3, KEX_MLKEM768X25519 = 4, KEX_SNTRUP761X25519 = 5 };

// ---- what the owner hands in ----------------------------------------------

// The limits a connection's timers and commands follow, read afresh from the
// owner (conn_env::config) at every tick and deadline, so a change applies to
// running connections: the server's connection threads answer from a
// snapshot they refresh when told of a change. 0 turns a timer off.
struct conn_cfg {
    int idle_s;
    int grace_s;
    long long rekey_bytes;
    int rekey_s;
    int exec_timeout_ms;
    int exec_max_out;
    int guest;            // the "none" method logs in guest and anonymous
    int exec_on;          // commands may run (their allow-list decides which)
};

// What a channel runs: nothing yet, a subsystem, a command, or a command
// refused (whose stderr text and exit status 126 are all it sends).
enum chan_kind : int { CHAN_NONE = 0, CHAN_SUBSYSTEM = 1, CHAN_COMMAND = 2, CHAN_REFUSED = 3 };

// How a connection runs commands. A command is opaque to the engine: a
// plan the policy made, then a running command the runner started from it;
// both belong to the runner and go back to it (spawn, release). Every hook
// takes conn_env::ud and runs on the connection's thread with no lock held.
constexpr int CONN_CMD_FDS = 3; // descriptors one running command may be waited on by
struct conn_cmds {
    // Checks command (NUL-free, at most CHAN_CMD_MAX bytes) against user's
    // allow-list. 0 with what to start in *plan, and the final argument
    // vector for the log, its words joined by spaces, in argvlog (cut to
    // logcap - 1); -1 with the reason in why (cut to wc - 1).
    int (*policy)(void *ud, const char *user, const char *command, void **plan, char *argvlog,
                  size_t logcap, char *why, size_t wc);
    // Starts the plan, which it consumes whatever the outcome: the running
    // command, or NULL with the reason in why (left empty: "spawn failed").
    void *(*spawn)(void *ud, void *plan, char *why, size_t wc);
    // Moves at most room bytes of ready output into out and err, never more
    // than they hold, and collects the exit without blocking: 1 with *status
    // once the command exited and its output ended, 0 while it runs, -1 when
    // it failed (it counts as exit 127).
    int (*pump)(void *ud, void *cmd, wbuf *out, wbuf *err, size_t room, int *status);
    // 1 when the command has more than the room let through: output waits
    // to be read, or it exited with its output not yet at its end.
    int (*has_more)(void *ud, const void *cmd);
    // The descriptors (at most CONN_CMD_FDS) whose readiness gives the next
    // pump something to do, the output ones only when output is true; their
    // number.
    int (*wait_fds)(void *ud, const void *cmd, bool output, int *fds);
    // Ends the command at once (a limit, or its channel closing); its exit
    // status no longer matters. It must not wait without bound.
    void (*kill)(void *ud, void *cmd);
    // Ends what is left of the command and frees it.
    void (*release)(void *ud, void *cmd);
};

// A registered subsystem as a channel binds it at open.
struct conn_sub {
    qzsshs_sub_ops ops;
    void *ud;
};

// What a connection asks its owner for. Time is handed in: the engine never
// reads a clock of its own and never sleeps; it reports its next deadline
// (conn_next_deadline) and is ticked once that passed. Hooks left NULL get
// the server's defaults (conn_env_default).
struct conn_env {
    uint64_t (*now_ms)(void *ud);            // monotonic milliseconds
    void (*config)(void *ud, conn_cfg *out); // the current limits
    // The host key of one kind (rsa 0: Ed25519, 1: RSA), which the owner
    // keeps loaded and unchanged while the connection lives; NULL when it
    // has none of that kind.
    const hostkey *(*host_key)(void *ud, int rsa);
    // Random bytes: padding keys, key-exchange secrets, cookies. 0, or -1
    // when the source failed (the connection then ends).
    int (*random)(void *ud, void *p, size_t n);
    // The subsystem registered under name, copied to *out; 0, or -1 when none.
    int (*find_subsystem)(void *ud, const char *name, conn_sub *out);
    // Admission control of the connection's address (server_admit.cpp): a
    // counted login failure, the back-off its answer waits, the lock-out.
    void (*note_fail)(void *ud, const uint8_t addr[16], uint64_t now_ms);
    int (*backoff_ms)(void *ud, const uint8_t addr[16], uint64_t now_ms);
    int (*locked)(void *ud, const uint8_t addr[16], uint64_t now_ms);
    // What the owner hears of logins (one of auth_ev): a login as user by
    // method, after which the connection can no longer be evicted; a counted
    // failure, with the user tried and the method (never what was offered
    // with it); an attempt refused for the address's lock-out (user and
    // method NULL).
    void (*note_auth)(void *ud, const conn *c, int what, const char *user, const char *method);
    // The user table: 1 when blob is one of user's authorized keys; 1 when
    // pass[0..n) is user's password on connection c, 0 when not (constant in
    // time whether or not the user exists; the caller wipes pass). A
    // password check may wait its turn (the server bounds how many run at
    // once) for at most wait_ms milliseconds, the time left of the login
    // grace (CONN_NO_DEADLINE when the grace is off); -1 when it was not made
    // because that time passed, the server is stopping or the connection was
    // told to end meanwhile, which the owner ends the connection for.
    int (*user_has_key)(void *ud, const char *user, const uint8_t *blob, size_t n);
    int (*password_ok)(void *ud, const conn *c, const char *user, const char *pass, size_t n, uint64_t wait_ms);
    // One finished log line (no newline) with its level (QZSSHS_LOG_*); the
    // default appends it to the server's log ring and hands it to the host.
    void (*log)(void *ud, int level, const char *line);
    // Commands; each NULL hook gets the server's runner.
    conn_cmds cmds;
    void *ud;                                // handed to every hook that takes one
};
// What conn_env::note_auth tells the owner of.
enum auth_ev : int { AUTH_EV_OK = 0, AUTH_EV_FAILED = 1, AUTH_EV_LOCKED = 2 };
// The server's own (server_env.cpp): plat_now_ms, qz_random, the limits,
// subsystems, admission records and command runner of the running server.
conn_env conn_env_default();
// Fills every NULL hook of e with the server's own.
void conn_env_complete(conn_env *e);

// "No deadline" from conn_next_deadline.
constexpr uint64_t CONN_NO_DEADLINE = UINT64_MAX;

// ---- records ------------------------------------------------------------

// Protection of one direction; all zero means none.
struct dirkeys {
    int cipher;           // CI_*
    int mac;              // MAC_* (MAC_NONE with the AEAD ciphers)
    uint8_t k1[32];       // chacha20-poly1305 K_1: the length field
    uint8_t k2[32];       // chacha20-poly1305 K_2: the packet and the Poly1305 key
    qz_gcm_ctx gcm;
    qz_aesctr_ctx ctr;
    uint8_t mackey[32];
    // HMAC-SHA-256 state after the key blocks, computed once from mackey on
    // first use (hmac_ready) and copied for every packet. setup_dir clears
    // the record, so a new key never meets an old state.
    qz_hmac256_ctx hmac;
    int hmac_ready;
    // Encrypt-then-MAC on the way out: the last packet appended to out,
    // encrypted, whose tag is computed with the next packet's (two SHA-256
    // lanes) or by conn_out_seal. It ends at the end of out and is mac_wait
    // bytes long with its tag (0: nothing waits), under mac_wait_seq.
    size_t mac_wait;
    uint32_t mac_wait_seq;
    // Encrypt-and-MAC: where ctr stood at the waiting packet's start; that
    // gives back its plaintext for the tag (its body was encrypted where it
    // lay).
    qz_aesctr_pos mac_wait_pos;
};

// One channel slot. lid is always the slot index; c is set at connection
// creation and survives a release.
struct chan {
    int used;
    uint32_t lid;
    uint32_t rid;
    uint32_t lwin;        // bytes the client may still send
    uint32_t rwin;        // bytes the server may still send
    uint32_t rmaxpkt;     // at least 1
    chan_kind kind;
    // The subsystem's callbacks and context, copied from the registry when
    // the channel opened it: a later registration under the same name does
    // not reach an open channel, and no call looks anything up.
    qzsshs_sub_ops sub_ops;
    void *sub_ud;
    void *sub;            // the subsystem's session
    // CHANNEL_DATA / EXTENDED_DATA type 1 waiting to be sent (caps
    // CHAN_OUT_MAX, CHAN_ERR_MAX). Sent bytes are consumed by moving the
    // buffer's read offset; their room is taken back only when an append
    // needs it.
    wbuf out;
    wbuf err;
    size_t reserved;      // room of out handed out by qzsshs_channel_reserve, not yet committed
    int want_close;
    int exit_status;
    int exit_sent;
    int eof_sent;
    int close_sent;
    void *proc;           // the running command (conn_cmds); NULL when none
    int proc_done;        // its end was seen (or made): it is no longer pumped
    uint64_t start_ms;
    uint64_t bytes_out;
    char argvlog[CHAN_ARGVLOG_CAP];
    conn *c;
    // The subsystem's side of the back-pressure (the flow block above).
    int sub_wait;         // the last result of data, eof or resume was QZSSHS_BACKED_UP
    int eof_given;        // the client's EOF was handed over; the first QZSSHS_READY closes
};

struct conn {
    sock_t s;                 // kept for the owner; unused by the engine
    char ip[64];              // text address for log lines, "?" when none
    uint8_t addr[16];         // 16-byte address form for admission control
    wbuf in;                  // received, not yet consumed
    wbuf out;                 // to be sent; the owner consumes from the front
    int dead;
    char why[160];
    int got_version;
    char vc[256];             // V_C without CR LF
    int prelines;
    uint32_t rseq;
    uint32_t sseq;
    dirkeys rx;
    dirkeys tx;
    dirkeys nrx;              // installed at the client's NEWKEYS
    dirkeys ntx;              // installed right after the server's NEWKEYS
    size_t rx_dec;            // bytes at the front of `in` already decrypted (AES-CTR, MAC not ETM)
    int kex_count;
    int strict;
    int ext_info_c;
    int our_kexinit_sent;
    int their_kexinit;
    int newkeys_sent;
    int newkeys_rcvd;
    int kex_reply_sent;
    int ignore_next_kex;
    wbuf i_c;
    wbuf i_s;
    wbuf hold;                // uint32 length + payload, queued during a key exchange
    int kex_alg;              // KEX_*
    const char *kex_name;     // the negotiated method's name as on the wire (static)
    char hk_alg[32];
    int neg_cipher[2];        // [0] client-to-server, [1] server-to-client
    int neg_mac[2];
    uint8_t session_id[64];
    size_t sidlen;
    uint8_t H[64];
    size_t hlen;
    wbuf K;                   // shared secret, mpint-encoded
    uint64_t kex_bytes;       // both directions since the last completed exchange
    uint64_t kex_start_ms;
    int svc_userauth;
    int authed;
    int auth_fails;
    char user[65];
    // The attempt being handled, for the owner's note of a counted failure:
    // the method's static name and the user tried; and when it arrived, from
    // which its back-off counts. Set only during handle_userauth.
    const char *auth_method;
    const char *auth_user;
    uint64_t auth_asked_ms;
    // The owner's record of what its host sees of this connection
    // (server_watch.cpp); NULL for a connection driven in memory.
    struct watch_rec *watch;
    uint64_t born_ms;
    uint64_t last_rx_ms;
    conn_env env;
    // A counted login failure waits out the address's back-off: its answer
    // (USERAUTH_FAILURE, or the disconnect at the last allowed failure) goes
    // at auth_wait_until, and input received meanwhile is kept, unread, until
    // then. 0 when nothing waits.
    uint64_t auth_wait_until;
    int auth_wait_final;      // the waiting answer is the disconnect
    chan ch[CHAN_MAX];
    // Channel data bytes copied on the way out: into a channel's output by
    // qzsshs_channel_write, and by framing into `out` where the cipher does
    // not read them from the channel's output itself.
    uint64_t dp_copied;
    // Padding of protected packets: ChaCha20 keystream under a key drawn
    // once from qz_random (padding must be unpredictable, not secret), so a
    // packet costs no system call. Wiped with the record.
    uint8_t pad_key[32];
    uint8_t pad_ks[256];      // keystream not yet used: pad_ks[256 - pad_left..256)
    size_t pad_left;
    uint64_t pad_block;       // ChaCha20 block counter of the next refill
    int pad_keyed;
};

// ---- owner interface (conn_packet.cpp, conn_dispatch.cpp) ----------------

// A zero-filled connection; NULL when out of memory. ip NULL gives "?",
// addr NULL leaves the address zero. env NULL (or its NULL hooks) gives
// conn_env_default; the record is copied.
conn *conn_new(sock_t s, const char *ip, const uint8_t *addr, const conn_env *env = nullptr);
// The owner's time and limits, as the engine sees them.
uint64_t conn_now(const conn *c);
conn_cfg conn_config(const conn *c);
// The connection's random source (conn_env::random) as a plain function, for
// the crypto calls that take one without a context: it draws for c on the
// calling thread until the next call of conn_random_fn there.
using conn_random_plain = int (*)(void *p, size_t n);
conn_random_plain conn_random_fn(const conn *c);
// The owner's host key of one kind (conn_env::host_key); NULL when none.
const hostkey *conn_host_key(const conn *c, int rsa);
// Formats one log line (cut to CONN_LOG_WIDTH - 1 bytes) for the owner's sink.
constexpr size_t CONN_LOG_WIDTH = 320;
void conn_log(const conn *c, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// The subsystem registered under name (conn_env::find_subsystem); 0, or -1.
int conn_find_subsystem(const conn *c, const char *name, conn_sub *out);
// The earliest time (conn_now) at which conn_tick has something to do
// without any input: a waiting login answer, the end of the login grace, the
// idle time-out, a re-key by time or a command's time limit.
// CONN_NO_DEADLINE when none, or when dead. What else a running command does
// shows on its descriptors (conn_wait_fds).
uint64_t conn_next_deadline(const conn *c);
// What a connection wants of its owner next; the owner's loop asks nothing
// else of the engine (besides conn_wait_fds for its commands' descriptors).
struct conn_wants {
    bool read;          // read the socket: false while the budget is spent and
                        // the peer is not reading, or a login answer waits
    bool write;         // output waits in `out`
    bool tick_now;      // a tick would move something that sending made
                        // possible: a drained backed-up subsystem, a refill
                        // held by the budget, channel output held from `out`
    uint64_t deadline;  // conn_next_deadline
};
conn_wants conn_want(const conn *c);
// The descriptors besides the socket whose readiness (readable, at their
// end) gives conn_tick something to do, written to fds (room for cap): the
// output pipes of running commands that the tick would read from now, and
// their exit descriptors. Their number; 0 when dead. The owner sleeps on
// them with the socket, so a command wakes it only by what it does.
constexpr int CONN_WAIT_FDS_MAX = CHAN_MAX * CONN_CMD_FDS;
int conn_wait_fds(const conn *c, int *fds, int cap);
// The time (conn_now) from which the login grace has run out and the tick
// ends the connection; CONN_NO_DEADLINE when the grace is off or the
// connection has logged in.
uint64_t conn_grace_deadline(const conn *c);
// Queues the server identification line; 0.
int conn_start(conn *c);
// Consumes received bytes; 0 while the connection lives, -1 once it is dead.
int conn_feed(conn *c, const uint8_t *data, size_t n);
// The one inbound queue without a copy: room for up to *n bytes (cut to what
// `in` still takes) at the end of `in`, where the owner receives straight
// into; then conn_received(c, k) consumes the k bytes that came, as
// conn_feed does. NULL when dead, or when `in` is full (which ends the
// connection: input buffer overflow).
uint8_t *conn_in_room(conn *c, size_t *n);
int conn_received(conn *c, size_t n);
// Timers, channel pumping and re-keying; may mark the connection dead.
void conn_tick(conn *c);
// The one way a connection ends, and the only writer of `why`: the first
// call keeps its text (the close line names it) and marks the connection
// dead; later calls change nothing. With a disconnect reason (RFC 4253 code,
// > 0) the client is told first with a DISCONNECT (once it identified
// itself) and the disconnect line is logged; with reason 0 (a local cause:
// out of memory, the random source, the socket) nothing more is sent.
void conn_fail(conn *c, int reason, const char *text);
// Releases every channel, wipes and frees all buffers and the record. NULL ok.
void conn_free(conn *c);

// ---- engine internals -----------------------------------------------------

// Completes the tag of the last packet in `out` where it still waits for a
// partner (the AES-CTR suites compute two packets' tags at once). Every call
// of the owner interface that may frame packets ends with it, so the owner
// always finds `out` whole; code that frames packets by the internals below
// calls it before reading `out`.
void conn_out_seal(conn *c);

// Frames, protects and appends one packet with the current tx state. Used
// directly only by the key exchange, DISCONNECT and the flush of `hold`.
void send_raw_packet(conn *c, const uint8_t *payload, size_t plen);
// The common send path: queued in `hold` while the server's KEXINIT is out
// and its NEWKEYS is not, unless it is a transport message.
void send_payload(conn *c, const wbuf *w);
// The same path for a payload given in two parts, head[0..hlen) followed by
// body[0..blen) (hlen >= 1: the message number is head[0]). The packet is
// framed straight into `out`, so channel data is copied once.
void send_payload_parts(conn *c, const uint8_t *head, size_t hlen, const uint8_t *body, size_t blen);
// Routes one verified payload; 0 processed, -1 the connection must end.
int dispatch(conn *c, const uint8_t *payload, size_t n, uint32_t seq);
// Answers the packet received with sequence number seq with UNIMPLEMENTED.
void send_unimplemented(conn *c, uint32_t seq);
// dst = src with bytes below 0x20 and 0x7f replaced by '?', cut to cap - 1.
void sanitize_log_token(char *dst, size_t cap, const char *src);
// `user` for log lines: the name, or "-" before login.
const char *conn_user_log(const conn *c);

// Block size, tag size and framing flags of one direction's protection.
size_t dk_block(const dirkeys *k);
size_t dk_tag(const dirkeys *k);

// Key exchange (conn_kex.cpp).
void send_kexinit(conn *c);
int handle_kexinit(conn *c, rbuf *r, uint32_t seq);
int handle_newkeys(conn *c);
int handle_kex_init(conn *c, rbuf *r);
void kex_done(conn *c);
void derive(conn *c, char letter, uint8_t *out, size_t need);
void setup_dir(conn *c, dirkeys *k, int dir);

// conn_fail, then -1: the result of a handler that ended the connection.
inline int conn_refuse(conn *c, int reason, const char *text)
{
    conn_fail(c, reason, text);
    return -1;
}

// User authentication (conn_auth.cpp). r is after the message byte.
// 0 when handled (success, failure reply or ignored), -1 when the connection
// was ended.
int handle_userauth(conn *c, rbuf *r);
// Completes a login as user (cut to 64 characters) by method.
void auth_ok(conn *c, const char *user, const char *method);
// Answers a failed attempt: a counted one grows the connection's and the
// address's failure counts, and its answer waits out the address's back-off
// (auth_wait_until, counted from auth_asked_ms: the time a password check
// waited for its turn is part of it) and ends the connection at the sixth;
// otherwise (and below six) USERAUTH_FAILURE.
void auth_fail(conn *c, int counted);
// The answer itself: USERAUTH_FAILURE, or with final the disconnect.
void auth_answer(conn *c, int final);
// The password method after its fields were read: checks pass[0..n) for
// user (ulog is its log form), answers, and wipes pass[0..cap) before it
// returns, whatever the outcome. A check not made (the login grace passed,
// the server stops) gets no answer and counts as no failure: the owner ends
// the connection right after. 0, or -1 when the connection was ended.
int auth_password(conn *c, const char *user, const char *ulog, char *pass, size_t n, size_t cap);
// 1 when (key type in the blob, algorithm) is an accepted pair:
// ssh-ed25519/ssh-ed25519, ssh-rsa/rsa-sha2-256, ssh-rsa/rsa-sha2-512.
int auth_alg_accepted(const uint8_t *blob, size_t bloblen, const char *alg);
// The data a publickey signature covers, appended to w.
void auth_signed_data(const conn *c, const char *user, const char *alg, const uint8_t *blob,
                      size_t bloblen, wbuf *w);

// Channels (conn_chan.cpp). seq is that of the received packet (for
// UNIMPLEMENTED replies).
void handle_channel_msg(conn *c, int t, rbuf *r, uint32_t seq);
chan *chan_get(conn *c, uint32_t id);
void chan_send_simple(conn *c, chan *h, uint8_t t);
void chan_reply(conn *c, chan *h, int want, int ok);
void chan_flush(conn *c, chan *h);
// One tick of a used slot: command pump and limits, then output.
void chan_tick(conn *c, chan *h, int exec_max_out, int exec_timeout_ms);
void chan_release(conn *c, chan *h);
// Turns a command request into a refused command: stderr text, exit 126.
void exec_refuse(conn *c, chan *h, const char *cmd, const char *why);
// 1 when the subsystem on h may be called: its pending output and all output
// of the connection are below their low-water marks.
int chan_drained(const conn *c, const chan *h);
// Output of the connection not yet sent: its own, the key-exchange queue and
// every channel's; and that plus the client data held (see CONN_BUDGET).
size_t conn_out_held(const conn *c);
size_t conn_held(const conn *c);
// 1 when the slot runs a command that has not ended: the one test of it.
int chan_running_cmd(const chan *h);
// The time (conn_now) past which the tick kills the command running on h
// for its time limit; CONN_NO_DEADLINE when none runs or there is no limit.
uint64_t chan_cmd_deadline(const chan *h, int exec_timeout_ms);
// Bytes of out / err not yet sent.
inline size_t chan_out_waiting(const chan *h) { return h->out.len; }
inline size_t chan_err_waiting(const chan *h) { return h->err.len; }
// All of h's output not yet sent (out and err).
inline size_t chan_waiting(const chan *h) { return chan_out_waiting(h) + chan_err_waiting(h); }
