// server — the runtime of the SSH engine: the one global record G with its
// defaults and tables, the log ring (server.cpp), the
// lifecycle with the accept and connection threads (server_life.cpp), the
// configuration API (server_config.cpp) and admission control
// (server_admit.cpp).
//
// G.mu guards every field of G (the atomic ones are written under it and
// read without it where noted). It is taken briefly and never held across a
// callback, a signature or password check, a spawn, a sleep, logging or
// set_err (a wake-up, which never blocks, is allowed). LOGMU
// guards the log ring only and ERR_MU (errtext.cpp) the last-error texts
// only; both are leaves, as is PWMU (server_pwcheck.cpp), the lock of the password checks.
// CBMU (server.cpp) is held only while the host's log callback runs, which
// serialises its calls; slog takes it with no other lock held.
//
// Nothing polls on a timer: the accept thread sleeps in poll on the
// listening socket and its wake descriptor (plat_wake_open), each connection
// thread on its socket, its own wake descriptor, its commands' descriptors
// and its connection's next deadline. A stop, an eviction and a change of
// the limits wake them.
//
// A connection thread takes G.mu only around its connection's start, login,
// channel opens and end, never per pass of its loop: what it reads each pass
// is atomic (running, stop, the slots' told, cfg_gen), and its limits are a
// snapshot (config_take) it takes again only when cfg_gen has moved.
#pragma once

#include "crypto_sodium.h"
#include "keys.h"
#include "plat.h"
#include "qzsshs.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

struct conn_cfg;

// ---- table sizes and defaults ------------------------------------------

constexpr int MAX_USERS = 64;
constexpr int MAX_USER_KEYS = 16;
constexpr int MAX_CIDRS = 32;
constexpr int MAX_ROOTS = 32;
constexpr int MAX_SUBS = 8;
constexpr int MAX_RULES = 64;
constexpr int MAX_IPFAIL = 64;
constexpr int MAX_IPRATE = 256;

constexpr int MAX_CONN_LIMIT = 1024;   // the largest connection limit that can be set
// Connection slots: an evicted connection keeps its slot until its thread has
// said goodbye, so the table holds a second limit's worth for those.
constexpr int MAX_SLOTS = 2 * MAX_CONN_LIMIT;
constexpr int DEF_MAX_CONNS = 16;
static_assert(DEF_MAX_CONNS <= MAX_CONN_LIMIT);
constexpr int DEF_IDLE_S = 600;
constexpr int DEF_GRACE_S = 60;
constexpr long long DEF_REKEY_BYTES = 1073741824LL;
constexpr int DEF_REKEY_S = 3600;
constexpr int DEF_EXEC_TIMEOUT_MS = 30000;
constexpr int DEF_EXEC_MAX_OUT = 16777216;

// ---- configuration records ---------------------------------------------

struct user_ent {
    char user[65];
    int has_pass;
    // Argon2id string of the password (qz_pwhash_str); the password itself is
    // never stored. Check a login with user_password_check.
    char pass_hash[QZ_PWHASH_STRBYTES];
    int nkeys;
    authkey keys[MAX_USER_KEYS];
};

struct share_root {
    char name[64];
    char path[1024];   // as given, not canonicalised
    int is_file;
};

struct subsys {
    char name[64];
    qzsshs_sub_ops ops;
    void *ud;
};

struct exec_rule {
    char user[65];      // a user name or "*"
    char argv0[512];    // absolute program path
    char pattern[1024]; // argument pattern
};

struct cidr_ent {
    int v6;
    uint8_t addr[16];   // 16-byte form, host bits kept
    int bits;           // prefix over the 16-byte form
};

struct ipfail_ent {
    uint8_t addr[16];
    int fails;          // in use while nonzero
    uint64_t last_ms;
};

struct iprate_ent {
    uint8_t addr[16];
    int tokens;         // 0..40
    uint64_t last_ms;
    long long refused;
    int used;
};

// One admitted connection, from admission until its thread ends. Only
// connections that have not logged in can be evicted; once `evict` is set the
// connection no longer counts against the limit, and its own thread ends it
// at once, without lingering (linger_wanted).
struct conn_slot {
    int used;
    int authed;          // login succeeded: never evicted
    int evict;           // told to end; its thread disconnects it
    uint64_t seq;        // admission order, lower is older
    const void *c;       // the connection object while its thread runs it
    int wake1;           // its thread's wake descriptor plus one, 0 none
    uint8_t group[16];   // address group (ip_group)
    char ip[48];         // the address as text, for log lines
    struct watch_rec *w; // what the host may see of it (server_watch.cpp), NULL none
    int kick;            // the host asked for it to end
};

// ---- the server record --------------------------------------------------

struct server_state {
    plat_mutex mu;
    int inited;
    // Written under G.mu; connection threads read them without it.
    std::atomic<int> running;
    std::atomic<int> stop;
    sock_t lsock;
    int wake;            // the accept thread's wake descriptor while running, else -1
    int port;
    plat_thread accept_thr;
    hostkey ed;
    hostkey rsa;
    int have_rsa;
    char fp_ed[80];
    char fp_rsa[80];
    char publine[256];
    user_ent users[MAX_USERS];
    int nusers;
    int guest;
    cidr_ent cidrs[MAX_CIDRS];
    int ncidrs;
    int cidr_custom;
    share_root roots[MAX_ROOTS];
    int nroots;
    subsys subs[MAX_SUBS];
    int nsubs;
    int exec_on;
    exec_rule rules[MAX_RULES];
    int nrules;
    int exec_timeout_ms;
    int exec_max_out;
    int max_conns;
    int idle_s;
    int grace_s;
    long long rekey_bytes;
    int rekey_s;
    int compat;
    int nconns;          // used slots: connection threads alive
    conn_slot slots[MAX_SLOTS];
    // What each slot's thread was told, slot_told's answer: written with the
    // slot's evict and kick under G.mu (slot_tell_locked), read by the
    // slot's own thread without it.
    std::atomic<int> told[MAX_SLOTS];
    // Moves (under G.mu) with every change of what conn_cfg holds.
    std::atomic<uint64_t> cfg_gen;
    uint64_t slot_seq;
    ipfail_ent ipfail[MAX_IPFAIL];
    iprate_ent iprate[MAX_IPRATE];
    int rate_refused_total;
};

extern server_state G;

// Creates G.mu and LOGMU once, then applies the defaults once.
void g_init();
// Formats the engine's last-error text (errtext.h; cut to 511 characters).
void set_err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Appends one line (cut to 319 characters) to the log ring, then hands it
// with its level (QZSSHS_LOG_*) to the host's sink. Call it with no lock
// held: the host's callback may call back into the engine.
void slog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- admission control (server_admit.cpp) -------------------------------
// Addresses are in the 16-byte form: IPv6 as is, IPv4 IPv4-mapped. The
// functions take G.mu themselves; callers must not hold it. The *_at forms
// take the monotonic time explicitly (the plain forms pass plat_now_ms()).
// The rate limit, the failure records and the connection slots count an
// address by its group: an IPv4 (or IPv4-mapped) address alone, an IPv6
// address by its /64, since one IPv6 client can pick any address in its /64.

int ip_is_loopback(const uint8_t addr[16]);
// 1 when addr is IPv4 (in the IPv4-mapped form); a group key keeps this.
int ip_is_v4(const uint8_t addr[16]);
// The group of addr: IPv4-mapped addresses whole, other IPv6 addresses with
// the low 64 bits cleared.
void ip_group(const uint8_t addr[16], uint8_t out[16]);
int addr_allowed(const uint8_t addr[16]);
int ip_rate_allow(const uint8_t addr[16]);
int ip_rate_allow_at(const uint8_t addr[16], uint64_t now_ms);
long long ip_rate_refused(const uint8_t addr[16]);
void ip_note_fail(const uint8_t addr[16]);
void ip_note_fail_at(const uint8_t addr[16], uint64_t now_ms);
int ip_backoff_ms(const uint8_t addr[16]);
int ip_locked(const uint8_t addr[16]);
int ip_locked_at(const uint8_t addr[16], uint64_t now_ms);
// Forgets every address's counted failures and lock-out. The records
// otherwise outlive stop and start: a restart is no way round a lock-out.
void ip_failures_forget();
// Forgets every address's connection rate (tokens and refusals).
void ip_rates_forget();

// The verdict on a new connection (conn_admit). When the limit is reached, a
// newcomer evicts the oldest connection not yet logged in of the group that
// holds the most such connections, provided that group holds more than the
// newcomer's own; otherwise it is refused. The counts are what the accept
// thread's log line reports.
struct admit_verdict {
    int slot = -1;        // the newcomer's slot, -1 when refused
    int victim = -1;      // the slot told to end, or -1
    uint64_t victim_seq = 0; // its admission number (conn_slot::seq)
    char victim_ip[48] = {};
    uint8_t victim_group[16] = {};
    int limit = 0;        // the connection limit that applied
    int unauthed = 0;     // connections not logged in (not counting evicted ones)
    int victim_held = 0;  // of those, in the victim's group (before the eviction)
    int own_held = 0;     // of those, in the newcomer's group
    int closing = 0;      // evicted connections still saying goodbye
};
// Takes a slot for a connection from addr (ip is its text), evicting one when
// the limit is reached and the rule allows. G.nconns counts the used slots.
admit_verdict conn_admit(const uint8_t addr[16], const char *ip);
// Binds the connection object of a slot (NULL unbinds it), for
// slot_note_login, and its thread's wake descriptor (-1 none),
// written when the connection is evicted or the server wants its threads to
// look again (slots_wake).
void slot_bind(int slot, const void *c, int wake = -1);
// Wakes every connection thread: the server stops or a limit changed, so
// deadlines and flags must be read afresh. Caller holds G.mu.
void slots_wake_locked();
// Publishes slot's evict and kick to its thread (G.told). Caller holds G.mu.
void slot_tell_locked(int slot);
// The connection c has logged in: its slot no longer counts as not logged in,
// and an eviction that raced with the login is withdrawn. No effect for a
// connection without a slot.
void slot_note_login(const void *c);
// 1 when the slot's connection has been told to give way; without G.mu.
int slot_evicted(int slot);
// The admission number of the slot bound to connection c (slot_bind), unique
// within the process; 0 when no slot holds c (a connection driven in memory).
uint64_t slot_seq_of(const void *c);
// True when the slot numbered seq was told to end (evicted or ended by the
// host) or no longer exists.
bool slot_seq_told(uint64_t seq);
// Frees the slot when its connection thread ends.
void slot_release(int slot);
// Frees every slot at once; only while no connection thread runs.
void slots_forget();

// ---- the end of a connection (server_life.cpp) -----------------------------

// What the close of a connection thread's socket depends on.
struct linger_case {
    bool gone;        // the socket failed or the peer closed it
    bool output_left; // output the client was never handed
    bool stopping;    // the server stops
    bool evicted;     // the slot was told to give way (slot_evicted)
};
// Whether the close waits for the client to have its last packets (the
// connection thread's linger_close): only when the socket works and all
// output went, so the client can still read the DISCONNECT, and never for a
// stopping server (it does not wait for its clients) nor for an evicted
// connection (it never logged in, so no transfer's last packets are at stake,
// and its slot is what the newcomer waits for). A lingering connection keeps
// its slot and asks again when woken, so an eviction or a stop ends its
// linger at once: every connection thread holds a slot until it ends, and
// their number stays bounded by the table.
bool linger_wanted(const linger_case &e);

// ---- configuration helpers (server_config.cpp, server_env.cpp) -----------

// The limits a connection's engine follows (what conn_env_default's config
// hands out) with their generation, taken under G.mu; callers must not hold
// it.
void config_take(conn_cfg *k, uint64_t *gen);
// The generation of the limits now, without G.mu: a snapshot taken at an
// older one is out of date.
uint64_t config_gen();
// A limit changed: the generation moves and every connection thread is woken
// to take its snapshot again. Caller holds G.mu.
void config_changed_locked();

// 1 when name is a valid user name: 1..64 bytes, each at least 0x21 and not
// 0x7f (bytes 0x80 and above are accepted).
int valid_user(const char *name);
// 1 when user exists, has a password and pass[0..n) is that password, 0
// when not, -1 when the check was not made (its turn did not come within
// wait_ms milliseconds, PWCHECK_NO_LIMIT none, or the server is stopping).
// Takes G.mu itself (callers must not hold it) only to copy the stored hash;
// the slow verification runs unlocked within the bound of server_pwcheck.h,
// and an unknown user or one without a password is verified against a dummy
// hash so the answer takes as long. The caller wipes pass. owner is the
// connection's slot number (slot_seq_of; 0 none): a check still waiting its
// turn when that connection is told to end is not made.
int user_password_check(const char *user, const char *pass, size_t n, uint64_t wait_ms, uint64_t owner = 0);
// user_password_check without a limit on the wait: 1, or 0 (also when the
// check was not made).
int user_password_ok(const char *user, const char *pass, size_t n);
// 1 when blob[0..n) is one of user's authorized keys, else 0; takes G.mu.
int user_has_key(const char *user, const uint8_t *blob, size_t n);
