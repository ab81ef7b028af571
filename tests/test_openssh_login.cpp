// The stock OpenSSH client against a running server: login by password
// (through SSH_ASKPASS) and by Ed25519 and RSA keys made by ssh-keygen, and
// test subsystems registered by this process: "echo" returns its input, and
// "kilo" answers each input byte with 1 KiB, relying on the back-pressure
// contract, to a client that reads slowly. Both watch the buffers of their
// channel from inside their callbacks, so the test can hold them to the
// bounds the design promises.
#include "conn.h"
#include "server.h"

#include "support/testutil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// ---- test subsystems ------------------------------------------------------------

// High-water marks seen from inside the callbacks.
struct marks {
    size_t chan_out = 0;  // the channel's pending output
    size_t conn_out = 0;  // the connection's unsent output (out + hold)
    size_t own = 0;       // what the subsystem itself holds
    int resumes = 0;      // resume calls received
    int eof = 0;
    int closes = 0;
    void see(void *ch, size_t own_now)
    {
        const chan *h = static_cast<const chan *>(ch);
        chan_out = std::max(chan_out, h->out.len);
        conn_out = std::max(conn_out, h->c->out.len + h->c->hold.len);
        own = std::max(own, own_now);
    }
};

marks g_echo, g_kilo;

// "echo": writes back what it gets; what the channel does not take waits
// here, and the subsystem reports itself backed up until it is gone.
struct echo_sess {
    void *chan;
    bytes pend;
    size_t off = 0;
};

void *echo_open(const char *, void *chan, void *)
{
    return new echo_sess{chan, {}, 0};
}

// Writes what waits, as far as the channel takes it; 1 while some is left.
int echo_flush(echo_sess *s)
{
    while (s->off < s->pend.size()) {
        const size_t n = std::min<size_t>(s->pend.size() - s->off, 262144);
        if (qzsshs_channel_write(s->chan, s->pend.data() + s->off, (int)n) < 0)
            break;
        s->off += n;
    }
    if (s->off == s->pend.size()) {
        s->pend.clear();
        s->off = 0;
    }
    g_echo.see(s->chan, s->pend.size() - s->off);
    return s->pend.empty() ? 0 : 1;
}

int echo_data(void *sub, const uint8_t *p, int len, void *)
{
    auto *s = static_cast<echo_sess *>(sub);
    g_echo.see(s->chan, s->pend.size() - s->off);
    s->pend.insert(s->pend.end(), p, p + len);
    return echo_flush(s);
}

int echo_resume(void *sub, void *)
{
    auto *s = static_cast<echo_sess *>(sub);
    g_echo.resumes++;
    g_echo.see(s->chan, s->pend.size() - s->off);
    return echo_flush(s);
}

// What was echoed before the EOF goes out first.
int echo_eof(void *sub, void *)
{
    auto *s = static_cast<echo_sess *>(sub);
    g_echo.eof++;
    return s->pend.empty() ? 0 : 1;
}

void echo_close(void *sub, void *)
{
    g_echo.closes++;
    delete static_cast<echo_sess *>(sub);
}

// "kilo": 1 KiB of the input byte's value for each input byte. It keeps the
// input, not the output, and writes only as much as the channel takes.
struct kilo_sess {
    void *chan;
    bytes todo;
    size_t off = 0;
};

void *kilo_open(const char *, void *chan, void *)
{
    return new kilo_sess{chan, {}, 0};
}

// Takes the input only; the output is written from the resume calls, which
// come once the channel has drained.
int kilo_data(void *sub, const uint8_t *p, int len, void *)
{
    auto *s = static_cast<kilo_sess *>(sub);
    s->todo.insert(s->todo.end(), p, p + len);
    return 1;
}

int kilo_resume(void *sub, void *)
{
    auto *s = static_cast<kilo_sess *>(sub);
    g_kilo.resumes++;
    g_kilo.see(s->chan, s->todo.size() - s->off);
    uint8_t block[1024];
    while (s->off < s->todo.size()) {
        std::memset(block, s->todo[s->off], sizeof block);
        if (qzsshs_channel_write(s->chan, block, (int)sizeof block) < 0)
            break;
        s->off++;
    }
    g_kilo.see(s->chan, s->todo.size() - s->off);
    if (s->off < s->todo.size())
        return 1;
    s->todo.clear();
    s->off = 0;
    return 0;
}

int kilo_eof(void *sub, void *)
{
    auto *s = static_cast<kilo_sess *>(sub);
    g_kilo.eof++;
    return s->off < s->todo.size() ? 1 : 0;
}

void kilo_close(void *sub, void *)
{
    g_kilo.closes++;
    delete static_cast<kilo_sess *>(sub);
}

void *null_open(const char *, void *, void *)
{
    return nullptr;
}

// ---- running the client ------------------------------------------------------------

struct child {
    pid_t pid = -1;
    int out = -1; // read end of its standard output, when piped
};

// Starts argv with the given files as standard input and error (and output,
// unless out_pipe), plus extra environment entries. Everything is prepared
// before fork: the server's threads run in this process.
child spawn(const std::vector<std::string> &argv, const std::string &in, const std::string &out,
            const std::string &err, const std::vector<std::string> &env, bool out_pipe)
{
    std::vector<char *> a, e;
    for (const auto &s : argv)
        a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    for (char **v = environ; *v != nullptr; v++)
        e.push_back(*v);
    for (const auto &kv : env)
        e.push_back(const_cast<char *>(kv.c_str()));
    e.push_back(nullptr);
    int pfd[2] = {-1, -1};
    if (out_pipe && pipe(pfd) != 0)
        return {};
    child c;
    c.pid = fork();
    if (c.pid == 0) {
        int i = open(in.c_str(), O_RDONLY);
        int o = out_pipe ? pfd[1] : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int f = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(i, 0);
        dup2(o, 1);
        dup2(f, 2);
        if (out_pipe)
            close(pfd[0]);
        environ = e.data();
        execvp(a[0], a.data());
        _exit(127);
    }
    if (out_pipe) {
        close(pfd[1]);
        c.out = pfd[0];
    }
    return c;
}

// Waits (bounded) until the server has released every connection, so that
// the subsystems' close callbacks have run and their marks are final.
void settle()
{
    for (int i = 0; i < 6000 && qzsshs_session_count() > 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Exit status, or -1 when it had to be killed after timeout_ms.
int wait_for(pid_t pid, int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

using qzt::slurp;

bool have_openssh()
{
    return std::system("ssh -V >/dev/null 2>&1") == 0 && std::system("command -v ssh-keygen >/dev/null 2>&1") == 0;
}

bool log_has(const std::string &line)
{
    for (int i = qzsshs_log_count() - 1; i >= 0; i--)
        if (line == qzsshs_log_line(i))
            return true;
    return false;
}

int log_with(const std::string &part)
{
    int n = 0;
    for (int i = qzsshs_log_count() - 1; i >= 0; i--)
        n += std::string(qzsshs_log_line(i)).find(part) != std::string::npos;
    return n;
}

const char ALICE_PW[] = "pw of alice 7#q";

class OpenSshLogin : public ::testing::Test {
protected:
    static std::string dir, port;
    static bool ready;

    static void SetUpTestSuite()
    {
        if (!have_openssh())
            return;
        char d[] = "/tmp/qzt-login-XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir = d;
        for (const char *k : {"ed25519", "rsa"}) {
            std::string cmd = std::string("ssh-keygen -q -N '' -t ") + k + (std::strcmp(k, "rsa") == 0 ? " -b 2048" : "") +
                              " -f " + dir + "/id_" + k + " >/dev/null 2>&1";
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        }
        qzsshs_clear_users();
        ASSERT_EQ(qzsshs_add_user_password("alice", ALICE_PW), 0);
        for (const char *k : {"ed25519", "rsa"}) {
            std::string line = slurp(dir + "/id_" + k + ".pub");
            ASSERT_EQ(qzsshs_add_user_key("alice", line.c_str()), 0) << qzsshs_last_error();
        }
        std::ofstream(dir + "/askpass") << "#!/bin/sh\necho '" << ALICE_PW << "'\n";
        std::ofstream(dir + "/askpass-wrong") << "#!/bin/sh\necho 'not the password'\n";
        chmod((dir + "/askpass").c_str(), 0700);
        chmod((dir + "/askpass-wrong").c_str(), 0700);
        const qzsshs_sub_ops echo{echo_open, echo_data, echo_eof, echo_resume, echo_close};
        const qzsshs_sub_ops kilo{kilo_open, kilo_data, kilo_eof, kilo_resume, kilo_close};
        const qzsshs_sub_ops nullopen{null_open, echo_data, echo_eof, echo_resume, echo_close};
        ASSERT_EQ(qzsshs_register_subsystem("echo", &echo, nullptr), 0);
        ASSERT_EQ(qzsshs_register_subsystem("kilo", &kilo, nullptr), 0);
        ASSERT_EQ(qzsshs_register_subsystem("nullopen", &nullopen, nullptr), 0);
        qzsshs_clear_cidr();
        ASSERT_EQ(qzsshs_start("127.0.0.1", 0, (dir + "/hk").c_str(), nullptr), 0) << qzsshs_last_error();
        port = std::to_string(qzsshs_port());
        ready = true;
    }

    static void TearDownTestSuite()
    {
        if (!ready)
            return;
        qzsshs_stop();
        std::system(("rm -rf " + dir).c_str());
    }

    void SetUp() override
    {
        if (!ready)
            GTEST_SKIP() << "OpenSSH client or ssh-keygen not installed";
        g_echo = marks{};
        g_kilo = marks{};
    }

    static std::vector<std::string> ssh_args(const std::vector<std::string> &opts, const std::string &subsystem)
    {
        std::vector<std::string> a = {"ssh", "-v", "-F", "/dev/null", "-p", port,
                                      "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                      "-o", "ConnectTimeout=10", "-o", "IdentitiesOnly=yes",
                                      "-o", "ServerAliveInterval=10", "-o", "ServerAliveCountMax=2"};
        a.insert(a.end(), opts.begin(), opts.end());
        a.insert(a.end(), {"-s", "alice@127.0.0.1", subsystem});
        return a;
    }

    static std::vector<std::string> key_opts(const std::string &key, const std::string &algs)
    {
        std::vector<std::string> o = {"-o", "BatchMode=yes", "-o", "PreferredAuthentications=publickey",
                                      "-i", dir + "/id_" + key};
        if (!algs.empty())
            o.insert(o.end(), {"-o", "PubkeyAcceptedAlgorithms=" + algs});
        return o;
    }

    // Runs ssh -s with files for its streams; its exit status.
    static int run(const std::vector<std::string> &argv, const std::string &in, const std::string &out,
                   const std::vector<std::string> &env = {}, int timeout_ms = 90000)
    {
        child c = spawn(argv, in, out, dir + "/stderr", env, false);
        const int rc = c.pid > 0 ? wait_for(c.pid, timeout_ms) : -2;
        settle();
        return rc;
    }
};

std::string OpenSshLogin::dir, OpenSshLogin::port;
bool OpenSshLogin::ready = false;

} // namespace

TEST_F(OpenSshLogin, PasswordLoginThroughAskpass)
{
    const std::vector<std::string> opts = {"-o", "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no",
                                           "-o", "NumberOfPasswordPrompts=1"};
    const std::vector<std::string> env_ok = {"SSH_ASKPASS=" + dir + "/askpass", "SSH_ASKPASS_REQUIRE=force",
                                             "DISPLAY=:0"};
    const int fails_before = log_with("auth fail 127.0.0.1 user=alice method=password");
    const int oks_before = log_with("auth ok 127.0.0.1 user=alice method=password");
    EXPECT_EQ(run(ssh_args(opts, "echo"), "/dev/null", dir + "/out", env_ok), 0) << slurp(dir + "/stderr");
    EXPECT_EQ(log_with("auth ok 127.0.0.1 user=alice method=password"), oks_before + 1);
    EXPECT_EQ(g_echo.eof, 1);
    EXPECT_EQ(g_echo.closes, 1);

    const std::vector<std::string> env_bad = {"SSH_ASKPASS=" + dir + "/askpass-wrong", "SSH_ASKPASS_REQUIRE=force",
                                              "DISPLAY=:0"};
    EXPECT_EQ(run(ssh_args(opts, "echo"), "/dev/null", dir + "/out", env_bad), 255);
    EXPECT_NE(slurp(dir + "/stderr").find("Permission denied"), std::string::npos);
    EXPECT_EQ(log_with("auth fail 127.0.0.1 user=alice method=password"), fails_before + 1);
    for (int i = 0; i < qzsshs_log_count(); i++) {
        const std::string line = qzsshs_log_line(i);
        EXPECT_EQ(line.find(ALICE_PW), std::string::npos) << line;
        EXPECT_EQ(line.find("not the password"), std::string::npos) << line;
    }
}

TEST_F(OpenSshLogin, KeyLoginWithEd25519AndBothRsaSignatureAlgorithms)
{
    struct row {
        const char *key;
        const char *algs;
    } rows[] = {{"ed25519", "ssh-ed25519"}, {"rsa", "rsa-sha2-256"}, {"rsa", "rsa-sha2-512"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.algs);
        const int before = log_with("auth ok 127.0.0.1 user=alice method=publickey");
        std::vector<std::string> opts = key_opts(r.key, r.algs);
        opts.push_back("-vv"); // with the -v already given: debug3 names the signature algorithm
        EXPECT_EQ(run(ssh_args(opts, "echo"), "/dev/null", dir + "/out"), 0) << slurp(dir + "/stderr");
        const std::string err = slurp(dir + "/stderr");
        EXPECT_NE(err.find("Server accepts key"), std::string::npos) << err;
        EXPECT_NE(err.find(std::string("signing using ") + r.algs), std::string::npos) << err;
        EXPECT_NE(err.find("Authenticated to 127.0.0.1"), std::string::npos) << err;
        EXPECT_EQ(log_with("auth ok 127.0.0.1 user=alice method=publickey"), before + 1);
    }
    // A key the server does not know is refused.
    ASSERT_EQ(std::system(("ssh-keygen -q -N '' -t ed25519 -f " + dir + "/id_other >/dev/null 2>&1").c_str()), 0);
    EXPECT_EQ(run(ssh_args(key_opts("other", ""), "echo"), "/dev/null", dir + "/out"), 255);
}

TEST_F(OpenSshLogin, EchoReturns64MiBUnchanged)
{
    const std::string in = dir + "/in64", out = dir + "/out64";
    {
        bytes data(64u << 20);
        ASSERT_EQ(qz_random(data.data(), data.size()), 0);
        std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char *>(data.data()), (std::streamsize)data.size());
    }
    EXPECT_EQ(run(ssh_args(key_opts("ed25519", ""), "echo"), in, out, {}, 90000), 0) << slurp(dir + "/stderr");
    const std::string a = slurp(in), b = slurp(out);
    EXPECT_EQ(a.size(), 64u << 20);
    EXPECT_EQ(b.size(), a.size());
    EXPECT_TRUE(a == b) << "echoed bytes differ";
    EXPECT_EQ(g_echo.eof, 1);
    EXPECT_EQ(g_echo.closes, 1);
    // The design's bounds, whatever the client's pace.
    EXPECT_LE(g_echo.chan_out, CHAN_OUT_MAX);
    EXPECT_LE(g_echo.own, 262144u + CHAN_LWIN);
    std::remove(in.c_str());
    std::remove(out.c_str());
}

TEST_F(OpenSshLogin, KiloServes64MiBToASlowReaderWithinTheBounds)
{
    const std::string in = dir + "/in64k";
    bytes input(65536);
    ASSERT_EQ(qz_random(input.data(), input.size()), 0);
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char *>(input.data()), (std::streamsize)input.size());

    child c = spawn(ssh_args(key_opts("ed25519", ""), "kilo"), in, "", dir + "/stderr", {}, true);
    ASSERT_GT(c.pid, 0);
    // Read slowly: 64 KiB at a time with a pause after each, all bounded.
    size_t got = 0, bad = 0;
    std::vector<uint8_t> buf(65536);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        ssize_t n = read(c.out, buf.data(), buf.size());
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; i++, got++)
            bad += (got >> 10) >= input.size() || buf[(size_t)i] != input[got >> 10];
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    close(c.out);
    EXPECT_EQ(wait_for(c.pid, 90000), 0) << slurp(dir + "/stderr");
    settle();
    EXPECT_EQ(got, input.size() * 1024);
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(g_kilo.eof, 1);
    EXPECT_GT(g_kilo.resumes, 0) << "the output was produced through resume calls";
    EXPECT_LE(g_kilo.chan_out, CHAN_OUT_MAX);
    EXPECT_LE(g_kilo.own, 65536u) << "the subsystem never holds more than its input";
    // The client's window (2 MiB for OpenSSH) bounds what the connection holds.
    EXPECT_LE(g_kilo.conn_out, CONN_OUT_LOWAT);
    std::remove(in.c_str());
}

TEST_F(OpenSshLogin, UnregisteredSubsystemAndRefusingOpenGetFailure)
{
    const int nf = log_with("subsystem refused 127.0.0.1 user=alice name=nosuch (not registered)");
    EXPECT_NE(run(ssh_args(key_opts("ed25519", ""), "nosuch"), "/dev/null", dir + "/out"), 0);
    EXPECT_NE(slurp(dir + "/stderr").find("subsystem request failed"), std::string::npos) << slurp(dir + "/stderr");
    EXPECT_EQ(log_with("subsystem refused 127.0.0.1 user=alice name=nosuch (not registered)"), nf + 1);
    EXPECT_NE(run(ssh_args(key_opts("ed25519", ""), "nullopen"), "/dev/null", dir + "/out"), 0);
    EXPECT_NE(slurp(dir + "/stderr").find("subsystem request failed"), std::string::npos);
    EXPECT_TRUE(log_has("subsystem refused 127.0.0.1 user=alice name=nullopen (open returned NULL)"));
    EXPECT_EQ(g_echo.closes, 0);
}
