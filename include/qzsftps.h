/* qzsftps — an embeddable, read-only SFTP server.
 *
 * A host application registers share roots (folders or single files), user
 * accounts and an address allow-list, then starts the server. Configuration
 * calls work at any time, before, during and after a run, and survive stop
 * and start; start and stop are serialised. Every function
 * may be called from any thread; only ints, NUL-terminated texts and the
 * storage callbacks' records cross the boundary. Results: 0 success; -1 bad argument; -2 already running;
 * -3 failure of the SSH runtime; -4 key refused; -5 table full; -6 no such
 * entry; -7 root name already registered. Every negative result sets the
 * text returned by qzsftps_last_error(). Returned texts belong to the
 * library. Each thread gets its own, valid until that thread calls the same
 * function again; those of qzsftps_version and qzsftps_host_fingerprint stay
 * valid for the life of the library (the fingerprint changes only at a
 * start with another key). */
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
 * successes never clear it. */
QZSFTPS_API const char *qzsftps_last_error(void);

/* ---- share roots (work whether or not the server runs) ---- */

/* Shares the folder or regular file at path under name (1-63 characters of
 * [0-9A-Za-z._-], not starting with "."); the path is canonicalised now.
 * 0, -1 bad name, path or kind, -6 path missing, -7 name taken, -5 full. */
QZSFTPS_API int qzsftps_add_root(const char *name, const char *path);
/* Removes the root of that name: 0, or -6. Files open in a path root stay
 * readable; downloads from a descriptor or storage root end with an error. */
QZSFTPS_API int qzsftps_remove_root(const char *name);
/* The number of share roots. */
QZSFTPS_API int qzsftps_root_count(void);

/* Shares the file read from descriptor fd as the single-file root name
 * (rules of qzsftps_add_root), the way an Android app gets what its user
 * picked: ContentResolver.openFileDescriptor(uri, "r"), then detachFd().
 * The library owns fd from this call on, whatever its result: it is closed
 * when the root is removed (once a read in progress returns; downloads from
 * it then end with an error), when the library is unloaded, or at once when
 * the call fails. fd must be open for reading on a regular file, a pipe or
 * a socket. Size and times come from fstat. A descriptor that cannot seek
 * (a pipe, a socket) is served to a client that reads it in order from
 * offset 0, as sftp's get and curl do; a read at another offset is refused
 * with "cannot seek: read in order from 0". Its size shows as 0. display_name
 * (may be NULL, at most 255 bytes) is the host's label for it; clients see
 * /name. 0, -1 bad name or descriptor, -7 name taken, -5 full. */
QZSFTPS_API int qzsftps_add_root_fd(const char *name, int fd, const char *display_name);

/* ---- roots served by the host's own storage ---- */

#define QZSFTPS_FILE 1
#define QZSFTPS_FOLDER 2

/* One entry as the host's storage describes it. */
typedef struct qzsftps_stat {
    int kind;              /* QZSFTPS_FILE or QZSFTPS_FOLDER */
    long long size;        /* bytes; 0 for a folder */
    long long mtime;       /* Unix seconds */
    int mode;              /* permission bits, e.g. 0444; write bits are never shown */
} qzsftps_stat;

/* A folder tree the host serves itself (an Android app: a DocumentsContract
 * tree it queries in Java). Paths handed to the callbacks are relative to the
 * root and already folded: no ".", ".." or empty components, no leading or
 * trailing slash, "" for the root itself, at most 4095 bytes, never a host
 * path. The callbacks run on the server's connection threads, may block (a
 * provider does IPC; only the connection that asked waits), and may be
 * called from several threads at once; no lock of the library is held while
 * they run.
 *   stat: fills *out and returns 0, or -1 when there is no such entry.
 *   list: calls emit once per entry of the folder path (name: one
 *     component, 1-255 bytes without '/', not "." or ".."; st: its
 *     description) and returns 0, or -1 when there is no such folder. emit
 *     returns 0 to go on, non-zero to stop; it may be called until list
 *     returns, never after.
 *   open: a descriptor open for reading on the file path (a regular file or
 *     a pipe; the library owns it and closes it), or -1.
 *   release: called exactly once, when the root has been removed and the
 *     last callback in progress has returned (on the thread of
 *     qzsftps_remove_root, or of that last callback); nothing is called
 *     after it. May be NULL. A root still registered when the library is unloaded is
 *     not released.
 * Whatever a callback answers, the server stays up and the client gets a
 * status: entries with a bad name, kind or size are left out, a descriptor
 * that cannot be read is refused, and what stat says about a path wins over
 * what list said. */
typedef struct qzsftps_storage {
    int (*stat)(void *ctx, const char *path, qzsftps_stat *out);          /* 0, or -1 no such entry */
    int (*list)(void *ctx, const char *path,
                int (*emit)(void *list_ctx, const char *name, const qzsftps_stat *st), void *list_ctx);
    int (*open)(void *ctx, const char *path);                              /* a readable fd the library owns, or -1 */
    void (*release)(void *ctx);                                            /* once, when the root goes away */
} qzsftps_storage;

/* Shares the storage described by ops (copied; stat, list and open must be
 * set) with its context ctx as the folder root name (rules of
 * qzsftps_add_root). Removing the root ends downloads from it with an
 * error; release follows as said above. 0, -1 bad name or ops, -7 name
 * taken, -5 full; on failure release is not called and ctx stays the
 * host's. */
QZSFTPS_API int qzsftps_add_root_storage(const char *name, const qzsftps_storage *ops, void *ctx);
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
 * offset the end of the highest READ answered. "[]" while stopped. */
QZSFTPS_API const char *qzsftps_clients_json(void);
/* The events numbered above `after`, oldest first, as one JSON array of at
 * most the 1024 kept (older ones are dropped first, so a gap in "seq" shows
 * what a slow reader missed). Each is {"seq","time" (Unix ms),"kind","id"
 * (null without a connection),"addr","user" (null without one)} with the
 * members of its kind: connect "port"; refused "reason" ("allow-list",
 * "rate limit", "lock-out", "connection limit"); login and login-failed
 * "method"; open "path","size"; close "path","bytes","ms"; denied
 * "path","what"; disconnect "reason". Numbers start at 1; pass 0 (or any
 * smaller number) for all; at or past the newest the answer is "[]". */
QZSFTPS_API const char *qzsftps_events_json(long long after);
/* Ends connection id (from qzsftps_clients_json) with SSH disconnect
 * reason 11: 0, or -6 when there is no such connection. */
QZSFTPS_API int qzsftps_disconnect_client(int id);
/* A descriptor that becomes readable when events are added to the feed of
 * qzsftps_events_json: the host waits on it (poll, an Android Looper's
 * ALooper_addFd, a thread), reads it to clear it, then fetches the events.
 * The same descriptor every call, owned by the library: never close it. A
 * descriptor, or -3 when none can be made. */
QZSFTPS_API int qzsftps_event_fd(void);

/* ---- the log ---- */

#define QZSFTPS_LOG_ERROR 1  /* the server failed at something */
#define QZSFTPS_LOG_WARN 2   /* refusals, lock-outs, failed logins */
#define QZSFTPS_LOG_INFO 3   /* connections, logins, what the server does */

/* Sends every log line, with its level, to fn(ud, level, line) as well as
 * to the ring the library keeps; NULL restores the default (the ring only,
 * and on Android also logcat with the tag "qzsftps"). fn is called from the
 * server's threads with no lock of the library held, one line at a time,
 * and never from within itself (what fn makes the library log is dropped).
 * Returns 0. */
QZSFTPS_API int qzsftps_set_log_callback(void (*fn)(void *ud, int level, const char *line), void *ud);

#ifdef __cplusplus
}
#endif

#endif /* QZSFTPS_H */
