/* qzsftps — an embeddable, read-only SFTP server.
 *
 * A host application registers share roots (folders or single files), user
 * accounts and an address allow-list, then starts the server. Configuration
 * calls work at any time, before, during and after a run, and survive stop
 * and start; start and stop are serialised. Every function
 * may be called from any thread; only ints and NUL-terminated texts cross
 * the boundary. Results: 0 success; -1 bad argument; -2 already running;
 * -3 failure of the SSH runtime; -4 key refused; -5 table full; -6 no such
 * entry; -7 root name already registered. Every negative result sets the
 * text returned by qzsftps_last_error(). Returned texts belong to the
 * library and stay valid until the next call of the same function. */
#ifndef QZSFTPS_H
#define QZSFTPS_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QZSFTPS_API __attribute__((visibility("default")))
#else
#define QZSFTPS_API
#endif

/* ---- version and error text ---- */

/* The library's version text, "1.0.1". */
QZSFTPS_API const char *qzsftps_version(void);
/* The reason of the last failure anywhere in the library ("" before any);
 * successes never clear it. Valid until the next failure. */
QZSFTPS_API const char *qzsftps_last_error(void);

/* ---- share roots (work whether or not the server runs) ---- */

/* Shares the folder or regular file at path under name (1-63 characters of
 * [0-9A-Za-z._-], not starting with "."); the path is canonicalised now.
 * 0, -1 bad name, path or kind, -6 path missing, -7 name taken, -5 full. */
QZSFTPS_API int qzsftps_add_root(const char *name, const char *path);
/* Removes the root of that name: 0, or -6. Open files stay readable. */
QZSFTPS_API int qzsftps_remove_root(const char *name);
/* The number of share roots. */
QZSFTPS_API int qzsftps_root_count(void);
/* The canonical virtual path of vpath ("/" for the top, "/<root>/..." below;
 * "." and ".." are folded, links followed), or NULL when it is malformed,
 * does not exist or passes a symbolic link that is not part of the share.
 * Sets no error text. */
QZSFTPS_API const char *qzsftps_resolve_virtual(const char *vpath);

/* ---- offline runner and statistics ---- */

/* The service counters and the root count as one line of JSON. */
QZSFTPS_API const char *qzsftps_stats_json(void);
/* Runs the SFTP packets given as hex text (beginning with an INIT) through a
 * fresh session and returns every reply as lower-case hex, or NULL with the
 * error text set (bad hex, a fatal session, replies over 1 MiB). */
QZSFTPS_API const char *qzsftps_exercise_hex(const char *request_hex);

/* ---- server control ---- */

/* Starts the SSH server with the "sftp" subsystem on a numeric bind address
 * ("127.0.0.1", "::", ...) and port (0: the system picks; see
 * qzsftps_port). host_key_path names the Ed25519 host key file, created on
 * first use and reused later; NULL makes a key for this run only (written
 * briefly under $TMPDIR, default /tmp, and removed at once). 0, -1 bad
 * argument, -2 already running, -3 the runtime refused (bind, key file). */
QZSFTPS_API int qzsftps_start(const char *bind_ip, int port, const char *host_key_path);
/* Stops a running server: connected clients are told "server shutting
 * down" and the call waits (about 10 s at most) for their threads. */
QZSFTPS_API void qzsftps_stop(void);
/* 1 between a successful start and the next stop, else 0. */
QZSFTPS_API int qzsftps_is_running(void);
/* The listening port while running, else 0. */
QZSFTPS_API int qzsftps_port(void);
/* The host key fingerprint "SHA256:..." of the last successful start ("" before
 * the first); it stays after a stop. */
QZSFTPS_API const char *qzsftps_host_fingerprint(void);
/* The number of connected clients while running, else 0. */
QZSFTPS_API int qzsftps_client_count(void);

/* ---- accounts, address allow-list and limits (any time) ---- */

/* Sets the password of user (1-64 printable bytes without space), creating
 * the account; an existing account keeps its keys. 0, -1, -5. */
QZSFTPS_API int qzsftps_add_user(const char *user, const char *pass);
/* Adds one authorized-key line ("ssh-ed25519 AAAA... comment" or ssh-rsa of
 * 2048 bits or more) to user, creating the account. 0, -1, -4 bad key, -5. */
QZSFTPS_API int qzsftps_add_pubkey(const char *user, const char *line);
/* Removes the account: 0, or -6. A client already logged in stays. */
QZSFTPS_API int qzsftps_remove_user(const char *user);
/* Removes every account: 0. */
QZSFTPS_API int qzsftps_clear_users(void);
/* Admits clients from an address or CIDR range ("192.168.1.0/24",
 * "fe80::/10"). With no entry only this machine's own (loopback) clients are
 * admitted; loopback is always admitted. 0, -1, -5 (32 entries). */
QZSFTPS_API int qzsftps_allow_cidr(const char *cidr);
/* Empties the allow-list: loopback clients only again. 0. */
QZSFTPS_API int qzsftps_clear_cidr(void);
/* Connection limit (1-1024, default 16), idle time-out and login grace time
 * in seconds (0: none; defaults 600 and 60). 0, or -1 out of range. */
QZSFTPS_API int qzsftps_set_limits(int max_connections, int idle_timeout_s, int login_grace_s);

/* ---- what the host can show: clients, transfers, events (any time) ---- */

/* The connections open now as one JSON array in id order: each
 * {"id","addr","port","user","method","client","since","bytes_out",
 * "bytes_in","files"}; user and method are null before login, since is in
 * Unix seconds, the byte counts are bytes on the wire (the socket), and
 * files lists each open file as {"path" (virtual),"size","offset"} with
 * offset the end of the highest READ answered. "[]" while stopped. Valid
 * until this thread's next call of this function. */
QZSFTPS_API const char *qzsftps_clients_json(void);
/* The events numbered above `after`, oldest first, as one JSON array of at
 * most the 1024 kept (older ones are dropped first, so a gap in "seq" shows
 * what a slow reader missed). Each is {"seq","time" (Unix ms),"kind","id"
 * (null without a connection),"addr","user" (null without one)} with the
 * members of its kind: connect "port"; refused "reason" ("allow-list",
 * "rate limit", "lock-out", "connection limit"); login and login-failed
 * "method"; open "path","size"; close "path","bytes","ms"; denied
 * "path","what"; disconnect "reason". Numbers start at 1; pass 0 (or any
 * smaller number) for all; at or past the newest the answer is "[]". Valid
 * until this thread's next call of this function. */
QZSFTPS_API const char *qzsftps_events_json(long long after);
/* Ends connection id (from qzsftps_clients_json) with SSH disconnect
 * reason 11: 0, or -6 when there is no such connection. */
QZSFTPS_API int qzsftps_disconnect_client(int id);

#ifdef __cplusplus
}
#endif

#endif /* QZSFTPS_H */
