// sftp_sess — one read-only SFTP version 3 session: its limits, framing,
// the version exchange and dispatch to the operations (sftp_ops, sftp_ext).
//
// Sans-I/O: the owner feeds received bytes in pieces of any size and drains
// the framed replies from the session's output, or binds its own output
// (sess_set_sink) for DATA replies to be written there in place. A session
// is used by one thread at a time and takes no lock; the counters (g_smu)
// and the root table have their own leaf locks. Protocol violations and
// exhausted resources make the session fatal (sess_fail: first reason kept);
// everything else is answered with a STATUS (sftp_reply) and the session
// goes on. Nothing here ever writes to the filesystem.
#pragma once

#include "sftp_handles.h"
#include "sftp_wire.h"

#include <cstddef>
#include <cstdint>

// ---- limits ---------------------------------------------------------------

constexpr uint32_t SFTP_VERSION_SENT = 3;
constexpr uint32_t SESS_PKT_MAX = 262144;      // bytes after the length field
// The default inbound limit (the backlog stays below it): a megabyte of
// pipelined requests and one largest request, with its length field, whole.
constexpr size_t SESS_IN_LIMIT = 1048576 + SESS_PKT_MAX + 4 + 1;
// Inbound storage above this is released once everything in it is answered:
// the room of a whole window is not kept per session.
constexpr size_t SESS_IN_KEEP = SESS_PKT_MAX + 4;
constexpr size_t SESS_OUT_LIMIT = 33554432;    // queued replies, hard limit
// The fatal text of a session whose queued replies would pass SESS_OUT_LIMIT.
constexpr const char *SESS_BACKLOG_WHY = "reply backlog over 32 MiB";
// The reply queue's own bound: dispatch pauses while more than this is
// queued, so a burst of pipelined READs costs one largest reply more than
// this, not the hard limit: the owner drains and feeds again. Small on
// purpose: the queue is drained after every feed, and a small buffer stays
// in the processor's cache between the file read and the framing of the
// data. What may go to a bound sink is the sink's own allowance
// (sess_set_sink), not this.
constexpr size_t SESS_OUT_HIGH = 65536;
constexpr uint32_t SFTP_READ_MAX = 261120;     // data bytes of one DATA reply
constexpr int SFTP_DIR_BATCH = 64;             // entries of one READDIR reply

// A DATA reply (type, id, string length, data) must fit the packet limit the
// limits extension announces.
static_assert(1 + 4 + 4 + SFTP_READ_MAX <= SESS_PKT_MAX, "READ reply over packet limit");
static_assert(SESS_OUT_HIGH + SESS_PKT_MAX + 4 < SESS_OUT_LIMIT, "high-water too close");
static_assert(SESS_OUT_LIMIT + SESS_PKT_MAX < SFW_MAX, "reply queue beyond buffer limit");

// ---- sessions --------------------------------------------------------------

// The owner's output as reserve/commit (the SSH channel's): room for n bytes
// or NULL when it takes nothing now; commit the first n written there.
using sess_reserve_fn = uint8_t *(*)(void *chan, int n);
using sess_commit_fn = int (*)(void *chan, int n);
// What the owner's output still allows the session to write now, replies
// queued or written in place alike (the SSH channel's allowance,
// qzsshs_channel_room); 0 or less pauses dispatch.
using sess_room_fn = int (*)(void *chan);

struct sftp_sess {
    char user[129];
    void *chan;        // the owner's channel; never used here
    // Both are queues (sfw_init, wb_consume): the consumed room before p is
    // taken back only when an append needs it.
    wbuf in;           // received bytes; in.p[0..in.len) not yet consumed
    size_t in_limit;   // in.len stays below it; 0 means SESS_IN_LIMIT
    wbuf out;          // framed replies; out.p[0..out.len) still queued
    // The owner's output, when bound (sess_set_sink): DATA replies are
    // written there in place while nothing is queued ahead of them.
    sess_reserve_fn sink_reserve;
    sess_commit_fn sink_commit;
    sess_room_fn sink_room;
    int inited;
    int fatal;
    uint32_t next_id;  // ids are never reused within a session
    sftp_handle_t h[SESS_HANDLES];
    char why[160];
};

// A new session (counted in ST_SESSIONS), or NULL when out of memory.
sftp_sess *sess_new(const char *user, void *chan);
void sess_free(sftp_sess *s);  // closes every handle; NULL is ignored

// Consumes n received bytes (d may be NULL when n is 0) and answers the
// complete requests. Results:
//   0  every complete request received so far has been answered;
//   1  work left: dispatch paused because more than SESS_OUT_HIGH bytes of
//      replies are queued, or a bound sink's allowance is spent. The owner drains with sess_out/sess_out_consume and
//      calls sess_feed(s, NULL, 0) to go on; until then the waiting requests
//      stay in the inbound buffer (they count against its backlog, but a feed
//      of zero bytes never fails on it);
//  -1  the session is fatal (sess_why); queued replies can still be drained.
[[nodiscard]] int sess_feed(sftp_sess *s, const uint8_t *d, size_t n);
// Only appends n received bytes, answering nothing (the owner is backed up
// and dispatches later with sess_feed(s, NULL, 0)). 0, or -1 when the
// session is fatal, or becomes so: the inbound backlog would reach its
// limit ("inbound backlog over N MiB"), or out of memory.
[[nodiscard]] int sess_take(sftp_sess *s, const uint8_t *d, size_t n);
// The inbound limit: the bytes received and not yet consumed must stay below
// it. SESS_IN_LIMIT unless set; an owner that hands over up to a receive
// window while backed up sets that window plus one largest request.
void sess_set_in_limit(sftp_sess *s, size_t limit);
// 1 when complete requests wait in the inbound buffer (the "work left" state).
int sess_pending(const sftp_sess *s);
// 1 while the session has work left for its owner: replies queued or
// complete requests waiting; data taken meanwhile only queues up.
int sess_busy(const sftp_sess *s);
// The queued reply bytes (valid until the next feed or consume).
const uint8_t *sess_out(const sftp_sess *s, size_t *n);
// Drops n bytes from the front of the queue (all when n >= the queued count).
void sess_out_consume(sftp_sess *s, size_t n);
void *sess_chan(const sftp_sess *s);
// Binds the owner's output for chan: a DATA reply with nothing queued ahead
// of it is framed there and the file read straight into it; one it does not
// take is queued as before. Dispatch pauses (result 1) once the owner's
// allowance (room) is spent by what went there or waits in the queue.
void sess_set_sink(sftp_sess *s, sess_reserve_fn reserve, sess_commit_fn commit, sess_room_fn room);
const char *sess_why(const sftp_sess *s);
// Makes the session fatal with why, unless it already is: the first reason
// is kept, and from then on it only lets its queued replies be drained.
void sess_fail(sftp_sess *s, const char *why);
// Closes every open handle; the session stays usable.
void sess_close_handles(sftp_sess *s);
// The reply bytes queued (sess_out's count).
inline size_t sess_queued(const sftp_sess *s)
{
    return s->out.len;
}

