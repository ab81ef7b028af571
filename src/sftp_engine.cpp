// sftp_engine — the library's exported interface (qzsftps_*).
//
// Every function is extern "C", noexcept and callable from any host thread.
// Texts handed out live in static storage guarded by a mutex of their own and
// stay valid until the next call of the same function; failures set the SFTP
// side's error text (sftp_path).
#include "qzsftps.h"

#include "sftp_path.h"
#include "sftp_proto.h"
#include "sftp_wire.h"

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
// would pass EXERCISE_HEX_MAX, but dispatch goes on (up to the session's hard
// reply limit) so that a later fatal condition still decides the result, as
// it would for one feed. 0, or -1 with the error text set.
int exercise_run(const sfw_t *req, sfw_t *hex)
{
    sftp_sess *s = sess_new("test", nullptr);
    if (s == nullptr)
        return qz_fail(-1, "exercise: out of memory");
    int rc = sess_feed(s, req->p, req->n);
    bool too_large = false;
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
        if (rc == 0)
            break;
        if (total > SESS_OUT_LIMIT)
            break;  // one feed would have died on the reply backlog by now
        rc = sess_feed(s, nullptr, 0);
    }
    int result = 0;
    if (rc < 0)
        result = qz_fail(-1, "exercise: %s", sess_why(s));
    else if (too_large)
        result = qz_fail(-1, "exercise: reply too large");
    else if (hex->oom)
        result = qz_fail(-1, "exercise: out of memory");
    sess_free(s);
    return result;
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

} // extern "C"
