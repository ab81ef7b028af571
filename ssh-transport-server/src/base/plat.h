// plat — the thin platform layer over POSIX sockets, threads, clocks, poll
// and wake descriptors.
//
// One small function each; no state but the lock counter of the test hook
// (plat_lock_count_on). Failures are reported only through the
// results listed with each function. Nothing here touches the process's
// signal state: a send never raises SIGPIPE (MSG_NOSIGNAL, and SO_NOSIGPIPE
// where the system has it), and a wake-up is an eventfd, which cannot.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

using sock_t = int;
using plat_mutex = pthread_mutex_t;
using plat_thread = pthread_t;

constexpr int PLAT_THREAD_STACK = 1048576;  // 1 MiB per thread
constexpr int PLAT_POLL_IN = 1;
constexpr int PLAT_POLL_OUT = 2;
constexpr int PLAT_POLL_WAKE = 4;

// Closes s when s >= 0.
void plat_sock_close(sock_t s);
// Adds O_NONBLOCK; 0, or -1 when the flags cannot be read or set.
int plat_sock_nonblock(sock_t s);
// Sets close-on-exec, so that no process the host application starts keeps
// the server's sockets (and its port) open; 0, or -1.
int plat_sock_cloexec(sock_t s);
// Keeps a send on s from raising SIGPIPE on systems that know SO_NOSIGPIPE
// (plat_send covers the others); 0, or -1.
int plat_sock_nosigpipe(sock_t s);
// send(2) that never raises SIGPIPE: a peer gone yields -1 with EPIPE or
// ECONNRESET.
long plat_send(sock_t s, const void *p, size_t n);
// 1 when errno is EAGAIN (EWOULDBLOCK) or EINTR.
int plat_would_block();
// Starts fn(arg) on a thread with a 1 MiB stack; detached when detached != 0.
// *t is written only for a joinable thread that started. 0, or -1.
int plat_thread_start(plat_thread *t, void *(*fn)(void *), void *arg, int detached);
void plat_thread_join(plat_thread t);
// The library's two clocks; every other time is read from these.
// CLOCK_MONOTONIC in milliseconds: deadlines, back-off, durations.
uint64_t plat_now_ms();
// CLOCK_REALTIME as Unix milliseconds: times a person reads (listings,
// event and connection times).
int64_t plat_wall_ms();
// One nanosleep; an interrupted sleep ends early.
void plat_sleep_ms(int ms);
// Waits on one socket for want (PLAT_POLL_IN | PLAT_POLL_OUT). -1 when poll
// fails with anything but EINTR; 0 on time-out or EINTR; else bit 0 readable
// (or error / hang-up), bit 1 writable.
int plat_poll1(sock_t s, int want, int timeout_ms);
// A wake descriptor: one non-blocking, close-on-exec eventfd that is both
// written and waited on. The descriptor, or -1.
int plat_wake_open();
// Closes a wake descriptor when fd >= 0.
void plat_wake_close(int fd);
// Makes fd readable; fd < 0 is ignored. Safe under any lock: it never
// blocks, and no write to an eventfd raises SIGPIPE.
void plat_wake(int fd);
// Clears fd (readable again only after the next plat_wake).
void plat_drain(int fd);
// plat_poll1 on s plus a wake descriptor (wake < 0: none), which adds
// PLAT_POLL_WAKE when readable.
// timeout_ms < 0 waits without end.
int plat_poll_wake(sock_t s, int want, int wake, int timeout_ms);
// plat_poll_wake plus up to PLAT_POLL_FDS_MAX further descriptors waited on
// for reading (fds[0..n)): PLAT_POLL_FDS when one of them is readable, at
// its end or broken.
constexpr int PLAT_POLL_FDS = 8;
constexpr int PLAT_POLL_FDS_MAX = 32;
int plat_poll_fds(sock_t s, int want, int wake, const int *fds, int n, int timeout_ms);

// A test and benchmark hook: plat_lock counts how often it takes the one
// mutex named by plat_lock_count_on (NULL, the default, counts none). While
// off it costs a relaxed load and a compare per lock.
void plat_lock_count_on(plat_mutex *m);
// Locks of that mutex since it was named.
uint64_t plat_lock_count();
extern std::atomic<plat_mutex *> plat_counted_mutex;
void plat_lock_counted();

// RAII guard for a plat_mutex: the scope shows what runs under the lock.
class plat_lock {
public:
    explicit plat_lock(plat_mutex &m) : m_(m)
    {
        pthread_mutex_lock(&m_);
        if (&m_ == plat_counted_mutex.load(std::memory_order_relaxed))
            plat_lock_counted();
    }
    ~plat_lock() { pthread_mutex_unlock(&m_); }
    plat_lock(const plat_lock &) = delete;
    plat_lock &operator=(const plat_lock &) = delete;

private:
    plat_mutex &m_;
};
