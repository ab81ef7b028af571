// e2e — helpers of the end-to-end tests (see e2e.h).
#include "support/e2e.h"

#include "qzsftps.h"

#include <openssl/evp.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char **environ;

namespace e2e {

// ---------------------------------------------------------------- files

tempdir::tempdir(const char *tag)
{
    std::string t = std::string("/tmp/qzt-") + tag + "-XXXXXX";
    std::vector<char> b(t.begin(), t.end());
    b.push_back('\0');
    if (mkdtemp(b.data()) != nullptr)
        path = b.data();
}

tempdir::~tempdir()
{
    if (!path.empty())
        remove_tree(path);
}

void remove_tree(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        chmod(path.c_str(), 0700);  // a test may have taken the rights away
        if (DIR *d = opendir(path.c_str())) {
            std::vector<std::string> names;
            while (dirent *e = readdir(d))
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                    names.push_back(e->d_name);
            closedir(d);
            for (const auto &n : names)
                remove_tree(path + "/" + n);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

void make_dir(const std::string &path)
{
    mkdir(path.c_str(), 0755);
}

void write_pattern(const std::string &path, uint64_t n, uint32_t seed)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return;
    std::vector<uint64_t> buf(131072);  // 1 MiB
    uint64_t x = 0x9e3779b97f4a7c15ull ^ seed, left = n;
    while (left > 0) {
        for (auto &w : buf) {  // xorshift64: cheap and not periodic at block sizes
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        size_t k = left < buf.size() * 8 ? static_cast<size_t>(left) : buf.size() * 8;
        if (fwrite(buf.data(), 1, k, f) != k)
            break;
        left -= k;
    }
    fclose(f);
}

void write_text(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

std::string sha256_file(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "";
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<unsigned char> buf(1 << 20);
    ssize_t k;
    bool ok = true;
    while ((k = read(fd, buf.data(), buf.size())) != 0) {
        if (k < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(k));
    }
    close(fd);
    unsigned char md[32];
    unsigned int mdlen = 0;
    EVP_DigestFinal_ex(ctx, md, &mdlen);
    EVP_MD_CTX_free(ctx);
    if (!ok)
        return "";
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < mdlen; i++) {
        snprintf(two, sizeof two, "%02x", md[i]);
        hex += two;
    }
    return hex;
}

namespace {

void snap_walk(const std::string &root, const std::string &rel, std::vector<std::string> *lines)
{
    const std::string full = rel.empty() ? root : root + "/" + rel;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0)
        return;
    char line[8192];
    if (S_ISLNK(st.st_mode)) {
        char t[4096] = "";
        ssize_t k = readlink(full.c_str(), t, sizeof t - 1);
        t[k > 0 ? k : 0] = '\0';
        snprintf(line, sizeof line, "%s link %s", rel.c_str(), t);
    } else if (S_ISDIR(st.st_mode)) {
        snprintf(line, sizeof line, "%s dir %o", rel.c_str(), static_cast<unsigned>(st.st_mode & 07777));
    } else {
        snprintf(line, sizeof line, "%s file %o %lld %s", rel.c_str(), static_cast<unsigned>(st.st_mode & 07777),
                 static_cast<long long>(st.st_size), sha256_file(full).c_str());
    }
    lines->push_back(line);
    if (!S_ISDIR(st.st_mode))
        return;
    std::vector<std::string> names;
    if (DIR *d = opendir(full.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const auto &n : names)
        snap_walk(root, rel.empty() ? n : rel + "/" + n, lines);
}

} // namespace

std::string snapshot(const std::string &root)
{
    std::vector<std::string> lines;
    snap_walk(root, "", &lines);
    std::string s;
    for (const auto &l : lines)
        s += l + "\n";
    return s;
}

void build_fixture(const std::string &b)
{
    for (const char *dir : {"data", "data/sub", "data/sub/deeper", "outside"})
        make_dir(b + "/" + dir);
    uint32_t seed = 1;
    for (uint64_t n : FIXTURE_SIZES)
        write_pattern(b + "/data/f" + std::to_string(n), n, seed++);
    write_text(b + "/data/sub/a.txt", "alpha\n");
    write_pattern(b + "/data/sub/deeper/b.bin", 70000, 99);
    write_text(b + "/outside/secret.txt", "not for clients\n");
    symlink("f32768", (b + "/data/link_in").c_str());
    symlink("sub", (b + "/data/dir_in").c_str());
    symlink("../outside/secret.txt", (b + "/data/link_out").c_str());
    symlink("../outside", (b + "/data/dir_out").c_str());
    write_pattern(b + "/one.bin", 5000, 77);
}

bool add_fixture_roots(const std::string &b, std::string *why)
{
    if (qzsftps_add_root("data", (b + "/data").c_str()) != 0 ||
        qzsftps_add_root("single", (b + "/one.bin").c_str()) != 0) {
        *why = qzsftps_last_error();
        return false;
    }
    return true;
}

void remove_fixture_roots()
{
    qzsftps_remove_root("data");
    qzsftps_remove_root("single");
}

// ------------------------------------------------------------ processes

bool spawn(child *c, const std::vector<std::string> &argv, const std::string &input,
           const std::vector<std::string> &env, const std::string &cwd)
{
    if (c->io.path.empty() || argv.empty())
        return false;
    const std::string inp = c->io.p("in"), outp = c->io.p("out"), errp = c->io.p("err");
    write_text(inp, input);

    // The environment is built before fork: the child only execs.
    std::vector<std::string> envs;
    for (char **e = environ; *e != nullptr; e++) {
        std::string kv = *e;
        std::string name = kv.substr(0, kv.find('='));
        bool replaced = false;
        for (const auto &x : env)
            if (x.substr(0, x.find('=')) == name)
                replaced = true;
        if (!replaced)
            envs.push_back(kv);
    }
    for (const auto &x : env)
        if (x.find('=') + 1 < x.size())
            envs.push_back(x);
    std::vector<char *> ev, av;
    for (auto &s : envs)
        ev.push_back(s.data());
    ev.push_back(nullptr);
    std::vector<std::string> args = argv;
    for (auto &s : args)
        av.push_back(s.data());
    av.push_back(nullptr);

    if (c->name.empty()) {
        const size_t slash = argv[0].rfind('/');
        c->name = slash == std::string::npos ? argv[0] : argv[0].substr(slash + 1);
    }
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        setpgid(0, 0);
        int in = open(inp.c_str(), O_RDONLY);
        int out = open(outp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Only this child's own descriptors go to the program, and those
        // it is to inherit.
        for (int fd = 3; fd < 1024; fd++) {
            if (std::find(c->inherit.begin(), c->inherit.end(), fd) != c->inherit.end())
                fcntl(fd, F_SETFD, 0);
            else
                close(fd);
        }
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        environ = ev.data();
        execvp(av[0], av.data());
        _exit(127);
    }
    setpgid(pid, pid);  // either side may win the race; both set the same group
    c->pid = pid;
    return true;
}

child::~child()
{
    if (pid > 0) {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

std::string out_so_far(const child &c)
{
    return qzt::slurp(c.io.p("out"));
}

std::string wait_output(const child &c, const std::string &text, int wait_ms)
{
    std::string out;
    for (int waited = 0; waited <= wait_ms; waited += 10) {
        out = out_so_far(c);
        if (out.find(text) != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
}

int serve_port(const std::string &banner)
{
    const std::string tag = "read-only SFTP on 127.0.0.1:";
    const size_t at = banner.find(tag);
    return at == std::string::npos ? 0 : std::atoi(banner.c_str() + at + tag.size());
}

namespace {

// "name: value" of a /proc/<pid>/io text; 0 when absent.
long long io_field(const std::string &text, const char *name)
{
    const size_t at = text.find(name);
    return at == std::string::npos ? 0 : std::atoll(text.c_str() + at + std::strlen(name));
}

// A figure that moves whenever a process of group pgid reads or writes a
// byte, or one comes or goes: the sum of their read and write counts and
// their number. -1 when none of them could be looked at (no stall is judged
// then).
long long group_io(pid_t pgid)
{
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return -1;
    long long sum = 0;
    bool seen = false;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        const std::string dir = std::string("/proc/") + e->d_name;
        // Fields after the command's closing parenthesis: state, ppid, pgrp.
        const std::string st = qzt::slurp(dir + "/stat");
        const size_t paren = st.rfind(')');
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (paren == std::string::npos ||
            std::sscanf(st.c_str() + paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3 || pgrp != pgid)
            continue;
        const std::string io = qzt::slurp(dir + "/io");
        if (io.empty())
            continue;
        seen = true;
        sum += io_field(io, "rchar:") + io_field(io, "wchar:") + 1;
    }
    closedir(d);
    return seen ? sum : -1;
}

// The last guard of finish: timeout_ms, cut to three quarters of the test's
// own time-out when CTest passes one.
int guard_ms(int timeout_ms)
{
    const char *t = std::getenv("QZ_TEST_TIMEOUT");
    const long s = t != nullptr ? std::strtol(t, nullptr, 10) : 0;
    if (s <= 0 || s > 86400)
        return timeout_ms;
    const long cap = s * 750;
    return timeout_ms < cap ? timeout_ms : static_cast<int>(cap);
}

} // namespace

run_result finish(child *c, int timeout_ms)
{
    run_result r;
    if (c->pid <= 0)
        return r;
    using clock = std::chrono::steady_clock;
    const pid_t pid = c->pid;
    const int guard = guard_ms(timeout_ms);
    const auto end = clock::now() + std::chrono::milliseconds(guard);
    // Sampled a few times per stall limit; a figure that moves restarts it.
    const auto every = std::chrono::milliseconds(std::clamp(c->stall_ms / 5, 10, 500));
    long long io = group_io(pid);
    auto moved = clock::now(), next_look = moved + every;
    std::string note;
    int st = 0;
    for (;;) {
        pid_t w = waitpid(pid, &st, WNOHANG);
        if (w == pid)
            break;
        if (w < 0 && errno != EINTR) {
            st = -1;
            break;
        }
        const auto now = clock::now();
        if (c->stall_ms > 0 && now >= next_look) {
            const long long io2 = group_io(pid);
            if (io2 < 0 || io2 != io)
                moved = now;
            io = io2;
            next_look = now + every;
        }
        if (c->stall_ms > 0 && now - moved >= std::chrono::milliseconds(c->stall_ms))
            note = c->name + " made no progress for " + qzt::secs(c->stall_ms) + "; killed";
        else if (now >= end)
            note = c->name + " did not finish in " + qzt::secs(guard) + "; killed";
        if (!note.empty()) {
            kill(-pid, SIGKILL);
            waitpid(pid, &st, 0);
            r.timed_out = true;
            std::fprintf(stderr, "%s\n", note.c_str());
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Whatever the program left in its group (ssh under sftp) goes too.
    kill(-pid, SIGKILL);
    c->pid = -1;
    if (st != -1)
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = qzt::slurp(c->io.p("out"));
    r.err = qzt::slurp(c->io.p("err"));
    if (!note.empty())
        r.err += note + "\n";
    return r;
}

run_result run(const std::vector<std::string> &argv, int timeout_ms, const std::string &input,
               const std::vector<std::string> &env)
{
    child c;
    if (!spawn(&c, argv, input, env))
        return run_result{};
    return finish(&c, timeout_ms);
}

std::vector<std::string> curl_opts()
{
    const std::string s = std::to_string(qzt::STALL_MS / 1000);
    return {"--connect-timeout", s, "--speed-limit", "1", "--speed-time", s};
}

bool have_program(const char *name)
{
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

std::string paramiko_python()
{
    for (const char *py : {"/usr/bin/python3", "python3"}) {
        run_result r = run({py, "-c", "import paramiko"}, 30000);
        if (r.status == 0)
            return py;
    }
    return "";
}

// ------------------------------------------------------------ OpenSSH

std::vector<std::string> ssh_opts(const client &c, auth a)
{
    std::vector<std::string> o = {"-F", "/dev/null",
                                  "-o", "StrictHostKeyChecking=no",
                                  "-o", "UserKnownHostsFile=/dev/null",
                                  "-o", "GlobalKnownHostsFile=/dev/null",
                                  "-o", "LogLevel=ERROR",
                                  "-o", "ConnectTimeout=20",
                                  // a keep-alive request after 10 and 20 s of
                                  // silence; at 30 s ssh gives up
                                  "-o", "ServerAliveInterval=10",
                                  "-o", "ServerAliveCountMax=2",
                                  "-o", "User=" + c.user};
    if (a == auth::password) {
        // BatchMode (which sftp -b turns on) would disable passwords; the
        // first value given wins, so it is switched off before -b.
        o.insert(o.end(), {"-o", "BatchMode=no", "-o", "PreferredAuthentications=password", "-o",
                           "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1"});
    } else {
        o.insert(o.end(), {"-o", "BatchMode=yes", "-o", "PreferredAuthentications=publickey", "-o",
                           "PasswordAuthentication=no", "-o", "IdentitiesOnly=yes", "-o",
                           "IdentityFile=" + c.key_file});
    }
    return o;
}

std::vector<std::string> ssh_env(const client &c, auth a)
{
    std::vector<std::string> e = {"SSH_AUTH_SOCK=", "DISPLAY="};
    if (a == auth::password)
        e.insert(e.end(), {"SSH_ASKPASS=" + c.askpass, "SSH_ASKPASS_REQUIRE=force", "QZT_PASS=" + c.password});
    return e;
}

run_result sftp_batch(const client &c, auth a, int port, const std::string &batch,
                      const std::vector<std::string> &extra, int timeout_ms)
{
    std::vector<std::string> argv = {"sftp"};
    for (const auto &o : ssh_opts(c, a))
        argv.push_back(o);
    argv.insert(argv.end(), {"-P", std::to_string(port)});
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"-b", "-", "127.0.0.1"});
    return run(argv, timeout_ms, batch, ssh_env(c, a));
}

void make_client_files(const std::string &dir, client *c, std::string *pub)
{
    c->askpass = dir + "/askpass.sh";
    write_text(c->askpass, "#!/bin/sh\nprintf '%s\\n' \"$QZT_PASS\"\n");
    chmod(c->askpass.c_str(), 0700);
    c->key_file = dir + "/id_ed25519";
    run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "qzt", "-f", c->key_file}, 30000);
    *pub = qzt::slurp(c->key_file + ".pub");
    while (!pub->empty() && (pub->back() == '\n' || pub->back() == '\r'))
        pub->pop_back();
}

std::string add_client_user(const std::string &dir, client *c)
{
    make_dir(dir);
    std::string pub;
    make_client_files(dir, c, &pub);
    if (pub.empty())
        return "ssh-keygen made no key in " + dir;
    if (qzsftps_add_user(c->user.c_str(), c->password.c_str()) != 0 ||
        qzsftps_add_pubkey(c->user.c_str(), pub.c_str()) != 0)
        return std::string("user ") + c->user + ": " + qzsftps_last_error();
    return "";
}

// ------------------------------------------------------------ server

int start_server(const char *hk, std::string *why)
{
    if (qzsftps_start("127.0.0.1", 0, hk) != 0) {
        *why = qzsftps_last_error();
        return 0;
    }
    return qzsftps_port();
}

long peak_rss_kib()
{
    std::string s = qzt::slurp("/proc/self/status");
    size_t at = s.find("VmHWM:");
    return at == std::string::npos ? -1 : strtol(s.c_str() + at + 6, nullptr, 10);
}

long rss_kib()
{
    std::string s = qzt::slurp("/proc/self/status");
    size_t at = s.find("VmRSS:");
    return at == std::string::npos ? -1 : strtol(s.c_str() + at + 6, nullptr, 10);
}

void reset_peak_rss()
{
    // "5" resets the peak resident set size of the process (Linux 4.0+).
    write_text("/proc/self/clear_refs", "5");
}

} // namespace e2e
