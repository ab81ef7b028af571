// Runtime state, the engine's error-text calls and the log ring.
#include "server.h"

#include "errtext.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#ifdef __ANDROID__
#include <android/log.h>
#endif

server_state G;

namespace {

constexpr int LOG_LINES = 256;
constexpr int LOG_WIDTH = 320;

pthread_once_t s_once = PTHREAD_ONCE_INIT;
plat_mutex LOGMU;
char s_logring[LOG_LINES][LOG_WIDTH];
int s_loghead;
int s_logn;
std::atomic<int> s_logstderr{0}; // written without LOGMU by qzsshs_log_to_stderr
char s_ret[1024];

// The host's log sink. CBMU is held while fn runs and while it is replaced:
// calls never overlap, and a replaced fn is done once the change returns (a
// host may free ud then). Nothing else is taken under it but what fn takes.
using log_fn = void (*)(void *ud, int level, const char *line);
plat_mutex CBMU;
log_fn s_cb;                        // under CBMU
void *s_cb_ud;                      // under CBMU
std::atomic<bool> s_has_cb{false};  // lets a line pass without CBMU when there is no sink
// This thread runs fn (and holds CBMU): what it logs stays out of fn.
thread_local bool t_in_cb;

void create_mutexes()
{
    pthread_mutex_init(&G.mu, nullptr);
    pthread_mutex_init(&LOGMU, nullptr);
    pthread_mutex_init(&CBMU, nullptr);
}

void run_once()
{
    pthread_once(&s_once, create_mutexes);
}

void set_defaults()
{
    G.max_conns = DEF_MAX_CONNS;
    G.idle_s = DEF_IDLE_S;
    G.grace_s = DEF_GRACE_S;
    G.rekey_bytes = DEF_REKEY_BYTES;
    G.rekey_s = DEF_REKEY_S;
    G.exec_timeout_ms = DEF_EXEC_TIMEOUT_MS;
    G.exec_max_out = DEF_EXEC_MAX_OUT;
    G.lsock = -1;
    G.wake = -1;
}

} // namespace

void g_init()
{
    run_once();
    plat_lock lk(G.mu);
    if (!G.inited) {
        G.inited = 1;
        set_defaults();
    }
}

void set_err(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    err_vset(err_side::engine, fmt, ap);
    va_end(ap);
}

namespace {

void ring_append(const char *line)
{
    plat_lock lk(LOGMU);
    std::memcpy(s_logring[(s_loghead + s_logn) % LOG_LINES], line, LOG_WIDTH);
    if (s_logn == LOG_LINES)
        s_loghead = (s_loghead + 1) % LOG_LINES;
    else
        s_logn++;
    if (s_logstderr)
        std::fprintf(stderr, "qzsshs: %s\n", line);
}

// Without a host sink: nothing beyond the ring, but on Android logcat, which
// an app's developer reads anyway (thread-safe, so no lock).
void sink_default(int level, const char *line)
{
#ifdef __ANDROID__
    const int prio = level == QZSSHS_LOG_ERROR  ? ANDROID_LOG_ERROR
                     : level == QZSSHS_LOG_WARN ? ANDROID_LOG_WARN
                                                : ANDROID_LOG_INFO;
    __android_log_write(prio, "qzsftps", line);
#else
    (void)level;
    (void)line;
#endif
}

void sink(int level, const char *line)
{
    if (t_in_cb)
        return; // fn made this line: handing it back would recurse
    if (s_has_cb.load(std::memory_order_acquire)) {
        plat_lock lk(CBMU);
        if (s_cb != nullptr) {
            t_in_cb = true;
            s_cb(s_cb_ud, level, line);
            t_in_cb = false;
            return;
        }
    }
    sink_default(level, line);
}

// Under CBMU.
void sink_store(log_fn fn, void *ud)
{
    s_cb = fn;
    s_cb_ud = ud;
    s_has_cb.store(fn != nullptr, std::memory_order_release);
}

} // namespace

void slog(int level, const char *fmt, ...)
{
    char line[LOG_WIDTH];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    run_once();
    ring_append(line);
    sink(level, line);
}

extern "C" {

const char *qzsshs_last_error(void)
{
    return err_get(err_side::engine);
}

const char *qzsshs_version(void)
{
    return "1.0.2";
}

int qzsshs_log_count(void)
{
    run_once();
    plat_lock lk(LOGMU);
    return s_logn;
}

const char *qzsshs_log_line(int i)
{
    run_once();
    plat_lock lk(LOGMU);
    if (i < 0 || i >= s_logn) {
        s_ret[0] = '\0';
    } else {
        std::snprintf(s_ret, sizeof s_ret, "%s", s_logring[(s_loghead + i) % LOG_LINES]);
    }
    return s_ret;
}

int qzsshs_log_to_stderr(int on)
{
    s_logstderr = on != 0;
    return 0;
}

int qzsshs_set_log_callback(void (*fn)(void *ud, int level, const char *line), void *ud)
{
    run_once();
    // From within fn this thread holds CBMU already; waiting for it would
    // wait for itself.
    if (t_in_cb) {
        sink_store(fn, ud);
        return 0;
    }
    plat_lock lk(CBMU);
    sink_store(fn, ud);
    return 0;
}

} // extern "C"
