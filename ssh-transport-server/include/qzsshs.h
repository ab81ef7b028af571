/* qzsshs — the SSH-2 server engine beneath qzsftps.
 *
 * One server per process; all state is global and guarded internally, so
 * every function may be called from any thread. Results are 0 for success
 * and negative codes for failure: -1 bad argument or out of range, -2
 * conflict with the current state, -3 system failure (or a host path that
 * does not exist), -4 key not loaded or accepted, -5 table full or out of
 * memory, -6 no such entry; a refused command reports 126. A failing call
 * leaves a one-line reason in qzsshs_last_error(). Returned texts live in
 * static storage owned by the engine. */
#ifndef QZSSHS_H
#define QZSSHS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- subsystems (registered by the host, called on connection threads) ---- */

/* Called once per subsystem request; returns the per-channel state, or NULL
 * to refuse. chan is the handle for qzsshs_channel_write/_close. */
typedef void *(*qzsshs_sub_open_fn)(const char *user, void *chan, void *ud);
/* Called with each piece of client data (valid only during the call), and
 * once with data NULL and len 0 when the client sent end-of-file. Result:
 *   negative  close the channel from the server side;
 *   0         taken, ready for more;
 *   1         taken, but output is backed up: call again once the channel
 *             has drained.
 * Every call comes while the channel is drained: its pending output below
 * 512 KiB and all output of the connection (every channel's and the
 * connection's own, unsent) below 1 MiB. A subsystem that writes at most
 * QZSSHS_CALL_OUTPUT_MAX bytes per call is never refused for the
 * connection's budget of 2 MiB; past that budget qzsshs_channel_write answers
 * -5 and the subsystem keeps what it could not write. After a result of 1 the
 * engine calls again from its tick once drained: with the client data that
 * arrived meanwhile (kept in order, in pieces of at most 32 KiB), or, with
 * nothing kept, with a zero-length piece (data non-NULL, len 0) meaning "go
 * on"; until a call returns 0. Client data that arrives while the channel is
 * not drained is kept the same way. Client data is kept only while the
 * receive window is not refilled, so at most one window (2 MiB) is kept per
 * channel; while the connection holds its budget no window is refilled and a
 * client that does not read its output is not read either. A client EOF is
 * kept behind the data: the end-of-input call (data NULL) comes exactly once,
 * after everything kept was taken and the subsystem returned 0. If that call
 * returns 1, go-on calls follow until one returns 0; the channel then closes
 * once its output is sent. Never re-entered; runs on the connection thread
 * with no lock held. */
#define QZSSHS_CALL_OUTPUT_MAX 1048576
typedef int (*qzsshs_sub_data_fn)(void *sub, const uint8_t *data, int len, void *ud);
/* Called exactly once when the channel is released; may be NULL. */
typedef void (*qzsshs_sub_close_fn)(void *sub, void *ud);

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
/* A channel copies the callbacks and ud of its subsystem when it opens it:
 * registering the name again changes what later channels open with, never
 * an open channel. */
int qzsshs_register_subsystem(const char *name, qzsshs_sub_open_fn open, qzsshs_sub_data_fn data,
                              qzsshs_sub_close_fn close, void *ud);
int qzsshs_unregister_subsystem(const char *name);

/* ---- channel output for subsystems (connection thread, inside callbacks) ---- */
/* Appends len bytes to the channel's output (sent on the next tick within the
 * client's window). len on success; -1 bad handle or arguments; -2 the
 * channel is closing; -5 the 16 MiB of waiting output would be exceeded, the
 * connection holds its budget of 2 MiB of unsent output, or no memory. A
 * negative result took nothing. */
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
int qzsshs_selftest(void);

#ifdef __cplusplus
}
#endif

#endif /* QZSSHS_H */
