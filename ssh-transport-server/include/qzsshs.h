/* qzsshs — the SSH-2 server engine beneath qzsftps.
 *
 * One server per process; all state is global and guarded internally, so
 * every function may be called from any thread. Results are 0 for success
 * and negative codes for failure: -1 bad argument or out of range, -2
 * conflict with the current state, -3 system failure (or a host path that
 * does not exist), -4 key not loaded or accepted, -5 table full or out of
 * memory, -6 no such entry; a refused command reports 126. A failing call
 * leaves a one-line reason in qzsshs_last_error(). Returned texts belong to
 * the engine: that of qzsshs_last_error is the calling thread's own copy,
 * valid until that thread's next call of it; the others live in static
 * storage of the engine, and those of qzsshs_log_line and
 * qzsshs_exec_last_argv are rewritten by any thread's next call of them. */
#ifndef QZSSHS_H
#define QZSSHS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- subsystems (registered by the host, called on connection threads) ---- */

/* A subsystem is a record of callbacks, copied at registration; a channel
 * copies it with ud when it opens the subsystem. open and data are required.
 *   open    once per subsystem request: the per-channel state, or NULL to
 *           refuse; chan is the handle for qzsshs_channel_*.
 *   data    client data (len > 0, valid during the call), as it arrives
 *           whatever the state: the engine keeps none, so the subsystem
 *           takes all of it and keeps what it has not parsed.
 *   eof     the client's EOF, once, after the last data call; NULL closes
 *           the channel at once.
 *   resume  "you may go on": called once the channel's output has drained
 *           after a call answered QZSSHS_BACKED_UP; NULL counts the drain as
 *           QZSSHS_READY.
 *   close   exactly once, when the channel is released; may be NULL.
 *
 * Back-pressure, the whole contract. data, eof and resume answer with a
 * qzsshs_sub_result. Input: the receive window (QZSSHS_WINDOW) is the only
 * brake, refilled only while the last answer was QZSSHS_READY, so a
 * backed-up subsystem is handed at most what was left of one window.
 * Output: each call may write what qzsshs_channel_room allows it (its
 * allowance); a write that passes it by less than a quarter of
 * QZSSHS_WINDOW is still taken. At an allowance of 0 the subsystem answers
 * QZSSHS_BACKED_UP and waits for resume, whose allowance is never 0 while
 * the channel is open. After eof, the first QZSSHS_READY closes the channel
 * once its output is sent. The callbacks are never re-entered and run on the connection
 * thread with no lock of the engine held. */
typedef enum qzsshs_sub_result {
    QZSSHS_CLOSE = -1,    /* close the channel from the server side (any negative value does) */
    QZSSHS_READY = 0,     /* everything handed over so far is answered */
    QZSSHS_BACKED_UP = 1  /* work is left: call resume once the output has drained */
} qzsshs_sub_result;
typedef void *(*qzsshs_sub_open_fn)(const char *user, void *chan, void *ud);
typedef int (*qzsshs_sub_data_fn)(void *sub, const uint8_t *data, int len, void *ud);
typedef int (*qzsshs_sub_step_fn)(void *sub, void *ud);
typedef void (*qzsshs_sub_close_fn)(void *sub, void *ud);
struct qzsshs_sub_ops {
    qzsshs_sub_open_fn open;
    qzsshs_sub_data_fn data;
    qzsshs_sub_step_fn eof;
    qzsshs_sub_step_fn resume;
    qzsshs_sub_close_fn close;
};
typedef struct qzsshs_sub_ops qzsshs_sub_ops;
/* The receive window of a subsystem channel: at most this much client data
 * is handed over between two refills. */
#define QZSSHS_WINDOW 2097152

/* ---- lifecycle and queries ---- */
int qzsshs_start(const char *bind_ip, int port, const char *hkpath, const char *rsapath);
void qzsshs_stop(void);
int qzsshs_is_running(void);
int qzsshs_port(void);
int qzsshs_session_count(void);
const char *qzsshs_host_fingerprint(void);
const char *qzsshs_host_fingerprint_rsa(void);
const char *qzsshs_host_pubkey_line(void);

/* ---- users and guest ---- */
int qzsshs_add_user_password(const char *user, const char *pass);
int qzsshs_add_user_key(const char *user, const char *line);
int qzsshs_remove_user(const char *user);
int qzsshs_clear_users(void);
int qzsshs_set_guest(int on);

/* ---- limits ---- */
int qzsshs_set_limits(int max_connections, int idle_timeout_s, int login_grace_s);
int qzsshs_set_rekey_limits(long long bytes, int seconds);
int qzsshs_exec_limits(int timeout_ms, int max_out);

/* ---- engine roots (working directories and path arguments of commands) ---- */
int qzsshs_add_root(const char *name, const char *path);
int qzsshs_remove_root(const char *name);
int qzsshs_root_count(void);

/* ---- subsystem registry ---- */
/* The record is copied at registration, and a channel copies it with ud
 * when it opens the subsystem: registering the name again changes what later
 * channels open with, never an open channel. */
int qzsshs_register_subsystem(const char *name, const qzsshs_sub_ops *ops, void *ud);
int qzsshs_unregister_subsystem(const char *name);

/* ---- channel output for subsystems (connection thread, inside callbacks) ---- */
/* Appends len bytes to the channel's output (sent within the client's
 * window). len on success; -1 bad handle or arguments; -2 the channel is
 * closing; -5 the channel's or the connection's output is full (a subsystem
 * that keeps to its allowance never meets this), or no memory. A negative
 * result took nothing. */
int qzsshs_channel_write(void *chan, const uint8_t *data, int len);
/* The same output written in place: room for len (> 0) bytes at the end of
 * the channel's output, where the subsystem writes (a file is read straight
 * into it; the bytes are framed and encrypted from there), then commits the
 * first n <= len of them. NULL when qzsshs_channel_write would refuse len
 * bytes. The room is valid until the commit, the next reserve, or the
 * return of the callback it was reserved in; an uncommitted room takes
 * nothing. commit: n, or -1 for a bad handle or n past the reservation. */
uint8_t *qzsshs_channel_reserve(void *chan, int len);
int qzsshs_channel_commit(void *chan, int n);
/* The allowance: what the calling callback should still write (see the
 * contract above). 0 once the channel is closing; -1 for a bad handle. */
int qzsshs_channel_room(void *chan);
/* Records the exit status and closes the channel once its output is sent;
 * 0, or -1 for a bad handle. */
int qzsshs_channel_close(void *chan, int exit_status);

/* ---- command execution (off unless enabled) ---- */
int qzsshs_exec_enable(int on);
int qzsshs_exec_allow(const char *user, const char *argv0, const char *pattern);
int qzsshs_exec_clear(void);
int qzsshs_exec_check(const char *user, const char *command);
const char *qzsshs_exec_last_argv(void);

/* ---- admission ---- */
int qzsshs_allow_cidr(const char *cidr);
int qzsshs_clear_cidr(void);
long long qzsshs_rate_refused(void);

/* ---- error text, version, log ring, self-test ---- */
const char *qzsshs_last_error(void);
const char *qzsshs_version(void);
int qzsshs_log_count(void);
const char *qzsshs_log_line(int i);
int qzsshs_log_to_stderr(int on);
/* Levels of log lines (the numbers of QZSFTPS_LOG_*). */
#define QZSSHS_LOG_ERROR 1 /* the server failed at something */
#define QZSSHS_LOG_WARN 2  /* refusals, lock-outs, failed logins, clients that broke the protocol */
#define QZSSHS_LOG_INFO 3  /* connections, logins, what the server does */
/* Hands every log line with its level to fn(ud, level, line) besides the
 * ring; NULL restores the default (the ring only; on Android also logcat,
 * tag "qzsftps"). Calls of fn are serialised and made with no lock of the
 * engine held, on whichever thread logged (a connection thread, or the
 * host's thread inside start, stop or a disconnect); a line that fn itself
 * causes is kept in the ring but not handed to fn. Once this returns, the
 * previous fn is not running and is never called again, except when it is
 * called from within fn, which only swaps. Other lines wait while fn runs:
 * fn must not wait for the server's threads (a stop from within fn waits
 * out its whole time limit). Returns 0. */
int qzsshs_set_log_callback(void (*fn)(void *ud, int level, const char *line), void *ud);
int qzsshs_selftest(void);

#ifdef __cplusplus
}
#endif

#endif /* QZSSHS_H */
