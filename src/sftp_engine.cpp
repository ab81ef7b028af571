// sftp_engine — the library's exported interface (qzsftps_*) and the glue
// that serves each opened "sftp" channel with an SFTP session.
//
// Every function is extern "C", noexcept and callable from any host thread.
// Texts handed out live in static storage guarded by a mutex of their own and
// stay valid until the next call of the same function; failures set the SFTP
// side's error text (sftp_path). Start and stop are serialised by g_mu, which
// is never held while an error text is set and never taken by the channel
// callbacks (they run on connection threads, inside the SSH runtime).
#include "qzsftps.h"

#include "qzsshs.h"
#include "sftp_host.h"
#include "sftp_path.h"
#include "sftp_proto.h"
#include "sftp_sys_posix.h"
#include "sftp_wire.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_resmu;        // the resolve buffer
sftp_res g_res;
char g_resbuf[VPATH_CAP];

std::mutex g_statmu;       // the stats buffer
char g_statbuf[512];

std::mutex g_hookmu;       // serialises the offline runner and its store
constexpr size_t EXERCISE_HEX_MAX = 2097152;  // hex digits of one result
char g_exercise[EXERCISE_HEX_MAX + 1];

// Runs the decoded request bytes through a fresh session and encodes every
// reply into hex. The session pauses at its reply high-water mark; this
// runner drains and continues until every request is answered, so its one
// call answers what one feed would have. Encoding stops once the result
// would pass EXERCISE_HEX_MAX, but dispatch goes on so that a later fatal
// condition still decides the result, as it would for one feed, up to the
// session's hard reply limit, where one feed would have died on its reply
// backlog. 0, or -1 with the error text set.
int exercise_run(const sfw_t *req, sfw_t *hex)
{
    sftp_sess *s = sess_new("test", nullptr);
    if (s == nullptr)
        return qz_fail(-1, "exercise: out of memory");
    int rc = sess_feed(s, req->p, req->n);
    bool too_large = false;
    bool backlog = false;
    size_t total = 0;
    while (rc >= 0) {
        size_t n;
        const uint8_t *p = sess_out(s, &n);
        total += n;
        if (!too_large && hex->n + 2 * n > EXERCISE_HEX_MAX)
            too_large = true;
        if (!too_large)
            hex_encode(p, n, hex);
        sess_out_consume(s, n);
        if (total > SESS_OUT_LIMIT) {
            backlog = true;
            break;
        }
        if (rc == 0)
            break;
        rc = sess_feed(s, nullptr, 0);
    }
    int result = 0;
    if (rc < 0)
        result = qz_fail(-1, "exercise: %s", sess_why(s));
    else if (backlog)
        result = qz_fail(-1, "exercise: %s", SESS_BACKLOG_WHY);
    else if (too_large)
        result = qz_fail(-1, "exercise: reply too large");
    else if (hex->oom)
        result = qz_fail(-1, "exercise: out of memory");
    sess_free(s);
    return result;
}

// ---------------------------------------------------------------- server

std::mutex g_mu;                 // serialises start and stop
std::atomic<int> g_running{0};   // read without g_mu by the queries
char g_fp[128];                  // fingerprint of the last successful start (g_mu)

constexpr size_t TEMP_NAME_CAP = 600;
// Replies are handed to the channel in pieces of this size at most, so a
// channel that is nearly full still takes a piece and the session keeps the
// rest in order.
constexpr size_t FLUSH_PIECE = 262144;

// The runtime's configuration result in the codes of this interface; every
// failure leaves "<what>: <reason>" as the error text.
int tr_rc(int rc, const char *what)
{
    switch (rc) {
    case 0: return 0;
    case -6: return qz_fail(-6, "%s: no such user", what);
    case -5: return qz_fail(-5, "%s: table full", what);
    case -4: return qz_fail(-4, "%s: %s", what, qzsshs_last_error());
    case -1: return qz_fail(-1, "%s: %s", what, qzsshs_last_error());
    default: return qz_fail(-3, "%s: %s", what, qzsshs_last_error());
    }
}

// ------------------------------------------------------------ sftp glue
//
// The channel calls these on its connection's thread, and only while the
// channel and its connection have drained below their low-water marks.
// Back-pressure: the session stops dispatching once SESS_OUT_HIGH bytes of
// replies wait, and the channel refuses writes once the connection holds its
// budget of output; sub_data then returns 1 and the runtime calls again with
// (p, 0) once the channel has drained, holding further client data (and a
// client EOF) back until a call returns 0.
//
// DATA replies go into the channel in place (sess_set_sink over
// qzsshs_channel_reserve/commit): the file is read straight into the bytes
// the runtime frames and encrypts, and only replies queued while the channel
// refused, or behind a small queued reply, take the queue and a copy. Both
// count as handed.
//
// The glue also backs up by itself once it has handed the channel
// HANDOVER_BUDGET bytes since the channel last drained: a client with many
// READs outstanding would otherwise keep the channel full, and everything it
// holds beyond the client's window only waits there. A call so hands on less
// than HANDOVER_BUDGET plus one reply batch (the session's high-water mark
// and a largest packet), which the runtime takes without refusing, so the
// session's reply queue is normally empty between calls. Replies and their
// order are the same either way.
//
// The runtime hands on the client data it kept while the glue was backed up
// as soon as the channel drains, whether or not the session has answered
// what it already holds. Such data waits in the link (`later`) and is fed a
// piece at a time whenever the session has no complete request left, so the
// session's inbound buffer holds at most one partial request and one piece
// however deep the client pipelines (paramiko's get() of a file of some GiB
// sends megabytes of READs at once). The runtime does not refill the
// client's window while the glue is backed up, and the glue answers 0 only
// with `later` empty, so `later` never holds more than one window (2 MiB);
// its memory goes once it is all fed.

constexpr size_t HANDOVER_BUDGET = 524288;
static_assert(HANDOVER_BUDGET + SESS_OUT_HIGH + SESS_PKT_MAX + 4 <= QZSSHS_CALL_OUTPUT_MAX,
              "one call's output must fit what the runtime takes from a drained channel");
constexpr size_t LATER_PIECE = 65536;

// The subsystem's handle for one channel.
struct sftp_link {
    sftp_sess *s;
    size_t handed;     // bytes handed to the channel since it last drained
    sfw_t later;       // client data waiting behind the session's requests
    size_t later_off;  // the front of `later` already fed
};

void *sub_open(const char *user, void *chan, void *ud)
{
    (void)ud;
    auto *l = static_cast<sftp_link *>(calloc(1, sizeof(sftp_link)));
    if (l == nullptr)
        return nullptr;
    l->s = sess_new(user, chan);
    if (l->s == nullptr) {
        free(l);
        return nullptr;
    }
    sess_set_sink(l->s, qzsshs_channel_reserve, qzsshs_channel_commit);
    return l;
}

void sub_close(void *sub, void *ud)
{
    (void)ud;
    auto *l = static_cast<sftp_link *>(sub);
    if (l == nullptr)
        return;
    sess_free(l->s);
    sfw_free(&l->later);
    free(l);
}

enum class flush_rc : int { EMPTY = 0, BACKED_UP = 1, CLOSED = -1 };

// Hands the queued replies to the channel until it refuses or none are left.
// A refused piece stays queued, so no reply is lost or reordered.
flush_rc flush_pending(sftp_link *l)
{
    sftp_sess *s = l->s;
    for (;;) {
        size_t n = 0;
        const uint8_t *p = sess_out(s, &n);
        if (n == 0)
            return flush_rc::EMPTY;
        const size_t piece = n < FLUSH_PIECE ? n : FLUSH_PIECE;
        const int w = qzsshs_channel_write(sess_chan(s), p, static_cast<int>(piece));
        if (w == -5)
            return flush_rc::BACKED_UP;  // the channel is full: wait for the drain
        if (w < 0)
            return flush_rc::CLOSED;     // closing or gone: nobody will read more
        sess_out_consume(s, piece);
        l->handed += piece;
    }
}

size_t later_left(const sftp_link *l)
{
    return l->later.n - l->later_off;
}

// One feed of the session: DATA replies it writes into the channel in place
// count as handed, and it pauses once the hand-over budget is spent.
int feed(sftp_link *l, const uint8_t *d, size_t n)
{
    (void)sess_sink_allow(l->s, l->handed < HANDOVER_BUDGET ? HANDOVER_BUDGET - l->handed : 0);
    const int rc = sess_feed(l->s, d, n);
    l->handed += sess_sink_allow(l->s, 0);
    return rc;
}

// Feeds the session the next piece of `later` (it has no complete request
// left); storage is released once all of it is fed.
int feed_later(sftp_link *l)
{
    const size_t left = later_left(l);
    const size_t n = left < LATER_PIECE ? left : LATER_PIECE;
    const int rc = feed(l, l->later.p + l->later_off, n);
    l->later_off += n;
    if (l->later_off == l->later.n) {
        sfw_free(&l->later);
        l->later_off = 0;
    }
    return rc;
}

int sub_data(void *sub, const uint8_t *d, int len, void *ud)
{
    (void)ud;
    auto *l = static_cast<sftp_link *>(sub);
    if (l == nullptr || len < 0)
        return -1;
    sftp_sess *s = l->s;
    if (d == nullptr) {
        // End of input: the runtime delivers it only after every earlier
        // piece was taken and answered, so the flush normally finds the
        // queue empty; whatever the channel still takes goes out first.
        (void)flush_pending(l);
        sess_close_handles(s);
        qzsshs_channel_close(sess_chan(s), 0);
        return 0;
    }
    // len 0 with data is the runtime's "go on": the channel has drained.
    if (len == 0)
        l->handed = 0;
    int rc = 0;
    if (len > 0 && (sess_pending(s) || later_left(l) > 0)) {
        if (sfw_put(&l->later, d, static_cast<size_t>(len)) != 0) {
            qz_set_error("session: out of memory");
            return -1;
        }
        rc = feed(l, nullptr, 0);
    } else {
        rc = feed(l, d, static_cast<size_t>(len));
    }
    for (;;) {
        const flush_rc f = flush_pending(l);
        if (rc < 0) {
            qz_set_error("session: %s", sess_why(s));
            return -1;
        }
        if (f == flush_rc::CLOSED)
            return -1;
        // The channel full, or holding enough already: it asks again (and
        // keeps later client data meanwhile) once it has drained.
        if (f == flush_rc::BACKED_UP || l->handed >= HANDOVER_BUDGET)
            return 1;
        if (rc == 1) {
            rc = feed(l, nullptr, 0);       // the channel took everything: go on
        } else if (later_left(l) > 0) {
            rc = feed_later(l);             // every request answered: the next piece
        } else {
            return 0;
        }
    }
}

enum class start_rc : int { OK, RUNNING, NO_TEMP, RUNTIME };

// The start under g_mu. A runtime failure leaves its whole error text in why.
start_rc start_locked(const char *bind_ip, int port, const char *host_key_path, char *why, size_t cap)
{
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_running.load())
        return start_rc::RUNNING;
    char temp[TEMP_NAME_CAP];
    const char *hk = host_key_path;
    if (hk == nullptr) {
        if (sys_tempname(temp, sizeof temp) != 0)
            return start_rc::NO_TEMP;
        hk = temp;
    }
    start_rc rc = start_rc::OK;
    host_watch_install();  // connections, logins and refusals reach the event ring
    if (qzsshs_register_subsystem("sftp", sub_open, sub_data, sub_close, nullptr) != 0) {
        snprintf(why, cap, "start: register subsystem: %s", qzsshs_last_error());
        rc = start_rc::RUNTIME;
    } else if (qzsshs_start(bind_ip, port, hk, nullptr) != 0) {
        snprintf(why, cap, "start: %s", qzsshs_last_error());
        rc = start_rc::RUNTIME;
    }
    // A run-only key file (and its private folder) goes as soon as the key is
    // loaded, or the start failed: the key then lives in memory only.
    if (hk == temp)
        (void)sys_remove_temp(temp);
    if (rc == start_rc::OK) {
        // Read without a lock by qzsftps_host_fingerprint: rewritten only
        // when the key changed, so a restart with the same key file leaves
        // the text a host thread may be reading untouched.
        const char *fp = qzsshs_host_fingerprint();
        if (strncmp(g_fp, fp, sizeof g_fp - 1) != 0)
            snprintf(g_fp, sizeof g_fp, "%s", fp);
        g_running.store(1);
    }
    return rc;
}

} // namespace

extern "C" {

QZSFTPS_API const char *qzsftps_version(void)
{
    return "1.0.1";
}

QZSFTPS_API const char *qzsftps_last_error(void)
{
    return qz_error();
}

QZSFTPS_API int qzsftps_add_root(const char *name, const char *path)
{
    return roots_add(name, path);
}

QZSFTPS_API int qzsftps_remove_root(const char *name)
{
    if (name == nullptr)
        return qz_fail(-1, "remove_root: bad name");
    return roots_remove(name);
}

QZSFTPS_API int qzsftps_root_count(void)
{
    return roots_count();
}

QZSFTPS_API const char *qzsftps_resolve_virtual(const char *vpath)
{
    if (vpath == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> lk(g_resmu);
    if (path_resolve(vpath, strlen(vpath), PR_FOLLOW, &g_res) != PR_OK)
        return nullptr;
    memcpy(g_resbuf, g_res.vpath, strlen(g_res.vpath) + 1);
    return g_resbuf;
}

QZSFTPS_API const char *qzsftps_stats_json(void)
{
    std::lock_guard<std::mutex> lk(g_statmu);
    stats_json(g_statbuf, sizeof g_statbuf);
    return g_statbuf;
}

QZSFTPS_API const char *qzsftps_exercise_hex(const char *request_hex)
{
    std::lock_guard<std::mutex> lk(g_hookmu);
    sfw_t req{};
    if (hex_decode(request_hex, &req) != 0) {
        sfw_free(&req);
        qz_set_error("exercise: bad hex");
        return nullptr;
    }
    sfw_t hex{};
    int rc = exercise_run(&req, &hex);
    const char *result = nullptr;
    if (rc == 0) {
        if (hex.n > 0)
            memcpy(g_exercise, hex.p, hex.n);
        g_exercise[hex.n] = '\0';
        result = g_exercise;
    }
    sfw_free(&req);
    sfw_free(&hex);
    return result;
}

// ---------------------------------------------------------------- server

QZSFTPS_API int qzsftps_start(const char *bind_ip, int port, const char *host_key_path)
{
    if (bind_ip == nullptr || bind_ip[0] == '\0' || port < 0 || port > 65535)
        return qz_fail(-1, "start: bad argument");
    char why[QZ_ERR_CAP] = "";
    const start_rc rc = start_locked(bind_ip, port, host_key_path, why, sizeof why);
    // g_mu is released: now the error text may be set.
    switch (rc) {
    case start_rc::OK: return 0;
    case start_rc::RUNNING: return qz_fail(-2, "start: already running");
    case start_rc::NO_TEMP: return qz_fail(-3, "start: cannot pick temp host key name");
    case start_rc::RUNTIME: break;
    }
    return qz_fail(-3, "%s", why);
}

QZSFTPS_API void qzsftps_stop(void)
{
    std::lock_guard<std::mutex> lk(g_mu);
    if (!g_running.load())
        return;
    qzsshs_stop();
    g_running.store(0);
}

QZSFTPS_API int qzsftps_is_running(void)
{
    return g_running.load();
}

QZSFTPS_API int qzsftps_port(void)
{
    return g_running.load() ? qzsshs_port() : 0;
}

QZSFTPS_API const char *qzsftps_host_fingerprint(void)
{
    // g_fp changes only at a successful start, under g_mu; the text handed
    // out stays valid until then.
    return g_fp;
}

QZSFTPS_API int qzsftps_client_count(void)
{
    return g_running.load() ? qzsshs_session_count() : 0;
}

// ---------------------------------------------------- accounts and limits

QZSFTPS_API int qzsftps_add_user(const char *user, const char *pass)
{
    return tr_rc(qzsshs_add_user_password(user, pass), "add_user");
}

QZSFTPS_API int qzsftps_add_pubkey(const char *user, const char *line)
{
    return tr_rc(qzsshs_add_user_key(user, line), "add_pubkey");
}

QZSFTPS_API int qzsftps_remove_user(const char *user)
{
    // The runtime refuses NULL without a text of its own; its stale text
    // must not become this failure's reason.
    if (user == nullptr)
        return qz_fail(-1, "remove_user: bad argument");
    return tr_rc(qzsshs_remove_user(user), "remove_user");
}

QZSFTPS_API int qzsftps_clear_users(void)
{
    return tr_rc(qzsshs_clear_users(), "clear_users");
}

QZSFTPS_API int qzsftps_allow_cidr(const char *cidr)
{
    return tr_rc(qzsshs_allow_cidr(cidr), "allow_cidr");
}

QZSFTPS_API int qzsftps_clear_cidr(void)
{
    return tr_rc(qzsshs_clear_cidr(), "clear_cidr");
}

QZSFTPS_API int qzsftps_set_limits(int max_connections, int idle_timeout_s, int login_grace_s)
{
    return tr_rc(qzsshs_set_limits(max_connections, idle_timeout_s, login_grace_s), "set_limits");
}

} // extern "C"
