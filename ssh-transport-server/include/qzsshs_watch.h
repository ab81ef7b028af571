/* qzsshs_watch — what the engine tells its host about the clients: an event
 * hook for connections, refusals, logins and disconnects; a snapshot of the
 * open connections; ending one connection by its id; and the connection a
 * subsystem channel belongs to.
 *
 * Connection ids count up from 1 in admission order and are never reused
 * within a process run. Texts in events and snapshots are sanitised the way
 * log lines are (bytes below 0x20 and 0x7f become '?'); passwords, keys and
 * signatures never appear in either. Results as in qzsshs.h. */
#ifndef QZSSHS_WATCH_H
#define QZSSHS_WATCH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    QZSSHS_EV_CONNECT = 1,      /* admitted; the connection thread runs */
    QZSSHS_EV_REFUSED = 2,      /* reason: "allow-list", "rate limit", "lock-out", "connection limit" */
    QZSSHS_EV_LOGIN = 3,        /* user, method ("password", "publickey", "none") */
    QZSSHS_EV_LOGIN_FAILED = 4, /* user as offered, method */
    QZSSHS_EV_DISCONNECT = 5    /* reason: the close line's reason text */
};

/* One event, valid only during the hook's call. Absent texts are NULL. */
typedef struct qzsshs_event {
    int kind;            /* QZSSHS_EV_* */
    int id;              /* the connection, 0 when none (a refusal at accept) */
    const char *addr;    /* the client's address as text */
    int port;            /* the client's port */
    const char *user;
    const char *method;
    const char *reason;
} qzsshs_event;

/* Called on the engine's threads (accept and connection threads) with no
 * engine lock held. It must be quick and must not call into the engine. */
typedef void (*qzsshs_event_fn)(const qzsshs_event *ev, void *ud);
/* Installs the hook (NULL removes it); events after the call reach it. */
void qzsshs_set_event_hook(qzsshs_event_fn fn, void *ud);

#define QZSSHS_CLIENT_TEXT 256
typedef struct qzsshs_client_info {
    int id;
    char addr[64];
    int port;
    int authed;                      /* 1 once logged in: user and method are set */
    char user[65];
    char method[16];
    char client[QZSSHS_CLIENT_TEXT]; /* identification line, "" until received */
    int64_t since;                   /* Unix seconds of the admission */
    uint64_t bytes_in;               /* bytes received on the socket */
    uint64_t bytes_out;              /* bytes sent on the socket */
} qzsshs_client_info;

/* Copies up to cap open connections into out, in id order, taken at one
 * moment under the engine's lock; the number copied (0 when stopped). */
int qzsshs_clients(qzsshs_client_info *out, int cap);
/* Ends connection id with disconnect reason 11 ("disconnected by the host
 * application"); its thread says goodbye. 0, or -6 when there is no such
 * open connection (with the error text set). */
int qzsshs_disconnect_client(int id);
/* The connection id of a subsystem channel handle (connection thread, inside
 * a subsystem callback), 0 when unknown; and its client's address text ("?"
 * when unknown), valid while the channel lives. */
int qzsshs_channel_conn_id(void *chan);
const char *qzsshs_channel_peer(void *chan);

#ifdef __cplusplus
}
#endif

#endif /* QZSSHS_WATCH_H */
