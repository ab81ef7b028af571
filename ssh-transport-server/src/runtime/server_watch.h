// server_watch — what the host may see of the clients (qzsshs_watch.h): one
// record per connection and the events of the engine's threads.
//
// A connection thread owns one watch_rec for its connection: the id and the
// address are fixed at creation, the byte counters are written by that
// thread alone (relaxed atomics), the texts under G.mu. The slot points at
// it while the thread runs, so qzsshs_clients reads it under G.mu. Events
// call the host's hook with no lock held; a connection without a record
// (one driven in memory) still reports, with id 0.
#pragma once

#include <cstdint>

struct conn;
struct watch_rec;
// A record with the next connection id; NULL when out of memory.
watch_rec *watch_rec_new(const char *ip, int port);
void watch_rec_free(watch_rec *w);
int watch_id(const watch_rec *w);
// Binds (or with NULL unbinds) the record of a slot's connection.
void watch_bind(int slot, watch_rec *w);
// Bytes moved on the connection's socket.
void watch_wire(watch_rec *w, uint64_t in, uint64_t out);
// The client's identification line, sanitised, once received.
void watch_ident(watch_rec *w, const char *vc);
// 0 go on, 1 evicted (slot_evicted), 2 the host asked for the end; read by
// the slot's own thread without G.mu.
int slot_told(int slot);
// The events; each takes G.mu at most briefly and calls the host's hook
// with no lock held.
void watch_refused(const char *ip, int port, const char *reason);
void watch_connect(const conn *c);
void watch_login(const conn *c, const char *method);
// A counted failure of user (as tried) by method.
void watch_login_failed(const conn *c, const char *user, const char *method);
void watch_lockout(const conn *c);
void watch_disconnect(const watch_rec *w, const char *user, const char *reason);
// The reason text of a connection the host ended (disconnect reason 11).
const char *watch_kick_text();
