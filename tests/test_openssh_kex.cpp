// The stock OpenSSH client against a running server: every key exchange
// with each cipher and MAC suite reaches the service request (login is not
// offered yet, so the client then gives up).
#include "server.h"

#include "support/testutil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs argv with stderr captured into errpath; kills it by pid after
// timeout_ms. Returns the exit status, or -1 when it had to be killed.
int run_with_timeout(const std::vector<std::string> &argv, const std::string &errpath, int timeout_ms)
{
    // The parent keeps the pid both to poll for the exit and to kill exactly this child on a
    // time-out.
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int nul = open("/dev/null", O_RDWR);
        // With an empty standard input and a discarded standard output, only standard error is
        // kept; that is where ssh writes the debug lines the test searches.
        dup2(nul, 0);
        dup2(nul, 1);
        dup2(fd, 2);
        std::vector<char *> a;
        for (const auto &s : argv)
            a.push_back(const_cast<char *>(s.c_str()));
        // execvp finds the end of the arguments by this null; the pointers before it borrow from
        // argv, which outlives the call.
        a.push_back(nullptr);
        execvp(a[0], a.data());
        // Reached only if execvp fails. _exit leaves without running the exit handlers and stdio
        // flushes copied from the test process.
        _exit(127);
    }
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        int st = 0;
        // WNOHANG makes waitpid return 0 while the child runs. Death by a signal gives 128, which
        // keeps it apart from the -1 of a time-out.
        if (waitpid(pid, &st, WNOHANG) == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so this blocking wait ends soon and leaves no zombie.
    waitpid(pid, nullptr, 0);
    return -1;
}

using qzt::slurp;

bool have_ssh()
{
    // A missing ssh makes the shell exit with 127, so the comparison with 0 covers both absence
    // and failure.
    return std::system("ssh -V >/dev/null 2>&1") == 0;
}

} // namespace

TEST(OpenSsh, EveryKexWithEveryCipherSuiteReachesTheServiceAccept)
{
    if (!have_ssh())
        GTEST_SKIP() << "OpenSSH client not installed";
    // mkdtemp replaces the X's in place, hence a writable array and not a pointer to a literal.
    char d[] = "/tmp/qzt-ossh-XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    const std::string dir = d, hk = dir + "/hk", errf = dir + "/stderr";
    qzsshs_clear_cidr();
    ASSERT_EQ(qzsshs_start("127.0.0.1", 0, hk.c_str(), nullptr), 0) << qzsshs_last_error();
    // The start call was given port 0, so the number to connect to is known only after it.
    const std::string port = std::to_string(qzsshs_port());

    struct suite {
        const char *cipher;
        const char *mac;      // "" for the AEAD ciphers
    } suites[] = {
        {"chacha20-poly1305@openssh.com", ""},
        {"aes256-gcm@openssh.com", ""},
        {"aes128-gcm@openssh.com", ""},
        {"aes256-ctr", "hmac-sha2-256-etm@openssh.com"},
        {"aes128-ctr", "hmac-sha2-256"},
    };
    const char *kexes[] = {"sntrup761x25519-sha512", "sntrup761x25519-sha512@openssh.com",
                           "curve25519-sha256", "curve25519-sha256@libssh.org", "diffie-hellman-group14-sha256",
                           "diffie-hellman-group16-sha512"};
    // 6 key exchanges times 5 suites make 30 client runs, all against the one server started
    // above.
    for (const char *kex : kexes) {
        for (const suite &s : suites) {
            SCOPED_TRACE(std::string(kex) + " " + s.cipher + " " + s.mac);
            // Each algorithm option offers a single name, so ssh cannot fall back to another one.
            // For AEAD ciphers the MAC is not used, but the option still needs a valid name. The
            // empty configuration and identity files keep the user's own settings and keys out.
            std::vector<std::string> argv = {"ssh", "-vvv", "-F", "/dev/null", "-p", port,
                                             "-o", "StrictHostKeyChecking=no",
                                             "-o", "UserKnownHostsFile=/dev/null",
                                             "-o", "BatchMode=yes",
                                             "-o", std::string("KexAlgorithms=") + kex,
                                             "-o", std::string("Ciphers=") + s.cipher,
                                             "-o", std::string("MACs=") + (*s.mac ? s.mac : "hmac-sha2-256"),
                                             "-o", "HostKeyAlgorithms=ssh-ed25519",
                                             "-o", "ConnectTimeout=10",
                                             "-o", "ServerAliveInterval=10",
                                             "-o", "ServerAliveCountMax=2",
                                             "-o", "IdentitiesOnly=yes",
                                             "-o", "IdentityFile=/dev/null",
                                             "user@127.0.0.1", "true"};
            // One login attempt takes well under a second; a hung one is
            // reported here, long before the test's own time-out.
            int rc = run_with_timeout(argv, errf, 45000);
            EXPECT_NE(rc, -1) << "ssh did not finish in 45 s; killed";
            EXPECT_NE(rc, 0) << "login cannot succeed yet";
            // Each run opens the file with O_TRUNC, so it holds this client's output only.
            const std::string err = slurp(errf);
            // For AEAD ciphers ssh prints this word in place of a MAC name.
            const std::string mac_shown = *s.mac ? s.mac : "<implicit>";
            // The two directions are negotiated separately, so each has its own line, such as
            // "kex: server->client cipher: aes128-ctr MAC: hmac-sha2-256 compression: none".
            for (const std::string &want :
                 {std::string("kex: algorithm: ") + kex, std::string("kex: host key algorithm: ssh-ed25519"),
                  std::string("kex: server->client cipher: ") + s.cipher + " MAC: " + mac_shown +
                      " compression: none",
                  std::string("kex: client->server cipher: ") + s.cipher + " MAC: " + mac_shown +
                      " compression: none",
                  std::string("SSH2_MSG_SERVICE_ACCEPT received")}) {
                EXPECT_NE(err.find(want), std::string::npos) << "missing: " << want << "\n" << err;
            }
            EXPECT_NE(err.find("will use strict KEX ordering"), std::string::npos) << "strict kex not in use\n" << err;
            // This goes one step past the service accept: the server has also answered an
            // authentication request with its list of methods.
            EXPECT_NE(err.find("Authentications that can continue: publickey,password"), std::string::npos);
            EXPECT_EQ(err.find("Bad packet length"), std::string::npos);
            EXPECT_EQ(err.find("message authentication code incorrect"), std::string::npos);
        }
    }
    // The server stops before its host key file goes; rmdir removes only an empty directory, so
    // both files are deleted first.
    qzsshs_stop();
    std::remove(errf.c_str());
    std::remove(hk.c_str());
    rmdir(dir.c_str());
}
