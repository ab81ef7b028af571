// sftp_api — the library's exported interface, include/qzsftps.h: every
// qzsftps_* function, over the modules that do the work.
//
// Every function is extern "C", callable from any host thread, and lets no
// exception out (the clients view, the one place that may throw for
// memory, catches inside). The texts handed out are stored here, each under
// a lock of its own or per thread, as long as the top of qzsftps.h says;
// failures set the SFTP side's error text (sftp_error). Start and stop are
// serialised by g_mu, which is never held while an error text is set and
// never taken by the channel callbacks (sftp_glue: they run on connection
// threads, inside the SSH runtime).
#include "qzsftps.h"

#include "qzsshs.h"
#include "qzsshs_watch.h"
#include "sftp_error.h"
#include "sftp_events.h"
#include "sftp_files.h"
#include "sftp_glue.h"
#include "sftp_offline.h"
#include "sftp_path.h"
#include "sftp_roots.h"
#include "sftp_src.h"
#include "sftp_stats.h"
#include "sftp_sys_posix.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace {

// ------------------------------------------------------ texts handed out

// Every text handed out is the calling thread's own and stays valid until
// that thread calls the same function again, so host threads never share one.
constexpr size_t STATS_TEXT_CAP = 512;

// The host's view: one text per thread and function, grown as needed up to
// JSON_ANSWER_MAX; "[]" when an answer cannot be made.
constexpr size_t JSON_ANSWER_MAX = 16777216;
constexpr const char EMPTY_ARRAY[] = "[]";

struct tl_text {
    jw j;
    tl_text() { jw_heap(&j, JSON_ANSWER_MAX); }
    ~tl_text() { jw_free(&j); }
    tl_text(const tl_text &) = delete;
    tl_text &operator=(const tl_text &) = delete;
};

// ---------------------------------------------------------------- server

std::mutex g_mu;                 // serialises start and stop
std::atomic<int> g_running{0};   // read without g_mu by the queries
char g_fp[128];                  // fingerprint of the last successful start (g_mu)

constexpr size_t TEMP_NAME_CAP = 600;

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
    ev_install();  // connections, logins and refusals reach the event ring
    if (glue_register() != 0) {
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

QZSFTPS_API int qzsftps_add_root_fd(const char *name, int fd, const char *display_name)
{
    return roots_add_fd(name, fd, display_name);
}

QZSFTPS_API int qzsftps_add_root_storage(const char *name, const qzsftps_storage *ops, void *ctx)
{
    return roots_add_storage(name, ops, ctx);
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
    thread_local char text[VPATH_CAP];
    sftp_res res;
    if (path_resolve(vpath, strlen(vpath), PR_FOLLOW, &res) != PR_OK)
        return nullptr;
    // A path root's resolution looked it up; the others' sources are asked.
    sys_st st;
    if (!res.vroot && res.kind != RK_PATH && src_stat(res, 1, &st) != 0)
        return nullptr;
    memcpy(text, res.vpath, strlen(res.vpath) + 1);
    return text;
}

QZSFTPS_API const char *qzsftps_stats_json(void)
{
    thread_local char text[STATS_TEXT_CAP];
    stats_json(text, sizeof text);
    return text;
}

QZSFTPS_API const char *qzsftps_exercise_hex(const char *request_hex)
{
    // Grown once per thread that uses the runner: its answers are large.
    thread_local std::unique_ptr<char[]> text;
    if (!text)
        text.reset(new (std::nothrow) char[OFFLINE_HEX_MAX + 1]);
    if (!text)
        return nullptr;
    return offline_exercise(request_hex, text.get()) == 0 ? text.get() : nullptr;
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
    // Written only by a successful start, under g_mu (start_locked).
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

// ------------------------------------------------------------------ log

static_assert(QZSFTPS_LOG_ERROR == QZSSHS_LOG_ERROR && QZSFTPS_LOG_WARN == QZSSHS_LOG_WARN &&
                  QZSFTPS_LOG_INFO == QZSSHS_LOG_INFO,
              "the engine's levels are handed to the host unchanged");

QZSFTPS_API int qzsftps_set_log_callback(void (*fn)(void *ud, int level, const char *line), void *ud)
{
    return qzsshs_set_log_callback(fn, ud);
}

// ------------------------------------------------------- the host's view

QZSFTPS_API const char *qzsftps_clients_json(void)
{
    thread_local tl_text t;
    return files_clients_json(&t.j) ? t.j.p : EMPTY_ARRAY;
}

QZSFTPS_API const char *qzsftps_events_json(long long after)
{
    thread_local tl_text t;
    return ev_json(&t.j, after) ? t.j.p : EMPTY_ARRAY;
}

QZSFTPS_API int qzsftps_event_fd(void)
{
    return ev_fd();
}

QZSFTPS_API int qzsftps_disconnect_client(int id)
{
    if (qzsshs_disconnect_client(id) != 0)
        return qz_fail(-6, "disconnect_client: no such connection");
    return 0;
}

} // extern "C"
