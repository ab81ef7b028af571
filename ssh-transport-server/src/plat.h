// plat — the thin platform layer over POSIX sockets, threads, clocks, poll
// and wake pipes.
//
// One small function each; no state. Failures are reported only through the
// results listed with each function.
#pragma once

#include <pthread.h>

#include <cstdint>

using sock_t = int;
using plat_mutex = pthread_mutex_t;
using plat_thread = pthread_t;

constexpr int PLAT_THREAD_STACK = 1048576;  // 1 MiB per thread
constexpr int PLAT_POLL_IN = 1;
constexpr int PLAT_POLL_OUT = 2;
constexpr int PLAT_POLL_WAKE = 4;

// Ignores SIGPIPE process-wide; 0.
int plat_net_init();
// Closes s when s >= 0.
void plat_sock_close(sock_t s);
// Adds O_NONBLOCK; 0, or -1 when the flags cannot be read or set.
int plat_sock_nonblock(sock_t s);
// Sets close-on-exec, so that no process the host application starts keeps
// the server's sockets (and its port) open; 0, or -1.
int plat_sock_cloexec(sock_t s);
// 1 when errno is EAGAIN (EWOULDBLOCK) or EINTR.
int plat_would_block();
// Starts fn(arg) on a thread with a 1 MiB stack; detached when detached != 0.
// *t is written only for a joinable thread that started. 0, or -1.
int plat_thread_start(plat_thread *t, void *(*fn)(void *), void *arg, int detached);
void plat_thread_join(plat_thread t);
// CLOCK_MONOTONIC in milliseconds.
uint64_t plat_now_ms();
// One nanosleep; an interrupted sleep ends early.
void plat_sleep_ms(int ms);
// Waits on one socket for want (PLAT_POLL_IN | PLAT_POLL_OUT). -1 when poll
// fails with anything but EINTR; 0 on time-out or EINTR; else bit 0 readable
// (or error / hang-up), bit 1 writable.
int plat_poll1(sock_t s, int want, int timeout_ms);
// A wake pipe: fds[0] is read, fds[1] written; both non-blocking and
// close-on-exec (set one by one: not every libc has pipe2). 0, or -1 with
// nothing open.
int plat_pipe(int fds[2]);
// Makes the read end readable: writes one byte; a full pipe is readable
// already. wr < 0 is ignored. Safe under any lock: it never blocks.
void plat_wake(int wr);
// Reads whatever the pipe holds.
void plat_drain(int rd);
// plat_poll1 on s plus the read end of a wake pipe (wake < 0: none), which
// adds PLAT_POLL_WAKE when readable.
// timeout_ms < 0 waits without end.
int plat_poll_wake(sock_t s, int want, int wake, int timeout_ms);

// RAII guard for a plat_mutex: the scope shows what runs under the lock.
class plat_lock {
public:
    explicit plat_lock(plat_mutex &m) : m_(m) { pthread_mutex_lock(&m_); }
    ~plat_lock() { pthread_mutex_unlock(&m_); }
    plat_lock(const plat_lock &) = delete;
    plat_lock &operator=(const plat_lock &) = delete;

private:
    plat_mutex &m_;
};
