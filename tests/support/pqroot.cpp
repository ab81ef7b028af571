#include "support/pqroot.h"

#include <cstdlib>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qzt {

namespace {

bool exists(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

std::string pqroot_dir(std::string *why)
{
    std::string reason;
    const char *env = std::getenv("QZ_PQROOT");
    std::string root = env != nullptr ? env : "";
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (root.empty())
        reason = "QZ_PQROOT is not set";
    else if (!exists(root + "/" + PQROOT_STAMP))
        reason = root + " is not a complete root";
    else if (!exists(root + "/proc/self/status") || !exists(root + "/dev/null") ||
             !exists(root + "/dev/pts"))
        reason = root + " has /proc or /dev not mounted";
    if (reason.empty())
        return root;
    if (why != nullptr)
        *why = reason;
    return "";
}

e2e::run_result pqroot_run(const std::vector<std::string> &argv, int timeout_ms,
                           const std::string &input, const std::vector<std::string> &env)
{
    const std::string root = pqroot_dir();
    if (root.empty() || argv.empty())
        return e2e::run_result{};
    std::vector<std::string> cmd;
    if (::geteuid() != 0)
        cmd = {"unshare", "--user", "--map-root-user"};
    cmd.insert(cmd.end(), {"chroot", root});
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    std::vector<std::string> e = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                  "HOME=/root", "LC_ALL=C", "LD_PRELOAD=", "OPENSSL_CONF=",
                                  "OPENSSL_MODULES=", "SSH_AUTH_SOCK="};
    e.insert(e.end(), env.begin(), env.end());
    // That PATH also finds chroot and unshare themselves on this machine.
    e2e::child c;
    c.name = argv[0];  // the program inside, for a note on a stall
    if (!e2e::spawn(&c, cmd, input, e))
        return e2e::run_result{};
    return e2e::finish(&c, timeout_ms);
}

PqrootDir::PqrootDir()
{
    const std::string root = pqroot_dir();
    if (root.empty())
        return;
    std::string tmpl = root + "/tmp/qzt-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr)
        return;
    host_ = tmpl;
    inside_ = tmpl.substr(root.size());
}

PqrootDir::~PqrootDir()
{
    if (!host_.empty())
        e2e::remove_tree(host_);
}

} // namespace qzt
