// sftp_glue — serves each "sftp" channel the engine opens with an SFTP
// session (sftp_sess): the subsystem's callbacks (the contract they keep:
// qzsshs.h).
//
// The channel calls these on its connection's thread. While the session
// still has work left (sess_busy) it is backed up: client data is only kept
// (sess_take). Otherwise the session answers the requests straight from the
// channel's data and keeps only a partial one (sess_feed), within the
// channel's allowance (qzsshs_channel_room,
// which the session reads itself as its sink's room) and hands the queued
// replies on, until the allowance is spent or the channel refuses
// (QZSSHS_BACKED_UP) or every complete request is answered (QZSSHS_READY):
// the session pauses as the channel fills instead of queueing replies, and
// holds at most one window and a partial request (its inbound limit). A
// client EOF is answered once everything before it is; then the handles
// close.
//
// DATA replies go into the channel in place (sess_set_sink over
// qzsshs_channel_reserve/commit): the file is read straight into the bytes
// the runtime frames and encrypts; only replies queued while the channel
// refused, or behind a small queued reply, take the queue and a copy.
#pragma once

// Registers the "sftp" subsystem with the engine: qzsshs_register_subsystem's
// result (its error text: qzsshs_last_error).
int glue_register();
