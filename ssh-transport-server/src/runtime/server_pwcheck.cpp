// server_pwcheck — the queue of password checks and its verifier threads
// (the contract is in server_pwcheck.h).
#include "server_pwcheck.h"

#include "crypto.h"
#include "plat.h"

#include <pthread.h>
#include <time.h>

#include <cstring>

namespace {

enum class job_state : uint8_t { queued, running, done, abandoned };

// One check, on its caller's stack. The caller leaves only while its job is
// not running, so a verifier never sees a job whose caller has gone.
struct pw_job {
    pwcheck_fn fn;
    const char *hash;
    const char *pass;
    size_t n;
    uint64_t owner;     // pwcheck_owner::id
    job_state state;
    int result;
    int join;           // the verifier slot whose thread the caller joins, or -1
    pthread_cond_t cv;  // the caller sleeps on it; CLOCK_MONOTONIC
    pw_job *next;
};

// A verifier slot: none; its thread running (live); its thread ended with no
// one to join it yet (the next start or pwcheck_resume does); or its thread
// handed to one that joins it outside the lock (the caller of its last check,
// or pwcheck_resume).
enum class slot_state : uint8_t { none, live, ended, joining };

struct verifier {
    plat_thread t;
    slot_state state;
};

struct pool {
    plat_mutex mu = PTHREAD_MUTEX_INITIALIZER; // PWMU
    pw_job *head = nullptr;
    pw_job *tail = nullptr;
    // Verifier threads that serve the queue, and callers standing in for one
    // when no thread could be started: never more than PWCHECK_WORKERS.
    int serving = 0;
    int halts = 0;                             // pwcheck_halt calls not yet resumed
    verifier v[PWCHECK_WORKERS] = {};
};

pool P;

// Releases a held lock for its scope: what runs inside runs unlocked.
class unlocked {
public:
    explicit unlocked(plat_mutex &m) : m_(m) { pthread_mutex_unlock(&m_); }
    ~unlocked() { pthread_mutex_lock(&m_); }
    unlocked(const unlocked &) = delete;
    unlocked &operator=(const unlocked &) = delete;

private:
    plat_mutex &m_;
};

// Caller holds PWMU.
void unlink_locked(pw_job *j)
{
    pw_job **pp = &P.head;
    pw_job *prev = nullptr;
    while (*pp != nullptr && *pp != j) {
        prev = *pp;
        pp = &(*pp)->next;
    }
    if (*pp == nullptr)
        return;
    *pp = j->next;
    if (P.tail == j)
        P.tail = prev;
    j->next = nullptr;
}

// Runs queued checks until the queue is empty. me is the calling verifier's
// slot, -1 for a caller standing in for one. A verifier that made the last
// check in the queue ends: the caller of that check joins its thread, so no
// ended thread waits for a join. Caller holds PWMU, which is released for
// each check and held again when this returns.
void serve_locked(int me)
{
    while (P.head != nullptr) {
        pw_job *j = P.head;
        P.head = j->next;
        if (P.head == nullptr)
            P.tail = nullptr;
        j->next = nullptr;
        j->state = job_state::running;
        int r;
        {
            unlocked ul(P.mu);
            r = j->fn(j->hash, j->pass, j->n);
        }
        j->result = r == 0 ? PWCHECK_MATCH : PWCHECK_MISMATCH;
        j->state = job_state::done;
        if (me >= 0 && P.head == nullptr && P.v[me].state == slot_state::live) {
            P.v[me].state = slot_state::joining;
            j->join = me;
        }
        pthread_cond_signal(&j->cv);
    }
}

void *verifier_main(void *arg)
{
    const int me = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    plat_lock lk(P.mu);
    serve_locked(me);
    // Ended without a check to hand itself over with (its check was
    // withdrawn or abandoned): the next start or the resume joins it.
    if (P.v[me].state == slot_state::live)
        P.v[me].state = slot_state::ended;
    P.serving--;
    return nullptr;
}

// Starts one verifier thread in a free slot: 1 started; 0 none free now,
// but a slot is being joined and its joiner comes back here; -1 the thread
// could not start. An ended thread in the slot is joined first: it has left
// the lock for good, so the join only waits for it to return. Caller holds
// PWMU.
int start_verifier_locked()
{
    bool pending = false;
    for (intptr_t i = 0; i < PWCHECK_WORKERS; i++) {
        verifier &w = P.v[i];
        pending = pending || w.state == slot_state::joining;
        if (w.state != slot_state::none && w.state != slot_state::ended)
            continue;
        if (w.state == slot_state::ended) {
            plat_thread_join(w.t);
            w.state = slot_state::none;
        }
        if (plat_thread_start(&w.t, verifier_main, reinterpret_cast<void *>(i), 0) != 0)
            return -1;
        w.state = slot_state::live;
        P.serving++;
        return 1;
    }
    return pending ? 0 : -1;
}

// Sees that the queue is served: one more verifier while fewer than
// PWCHECK_WORKERS serve it. When none could start and none serves, the
// calling thread serves the queue itself, in a verifier's place (out of
// threads: the count still holds, if not the arenas). Caller holds PWMU.
void staff_locked()
{
    if (P.head == nullptr || P.serving >= PWCHECK_WORKERS)
        return;
    if (start_verifier_locked() < 0 && P.serving == 0) {
        P.serving++;
        serve_locked(-1);
        P.serving--;
    }
}

// A time of plat_now_ms (CLOCK_MONOTONIC) for pthread_cond_timedwait.
timespec abs_time(uint64_t at_ms)
{
    timespec ts{};
    ts.tv_sec = (time_t)(at_ms / 1000u);
    ts.tv_nsec = (long)(at_ms % 1000u) * 1000000L;
    return ts;
}

// Waits until j is done or abandoned, or, while it is still queued, until
// until_ms (monotonic; PWCHECK_NO_LIMIT none) has passed. Caller holds PWMU.
int wait_locked(pw_job *j, uint64_t until_ms)
{
    for (;;) {
        if (j->state == job_state::done)
            return j->result;
        if (j->state == job_state::abandoned)
            return PWCHECK_NOT_CHECKED;
        if (j->state == job_state::queued && until_ms != PWCHECK_NO_LIMIT && plat_now_ms() >= until_ms) {
            unlink_locked(j);
            return PWCHECK_NOT_CHECKED;
        }
        // A running check is waited for whatever the time: its verifier
        // reads the caller's buffers until it is done.
        if (j->state == job_state::running || until_ms == PWCHECK_NO_LIMIT) {
            pthread_cond_wait(&j->cv, &P.mu);
        } else {
            const timespec ts = abs_time(until_ms);
            pthread_cond_timedwait(&j->cv, &P.mu, &ts);
        }
    }
}

// The dummy hash: verifying against it makes a check for an unknown user
// (or one without a password) cost as much as one for a known user. Made
// once, on a verifier thread, so its memory counts within the bound too.
pthread_once_t s_dummy_once = PTHREAD_ONCE_INIT;
char s_dummy_hash[QZ_PWHASH_STRBYTES];

void make_dummy_hash()
{
    uint8_t pw[32];
    if (qz_random(pw, sizeof pw) != 0 ||
        qz_pwhash_str(s_dummy_hash, reinterpret_cast<const char *>(pw), sizeof pw) != 0)
        std::memset(s_dummy_hash, 0, sizeof s_dummy_hash);
    qz_wipe(pw, sizeof pw);
}

int argon2_check(const char *hash, const char *pass, size_t n)
{
    if (hash == nullptr) {
        pthread_once(&s_dummy_once, make_dummy_hash);
        // The same work as for a real hash; its outcome is never a match.
        static_cast<void>(qz_pwhash_verify(s_dummy_hash, pass, n));
        return -1;
    }
    return qz_pwhash_verify(hash, pass, n);
}

} // namespace

int pwcheck_run(pwcheck_fn fn, const char *hash, const char *pass, size_t n, uint64_t wait_ms,
                pwcheck_owner owner)
{
    const uint64_t now = plat_now_ms();
    const uint64_t until = wait_ms >= PWCHECK_NO_LIMIT - now ? PWCHECK_NO_LIMIT : now + wait_ms;
    pw_job j{fn, hash, pass, n, owner.id, job_state::queued, PWCHECK_NOT_CHECKED, -1, {}, nullptr};
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    const bool have_cv = pthread_cond_init(&j.cv, &ca) == 0;
    pthread_condattr_destroy(&ca);
    if (!have_cv)
        return PWCHECK_NOT_CHECKED;
    int result = PWCHECK_NOT_CHECKED;
    {
        plat_lock lk(P.mu);
        if (P.halts == 0) {
            if (P.tail != nullptr)
                P.tail->next = &j;
            else
                P.head = &j;
            P.tail = &j;
            staff_locked();
            // Asked once queued: an end told before this is seen here, one
            // told after it withdraws the queued check (pwcheck_abandon).
            bool gone = false;
            if (owner.gone != nullptr && j.state == job_state::queued) {
                unlocked ul(P.mu);
                gone = owner.gone(owner.id);
            }
            if (gone && j.state == job_state::queued) {
                unlink_locked(&j);
                j.state = job_state::abandoned;
            }
            result = wait_locked(&j, until);
            if (j.join >= 0) {
                // The verifier of this check has ended; its return is all
                // that the join waits for.
                const plat_thread t = P.v[j.join].t;
                {
                    unlocked ul(P.mu);
                    plat_thread_join(t);
                }
                P.v[j.join].state = slot_state::none;
                staff_locked(); // a check queued meanwhile may have found no free slot
            }
        }
    }
    pthread_cond_destroy(&j.cv);
    return result;
}

int pwcheck_verify(const char *hash, const char *pass, size_t n, uint64_t wait_ms, pwcheck_owner owner)
{
    return pwcheck_run(argon2_check, hash, pass, n, wait_ms, owner);
}

void pwcheck_abandon(uint64_t owner)
{
    if (owner == 0)
        return;
    plat_lock lk(P.mu);
    for (pw_job *j = P.head; j != nullptr;) {
        pw_job *next = j->next;
        if (j->owner == owner) {
            unlink_locked(j);
            j->state = job_state::abandoned;
            pthread_cond_signal(&j->cv);
        }
        j = next;
    }
}

int pwcheck_queued()
{
    plat_lock lk(P.mu);
    int n = 0;
    for (const pw_job *j = P.head; j != nullptr; j = j->next)
        n++;
    return n;
}

void pwcheck_halt()
{
    plat_lock lk(P.mu);
    P.halts++;
    while (P.head != nullptr) {
        pw_job *j = P.head;
        P.head = j->next;
        j->next = nullptr;
        j->state = job_state::abandoned;
        pthread_cond_signal(&j->cv);
    }
    P.tail = nullptr;
}

void pwcheck_resume()
{
    plat_thread t[PWCHECK_WORKERS];
    bool mine[PWCHECK_WORKERS] = {};
    {
        // A thread already handed to the caller of its last check is that
        // caller's to join.
        plat_lock lk(P.mu);
        for (int i = 0; i < PWCHECK_WORKERS; i++)
            if (P.v[i].state == slot_state::live || P.v[i].state == slot_state::ended) {
                t[i] = P.v[i].t;
                P.v[i].state = slot_state::joining;
                mine[i] = true;
            }
    }
    // Outside the lock: a running check needs it to finish. Nothing new is
    // queued meanwhile (halted), so each thread ends once its check is done.
    for (int i = 0; i < PWCHECK_WORKERS; i++)
        if (mine[i])
            plat_thread_join(t[i]);
    plat_lock lk(P.mu);
    for (int i = 0; i < PWCHECK_WORKERS; i++)
        if (mine[i])
            P.v[i].state = slot_state::none;
    if (P.halts > 0)
        P.halts--;
}
