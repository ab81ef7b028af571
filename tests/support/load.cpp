// load — helpers of the load and fault tests (see load.h).
#include "support/load.h"

#include "qzsshs.h"
#include "support/ssh_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace load {

namespace {

int entries(const char *dir)
{
    DIR *d = opendir(dir);
    if (d == nullptr)
        return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            n++;
    closedir(d);
    return n;
}

} // namespace

int fd_count()
{
    const int n = entries("/proc/self/fd");
    return n < 0 ? -1 : n - 1;  // the descriptor of the listing itself
}

int thread_count()
{
    return entries("/proc/self/task");
}

long long counter(const std::string &json, const char *key)
{
    const std::string k = std::string("\"") + key + "\":";
    const size_t at = json.find(k);
    return at == std::string::npos ? -1 : std::atoll(json.c_str() + at + k.size());
}

std::string refused_view(int port)
{
    qzt::sock_transport t;
    if (!t.connect_to("127.0.0.1", port))
        return "<no connection>";
    qzt::bytes got;
    for (int i = 0; i < 100; i++)
        if (t.recv(got, qzt::STALL_MS) <= 0)
            break;
    return std::string(got.begin(), got.end());
}

int log_count(const std::string &part, const std::string &part2)
{
    int n = 0;
    for (int i = qzsshs_log_count() - 1; i >= 0; i--) {
        const std::string l = qzsshs_log_line(i);
        if (l.find(part) != std::string::npos && (part2.empty() || l.find(part2) != std::string::npos))
            n++;
    }
    return n;
}

bool wait_until(const std::function<bool()> &pred, int timeout_ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int dial_from(const char *src, int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in s{}, d{};
    s.sin_family = d.sin_family = AF_INET;
    d.sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, src, &s.sin_addr) != 1 || inet_pton(AF_INET, "127.0.0.1", &d.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr *>(&s), sizeof s) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&d), sizeof d) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace load
