// qzsftps-serve — shares folders or files read-only over SFTP, and the
// reference for how a host application drives libqzsftps.
//
// Everything it configures goes through the exported qzsftps_* functions;
// the one engine call beyond them mirrors the engine's log (connections,
// logins, refusals) to standard error. What a person at the terminal wants
// to see (logins, refusals, finished downloads, a progress line while a big
// one runs) it reads from qzsftps_events_json and qzsftps_clients_json. It
// sleeps until something happens: a stop signal or an event (the library's
// event descriptor, qzsftps_event_fd); only while a progress line is shown
// does it look again every second. Exit status: 0 after a clean stop,
// 1 when the library or the system refuses something (with the library's
// own error text), 2 for bad options (with the usage text).
#include "qzsftps.h"
#include "qzsshs.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr const char *USAGE =
    "usage: qzsftps-serve [options]\n"
    "Shares folders or files read-only over SFTP. With no options it shares the\n"
    "current folder as /share on 127.0.0.1:2222 for the user \"demo\" with a random\n"
    "password shown once, and admits only clients on this machine.\n"
    "\n"
    "  --listen ADDR:PORT       numeric address and port (default 127.0.0.1:2222;\n"
    "                           IPv6 in brackets, e.g. [::]:2222)\n"
    "  --root NAME=PATH         share PATH (a folder or a file) as /NAME; repeatable\n"
    "                           (default: the current folder as /share)\n"
    "  --root NAME=fd:N         share the file or pipe open as descriptor N (one\n"
    "                           this program inherited, e.g. 3<file) as /NAME\n"
    "  --user NAME              the account to create (default demo)\n"
    "  --password-file FILE     its password: the first line of FILE\n"
    "  --password-env VAR       its password: the environment variable VAR\n"
    "                           (without either: a random password, shown once,\n"
    "                           unless --authorized-keys names the user)\n"
    "  --authorized-keys NAME=FILE\n"
    "                           public keys for NAME, one authorized_keys line each;\n"
    "                           repeatable\n"
    "  --allow CIDR             also admit clients from CIDR (e.g. 192.168.1.0/24);\n"
    "                           repeatable (default: this machine only)\n"
    "  --host-key PATH          Ed25519 host key file, created on first use\n"
    "                           (default: a new key for this run only)\n"
    "  --max-connections N      clients at once (default 16)\n"
    "  --idle-timeout S         drop clients idle for S seconds (default 600; 0 never)\n"
    "  --login-grace S          seconds allowed for logging in (default 60; 0 no limit)\n"
    "  --stats SECONDS          print the counters as JSON every SECONDS\n"
    "  --quiet                  do not report connections, logins, refusals and downloads\n"
    "  --help                   show this text\n"
    "\n"
    "A password is never taken from the command line itself. Stop with Ctrl-C.\n";

// SIGINT and SIGTERM, which stop the server. They are blocked in every
// thread (the server's threads inherit the mask) and taken by the main
// thread in sigwait, so nothing polls for them.
sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// ---- what happens, as a person at the terminal sees it ------------------

constexpr int PROGRESS_MS = 1000;                // the progress line's refresh
constexpr int64_t PROGRESS_MIN_SIZE = 4 << 20;   // downloads shown with progress

// One event or client as flat members: the texts unescaped for a terminal
// (control characters and stray bytes shown as '?'), numbers as written,
// null as absent.
using members = std::map<std::string, std::string>;

// Reads one JSON string at p (after its quote) into out; the position after
// the closing quote.
const char *read_text(const char *p, std::string *out)
{
    out->clear();
    while (*p != '\0' && *p != '"') {
        if (*p != '\\') {
            out->push_back(*p++);
            continue;
        }
        p++;
        if (*p == 'u' && p[1] && p[2] && p[3] && p[4]) {
            const unsigned v = static_cast<unsigned>(strtoul(std::string(p + 1, 4).c_str(), nullptr, 16));
            out->push_back(v >= 0x20 && v < 0x7f ? static_cast<char>(v) : '?');
            p += 5;
        } else if (*p != '\0') {
            out->push_back(*p++);
        }
    }
    return *p == '"' ? p + 1 : p;
}

// The objects of a JSON array as members; nested values (a client's files)
// are kept aside as their raw text under their key.
std::vector<members> read_objects(const char *p)
{
    std::vector<members> v;
    int depth = 0;
    std::string key, text;
    members cur;
    const char *nested = nullptr;
    while (*p != '\0') {
        const char c = *p;
        if (c == '"') {
            p = read_text(p + 1, &text);
            if (depth == 2 && nested == nullptr) {
                while (*p == ' ')
                    p++;
                if (*p == ':') {
                    key = text;
                    p++;
                } else {
                    cur[key] = text;
                }
            }
            continue;
        }
        if (c == '{' || c == '[') {
            depth++;
            if (depth == 3 && nested == nullptr)
                nested = p;
        } else if (c == '}' || c == ']') {
            if (depth == 3 && nested != nullptr) {
                cur[key] = std::string(nested, p + 1);
                nested = nullptr;
            }
            if (depth == 2 && c == '}') {
                v.push_back(cur);
                cur.clear();
            }
            depth--;
        } else if (depth == 2 && nested == nullptr && (c == '-' || (c >= '0' && c <= '9'))) {
            const char *e = p;
            while (*e == '-' || (*e >= '0' && *e <= '9'))
                e++;
            cur[key] = std::string(p, e);
            p = e;
            continue;
        }
        p++;
    }
    return v;
}

long long num(const members &m, const char *k)
{
    auto it = m.find(k);
    return it == m.end() ? 0 : strtoll(it->second.c_str(), nullptr, 10);
}

std::string text(const members &m, const char *k)
{
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
}

std::string size_text(double bytes)
{
    char b[32];
    if (bytes < 1024)
        snprintf(b, sizeof b, "%.0f B", bytes);
    else if (bytes < 1048576)
        snprintf(b, sizeof b, "%.1f KiB", bytes / 1024);
    else if (bytes < 1073741824.0)
        snprintf(b, sizeof b, "%.1f MiB", bytes / 1048576);
    else
        snprintf(b, sizeof b, "%.2f GiB", bytes / 1073741824.0);
    return b;
}

int64_t mono_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// "user@addr", or the address alone before a login.
std::string who(const members &e)
{
    const std::string u = text(e, "user");
    return u.empty() ? text(e, "addr") : u + "@" + text(e, "addr");
}

struct download {
    std::string who, path;
    int64_t size = 0;
    int64_t start_ms = 0;      // event time
    uint64_t last_off = 0;     // for the rate of the progress line
    int64_t last_ms = 0;       // monotonic
    double rate = 0;
};

// Reads the events as they come and prints one line per login, refusal and
// finished download, and on a terminal a progress line for big downloads.
class reporter {
public:
    explicit reporter(bool tty) : tty_(tty) {}
    // Reads the events since the last call.
    void events()
    {
        for (const members &e : read_objects(qzsftps_events_json(last_))) {
            last_ = num(e, "seq") > last_ ? num(e, "seq") : last_;
            const std::string kind = text(e, "kind");
            if (kind == "login")
                line("login " + who(e) + " (" + text(e, "method") + ")");
            else if (kind == "login-failed")
                line("login refused " + who(e) + " (" + text(e, "method") + ")");
            else if (kind == "refused")
                line("refused " + text(e, "addr") + ": " + text(e, "reason"));
            else if (kind == "denied")
                line("denied " + who(e) + " " + text(e, "what") + " " + text(e, "path"));
            else if (kind == "open")
                opened(e);
            else if (kind == "close")
                closed(e);
        }
    }
    // Whether a progress line is due: a big download runs on a terminal.
    bool showing() const
    {
        if (!tty_)
            return false;
        for (const auto &d : open_)
            if (d.second.size >= PROGRESS_MIN_SIZE)
                return true;
        return false;
    }
    // Redraws the progress line of the big downloads from the clients list.
    void progress()
    {
        if (!showing())
            return;
        const int64_t now = mono_ms();
        std::string bar;
        for (const members &c : read_objects(qzsftps_clients_json())) {
            const std::string files = text(c, "files");
            for (const members &f : read_objects(files.c_str())) {
                auto it = open_.find(key(num(c, "id"), text(f, "path")));
                if (it == open_.end() || it->second.size < PROGRESS_MIN_SIZE)
                    continue;
                download &d = it->second;
                const uint64_t off = static_cast<uint64_t>(num(f, "offset"));
                if (d.last_ms != 0 && now > d.last_ms && off >= d.last_off)
                    d.rate = static_cast<double>(off - d.last_off) * 1000.0 / static_cast<double>(now - d.last_ms);
                d.last_off = off;
                d.last_ms = now;
                char b[160];
                const double pct = 100.0 * static_cast<double>(off) / static_cast<double>(d.size);
                const double left = d.rate > 0 ? static_cast<double>(d.size - static_cast<int64_t>(off)) / d.rate : -1;
                if (left >= 0)
                    snprintf(b, sizeof b, " %3.0f%% %s/s %d:%02d left", pct, size_text(d.rate).c_str(),
                             static_cast<int>(left) / 60, static_cast<int>(left) % 60);
                else
                    snprintf(b, sizeof b, " %3.0f%%", pct);
                bar += (bar.empty() ? "" : " | ") + d.path + b;
            }
        }
        if (bar.size() > 150)
            bar = bar.substr(0, 147) + "...";
        printf("\r\033[K%s", bar.c_str());
        fflush(stdout);
        drawn_ = true;
    }

private:
    static std::string key(long long id, const std::string &path) { return std::to_string(id) + " " + path; }

    void line(const std::string &l)
    {
        if (drawn_)
            printf("\r\033[K");
        drawn_ = false;
        printf("%s\n", l.c_str());
        fflush(stdout);
    }
    void opened(const members &e)
    {
        download d;
        d.who = who(e);
        d.path = text(e, "path");
        d.size = num(e, "size");
        d.start_ms = num(e, "time");
        open_[key(num(e, "id"), d.path)] = d;
    }
    void closed(const members &e)
    {
        auto it = open_.find(key(num(e, "id"), text(e, "path")));
        const long long bytes = num(e, "bytes");
        if (it != open_.end() && bytes > 0) {
            const download &d = it->second;
            const double s = static_cast<double>(num(e, "ms")) / 1000.0;
            char b[200];
            snprintf(b, sizeof b, "download %s %s %s in %.1f s (%s/s)", d.who.c_str(), d.path.c_str(),
                     size_text(static_cast<double>(d.size)).c_str(), s,
                     size_text(s > 0 ? static_cast<double>(bytes) / s : static_cast<double>(bytes)).c_str());
            std::string l = b;
            if (bytes < d.size)
                l += ", stopped at " + std::to_string(bytes * 100 / (d.size > 0 ? d.size : 1)) + "%";
            line(l);
        }
        if (it != open_.end())
            open_.erase(it);
        if (drawn_ && !showing()) {
            printf("\r\033[K");
            fflush(stdout);
            drawn_ = false;
        }
    }

    bool tty_;
    bool drawn_ = false;
    long long last_ = 0;
    std::map<std::string, download> open_;
};

// The stop pipe: written by the signal thread, read by the main loop.
int g_wake[2] = {-1, -1};
std::atomic<bool> g_stop{false};

// Waits for SIGINT or SIGTERM (blocked in every thread) and tells the main loop.
void *signal_thread(void *)
{
    const sigset_t set = stop_signals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    g_stop.store(true);
    const char b = 1;
    ssize_t r = write(g_wake[1], &b, 1);  // non-blocking: a full pipe wakes already
    (void)r;
    return nullptr;
}

// Empties a non-blocking descriptor (the stop pipe, the event descriptor).
void drain(int fd)
{
    char buf[256];
    while (fd >= 0 && read(fd, buf, sizeof buf) > 0) {
    }
}

// Runs until SIGINT or SIGTERM: reports what happens (unless quiet) and
// prints the counters every stats_s seconds (when > 0). Sleeps in poll on
// the stop pipe and the library's event descriptor; its time-out is the next
// stats line or, while a progress line is shown, the next refresh.
void wait_for_stop(int stats_s, bool quiet)
{
    if (pipe(g_wake) != 0) {
        perror("qzsftps-serve: pipe");
        return;
    }
    for (int fd : g_wake) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    pthread_t st;
    if (pthread_create(&st, nullptr, signal_thread, nullptr) != 0) {
        perror("qzsftps-serve: thread");
        return;
    }
    pthread_detach(st);
    reporter rep(isatty(1) == 1);
    int evfd = -1;
    if (!quiet) {
        evfd = qzsftps_event_fd();
        if (evfd < 0)
            fprintf(stderr, "qzsftps-serve: %s; events are shown with the stats only\n", qzsftps_last_error());
        rep.events();  // what happened before the descriptor was watched
    }
    int64_t next_stats = stats_s > 0 ? mono_ms() + stats_s * 1000LL : -1;
    int64_t next_progress = -1;
    while (!g_stop.load()) {
        const int64_t now = mono_ms();
        int64_t until = next_stats;
        if (next_progress >= 0 && (until < 0 || next_progress < until))
            until = next_progress;
        const int timeout = until < 0 ? -1 : until <= now ? 0 : static_cast<int>(until - now);
        pollfd pf[2] = {{g_wake[0], POLLIN, 0}, {evfd, POLLIN, 0}};  // fd -1 is skipped
        if (poll(pf, 2, timeout) > 0) {
            drain(g_wake[0]);
            drain(evfd);  // cleared before the events are read: none is missed
        }
        if (g_stop.load())
            break;
        if (!quiet) {
            rep.events();
            if (!rep.showing()) {
                next_progress = -1;
            } else if (next_progress < 0 || mono_ms() >= next_progress) {
                rep.progress();
                next_progress = mono_ms() + PROGRESS_MS;
            }
        }
        if (next_stats >= 0 && mono_ms() >= next_stats) {
            printf("%s\n", qzsftps_stats_json());
            fflush(stdout);
            next_stats = mono_ms() + stats_s * 1000LL;
        }
    }
    if (rep.showing())
        printf("\r\033[K");
}

struct named_path {
    std::string name, path;
};

// The inherited descriptor named by a root's "fd:N", or -1 for a path.
int root_fd(const std::string &path)
{
    if (path.rfind("fd:", 0) != 0 || path.size() == 3 || path.size() > 12)
        return -1;
    int n = 0;
    for (size_t i = 3; i < path.size(); i++) {
        if (path[i] < '0' || path[i] > '9')
            return -1;
        n = n * 10 + (path[i] - '0');
    }
    return n;
}

// Shares one --root: a path, or an inherited descriptor (which the library
// then owns).
int add_share_root(const named_path &r)
{
    const int fd = root_fd(r.path);
    if (fd >= 0)
        return qzsftps_add_root_fd(r.name.c_str(), fd, r.path.c_str());
    return qzsftps_add_root(r.name.c_str(), r.path.c_str());
}

struct options {
    std::string addr = "127.0.0.1";
    int port = 2222;
    std::vector<named_path> roots;
    std::string user = "demo";
    std::string password_file, password_env;
    std::vector<named_path> keys;
    std::vector<std::string> allow;
    std::string host_key;
    int max_conns = 16, idle_s = 600, grace_s = 60;
    int stats_s = 0;
    bool quiet = false;
    bool help = false;
    bool roots_given = false;  // a --root was given: the default root is gone
};

[[noreturn]] __attribute__((format(printf, 1, 2))) void usage_exit(const char *fmt, ...)
{
    fprintf(stderr, "qzsftps-serve: ");
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fprintf(stderr, "\n%s", USAGE);
    exit(2);
}

// "what: why" with each run of repeated "word: " prefixes said once: the
// library folds its engine's text into its own ("start: start: cannot bind
// ..."), and a person needs the reason once.
std::string fold_prefixes(const std::string &text)
{
    std::string out;
    std::string last;
    size_t i = 0;
    while (i < text.size()) {
        const size_t colon = text.find(": ", i);
        if (colon == std::string::npos || text.find(' ', i) < colon)
            break;
        std::string word = text.substr(i, colon - i);
        if (word != last)
            out += word + ": ";
        last = std::move(word);
        i = colon + 2;
    }
    return out + text.substr(i);
}

[[noreturn]] void fail_exit(const char *what, const char *why)
{
    fprintf(stderr, "qzsftps-serve: %s\n", fold_prefixes(std::string(what) + ": " + why).c_str());
    exit(1);
}

// A whole decimal number within lo..hi, else -1.
bool parse_int(const char *s, int lo, int hi, int *out)
{
    if (s == nullptr || *s < '0' || *s > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    long v = strtol(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    *out = static_cast<int>(v);
    return true;
}

// "ADDR:PORT" or "[V6ADDR]:PORT".
bool parse_listen(const std::string &s, std::string *addr, int *port)
{
    size_t colon;
    if (!s.empty() && s[0] == '[') {
        size_t close = s.find(']');
        if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':')
            return false;
        *addr = s.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = s.rfind(':');
        if (colon == std::string::npos || s.find(':') != colon)
            return false;  // a bare IPv6 address needs its brackets
        *addr = s.substr(0, colon);
    }
    return !addr->empty() && parse_int(s.c_str() + colon + 1, 0, 65535, port);
}

bool parse_named(const std::string &s, named_path *out)
{
    size_t eq = s.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 >= s.size())
        return false;
    out->name = s.substr(0, eq);
    out->path = s.substr(eq + 1);
    return true;
}

// One option of the command line: how it is written, whether it takes a
// value (the next argument, or after "=" in "--name=value"), and what it
// sets. An option refused outright is refused whatever follows it.
enum class opt_kind { flag, value, refused };
struct opt_row {
    const char *name;
    const char *alias;  // a short form, or NULL
    opt_kind kind;
    void (*apply)(options &o, const char *v, const char *opt);
};

// A whole number option within lo..hi, or the usage with "bad OPT 'V'" and
// a hint (may be "").
void set_int(int *out, const char *v, const char *opt, int lo, int hi, const char *hint)
{
    if (!parse_int(v, lo, hi, out))
        usage_exit("bad %s '%s'%s", opt, v, hint);
}

const opt_row OPTIONS[] = {
    {"--help", "-h", opt_kind::flag, [](options &o, const char *, const char *) { o.help = true; }},
    {"--quiet", nullptr, opt_kind::flag, [](options &o, const char *, const char *) { o.quiet = true; }},
    {"--listen", nullptr, opt_kind::value,
     [](options &o, const char *v, const char *) {
         if (!parse_listen(v, &o.addr, &o.port))
             usage_exit("bad --listen '%s' (ADDR:PORT, IPv6 as [ADDR]:PORT)", v);
     }},
    {"--root", nullptr, opt_kind::value,
     [](options &o, const char *v, const char *) {
         named_path r;
         if (!parse_named(v, &r))
             usage_exit("bad --root '%s' (NAME=PATH)", v);
         if (!o.roots_given)
             o.roots.clear(); // the first --root replaces the default
         o.roots_given = true;
         o.roots.push_back(r);
     }},
    {"--user", nullptr, opt_kind::value, [](options &o, const char *v, const char *) { o.user = v; }},
    {"--password-file", nullptr, opt_kind::value,
     [](options &o, const char *v, const char *) { o.password_file = v; }},
    {"--password-env", nullptr, opt_kind::value, [](options &o, const char *v, const char *) { o.password_env = v; }},
    {"--password", "-p", opt_kind::refused,
     [](options &, const char *, const char *opt) {
         usage_exit("%s: a password is never taken from the command line; use "
                    "--password-file or --password-env",
                    opt);
     }},
    {"--authorized-keys", nullptr, opt_kind::value,
     [](options &o, const char *v, const char *) {
         named_path k;
         if (!parse_named(v, &k))
             usage_exit("bad --authorized-keys '%s' (NAME=FILE)", v);
         o.keys.push_back(k);
     }},
    {"--allow", nullptr, opt_kind::value, [](options &o, const char *v, const char *) { o.allow.push_back(v); }},
    {"--host-key", nullptr, opt_kind::value,
     [](options &o, const char *v, const char *) {
         o.host_key = v;
         if (o.host_key.empty())
             usage_exit("bad --host-key '%s'", "");
     }},
    {"--max-connections", nullptr, opt_kind::value,
     [](options &o, const char *v, const char *opt) { set_int(&o.max_conns, v, opt, 0, INT_MAX, ""); }},
    {"--idle-timeout", nullptr, opt_kind::value,
     [](options &o, const char *v, const char *opt) { set_int(&o.idle_s, v, opt, 0, INT_MAX, ""); }},
    {"--login-grace", nullptr, opt_kind::value,
     [](options &o, const char *v, const char *opt) { set_int(&o.grace_s, v, opt, 0, INT_MAX, ""); }},
    {"--stats", nullptr, opt_kind::value,
     [](options &o, const char *v, const char *opt) { set_int(&o.stats_s, v, opt, 1, 86400, " (1 to 86400 seconds)"); }},
};

const opt_row *find_option(const std::string &a)
{
    for (const opt_row &r : OPTIONS)
        if (a == r.name || (r.alias != nullptr && a == r.alias))
            return &r;
    return nullptr;
}

options parse_args(int argc, char **argv)
{
    options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        std::string val;
        bool has_val = false;
        const size_t eq = a.find('=');
        if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
            val = a.substr(eq + 1);
            a = a.substr(0, eq);
            has_val = true;
        }
        const opt_row *r = find_option(a);
        if (r == nullptr)
            usage_exit("unknown option '%s'", argv[i]);
        const char *v = nullptr;
        if (r->kind == opt_kind::flag && has_val)
            usage_exit("option %s takes no value", a.c_str());
        if (r->kind == opt_kind::value) {
            if (!has_val && i + 1 >= argc)
                usage_exit("option %s needs a value", a.c_str());
            v = has_val ? val.c_str() : argv[++i];
        }
        r->apply(o, v, a.c_str());
    }
    if (!o.password_file.empty() && !o.password_env.empty())
        usage_exit("%s", "give --password-file or --password-env, not both");
    return o;
}

// A printable password of 16 characters from /dev/urandom, without the
// look-alikes 0/O and 1/l/I.
bool random_password(std::string *out)
{
    static constexpr char ALPHABET[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    constexpr unsigned N = sizeof ALPHABET - 1;
    FILE *f = fopen("/dev/urandom", "rb");
    if (f == nullptr)
        return false;
    out->clear();
    unsigned char b;
    // Rejection keeps every character equally likely (256 is not a multiple of N).
    while (out->size() < 16 && fread(&b, 1, 1, f) == 1)
        if (b < 256 / N * N)
            out->push_back(ALPHABET[b % N]);
    fclose(f);
    return out->size() == 16;
}

// The first line of a file, without its line end.
bool read_first_line(const std::string &path, std::string *out)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    out->clear();
    int ch;
    while ((ch = fgetc(f)) != EOF && ch != '\n')
        out->push_back(static_cast<char>(ch));
    fclose(f);
    if (!out->empty() && out->back() == '\r')
        out->pop_back();
    return true;
}

void wipe(std::string *s)
{
    volatile char *p = s->data();
    for (size_t i = 0; i < s->size(); i++)
        p[i] = 0;
    s->clear();
}

// Adds every key line of an authorized_keys file; blank lines and comments
// are skipped. The number of keys added, or exits with the library's text.
int add_key_file(const named_path &k)
{
    FILE *f = fopen(k.path.c_str(), "rb");
    if (f == nullptr)
        fail_exit(("--authorized-keys " + k.path).c_str(), strerror(errno));
    char line[16384];
    int n = 0, lineno = 0;
    while (fgets(line, sizeof line, f) != nullptr) {
        lineno++;
        size_t len = strlen(line);
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
            line[--len] = '\0';
        const char *p = line;
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == '\0' || *p == '#')
            continue;
        if (qzsftps_add_pubkey(k.name.c_str(), p) != 0) {
            fclose(f);
            std::string where = k.path + " line " + std::to_string(lineno);
            fail_exit(where.c_str(), qzsftps_last_error());
        }
        n++;
    }
    fclose(f);
    if (n == 0)
        fail_exit(("--authorized-keys " + k.path).c_str(), "no key in the file");
    return n;
}

// The host part of the sftp command: a wildcard address is reached as the
// loopback address of its family; IPv6 goes in brackets.
std::string connect_host(const std::string &addr)
{
    std::string h = addr;
    if (h == "0.0.0.0")
        h = "127.0.0.1";
    else if (h == "::" || h == "::0")
        h = "::1";
    if (h.find(':') != std::string::npos)
        h = "[" + h + "]";
    return h;
}

// This machine's own addresses, loopback left out, as "addr (interface)".
std::vector<std::string> own_addresses()
{
    std::vector<std::string> v;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return v;
    for (ifaddrs *a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_LOOPBACK) || !(a->ifa_flags & IFF_UP))
            continue;
        char buf[INET6_ADDRSTRLEN] = "";
        if (a->ifa_addr->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr, buf, sizeof buf);
        else if (a->ifa_addr->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(a->ifa_addr)->sin6_addr, buf, sizeof buf);
        else
            continue;
        v.push_back(std::string(buf) + " (" + a->ifa_name + ")");
    }
    freeifaddrs(list);
    return v;
}

// The roots given, or the current folder as "share".
void add_roots(options &o)
{
    if (o.roots.empty()) {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) == nullptr)
            fail_exit("current folder", strerror(errno));
        o.roots.push_back({"share", cwd});
    }
    for (const named_path &r : o.roots)
        if (add_share_root(r) != 0)
            fail_exit(("--root " + r.name + "=" + r.path).c_str(), qzsftps_last_error());
}

// The account: keys, then a password from the file or variable given, or a
// random one (shown) when the user has no key. The password is left in
// *pass for the banner, which wipes it.
void add_account(const options &o, std::string *pass, bool *shown_pass)
{
    bool user_has_keys = false;
    for (const named_path &k : o.keys) {
        add_key_file(k);
        if (k.name == o.user)
            user_has_keys = true;
    }
    *shown_pass = false;
    if (!o.password_file.empty()) {
        if (!read_first_line(o.password_file, pass))
            fail_exit(("--password-file " + o.password_file).c_str(), strerror(errno));
    } else if (!o.password_env.empty()) {
        const char *v = getenv(o.password_env.c_str());
        if (v == nullptr)
            fail_exit(("--password-env " + o.password_env).c_str(), "variable not set");
        *pass = v;
    } else if (!user_has_keys) {
        if (!random_password(pass))
            fail_exit("/dev/urandom", "cannot read random bytes");
        *shown_pass = true;
    }
    if ((!pass->empty() || !o.password_file.empty() || !o.password_env.empty()) &&
        qzsftps_add_user(o.user.c_str(), pass->c_str()) != 0) {
        wipe(pass);
        fail_exit("--user", qzsftps_last_error());
    }
}

void set_admission(const options &o)
{
    for (const std::string &c : o.allow)
        if (qzsftps_allow_cidr(c.c_str()) != 0)
            fail_exit(("--allow " + c).c_str(), qzsftps_last_error());
    if (qzsftps_set_limits(o.max_conns, o.idle_s, o.grace_s) != 0)
        fail_exit("limits", qzsftps_last_error());
}

// Blocks the stop signals for every thread to come, then starts the server.
void start_server(const options &o, std::string *pass)
{
    const sigset_t stop_set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);  // before any server thread starts
    // The library leaves signals to its host. This host mirrors the log to
    // standard error from the server's threads: a reader of it (a terminal,
    // a pipe) that goes away must end that output, not the server.
    signal(SIGPIPE, SIG_IGN);

    if (!o.quiet)
        qzsshs_log_to_stderr(1);
    if (qzsftps_start(o.addr.c_str(), o.port, o.host_key.empty() ? nullptr : o.host_key.c_str()) != 0) {
        wipe(pass);
        fail_exit("start", qzsftps_last_error());
    }
}

// What the user needs to connect; wipes the password once shown.
void print_banner(const options &o, std::string *pass, bool shown_pass)
{
    const int port = qzsftps_port();
    printf("qzsftps-serve %s: read-only SFTP on %s:%d\n", qzsftps_version(),
           o.addr.find(':') != std::string::npos ? ("[" + o.addr + "]").c_str() : o.addr.c_str(), port);
    for (const named_path &r : o.roots)
        printf("  /%s  ->  %s\n", r.name.c_str(), r.path.c_str());
    printf("host key %s%s\n", qzsftps_host_fingerprint(),
           o.host_key.empty() ? " (a new key for this run only)" : "");
    if (shown_pass)
        printf("user \"%s\", password (shown only now): %s\n", o.user.c_str(), pass->c_str());
    else
        printf("user \"%s\"%s\n", o.user.c_str(),
               pass->empty() ? " (key login)" : " with the password you gave");
    wipe(pass);
    printf("connect with:\n  sftp -P %d%s %s@%s\n", port,
           o.host_key.empty() ? " -o UserKnownHostsFile=/dev/null" : "", o.user.c_str(),
           connect_host(o.addr).c_str());
    if (o.host_key.empty())
        printf("  (the key changes every run, so it is not remembered: compare the fingerprint\n"
               "   the client shows with the one above)\n");
    if (o.allow.empty())
        printf("Only clients on this machine are admitted. To admit others, listen on an address\n"
               "they can reach and allow their network, e.g. --listen 0.0.0.0:%d --allow 192.168.1.0/24\n",
               port);
    std::vector<std::string> addrs = own_addresses();
    if (!addrs.empty()) {
        printf("this machine's addresses:");
        for (const std::string &a : addrs)
            printf(" %s", a.c_str());
        printf("\n");
    }
    printf("Press Ctrl-C to stop.\n");
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    options o = parse_args(argc, argv);
    if (o.help) {
        fputs(USAGE, stdout);
        return 0;
    }
    add_roots(o);
    std::string pass;
    bool shown_pass = false;
    add_account(o, &pass, &shown_pass);
    set_admission(o);
    start_server(o, &pass);
    print_banner(o, &pass, shown_pass);

    // ---- run until Ctrl-C or SIGTERM
    wait_for_stop(o.stats_s, o.quiet);
    printf("stopping (%d client(s) connected)\n", qzsftps_client_count());
    fflush(stdout);
    qzsftps_stop();
    printf("stopped; %s\n", qzsftps_stats_json());
    return 0;
}
