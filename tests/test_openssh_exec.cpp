// The restricted command service against the stock OpenSSH client: this
// process is the host (one user key, command rules, engine roots on a
// temporary folder), `ssh alice@127.0.0.1 CMD` is the peer. What the client
// prints and its exit status are the proof: allowed commands and their
// rewritten path arguments, refusals (126), the time limit (124), the output
// cap (125), 64 MiB that arrive whole at a reader that pauses, and that no
// process of a command outlives its connection or holds a finished command
// open.
#include "server.h"
#include "support/e2e.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using e2e::run_result;
using clk = std::chrono::steady_clock;

constexpr int DEFAULT_TIMEOUT_MS = 30000;
constexpr int DEFAULT_MAX_OUT = 16777216;
constexpr uint64_t BIG = 64u << 20;

int log_with(const std::string &part)
{
    int n = 0;
    for (int i = 0; i < qzsshs_log_count(); i++)
        n += std::string(qzsshs_log_line(i)).find(part) != std::string::npos;
    return n;
}

// Waits (bounded) until the server has released every connection: its
// channels are gone, and with them their commands.
bool sessions_gone()
{
    for (int i = 0; i < 6000; i++) {
        if (qzsshs_session_count() == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// True once no process of group pgid exists (within about a minute; the
// commands' sleepers sleep for five minutes).
// Members orphaned by a group kill are handed to this process (a subreaper)
// and reaped here, so that zombies do not count as alive. Called only once
// the server is done with the group's leader.
bool group_gone(pid_t pgid)
{
    for (int i = 0; i < 6000; i++) {
        while (waitpid(-pgid, nullptr, WNOHANG) > 0) {
        }
        if (kill(-pgid, 0) == -1 && errno == ESRCH)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The first decimal number in s, or -1.
pid_t first_number(const std::string &s)
{
    size_t at = s.find_first_of("0123456789");
    return at == std::string::npos ? -1 : (pid_t)std::strtol(s.c_str() + at, nullptr, 10);
}

class OpenSshExec : public ::testing::Test {
protected:
    static e2e::tempdir *t;
    static std::string canon_t;  // canonical path of the temporary folder
    static e2e::client cl;
    static int port;
    static bool ready;

    static std::string script(const char *name, const std::string &body)
    {
        const std::string path = t->p("bin/") + name;
        e2e::write_text(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }

    static void SetUpTestSuite()
    {
        if (!e2e::have_program("ssh") || !e2e::have_program("ssh-keygen"))
            return;
#ifdef __linux__
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
#endif
        t = new e2e::tempdir("openssh-exec");
        ASSERT_FALSE(t->path.empty());
        char *r = realpath(t->path.c_str(), nullptr);
        ASSERT_NE(r, nullptr);
        canon_t = r;
        std::free(r);

        // T/docs (a folder root) with a file, a subfolder and a link that
        // leaves it; T/one.txt (a single-file root); T/outside (never shared).
        for (const char *d : {"bin", "docs", "docs/sub", "outside"})
            e2e::make_dir(t->p(d));
        e2e::write_text(t->p("docs/readme.txt"), "read me\n");
        e2e::write_text(t->p("docs/sub/inner.txt"), "inner\n");
        e2e::write_text(t->p("outside/secret.txt"), "not for clients\n");
        e2e::write_text(t->p("one.txt"), "one\n");
        ASSERT_EQ(symlink("../outside/secret.txt", t->p("docs/link_out").c_str()), 0);
        e2e::write_pattern(t->p("docs/big.bin"), BIG, 7);

        std::string pub;
        cl.user = "alice";
        e2e::make_client_files(t->path, &cl, &pub);
        ASSERT_FALSE(pub.empty());

        const struct {
            const char *argv0;
            std::string body;
            const char *pattern;
        } progs[] = {
            // Each argument and the physical working directory, one per line.
            {"args", "for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\nprintf 'pwd=%s\\n' \"$(pwd -P)\"\n",
             "@path -x @int"},
            {"sleeper", "sleep 300\n", ""},
            {"writer", "exec head -c \"$1\" /dev/zero\n", "@int"},
            {"errwriter", "exec head -c \"$1\" /dev/zero >&2\n", "@int"},
            // Announces its process group (it is the group's leader), then
            // waits on a child of its own.
            {"group", "echo \"pgid $$\"\nsleep 300 &\nsleep 300\nwait\n", ""},
            // Leaves a sleeper that holds standard output, and exits.
            {"bg", "sleep 300 &\necho \"started $$\"\n", ""},
            // Leaves a sleeper detached from its output, and exits.
            {"bgquiet", "sleep 300 >/dev/null 2>&1 &\necho \"started $$\"\n", ""},
        };
        qzsshs_clear_users();
        qzsshs_exec_clear();
        ASSERT_EQ(qzsshs_add_user_key("alice", pub.c_str()), 0) << qzsshs_last_error();
        for (const auto &p : progs)
            ASSERT_EQ(qzsshs_exec_allow("alice", script(p.argv0, p.body).c_str(), p.pattern), 0)
                << qzsshs_last_error();
        const struct {
            const char *argv0, *pattern;
        } rules[] = {
            {"/bin/echo", "@word"},
            {"/bin/false", ""},
            {"/bin/cat", "@path"},
            {"/usr/bin/env", ""},
            {"/bin/ls", "-ln /proc/self/fd/"},
        };
        for (const auto &rule : rules)
            ASSERT_EQ(qzsshs_exec_allow("alice", rule.argv0, rule.pattern), 0) << qzsshs_last_error();
        ASSERT_EQ(qzsshs_add_root("docs", t->p("docs").c_str()), 0) << qzsshs_last_error();
        ASSERT_EQ(qzsshs_add_root("one", t->p("one.txt").c_str()), 0) << qzsshs_last_error();
        qzsshs_exec_enable(1);
        qzsshs_clear_cidr();
        ASSERT_EQ(qzsshs_start("127.0.0.1", 0, t->p("hk").c_str(), nullptr), 0) << qzsshs_last_error();
        port = qzsshs_port();
        ready = port > 0;
    }

    static void TearDownTestSuite()
    {
        qzsshs_stop();
        qzsshs_exec_enable(0);
        qzsshs_exec_clear();
        qzsshs_exec_limits(DEFAULT_TIMEOUT_MS, DEFAULT_MAX_OUT);
        qzsshs_remove_root("docs");
        qzsshs_remove_root("one");
        qzsshs_clear_users();
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        delete t;
        t = nullptr;
        ready = false;
    }

    void SetUp() override
    {
        if (!ready)
            GTEST_SKIP() << "OpenSSH client or ssh-keygen not installed";
    }

    void TearDown() override
    {
        qzsshs_exec_limits(DEFAULT_TIMEOUT_MS, DEFAULT_MAX_OUT);
        qzsshs_exec_enable(1);
        EXPECT_TRUE(sessions_gone());
    }

    // Replaces "@T" with the canonical path of the temporary folder.
    static std::string at_t(std::string s)
    {
        for (size_t p; (p = s.find("@T")) != std::string::npos;)
            s.replace(p, 2, canon_t);
        return s;
    }

    static std::vector<std::string> ssh_argv(const std::string &cmd)
    {
        std::vector<std::string> a = {"ssh"};
        for (const auto &o : e2e::ssh_opts(cl, e2e::auth::key))
            a.push_back(o);
        a.insert(a.end(), {"-p", std::to_string(port), "alice@127.0.0.1", cmd});
        return a;
    }

    static run_result ssh(const std::string &cmd, int timeout_ms = 60000, const std::string &input = "")
    {
        run_result r = e2e::run(ssh_argv(cmd), timeout_ms, input, e2e::ssh_env(cl, e2e::auth::key));
        EXPECT_FALSE(r.timed_out) << cmd;
        return r;
    }
};

e2e::tempdir *OpenSshExec::t = nullptr;
std::string OpenSshExec::canon_t;
e2e::client OpenSshExec::cl;
int OpenSshExec::port = 0;
bool OpenSshExec::ready = false;

} // namespace

TEST_F(OpenSshExec, AllowedCommandsRunWithRewrittenPathsInTheRootsFolder)
{
    struct row {
        std::string cmd, out;
        int status;
    } rows[] = {
        {"echo hello", "hello\n", 0},
        {"false", "", 1},
        {"cat docs/sub/inner.txt docs/readme.txt", "inner\nread me\n", 0},
        // The program sees canonical host paths; the first path argument
        // chooses the working directory: its root's folder, or the folder of
        // a single-file root.
        {"args -x docs/sub 12 docs", "arg=-x\narg=@T/docs/sub\narg=12\narg=@T/docs\npwd=@T/docs\n", 0},
        {"args one docs/readme.txt", "arg=@T/one.txt\narg=@T/docs/readme.txt\npwd=@T\n", 0},
        // Without a path argument: the first folder root.
        {"args -x", "arg=-x\npwd=@T/docs\n", 0},
        // Quotes are taken off by the tokenizer; no shell sees them.
        {"args '-x' \"12\"", "arg=-x\narg=12\npwd=@T/docs\n", 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.cmd);
        run_result res = ssh(r.cmd);
        EXPECT_EQ(res.status, r.status) << res.err;
        EXPECT_EQ(res.out, at_t(r.out));
        EXPECT_EQ(res.err, "");
    }
    EXPECT_GE(log_with("exec start 127.0.0.1 user=alice argv=[/bin/echo hello]"), 1);
    EXPECT_GE(log_with("exec end 127.0.0.1 user=alice argv=[/bin/echo hello] exit=0 dur_ms="), 1);
    EXPECT_GE(log_with("exec end 127.0.0.1 user=alice argv=[/bin/false] exit=1 "), 1);
}

TEST_F(OpenSshExec, RefusalsArriveAsOneStderrLineAndStatus126)
{
    const std::string abs = "' refused (paths are <root>/<relative>)";
    struct row {
        std::string cmd, why;
    } rows[] = {
        {"rm -rf docs", "'rm' is not on the allow-list for user 'alice'"},
        {"echo hello; id", "shell metacharacter ';' is not allowed unquoted (no shell is used)"},
        {"echo $HOME", "'$' is not allowed (no variable or command substitution)"},
        {"echo 'a b'", "arguments do not match the allow-list pattern for 'echo'"},
        {"cat docs/../outside/secret.txt", "argument 1: '..' in path refused"},
        {"cat /etc/passwd", "argument 1: absolute path '/etc/passwd" + abs},
        {"cat docs/link_out", "argument 1: path escapes the share root (symlink?)"},
        {"cat docs/missing", "argument 1: path does not exist"},
        {"cat nosuch/x", "argument 1: unknown share root 'nosuch'"},
        {"cat one/x", "argument 1: root 'one' is a single file"},
        {"/bin/sh -c id", "'/bin/sh' is not on the allow-list for user 'alice'"},
        {"echo " + std::string(5000, 'x'), "command too long"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.cmd.substr(0, 64));
        run_result res = ssh(r.cmd);
        EXPECT_EQ(res.status, 126);
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(res.err, "qzsshs: exec refused: " + r.why + "\n");
    }
    EXPECT_GE(log_with("exec refused 127.0.0.1 user=alice cmd=[rm -rf docs] exit=126 why='rm' is not on"), 1);

    qzsshs_exec_enable(0);
    run_result off = ssh("echo hello");
    EXPECT_EQ(off.status, 126);
    EXPECT_EQ(off.err, "qzsshs: exec refused: exec is disabled\n");
}

TEST_F(OpenSshExec, ChildGetsTheFixedEnvironmentNoInputAndNoServerDescriptor)
{
    run_result env = ssh("env");
    EXPECT_EQ(env.status, 0) << env.err;
    EXPECT_EQ(env.out, at_t("PATH=/usr/bin:/bin\nLANG=C.UTF-8\nLC_ALL=C.UTF-8\nHOME=@T/docs\n"));

    // Input the client sends is not the command's: cat reads /dev/null.
    run_result cat = ssh("cat", 60000, "client input\n");
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out, "");

    // Inside the server process the listener, client sockets, the host key
    // file and the pipes of other commands are open; none may reach a child.
    run_result ls = ssh("ls -ln /proc/self/fd/");
    EXPECT_EQ(ls.status, 0) << ls.err;
    std::vector<std::string> fds;
    for (size_t pos = 0; (pos = ls.out.find(" -> ", pos)) != std::string::npos;) {
        const size_t start = ls.out.rfind(' ', pos - 1) + 1;
        const size_t end = ls.out.find('\n', pos);
        const std::string name = ls.out.substr(start, pos - start);
        const std::string target = ls.out.substr(pos + 4, end - pos - 4);
        pos = end;
        if (target.rfind("/proc/", 0) == 0)
            continue; // ls's own handle on the folder it lists
        fds.push_back(name + " " + (target.rfind("pipe:", 0) == 0 ? "pipe" : target));
    }
    EXPECT_EQ(fds, (std::vector<std::string>{"0 /dev/null", "1 pipe", "2 pipe"})) << ls.out;
}

TEST_F(OpenSshExec, TimeLimitAndOutputCapKillTheCommand)
{
    ASSERT_EQ(qzsshs_exec_limits(300, DEFAULT_MAX_OUT), 0);
    const int ends = log_with("argv=[" + t->p("bin/sleeper") + "] exit=124 ");
    run_result slow = ssh("sleeper");
    EXPECT_EQ(slow.status, 124);
    EXPECT_EQ(slow.out, "");
    EXPECT_EQ(slow.err, "qzsshs: timeout, killed\n");
    EXPECT_EQ(log_with("argv=[" + t->p("bin/sleeper") + "] exit=124 "), ends + 1);

    // The cap counts everything the command wrote; exactly that much reaches
    // the client before the notice.
    const int cap = 1 << 20;
    ASSERT_EQ(qzsshs_exec_limits(DEFAULT_TIMEOUT_MS, cap), 0);
    run_result big = ssh("writer " + std::to_string(4 * cap));
    EXPECT_EQ(big.status, 125);
    EXPECT_EQ(big.out, std::string((size_t)cap, '\0'));
    EXPECT_EQ(big.err, "qzsshs: output cap reached, killed\n");

    // Right at the cap is within it.
    for (int n : {cap - 1, cap}) {
        SCOPED_TRACE(n);
        run_result at = ssh("writer " + std::to_string(n));
        EXPECT_EQ(at.status, 0) << at.err;
        EXPECT_EQ(at.out.size(), (size_t)n);
        EXPECT_EQ(at.err, "");
    }
}

TEST_F(OpenSshExec, SixtyFourMiBArriveWholeAtAReaderThatPauses)
{
    ASSERT_EQ(qzsshs_exec_limits(600000, 128 << 20), 0);
    e2e::tempdir io("openssh-exec-io");
    const std::string errp = io.p("err");
    int pfd[2];
    ASSERT_EQ(pipe(pfd), 0);
    std::vector<std::string> argv = ssh_argv("cat docs/big.bin");
    // Built before fork: the server's threads run in this process.
    std::vector<char *> av, ev;
    for (auto &s : argv)
        av.push_back(s.data());
    av.push_back(nullptr);
    for (char **e = environ; *e != nullptr; e++)
        if (std::strncmp(*e, "SSH_AUTH_SOCK=", 14) != 0 && std::strncmp(*e, "DISPLAY=", 8) != 0)
            ev.push_back(*e);
    ev.push_back(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int err = open(errp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(pfd[1], 1);
        dup2(err, 2);
        for (int fd = 3; fd < 1024; fd++)
            close(fd);
        environ = ev.data();
        execvp(av[0], av.data());
        _exit(127);
    }
    close(pfd[1]);

    // Nothing is read for a while at the start and again half-way, so the
    // client's window and the server's buffers fill and the command blocks.
    std::string got;
    got.reserve(BIG);
    std::vector<char> buf(1 << 16);
    const auto start = clk::now();
    const auto deadline = start + std::chrono::seconds(300);
    bool paused_half = false;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    while (clk::now() < deadline) {
        if (!paused_half && got.size() >= BIG / 2) {
            paused_half = true;
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
        pollfd p{pfd[0], POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0)
            continue;
        ssize_t n = read(pfd[0], buf.data(), buf.size());
        if (n <= 0)
            break;
        got.append(buf.data(), (size_t)n);
    }
    const double secs = std::chrono::duration<double>(clk::now() - start).count();
    close(pfd[0]);
    int st = 0;
    for (int i = 0; i < 3000 && waitpid(pid, &st, WNOHANG) != pid; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (kill(pid, 0) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << qzt::slurp(errp);
    EXPECT_EQ(got.size(), BIG);
    EXPECT_TRUE(got == qzt::slurp(t->p("docs/big.bin"))) << "the bytes differ";
    EXPECT_EQ(qzt::slurp(errp), "");
    std::printf("64 MiB through cat in %.1f s (4 s of it paused)\n", secs);
}

TEST_F(OpenSshExec, StandardErrorFourTimesItsBufferArrivesWhole)
{
    // The channel holds at most 1 MiB of standard error; a fast writer of
    // more must wait for the client, not lose bytes.
    const size_t n = 4u << 20;
    run_result r = ssh("errwriter " + std::to_string(n));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.size(), n);
    EXPECT_TRUE(r.err == std::string(n, '\0'));
}

TEST_F(OpenSshExec, KillingTheClientKillsTheCommandsWholeGroup)
{
    e2e::child c;
    ASSERT_TRUE(e2e::spawn(&c, ssh_argv("group"), "", e2e::ssh_env(cl, e2e::auth::key)));
    pid_t pgid = -1;
    for (int i = 0; i < 12000 && pgid <= 0; i++) {
        const std::string out = e2e::out_so_far(c);
        if (out.find('\n') != std::string::npos)
            pgid = first_number(out);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(pgid, 0) << "the command never announced itself";
    ASSERT_EQ(kill(-pgid, 0), 0) << "the command should be running";
    ASSERT_EQ(kill(c.pid, SIGKILL), 0);
    run_result r = e2e::finish(&c, 60000);
    EXPECT_EQ(r.status, 128 + SIGKILL);
    ASSERT_TRUE(sessions_gone());
    EXPECT_TRUE(group_gone(pgid)) << "a process of the command was left behind";
}

TEST_F(OpenSshExec, BackgroundProcessesNeitherHoldTheCommandOpenNorOutliveIt)
{
    // "bg" leaves a sleeper that holds standard output: it would keep the
    // channel for five minutes, yet the command ends at once. "bgquiet" leaves one
    // that let go of its output: the command ends by itself, and the sleeper
    // goes with the channel.
    for (const char *cmd : {"bg", "bgquiet"}) {
        SCOPED_TRACE(cmd);
        run_result r = ssh(cmd);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind("started ", 0), 0u) << r.out;
        const pid_t pgid = first_number(r.out);
        ASSERT_GT(pgid, 0);
        ASSERT_TRUE(sessions_gone());
        EXPECT_TRUE(group_gone(pgid)) << "the background sleeper was left behind";
    }
}

TEST_F(OpenSshExec, StoppingTheServerEndsARunningCommand)
{
    e2e::child c;
    ASSERT_TRUE(e2e::spawn(&c, ssh_argv("group"), "", e2e::ssh_env(cl, e2e::auth::key)));
    pid_t pgid = -1;
    for (int i = 0; i < 12000 && pgid <= 0; i++) {
        const std::string out = e2e::out_so_far(c);
        if (out.find('\n') != std::string::npos)
            pgid = first_number(out);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(pgid, 0) << "the command never announced itself";
    qzsshs_stop();
    EXPECT_EQ(qzsshs_session_count(), 0);
    EXPECT_TRUE(group_gone(pgid)) << "a process of the command was left behind";
    run_result r = e2e::finish(&c, 60000);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 255);
    ASSERT_EQ(qzsshs_start("127.0.0.1", 0, t->p("hk").c_str(), nullptr), 0) << qzsshs_last_error();
    port = qzsshs_port();
}
