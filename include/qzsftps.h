/* qzsftps — an embeddable, read-only SFTP server.
 *
 * A host application registers share roots (folders or single files), user
 * accounts and an address allow-list, then starts the server. Every function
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
 * "." and ".." are folded), or NULL when it is malformed, does not exist or
 * leaves its root. Sets no error text. */
QZSFTPS_API const char *qzsftps_resolve_virtual(const char *vpath);

/* ---- offline runner and statistics ---- */

/* The service counters and the root count as one line of JSON. */
QZSFTPS_API const char *qzsftps_stats_json(void);
/* Runs the SFTP packets given as hex text (beginning with an INIT) through a
 * fresh session and returns every reply as lower-case hex, or NULL with the
 * error text set (bad hex, a fatal session, replies over 1 MiB). */
QZSFTPS_API const char *qzsftps_exercise_hex(const char *request_hex);

#ifdef __cplusplus
}
#endif

#endif /* QZSFTPS_H */
