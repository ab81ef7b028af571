// pqroot — the current Debian (unstable) root that scripts/pqroot.sh makes
// once per machine: the newest OpenSSH client and server (post-quantum key
// exchange), OpenSSL with ML-KEM, curl with SFTP and Dropbear's client.
// Tests run those programs inside it with chroot; the root shares this
// process's network namespace, so 127.0.0.1 inside reaches a server started
// by the test.
//
// Contract:
//  - pqroot_dir() is the root named by $QZ_PQROOT when it is complete (the
//    script's stamp file is there) and mounted for use (/proc and /dev inside
//    it); "" otherwise, with the reason in *why when why is not null.
//  - pqroot_run() runs argv[0] (searched in the root's PATH) inside the root
//    with the given stdin, captures stdout and stderr (bytes, unaltered) and
//    the exit status, and kills the child's own process group by id when it
//    stalls or after timeout_ms (as e2e::finish). The environment is this process's with PATH, HOME and LC_ALL
//    set for the root and LD_PRELOAD, OPENSSL_CONF, OPENSSL_MODULES and
//    SSH_AUTH_SOCK removed; `env` adds or removes more ("NAME=value",
//    "NAME="). The working directory inside is "/". As root it runs
//    `chroot`; otherwise `unshare --user --map-root-user chroot`.
//  - PqrootDir is a private folder below the root's /tmp, removed with
//    everything in it: host() is its path seen from the test, inside() the
//    same folder seen from a program run with pqroot_run.
//  - QZT_REQUIRE_PQROOT() skips the current test, with the reason, when
//    there is no usable root; it is used at the top of a test body or SetUp.
// Test code only; every loop here is bounded.
#pragma once

#include "support/e2e.h"

#include <string>
#include <vector>

namespace qzt {

// Name of the file, at the top of the root, that the script writes last.
inline constexpr const char PQROOT_STAMP[] = "qz-pqroot.stamp";

std::string pqroot_dir(std::string *why = nullptr);

e2e::run_result pqroot_run(const std::vector<std::string> &argv, int timeout_ms = 60000,
                           const std::string &input = "",
                           const std::vector<std::string> &env = {});

class PqrootDir {
public:
    PqrootDir();  // an empty host() when there is no root or mkdtemp fails
    ~PqrootDir();
    PqrootDir(const PqrootDir &) = delete;
    PqrootDir &operator=(const PqrootDir &) = delete;
    const std::string &host() const { return host_; }
    const std::string &inside() const { return inside_; }
    std::string host(const std::string &name) const { return host_ + "/" + name; }
    std::string inside(const std::string &name) const { return inside_ + "/" + name; }

private:
    std::string host_, inside_;
};

} // namespace qzt

#define QZT_REQUIRE_PQROOT()                                                                   \
    do {                                                                                       \
        std::string qzt_pqroot_why_;                                                           \
        if (::qzt::pqroot_dir(&qzt_pqroot_why_).empty())                                       \
            GTEST_SKIP() << "current Debian root not available (" << qzt_pqroot_why_           \
                         << "): run scripts/pqroot.sh";                                        \
    } while (0)
