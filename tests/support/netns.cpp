#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char **environ;

namespace qzt {

int ip_run(const std::vector<std::string> &args, std::string *out)
{
    std::vector<char *> argv;
    static char ip[] = "ip";
    argv.push_back(ip);
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    // posix_spawn rather than fork: the test process has server threads
    // running, and nothing but exec may follow a fork in such a process.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "ip", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    std::string text;
    char buf[512];
    for (;;) {
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n > 0)
            text.append(buf, (size_t)n);
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(p[0]);
    if (out != nullptr)
        *out = text;
    if (rc != 0)
        return -1;
    int st = 0;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int netns_enter(const std::string &name)
{
    const std::string path = "/var/run/netns/" + name;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int rc = setns(fd, CLONE_NEWNET);
    const int e = errno;
    close(fd);
    return rc == 0 ? 0 : e;
}

int netns_run(const std::string &name, const std::function<void()> &fn)
{
    int err = 0;
    // A thread of its own, so the caller's thread never changes namespace.
    std::thread t([&] {
        err = netns_enter(name);
        if (err == 0)
            fn();
    });
    t.join();
    return err;
}

int netns_socket(const std::string &name, int domain, int type)
{
    int fd = -1;
    const int err = netns_run(name, [&] {
        fd = socket(domain, type | SOCK_CLOEXEC, 0);
        if (fd < 0)
            fd = -errno;
    });
    return err != 0 ? -err : fd;
}

bool netns_set::run(const std::vector<std::string> &args)
{
    std::string out;
    const int rc = ip_run(args, &out);
    if (rc == 0)
        return true;
    why = "ip";
    for (const auto &a : args)
        why += " " + a;
    why += rc < 0 ? ": could not be run" : ": exit " + std::to_string(rc);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    if (!out.empty())
        why += " (" + out + ")";
    return false;
}

bool netns_set::add(const std::string &name)
{
    if (!run({"netns", "add", name}))
        return false;
    names_.push_back(name);
    return run({"-n", name, "link", "set", "lo", "up"});
}

bool netns_set::veth(const std::string &nsa, const std::string &ifa, const std::string &nsb,
                     const std::string &ifb)
{
    // Made inside nsa with its peer placed straight into nsb: neither end
    // ever appears in the namespace the test runs in.
    return run({"-n", nsa, "link", "add", ifa, "type", "veth", "peer", "name", ifb, "netns", nsb}) &&
           run({"-n", nsa, "link", "set", ifa, "up"}) && run({"-n", nsb, "link", "set", ifb, "up"});
}

bool netns_set::addr(const std::string &ns, const std::string &ifname, const std::string &cidr)
{
    if (cidr.find(':') != std::string::npos)
        return run({"-n", ns, "addr", "add", cidr, "dev", ifname, "nodad"});
    return run({"-n", ns, "addr", "add", cidr, "dev", ifname});
}

void netns_set::remove_all()
{
    for (auto it = names_.rbegin(); it != names_.rend(); ++it)
        ip_run({"netns", "del", *it});
    names_.clear();
}

} // namespace qzt
