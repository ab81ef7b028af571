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

/* The library's version text, "1.0.1". */
QZSFTPS_API const char *qzsftps_version(void);

#ifdef __cplusplus
}
#endif

#endif /* QZSFTPS_H */
