// Restricted command execution: tokenizer, allow-list policy, child runner.
#include "exec.h"

#include "server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t EXEC_JOIN_CAP = 2200;   // configured root path + "/" + relative part
constexpr int EXEC_MAX_TOKENS = 64;      // pattern tokens looked at per rule
constexpr int EXEC_FD_CAP = 65536;       // highest descriptor count the child closes
constexpr size_t EXEC_CHUNK = 8192;      // one pipe read
constexpr size_t EXEC_HOME_CAP = 5 + 1099 + 1;
constexpr int EXEC_KILLED = 128 + SIGKILL;

static_assert(EXEC_JOIN_CAP > 2 * EXEC_ARG_CAP, "a root path and a relative part must fit");
static_assert(sizeof(exec_rule::pattern) <= EXEC_ARG_CAP, "the pattern copy is one slot wide");
static_assert(sizeof(exec_rule::argv0) <= EXEC_ARG_CAP, "the program path must fit slot 0");

__attribute__((format(printf, 3, 4))) void say(char *why, size_t wc, const char *fmt, ...)
{
    if (why == nullptr || wc == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(why, wc, fmt, ap);
    va_end(ap);
}

bool is_meta(unsigned char c)
{
    return c != 0 && std::strchr(";|&<>(){}[]*?~!#", c) != nullptr;
}

bool is_alpha(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

bool is_hex(unsigned char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Copies dir into cwd only when it fits whole: a cut path would name another
// folder.
bool put_dir(char *cwd, size_t cwdcap, const char *dir)
{
    size_t n = std::strlen(dir);
    if (n >= cwdcap)
        return false;
    std::memcpy(cwd, dir, n + 1);
    return true;
}

} // namespace

// ---- tokenizer -------------------------------------------------------------

namespace {

// One word being read: the command's bytes and the read position, and the
// slot being filled with its length.
struct word_scan {
    const unsigned char *s;
    size_t i;
    char *w;
    size_t len;
    char *why;
    size_t wc;
};

// Every stored byte checks the length first, so the NUL always fits.
bool put(word_scan *ws, unsigned char c)
{
    if (ws->len >= EXEC_ARG_CAP - 1) {
        say(ws->why, ws->wc, "argument too long");
        return false;
    }
    ws->w[ws->len++] = static_cast<char>(c);
    return true;
}

// The bytes refused anywhere, quoted or not: 0, or -1 with the reason.
int refuse_anywhere(word_scan *ws, unsigned char c)
{
    if (c == '\n' || c == '\r') {
        say(ws->why, ws->wc, "newline in command");
        return -1;
    }
    if (c == '$' || c == '`') {
        say(ws->why, ws->wc, "'%c' is not allowed (no variable or command substitution)", c);
        return -1;
    }
    return 0;
}

// The byte after a backslash outside quotes, which it stores as it is.
int scan_escape(word_scan *ws)
{
    const unsigned char d = ws->s[ws->i];
    if (d == 0) {
        say(ws->why, ws->wc, "trailing backslash");
        return -1;
    }
    if (d == '\n' || d == '\r' || d == '$' || d == '`') {
        say(ws->why, ws->wc, "'%c' is not allowed", d);
        return -1;
    }
    ws->i++;
    return put(ws, d) ? 0 : -1;
}

// A quoted part up to its closing quote q (the opening one already read).
int scan_quoted(word_scan *ws, unsigned char q)
{
    for (;;) {
        unsigned char d = ws->s[ws->i];
        if (d == 0) {
            say(ws->why, ws->wc, "unterminated quote");
            return -1;
        }
        ws->i++;
        if (d == q)
            return 0;
        if (refuse_anywhere(ws, d) != 0)
            return -1;
        // In double quotes only \\ and \" are escapes; any other backslash
        // is kept and the byte after it is read normally.
        if (q == '"' && d == '\\' && (ws->s[ws->i] == '\\' || ws->s[ws->i] == '"'))
            d = ws->s[ws->i++];
        if (!put(ws, d))
            return -1;
    }
}

// One word, up to a blank or the end: 0, or -1 with the reason.
int scan_word(word_scan *ws)
{
    for (;;) {
        const unsigned char c = ws->s[ws->i];
        if (c == 0 || c == ' ' || c == '\t')
            break;
        ws->i++;
        if (refuse_anywhere(ws, c) != 0)
            return -1;
        if (is_meta(c)) {
            say(ws->why, ws->wc, "shell metacharacter '%c' is not allowed unquoted (no shell is used)", c);
            return -1;
        }
        const int rc = c == '\\' ? scan_escape(ws)
                       : c == '\'' || c == '"' ? scan_quoted(ws, c)
                                               : (put(ws, c) ? 0 : -1);
        if (rc != 0)
            return -1;
    }
    ws->w[ws->len] = 0;
    return 0;
}

} // namespace

int exec_tokenize(const char *cmd, exec_arg *argv, int max, char *why, size_t wc)
{
    if (cmd == nullptr || argv == nullptr) {
        say(why, wc, "empty command");
        return -1;
    }
    if (max > EXEC_MAX_ARGS)
        max = EXEC_MAX_ARGS; // never past the slots a vector has
    word_scan ws{reinterpret_cast<const unsigned char *>(cmd), 0, nullptr, 0, why, wc};
    int n = 0;
    for (;;) {
        while (ws.s[ws.i] == ' ' || ws.s[ws.i] == '\t')
            ws.i++;
        if (ws.s[ws.i] == 0)
            break;
        if (n >= max) {
            say(why, wc, "too many arguments");
            return -1;
        }
        ws.w = argv[n];
        ws.len = 0;
        if (scan_word(&ws) != 0)
            return -1;
        n++;
    }
    if (n == 0) {
        say(why, wc, "empty command");
        return -1;
    }
    return n;
}

// ---- policy pieces -----------------------------------------------------------

const char *base_name(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

int argv0_matches(const char *arg0, const char *rule_argv0)
{
    return std::strcmp(arg0, rule_argv0) == 0 || std::strcmp(arg0, base_name(rule_argv0)) == 0;
}

int match_class(const char *tok, const char *arg)
{
    const auto *a = reinterpret_cast<const unsigned char *>(arg);
    if (std::strcmp(tok, "@int") == 0) {
        size_t n = std::strlen(arg);
        if (n > 12)
            return 0;
        size_t i = a[0] == '-' ? 1 : 0;
        if (a[i] == 0)
            return 0;
        for (; a[i] != 0; i++)
            if (!is_digit(a[i]))
                return 0;
        return 1;
    }
    if (std::strcmp(tok, "@word") == 0) {
        if (a[0] == 0 || a[0] == '-' || a[0] == '/' || std::strstr(arg, "..") != nullptr)
            return 0;
        for (size_t i = 0; a[i] != 0; i++)
            if (!is_alpha(a[i]) && !is_digit(a[i]) && std::strchr("_.,:=+-", a[i]) == nullptr)
                return 0;
        return 1;
    }
    return 0;
}

int canon(const char *in, char out[EXEC_ARG_CAP])
{
    // realpath with a NULL buffer allocates exactly what the result needs;
    // a caller-sized buffer would have to be PATH_MAX bytes.
    char *r = realpath(in, nullptr);
    if (r == nullptr)
        return -1;
    size_t n = std::strlen(r);
    int rc = -1;
    if (n < EXEC_ARG_CAP) {
        std::memcpy(out, r, n + 1);
        rc = 0;
    }
    std::free(r);
    return rc;
}

int under(const char *root, const char *p)
{
    if (std::strcmp(root, "/") == 0)
        return p[0] == '/';
    size_t n = std::strlen(root);
    return std::strncmp(root, p, n) == 0 && (p[n] == 0 || p[n] == '/');
}

namespace {

// The text rules of a path argument: 0, or -1 with the reason.
int path_text_refused(const char *arg, char reason[EXEC_REASON_CAP])
{
    const auto *a = reinterpret_cast<const unsigned char *>(arg);
    if (a[0] == '/' || a[0] == '\\' || (is_alpha(a[0]) && a[1] == ':')) {
        say(reason, EXEC_REASON_CAP, "absolute path '%s' refused (paths are <root>/<relative>)", arg);
        return -1;
    }
    if (a[0] == 0) {
        say(reason, EXEC_REASON_CAP, "empty path");
        return -1;
    }
    if (std::strchr(arg, '\\') != nullptr) {
        say(reason, EXEC_REASON_CAP, "backslash in path refused");
        return -1;
    }
    for (size_t i = 0; a[i] != 0; i++) {
        if (a[i] < 0x20) {
            say(reason, EXEC_REASON_CAP, "control character in path");
            return -1;
        }
    }
    for (size_t i = 0; a[i] != 0; i++) {
        if (a[i] == '%' && is_hex(a[i + 1]) && is_hex(a[i + 2])) {
            say(reason, EXEC_REASON_CAP, "percent-encoded path refused");
            return -1;
        }
    }
    return 0;
}

// Splits arg into its root's name and the relative part after it (no
// component ".."): the relative part, or NULL with the reason.
const char *split_root(const char *arg, char name[sizeof(share_root::name)], char reason[EXEC_REASON_CAP])
{
    const char *slash = std::strchr(arg, '/');
    const size_t namelen = slash != nullptr ? static_cast<size_t>(slash - arg) : std::strlen(arg);
    if (namelen < 1 || namelen >= sizeof(share_root::name)) {
        say(reason, EXEC_REASON_CAP, "bad root name");
        return nullptr;
    }
    std::memcpy(name, arg, namelen);
    name[namelen] = 0;
    const char *rel = slash != nullptr ? slash + 1 : "";
    for (const char *c = rel;;) {
        const char *e = std::strchr(c, '/');
        const size_t clen = e != nullptr ? static_cast<size_t>(e - c) : std::strlen(c);
        if (clen == 2 && c[0] == '.' && c[1] == '.') {
            say(reason, EXEC_REASON_CAP, "'..' in path refused");
            return nullptr;
        }
        if (e == nullptr)
            return rel;
        c = e + 1;
    }
}

// A single-file root names itself and runs in its folder.
int resolve_file_root(const char *croot, const char *name, const char *rel, char out[EXEC_ARG_CAP],
                      char dir[EXEC_ARG_CAP], char reason[EXEC_REASON_CAP])
{
    if (rel[0] != 0) {
        say(reason, EXEC_REASON_CAP, "root '%s' is a single file", name);
        return -1;
    }
    std::memcpy(out, croot, std::strlen(croot) + 1);
    const char *last = std::strrchr(croot, '/');
    const size_t plen = last != nullptr && last != croot ? static_cast<size_t>(last - croot) : 1;
    std::memcpy(dir, croot, plen);
    dir[plen] = 0;
    return 1;
}

} // namespace

int resolve_root_path(const share_root *roots, int nroots, const char *arg, char out[EXEC_ARG_CAP],
                      char dir[EXEC_ARG_CAP], char reason[EXEC_REASON_CAP])
{
    if (arg[0] == '-')
        return 0;
    if (path_text_refused(arg, reason) != 0)
        return -1;
    char name[sizeof(share_root::name)];
    const char *rel = split_root(arg, name, reason);
    if (rel == nullptr)
        return -1;
    const share_root *root = nullptr;
    for (int i = 0; i < nroots && root == nullptr; i++)
        if (std::strcmp(roots[i].name, name) == 0)
            root = &roots[i];
    if (root == nullptr) {
        say(reason, EXEC_REASON_CAP, "unknown share root '%s'", name);
        return -1;
    }
    char croot[EXEC_ARG_CAP];
    if (canon(root->path, croot) != 0) {
        say(reason, EXEC_REASON_CAP, "share root unavailable");
        return -1;
    }
    if (root->is_file)
        return resolve_file_root(croot, name, rel, out, dir, reason);
    char joined[EXEC_JOIN_CAP];
    std::snprintf(joined, sizeof joined, "%s/%s", root->path, rel);
    if (canon(joined, out) != 0) {
        say(reason, EXEC_REASON_CAP, "path does not exist");
        return -1;
    }
    if (!under(croot, out)) {
        say(reason, EXEC_REASON_CAP, "path escapes the share root (symlink?)");
        return -1;
    }
    std::memcpy(dir, croot, std::strlen(croot) + 1);
    return 1;
}

// ---- policy ------------------------------------------------------------------

namespace {

// The rules and roots one decision reads, copied under G.mu so that the
// file-system look-ups of the decision run with no lock held.
struct policy_tables {
    exec_rule rules[MAX_RULES];
    int nrules;
    share_root roots[MAX_ROOTS];
    int nroots;
};

policy_tables *tables_take()
{
    auto *t = static_cast<policy_tables *>(std::calloc(1, sizeof(policy_tables)));
    if (t == nullptr)
        return nullptr;
    g_init();
    plat_lock lk(G.mu);
    t->nrules = G.nrules < MAX_RULES ? G.nrules : MAX_RULES;
    std::memcpy(t->rules, G.rules, sizeof(exec_rule) * (size_t)t->nrules);
    t->nroots = G.nroots < MAX_ROOTS ? G.nroots : MAX_ROOTS;
    std::memcpy(t->roots, G.roots, sizeof(share_root) * (size_t)t->nroots);
    return t;
}

// Splits pat in place at blanks into at most EXEC_MAX_TOKENS tokens.
int pattern_tokens(char *pat, const char *tok[EXEC_MAX_TOKENS])
{
    int ntok = 0;
    for (char *c = pat; *c != 0 && ntok < EXEC_MAX_TOKENS;) {
        while (*c == ' ' || *c == '\t')
            *c++ = 0;
        if (*c == 0)
            break;
        tok[ntok++] = c;
        while (*c != 0 && *c != ' ' && *c != '\t')
            c++;
    }
    return ntok;
}

// What one decision is working on: the client's words (path arguments
// rewritten as they match) and the working directory they imply.
struct policy_work {
    const policy_tables *t;
    exec_arg *argv;
    int argc;
    char *cwd;
    size_t cwdcap;
    bool dirty;   // a path argument was rewritten
    char *why;
    size_t wc;
};

// Argument i against the "@path" token: 1 matched (rewritten), 0 not, -1
// refused.
int match_path(policy_work *w, int i, bool only_path)
{
    char host[EXEC_ARG_CAP], dir[EXEC_ARG_CAP], reason[EXEC_REASON_CAP];
    const int rc = resolve_root_path(w->t->roots, w->t->nroots, w->argv[i], host, dir, reason);
    if (rc > 0) {
        std::memcpy(w->argv[i], host, std::strlen(host) + 1);
        w->dirty = true;
        if (w->cwd[0] == 0 && !put_dir(w->cwd, w->cwdcap, dir)) {
            say(w->why, w->wc, "working directory too long");
            return -1;
        }
        return 1;
    }
    // Whatever looks like a path was meant as one: its reason is final. A
    // plain word may still match a later token.
    const char *arg = w->argv[i];
    if (rc < 0 && (std::strchr(arg, '/') != nullptr || arg[0] == '.' || !match_class("@word", arg) || only_path)) {
        say(w->why, w->wc, "argument %d: %s", i, reason);
        return -1;
    }
    return 0;
}

// The arguments after the program against a rule's pattern: 1 every one
// matched, 0 not, -1 refused.
int match_args(policy_work *w, const exec_rule &rule)
{
    char pat[EXEC_ARG_CAP];
    std::snprintf(pat, sizeof pat, "%s", rule.pattern);
    const char *tok[EXEC_MAX_TOKENS];
    const int ntok = pattern_tokens(pat, tok);
    const bool only_path = ntok == 1 && std::strcmp(tok[0], "@path") == 0;
    if (ntok == 0)
        return 0;
    for (int i = 1; i < w->argc; i++) {
        int m = 0;
        for (int t = 0; m == 0 && t < ntok; t++) {
            if (tok[t][0] != '@')
                m = std::strcmp(tok[t], w->argv[i]) == 0;
            else if (std::strcmp(tok[t], "@path") == 0)
                m = match_path(w, i, only_path);
            else
                m = match_class(tok[t], w->argv[i]) != 0;
        }
        if (m <= 0)
            return m;
    }
    return 1;
}

// Without a path argument a command runs in the first directory root.
int default_cwd(policy_work *w)
{
    for (int i = 0; w->cwd[0] == 0 && i < w->t->nroots; i++) {
        char croot[EXEC_ARG_CAP];
        if (w->t->roots[i].is_file || canon(w->t->roots[i].path, croot) != 0)
            continue;
        if (!put_dir(w->cwd, w->cwdcap, croot)) {
            say(w->why, w->wc, "working directory too long");
            return -1;
        }
    }
    if (w->cwd[0] == 0) {
        say(w->why, w->wc, "no share root configured (exec needs a working directory)");
        return -1;
    }
    return 0;
}

// The rule walk: 0 allowed, -1 refused.
int walk_rules(policy_work *w, const char *user, const char *cmd)
{
    bool candidate = false;
    for (int r = 0; r < w->t->nrules; r++) {
        const exec_rule &rule = w->t->rules[r];
        if ((std::strcmp(rule.user, "*") != 0 && std::strcmp(rule.user, user) != 0)
            || !argv0_matches(w->argv[0], rule.argv0))
            continue;
        candidate = true;
        // The next candidate judges the command as the client wrote it, not
        // half-rewritten by the one before.
        if (w->dirty) {
            char scratch[EXEC_REASON_CAP];
            if (exec_tokenize(cmd, w->argv, EXEC_MAX_ARGS, scratch, sizeof scratch) != w->argc)
                break; // cannot happen: the tokenizer is deterministic
            w->dirty = false;
        }
        w->cwd[0] = 0;
        const int m = w->argc > 1 ? match_args(w, rule) : 1;
        if (m < 0)
            return -1;
        if (m == 0)
            continue;
        std::snprintf(w->argv[0], EXEC_ARG_CAP, "%s", rule.argv0);
        return default_cwd(w);
    }
    if (candidate)
        say(w->why, w->wc, "arguments do not match the allow-list pattern for '%s'", w->argv[0]);
    else
        say(w->why, w->wc, "'%s' is not on the allow-list for user '%s'", w->argv[0], user);
    return -1;
}

} // namespace

int exec_policy(const char *user, const char *cmd, exec_arg *argv, int *argcp, char *cwd,
                size_t cwdcap, char *why, size_t wc)
{
    if (user == nullptr || argv == nullptr || argcp == nullptr || cwd == nullptr || cwdcap == 0) {
        say(why, wc, "bad argument");
        return -1;
    }
    const int argc = exec_tokenize(cmd, argv, EXEC_MAX_ARGS, why, wc);
    if (argc < 0)
        return -1;
    cwd[0] = 0;
    policy_tables *t = tables_take();
    if (t == nullptr) {
        say(why, wc, "oom");
        return -1;
    }
    policy_work w{t, argv, argc, cwd, cwdcap, false, why, wc};
    const int rc = walk_rules(&w, user, cmd);
    std::free(t);
    if (rc == 0)
        *argcp = argc;
    return rc;
}

// ---- child process runner -------------------------------------------------------

namespace {

int status_of(int st)
{
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return 128;
}

// Kills the whole group. While the child is not yet collected its pid is
// still ours, so it is also killed by itself: it may have left the group (or
// the group may be gone), and the blocking wait after this must not hang.
void kill_group(pid_t pid, bool collected)
{
    if (pid <= 0)
        return; // kill(0, ...) would hit the server's own group
    kill(-pid, SIGKILL);
    if (!collected)
        kill(pid, SIGKILL);
}

// The watcher of one child: waits for its exit without collecting it
// (WNOWAIT), so the owner's waitpid still gets the status, then hangs up the
// exit descriptor. A host that ignores SIGCHLD has the child collected by
// the system: the wait then ends with ECHILD once the child is gone.
void *watch_exit(void *arg)
{
    const exec_proc *p = static_cast<const exec_proc *>(arg);
    siginfo_t si{};
    int r;
    do
        r = waitid(P_PID, static_cast<id_t>(p->pid), &si, WEXITED | WNOWAIT);
    while (r < 0 && errno == EINTR);
    close(p->done_w);
    return nullptr;
}

// Joins the watcher, which ends once the child has exited (the caller knows
// it has, or killed it).
void join_watcher(exec_proc *p)
{
    if (!p->watching)
        return;
    plat_thread_join(p->watcher);
    p->watching = 0;
}

void reap_killed(exec_proc *p)
{
    join_watcher(p);
    if (p->pid > 0) {
        pid_t r;
        do
            r = waitpid(p->pid, nullptr, 0);
        while (r < 0 && errno == EINTR);
    }
    // Also when waitpid found no child (someone else collected it): it is gone.
    p->reaped = 1;
    p->status = EXEC_KILLED;
}

// Waits at most EXEC_KILL_WAIT_MS for the exit descriptor to hang up: true
// once the child's exit shows, and a wait for it is short.
bool exit_shows(const exec_proc *p)
{
    if (!p->watching)
        return true; // joined: the exit was seen
    const uint64_t until = plat_now_ms() + EXEC_KILL_WAIT_MS;
    for (;;) {
        const uint64_t now = plat_now_ms();
        pollfd q{p->done, POLLIN, 0};
        const int r = poll(&q, 1, now >= until ? 0 : (int)(until - now));
        if (r > 0 && (q.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
            return true;
        if ((r < 0 && errno != EINTR) || (r >= 0 && now >= until))
            return false;
    }
}

void free_record(exec_proc *p)
{
    join_watcher(p); // already joined once the exit was collected
    close(p->out);
    close(p->err);
    close(p->done);
    std::free(p);
}

// The collection of a child that did not die at once, on a thread of its own.
void *collect_later(void *arg)
{
    auto *p = static_cast<exec_proc *>(arg);
    reap_killed(p);
    free_record(p);
    return nullptr;
}

bool read_end_setup(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// Runs in the forked child of a multithreaded process: system calls only, no
// allocation, no locks, no stdio.
[[noreturn]] void child_run(int out_w, int err_w, int fd_limit, const char *cwd, char *const *args,
                            char *const *envp)
{
    setpgid(0, 0);
    // Lift the pipe ends above 2 first: with a closed standard stream in the
    // server, a pipe end may itself be descriptor 0, 1 or 2.
    int ow = fcntl(out_w, F_DUPFD, 3);
    int ew = fcntl(err_w, F_DUPFD, 3);
    if (ow < 0 || ew < 0)
        _exit(127);
    int nul = open("/dev/null", O_RDONLY);
    if (nul >= 0 && nul != 0)
        dup2(nul, 0);
    if (dup2(ow, 1) < 0 || dup2(ew, 2) < 0)
        _exit(127);
    for (int fd = 3; fd < fd_limit; fd++)
        close(fd);
    if (chdir(cwd) != 0)
        _exit(126);
    // A program starts with the signal state of a fresh process, whatever
    // the host blocked or ignores: exec keeps both. This is the child's own
    // state; the host's is never touched.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++)
        sigaction(sig, &dfl, nullptr);  // SIGKILL, SIGSTOP and the libc's own refuse, harmlessly
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(args[0], args, envp);
    _exit(127);
}

} // namespace

namespace {

// The arguments and the program: true when they can be run.
bool spawn_ok(const exec_arg *argv, int argc, const char *cwd, char *why, size_t wc)
{
    if (argv == nullptr || argc < 1 || argc > EXEC_MAX_ARGS || cwd == nullptr) {
        say(why, wc, "bad argument");
        return false;
    }
    for (int i = 0; i < argc; i++) {
        if (std::memchr(argv[i], 0, EXEC_ARG_CAP) == nullptr) {
            say(why, wc, "bad argument");
            return false;
        }
    }
    struct stat st;
    if (stat(argv[0], &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
        say(why, wc, "program not found or not executable");
        return false;
    }
    return true;
}

// The output pipes. Close-on-exec from the start: a program the host starts
// on another thread meanwhile must not inherit them (the child's dup2 clears
// it on its own copies).
bool open_pipes(int po[2], int pe[2], char *why, size_t wc)
{
    if (pipe2(po, O_CLOEXEC) != 0) {
        say(why, wc, "pipe failed");
        return false;
    }
    if (pipe2(pe, O_CLOEXEC) != 0) {
        close(po[0]);
        close(po[1]);
        say(why, wc, "pipe failed");
        return false;
    }
    return true;
}

// The parent's side after the fork: the record with its read ends and its
// exit watch, or NULL with the child killed and collected.
exec_proc *adopt(pid_t pid, int po[2], int pe[2], char *why, size_t wc)
{
    // Both sides set the group so that it exists before either goes on; this
    // one fails only once the child has already exec'd, having set it itself.
    setpgid(pid, pid);
    close(po[1]);
    close(pe[1]);
    auto *p = static_cast<exec_proc *>(std::calloc(1, sizeof(exec_proc)));
    // A blocking read end would stall the connection thread: refuse instead.
    // The exit descriptor is made after the fork, so the child never has it.
    int pd[2] = {-1, -1};
    const bool fds_ok = read_end_setup(po[0]) && read_end_setup(pe[0]) && pipe2(pd, O_CLOEXEC) == 0;
    const char *reason = p == nullptr ? "out of memory" : !fds_ok ? "pipe failed" : nullptr;
    if (reason == nullptr) {
        p->pid = pid;
        p->out = po[0];
        p->err = pe[0];
        p->done = pd[0];
        p->done_w = pd[1];
        if (plat_thread_start(&p->watcher, watch_exit, p, 0) == 0)
            p->watching = 1;
        else
            reason = "thread failed";
    }
    if (reason == nullptr)
        return p;
    kill_group(pid, false);
    pid_t r;
    do
        r = waitpid(pid, nullptr, 0);
    while (r < 0 && errno == EINTR);
    close(po[0]);
    close(pe[0]);
    if (pd[0] >= 0) {
        close(pd[0]);
        close(pd[1]);
    }
    std::free(p);
    say(why, wc, "%s", reason);
    return nullptr;
}

} // namespace

exec_proc *exec_spawn(const exec_arg *argv, int argc, const char *cwd, char *why, size_t wc)
{
    if (!spawn_ok(argv, argc, cwd, why, wc))
        return nullptr;
    // Everything the child needs is built here, before fork.
    char *args[EXEC_MAX_ARGS + 1];
    for (int i = 0; i < argc; i++)
        args[i] = const_cast<char *>(argv[i]);
    args[argc] = nullptr;
    static char env_path[] = "PATH=/usr/bin:/bin";
    static char env_lang[] = "LANG=C.UTF-8";
    static char env_lcall[] = "LC_ALL=C.UTF-8";
    char env_home[EXEC_HOME_CAP];
    std::snprintf(env_home, sizeof env_home, "HOME=%.1099s", cwd);
    char *envp[] = {env_path, env_lang, env_lcall, env_home, nullptr};
    long om = sysconf(_SC_OPEN_MAX);
    int fd_limit = om < 0 || om > EXEC_FD_CAP ? EXEC_FD_CAP : static_cast<int>(om);

    int po[2], pe[2];
    if (!open_pipes(po, pe, why, wc))
        return nullptr;
    pid_t pid = fork();
    if (pid < 0) {
        close(po[0]);
        close(po[1]);
        close(pe[0]);
        close(pe[1]);
        say(why, wc, "fork failed");
        return nullptr;
    }
    if (pid == 0)
        child_run(po[1], pe[1], fd_limit, cwd, args, envp);
    return adopt(pid, po, pe, why, wc);
}

namespace {

// What a pipe read end holds right now, without reading: 1 bytes are
// waiting, 0 nothing yet (a writer is still open, or poll failed), -1 at end
// of file (every writer closed and nothing left) or broken.
int peek(int fd)
{
    pollfd q{fd, POLLIN, 0};
    int r;
    do
        r = poll(&q, 1, 0);
    while (r < 0 && errno == EINTR);
    if (r < 0)
        return 0; // unknown: the next pump looks again
    if (q.revents & POLLIN)
        return 1;
    return (q.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 ? -1 : 0;
}

// Reads fd into b while room is left. true when it stopped because the pipe
// had nothing more to give (end of file, error, EINTR, EAGAIN), false when
// the room ran out first. A full b counts as room run out: a fast child can
// refill its pipe for as long as a caller's room lasts, and bytes read but
// refused by b would be lost.
bool drain(int fd, int *eof, wbuf *b, size_t *left, uint8_t (&chunk)[EXEC_CHUNK])
{
    for (;;) {
        const size_t space = b->oom || b->len >= b->max ? 0 : b->max - b->len;
        size_t want = *left < sizeof chunk ? *left : sizeof chunk;
        if (want > space)
            want = space;
        if (want == 0)
            break;
        ssize_t n = read(fd, chunk, want);
        if (n > 0) {
            wb_put(b, chunk, static_cast<size_t>(n));
            *left -= static_cast<size_t>(n);
            continue;
        }
        if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            *eof = 1;
        return true;
    }
    return false;
}

} // namespace

int exec_pump(exec_proc *p, wbuf *out, wbuf *errb, size_t room, int *status)
{
    if (p == nullptr || out == nullptr || errb == nullptr)
        return 0;
    uint8_t chunk[EXEC_CHUNK];
    size_t left = room;
    bool drained = true;
    if (!p->out_eof)
        drained = drain(p->out, &p->out_eof, out, &left, chunk);
    if (!p->err_eof)
        drained = drain(p->err, &p->err_eof, errb, &left, chunk);
    if (!p->reaped) {
        if (p->watching && peek(p->done) >= 0)
            return 0; // the watcher has not seen the exit: the child runs
        join_watcher(p);
        int st = 0;
        pid_t r;
        do
            r = waitpid(p->pid, &st, WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r == 0)
            return 0;
        // r < 0: the child was collected elsewhere (a host that ignores
        // SIGCHLD); its status is lost, but it is gone.
        p->reaped = 1;
        p->status = r > 0 ? status_of(st) : 128;
    }
    // The child is gone, so its own ends are closed: a pipe with nothing in
    // it and no writer left is at its end even if no read could see it. Else
    // output that ends exactly where the room does would keep a finished
    // command open until something killed it.
    if (!p->out_eof && peek(p->out) < 0)
        p->out_eof = 1;
    if (!p->err_eof && peek(p->err) < 0)
        p->err_eof = 1;
    if (p->out_eof && p->err_eof) {
        if (status != nullptr)
            *status = p->status;
        return 1;
    }
    // Exited, yet a pipe is open: other members of its group hold it. Kill
    // them only once this call emptied the pipes, so that output merely
    // waiting for room is never lost.
    if (drained)
        kill_group(p->pid, true);
    return 0;
}

int exec_has_output(const exec_proc *p)
{
    if (p == nullptr)
        return 0;
    return (!p->out_eof && peek(p->out) > 0) || (!p->err_eof && peek(p->err) > 0);
}

int exec_wait_fds(const exec_proc *p, bool output, int *fds)
{
    int n = 0;
    if (p == nullptr)
        return 0;
    if (output && !p->out_eof)
        fds[n++] = p->out;
    if (output && !p->err_eof)
        fds[n++] = p->err;
    if (!p->reaped)
        fds[n++] = p->done;
    return n;
}

void exec_kill(exec_proc *p)
{
    if (p == nullptr)
        return;
    kill_group(p->pid, p->reaped != 0);
    if (!p->reaped && exit_shows(p))
        reap_killed(p);
}

void exec_free(exec_proc *p)
{
    if (p == nullptr)
        return;
    // Unless the command finished, members of its group may still run (or
    // hold its pipes): none may outlive the record.
    if (!p->reaped || !p->out_eof || !p->err_eof) {
        kill_group(p->pid, p->reaped != 0);
        if (!p->reaped && !exit_shows(p)) {
            plat_thread t;
            if (plat_thread_start(&t, collect_later, p, 1) == 0)
                return;
        }
        if (!p->reaped)
            reap_killed(p);
    }
    free_record(p);
}
