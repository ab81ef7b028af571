#include "plat.h"

#include <cerrno>
#include <cstdint>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0 // a system without it has SO_NOSIGPIPE (plat_sock_nosigpipe)
#endif

void plat_sock_close(sock_t s)
{
    if (s >= 0)
        close(s);
}

int plat_sock_nonblock(sock_t s)
{
    int fl = fcntl(s, F_GETFL, 0);
    if (fl < 0)
        return -1;
    return fcntl(s, F_SETFL, fl | O_NONBLOCK) < 0 ? -1 : 0;
}

int plat_sock_cloexec(sock_t s)
{
    return fcntl(s, F_SETFD, FD_CLOEXEC) < 0 ? -1 : 0;
}

int plat_sock_nosigpipe(sock_t s)
{
#ifdef SO_NOSIGPIPE
    int one = 1;
    return setsockopt(s, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) < 0 ? -1 : 0;
#else
    (void)s;
    return 0;
#endif
}

long plat_send(sock_t s, const void *p, size_t n)
{
    return static_cast<long>(send(s, p, n, MSG_NOSIGNAL));
}

int plat_would_block()
{
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 1 : 0;
}

int plat_thread_start(plat_thread *t, void *(*fn)(void *), void *arg, int detached)
{
    pthread_attr_t at;
    if (pthread_attr_init(&at) != 0)
        return -1;
    pthread_attr_setstacksize(&at, PLAT_THREAD_STACK);
    if (detached)
        pthread_attr_setdetachstate(&at, PTHREAD_CREATE_DETACHED);
    pthread_t th;
    int rc = pthread_create(&th, &at, fn, arg);
    pthread_attr_destroy(&at);
    if (rc != 0)
        return -1;
    if (!detached && t != nullptr)
        *t = th;
    return 0;
}

void plat_thread_join(plat_thread t)
{
    pthread_join(t, nullptr);
}

uint64_t plat_now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

int64_t plat_wall_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void plat_sleep_ms(int ms)
{
    if (ms <= 0)
        return;
    timespec ts{};
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (long)(ms % 1000) * 1000000L;
    nanosleep(&ts, nullptr);
}

std::atomic<plat_mutex *> plat_counted_mutex{nullptr};

namespace {

std::atomic<uint64_t> s_counted_locks{0};

} // namespace

void plat_lock_counted()
{
    s_counted_locks.fetch_add(1, std::memory_order_relaxed);
}

void plat_lock_count_on(plat_mutex *m)
{
    plat_counted_mutex.store(m, std::memory_order_relaxed);
    s_counted_locks.store(0, std::memory_order_relaxed);
}

uint64_t plat_lock_count()
{
    return s_counted_locks.load(std::memory_order_relaxed);
}

namespace {

int poll_result(const pollfd &p)
{
    int r = 0;
    if (p.revents & (POLLIN | POLLERR | POLLHUP))
        r |= PLAT_POLL_IN;
    if (p.revents & POLLOUT)
        r |= PLAT_POLL_OUT;
    return r;
}

short poll_events(int want)
{
    short ev = 0;
    if (want & PLAT_POLL_IN)
        ev |= POLLIN;
    if (want & PLAT_POLL_OUT)
        ev |= POLLOUT;
    return ev;
}

} // namespace

int plat_poll1(sock_t s, int want, int timeout_ms)
{
    pollfd p{};
    p.fd = s;
    p.events = poll_events(want);
    int rc = poll(&p, 1, timeout_ms);
    if (rc < 0)
        return errno == EINTR ? 0 : -1;
    return rc == 0 ? 0 : poll_result(p);
}

int plat_wake_open()
{
    return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

void plat_wake_close(int fd)
{
    if (fd >= 0)
        close(fd);
}

void plat_wake(int fd)
{
    if (fd < 0)
        return;
    const uint64_t one = 1;
    ssize_t n = write(fd, &one, sizeof one); // EAGAIN only at a count near 2^64: readable already
    (void)n;
}

void plat_drain(int fd)
{
    uint64_t count;
    ssize_t n = fd >= 0 ? read(fd, &count, sizeof count) : 0; // one read empties the counter
    (void)n;
}

int plat_poll_wake(sock_t s, int want, int wake, int timeout_ms)
{
    return plat_poll_fds(s, want, wake, nullptr, 0, timeout_ms);
}

int plat_poll_fds(sock_t s, int want, int wake, const int *fds, int n, int timeout_ms)
{
    if (n < 0 || n > PLAT_POLL_FDS_MAX)
        n = n < 0 ? 0 : PLAT_POLL_FDS_MAX;
    pollfd p[2 + PLAT_POLL_FDS_MAX]{};
    p[0].fd = s; // with want 0 still told of an error or a hang-up
    p[0].events = poll_events(want);
    p[1].fd = wake;
    p[1].events = POLLIN;
    for (int i = 0; i < n; i++) {
        p[2 + i].fd = fds[i];
        p[2 + i].events = POLLIN;
    }
    int rc = poll(p, (nfds_t)(2 + n), timeout_ms < 0 ? -1 : timeout_ms);
    if (rc < 0)
        return errno == EINTR ? 0 : -1;
    if (rc == 0)
        return 0;
    int r = poll_result(p[0]);
    if (p[1].revents & (POLLIN | POLLERR | POLLHUP))
        r |= PLAT_POLL_WAKE;
    for (int i = 0; i < n; i++)
        if (p[2 + i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))
            r |= PLAT_POLL_FDS;
    return r;
}
