// server_pwcheck — the bound on password verifications. Each Argon2id check
// takes QZ_PWHASH_MEMLIMIT of memory; at most PWCHECK_WORKERS of them run at
// once, on verifier threads of their own, whatever the number of clients.
//
// A caller queues its check and sleeps on a condition variable until it is
// done, its time to wait has passed or the server stops; a check still
// queued then is withdrawn and reported as not made. The verifier threads
// start when checks are queued and end as soon as the queue is empty: while
// nothing is checked no verifier thread exists, and nothing wakes on a
// timer. Each is joined, never detached: by the caller of the last check it
// made, or by pwcheck_resume. They run the checks on their own stacks and allocator arenas, so
// the memory a check leaves with the allocator (an arena that keeps its last
// 16 MiB block) is held by at most PWCHECK_WORKERS threads, not by every
// connection thread that ever checked a password.
//
// PWMU, the module's lock, is a leaf: it is never held across a check, and
// nothing is called under it that takes another lock. No allocation: a check
// lives on its caller's stack, and the caller returns only once no verifier
// touches it any more.
#pragma once

#include <cstddef>
#include <cstdint>

// Two at once: 32 MiB of Argon2id memory at most. The number of cores would
// admit more on a large machine, but memory is the bound that matters on a
// phone, and two keep a burst of logins moving.
constexpr int PWCHECK_WORKERS = 2;
// "No limit" for the time a caller may wait its turn (CONN_NO_DEADLINE).
constexpr uint64_t PWCHECK_NO_LIMIT = UINT64_MAX;

enum pwcheck_result : int {
    PWCHECK_MISMATCH = 0,
    PWCHECK_MATCH = 1,
    // The check was not made: its time to wait passed while it was queued,
    // or the server is stopping.
    PWCHECK_NOT_CHECKED = -1,
};

// The work of one check: 0 when pass[0..n) matches hash (the convention of
// qz_pwhash_verify). hash may be NULL (see pwcheck_verify).
using pwcheck_fn = int (*)(const char *hash, const char *pass, size_t n);

// Whose check it is, so that the end of its connection withdraws it: a
// number unique to the connection (its slot's admission number; 0 for none)
// and, when not NULL, gone(owner), asked once the check is queued and
// without PWMU held: true when the connection was told to end meanwhile.
using pwcheck_gone_fn = bool (*)(uint64_t owner);
struct pwcheck_owner {
    uint64_t id = 0;
    pwcheck_gone_fn gone = nullptr;
};

// Runs fn(hash, pass, n) on a verifier thread once one is free, waiting at
// most wait_ms milliseconds (monotonic) for its turn; a check that has
// started is always waited for. hash and pass are read in place, not copied:
// they stay the caller's to wipe, and are untouched once this returns. Takes
// PWMU; callers must not hold G.mu (no lock is held while fn runs). A check
// of owner that is still queued when owner.gone says so, or when
// pwcheck_abandon(owner.id) comes, is withdrawn (PWCHECK_NOT_CHECKED).
[[nodiscard]] int pwcheck_run(pwcheck_fn fn, const char *hash, const char *pass, size_t n, uint64_t wait_ms,
                              pwcheck_owner owner = {});
// pwcheck_run with Argon2id (qz_pwhash_verify). hash NULL verifies against
// a dummy hash made once with the same cost, so that an unknown user takes
// as long; that is never a match.
[[nodiscard]] int pwcheck_verify(const char *hash, const char *pass, size_t n, uint64_t wait_ms,
                                 pwcheck_owner owner = {});
// The connection numbered owner (not 0) is to end (evicted, or ended by the
// host): its queued check is withdrawn at once, so it does not wait its turn
// first. A running check finishes. Takes PWMU only. Whoever tells the
// connection to end does so first and calls this afterwards; the check's own
// gone() question covers a check queued in between.
void pwcheck_abandon(uint64_t owner);

// Checks queued, waiting for a verifier thread (for figures and tests).
int pwcheck_queued();

// The server stops: queued checks are abandoned (their callers return
// PWCHECK_NOT_CHECKED at once) and new ones are refused the same way until
// the matching pwcheck_resume. A running check finishes.
void pwcheck_halt();
// Joins the verifier threads (waiting for a running check to finish) that
// are not already the caller's of their last check to join, and then accepts
// checks again. Called once the connection threads have ended, it leaves no
// verifier thread behind the stop.
void pwcheck_resume();
