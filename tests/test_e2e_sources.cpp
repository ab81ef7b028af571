// Real clients against the roots a host hands over beyond its own folders:
// a descriptor of a regular file, a pipe read in order, and the host's own
// storage callbacks (slow to answer, some of its files handed out through
// pipes). OpenSSH sftp, paramiko and curl each list, stat and download every
// kind intact, by password and by key; every write is refused as on a path
// root and the storage's tree stays as it was; a pipe read once cannot be
// read again, nor from another offset than 0; qzsftps-serve shares the
// descriptors it inherited; and once the roots are gone no descriptor of
// theirs is left open.
#include "qzsftps.h"

#include "support/e2e.h"
#include "support/e2e_suite.h"
#include "support/load.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using e2e::auth;

const char *SCRIPT = QZ_SOURCE_DIR "/tests/e2e/paramiko_client.py";
const std::string SERVE = QZ_BINARY_DIR "/qzsftps-serve";
constexpr const char *SEEK_TEXT = "cannot seek: read in order from 0";

// Large enough for many READs in flight and a pipe refilled many times over;
// smaller where the sanitizers slow every byte down.
constexpr uint64_t MIB = 1u << 20;
constexpr uint64_t BIG = e2e::SANITIZED ? 1 * MIB : 3 * MIB;

// What a provider's IPC costs: every listing and every open waits this long.
constexpr int LIST_DELAY_MS = 120;
constexpr int OPEN_DELAY_MS = 60;

// The entries of /proc/self/fd: this process's open descriptors (and the
// one that reads the folder, which every count includes alike).
int open_fds()
{
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// Once the clients are gone, the library has closed what it owned: the
// count is back to what it was before the root was added. The server's
// threads close their sockets a little after the client leaves, so the
// count is awaited (bounded) before it is compared.
void expect_fds_back_to(int before)
{
    load::wait_until([] { return qzsftps_client_count() == 0; }, 20000);
    load::wait_until([&] { return open_fds() == before; }, 20000);
    EXPECT_EQ(open_fds(), before) << "descriptors left open after the root was removed";
}

// Removes a root when the test ends, however it ends, so that no later
// test meets it; for a storage root it awaits (bounded) the release, after
// which the host's record may go.
struct root_guard {
    const char *name;
    const std::atomic<int> *released = nullptr;
    ~root_guard()
    {
        if (qzsftps_remove_root(name) == 0 && released != nullptr)
            load::wait_until([&] { return released->load() > 0; }, 20000);
    }
};

// ============================================================ pipes

// Writes data into the non-blocking write end w and closes it. It ends when
// everything is written, when the reader closed its end (EPIPE), when stop
// is set, or when the reader took nothing for qzt::STALL_MS.
void feed_pipe(int w, const std::string &data, const std::atomic<bool> &stop)
{
    // A write to a pipe without a reader raises SIGPIPE in the writing
    // thread: blocked here, it stays pending and goes with the thread, and
    // the write answers EPIPE.
    sigset_t pipe_sig;
    sigemptyset(&pipe_sig);
    sigaddset(&pipe_sig, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_sig, nullptr);
    using clock = std::chrono::steady_clock;
    size_t off = 0;
    auto moved = clock::now();
    while (off < data.size() && !stop.load()) {
        pollfd p{w, POLLOUT, 0};
        const int r = poll(&p, 1, 100);
        if (r < 0 && errno != EINTR)
            break;
        if (r > 0) {
            const ssize_t k = write(w, data.data() + off, data.size() - off);
            if (k > 0) {
                off += static_cast<size_t>(k);
                moved = clock::now();
                continue;
            }
            if (k < 0 && errno != EAGAIN && errno != EINTR)
                break;  // the reader is gone
        }
        if (clock::now() - moved > std::chrono::milliseconds(qzt::STALL_MS))
            break;
    }
    close(w);
}

// A pipe that a thread of its own fills with a copy of content. The read
// end is handed out once (to the library, or to a program); the thread
// owns the write end. Destruction stops and joins the thread.
class pipe_feed {
public:
    explicit pipe_feed(const std::string &content) : data_(content)
    {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return;
        if (fcntl(p[1], F_SETFL, O_NONBLOCK) != 0) {
            close(p[0]);
            close(p[1]);
            return;
        }
        r_ = p[0];
        t_ = std::thread(feed_pipe, p[1], std::cref(data_), std::cref(stop_));
    }
    ~pipe_feed()
    {
        stop_ = true;
        join();
        if (r_ >= 0)
            close(r_);
    }
    pipe_feed(const pipe_feed &) = delete;
    pipe_feed &operator=(const pipe_feed &) = delete;

    // The read end, the caller's from now on (-1 when there is no pipe).
    int take_read_end() { return std::exchange(r_, -1); }
    // Waits until everything was written or the reader went away.
    void join()
    {
        if (t_.joinable())
            t_.join();
    }

private:
    std::string data_;
    int r_ = -1;
    std::atomic<bool> stop_{false};
    std::thread t_;
};

// ============================================================ the host's storage

// A provider's tree as a host's storage serves it: the folder base answered
// slowly, and every file whose name ends in ".pipe" handed out as the read
// end of a pipe that a thread fills (the size it lists is the file's).
struct store_host {
    std::string base;
    std::atomic<int> lists{0}, opens{0}, releases{0};
    std::mutex mu;
    std::vector<std::unique_ptr<pipe_feed>> feeds;

    std::string host(const char *rel) const { return *rel ? base + "/" + rel : base; }
    // Ends every pipe's thread: those whose reader went away end at once.
    void join()
    {
        std::lock_guard<std::mutex> lk(mu);
        feeds.clear();
    }
};

// A folder or regular file described for the library; false for anything
// else.
bool describe(const struct stat &sb, qzsftps_stat *out)
{
    if (!S_ISDIR(sb.st_mode) && !S_ISREG(sb.st_mode))
        return false;
    out->kind = S_ISDIR(sb.st_mode) ? QZSFTPS_FOLDER : QZSFTPS_FILE;
    out->size = S_ISDIR(sb.st_mode) ? 0 : sb.st_size;
    out->mtime = sb.st_mtime;
    out->mode = static_cast<int>(sb.st_mode & 0777);
    return true;
}

int store_stat(void *ctx, const char *path, qzsftps_stat *out)
{
    auto *h = static_cast<store_host *>(ctx);
    struct stat sb;
    return lstat(h->host(path).c_str(), &sb) == 0 && describe(sb, out) ? 0 : -1;
}

int store_list(void *ctx, const char *path, int (*emit)(void *, const char *, const qzsftps_stat *), void *lc)
{
    auto *h = static_cast<store_host *>(ctx);
    h->lists++;
    std::this_thread::sleep_for(std::chrono::milliseconds(LIST_DELAY_MS));
    const std::string dir = h->host(path);
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return -1;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        struct stat sb;
        qzsftps_stat st;
        if (name == "." || name == ".." || lstat((dir + "/" + name).c_str(), &sb) != 0 || !describe(sb, &st))
            continue;
        if (emit(lc, name.c_str(), &st) != 0)
            break;
    }
    closedir(d);
    return 0;
}

bool is_pipe_file(const std::string &p)
{
    return p.size() > 5 && p.compare(p.size() - 5, 5, ".pipe") == 0;
}

int store_open(void *ctx, const char *path)
{
    auto *h = static_cast<store_host *>(ctx);
    h->opens++;
    std::this_thread::sleep_for(std::chrono::milliseconds(OPEN_DELAY_MS));
    const std::string file = h->host(path);
    if (!is_pipe_file(file))
        return open(file.c_str(), O_RDONLY | O_CLOEXEC);
    auto feed = std::make_unique<pipe_feed>(qzt::slurp(file));
    const int fd = feed->take_read_end();
    std::lock_guard<std::mutex> lk(h->mu);
    h->feeds.push_back(std::move(feed));
    return fd;
}

void store_release(void *ctx)
{
    static_cast<store_host *>(ctx)->releases++;
}

constexpr qzsftps_storage STORE_OPS = {store_stat, store_list, store_open, store_release};

// ============================================================ what a client must show

struct want_file {
    std::string vpath;  // what the client asks for
    std::string host;   // the host file whose content a download must give
    long long size;     // what stat and the listing of its folder show
    bool host_time;     // its time is the host file's (a pipe's is its own)
};

struct plan {
    // Folders to list (with a trailing '/'), each with the names it shows,
    // all of them and no other.
    std::vector<std::pair<std::string, std::vector<std::string>>> dirs;
    std::vector<want_file> files;  // stat and download, each intact
    // Paths downloaded a second time, after the first download: refused.
    std::vector<std::string> again;
};

// What one client run showed.
struct seen {
    bool ran = false;  // the client ran to its end without failing
    std::string log;   // its output, for the failure messages
    std::map<std::string, std::map<std::string, long long>> listed;  // folder -> name -> size
    std::map<std::string, long long> size, mtime;  // per file: as stat said, as the download kept
    std::map<std::string, std::string> sha;        // per file: the download's SHA-256
    std::map<std::string, std::string> refused;    // per path read again: how the client said so
};

std::string parent_of(const std::string &vpath)
{
    return vpath.substr(0, vpath.rfind('/') + 1);
}

std::string base_name(const std::string &p)
{
    return p.substr(p.rfind('/') + 1);
}

long long mtime_of(const std::string &path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 ? static_cast<long long>(sb.st_mtime) : -1;
}

// The lines of a client's output, without their line ends.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> v;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        v.push_back(text.substr(at, end - at));
        if (!v.back().empty() && v.back().back() == '\r')
            v.back().pop_back();
        at = end + 1;
    }
    return v;
}

// The names and sizes of a long listing ("-r--r--r-- 1 0 0 SIZE Mon DD HH:MM
// NAME" per line, as sftp's ls -l and curl print it; "." and ".." left out).
std::map<std::string, long long> parse_long_listing(const std::string &text)
{
    std::map<std::string, long long> m;
    for (const std::string &line : lines_of(text)) {
        const std::vector<std::string> w = qzt::words(line);
        if (w.size() < 9 || w[0].size() != 10)
            continue;
        const std::string name = base_name(w.back());
        if (name != "." && name != "..")
            m[name] = std::atoll(w[4].c_str());
    }
    return m;
}

// The text sftp printed for one batch command: from its echo to the next.
std::string sftp_section(const std::string &out, const std::string &cmd)
{
    const std::string echo = "sftp> " + cmd + "\n";
    const size_t at = out.find(echo);
    if (at == std::string::npos)
        return "";
    const size_t end = out.find("sftp> ", at + echo.size());
    return out.substr(at + echo.size(), end == std::string::npos ? std::string::npos : end - at - echo.size());
}

// ============================================================ the clients

// Where and as whom a client logs in.
struct login {
    const e2e::client &c;
    int port;
};

// sftp: "ls -l" of every folder and file (its stat), "get -p" (which keeps
// the time stat gave) of every file, and the second gets.
seen run_sftp(const login &to, const plan &pl, auth a)
{
    e2e::tempdir local("e2e-src-sftp");
    std::string batch;
    for (const auto &[dir, names] : pl.dirs)
        batch += "ls -l " + dir + "\n";
    for (size_t i = 0; i < pl.files.size(); i++)
        batch += "ls -l " + pl.files[i].vpath + "\nget -p " + pl.files[i].vpath + " " + local.p(std::to_string(i)) +
                 "\n";
    for (size_t i = 0; i < pl.again.size(); i++)
        batch += "-get " + pl.again[i] + " " + local.p("again" + std::to_string(i)) + "\n";
    const e2e::run_result r = e2e::sftp_batch(to.c, a, to.port, batch);
    seen s;
    s.ran = !r.timed_out && r.status == 0;
    s.log = r.out + r.err;
    for (const auto &[dir, names] : pl.dirs)
        s.listed[dir] = parse_long_listing(sftp_section(r.out, "ls -l " + dir));
    for (size_t i = 0; i < pl.files.size(); i++) {
        const std::string &v = pl.files[i].vpath;
        const auto st = parse_long_listing(sftp_section(r.out, "ls -l " + v));
        if (st.count(base_name(v)) != 0)
            s.size[v] = st.at(base_name(v));
        s.mtime[v] = mtime_of(local.p(std::to_string(i)));
        s.sha[v] = e2e::sha256_file(local.p(std::to_string(i)));
    }
    // sftp names the status of a failed read: "read remote "/x" : Failure".
    for (const std::string &v : pl.again) {
        const std::string tag = "read remote \"" + v + "\" : ";
        for (const std::string &line : lines_of(r.err))
            if (line.rfind(tag, 0) == 0)
                s.refused[v] = line.substr(tag.size());
    }
    return s;
}

// paramiko: listdir_attr of every folder, stat of every file, and each read
// in order from 0 (paramiko's get() takes a size of 0 for the whole file).
seen run_paramiko(const login &to, const plan &pl, auth a)
{
    const std::string py = e2e::paramiko_python();
    seen s;
    e2e::tempdir work("e2e-src-pm");
    std::vector<std::string> argv = {py,     SCRIPT, "fetch", std::to_string(to.port), to.c.user, to.c.password,
                                     work.path};
    for (const auto &[dir, names] : pl.dirs)
        argv.push_back(dir);
    for (const want_file &f : pl.files)
        argv.push_back(f.vpath);
    for (const std::string &v : pl.again)
        argv.push_back(v);
    std::vector<std::string> env;
    if (a == auth::key)
        env.push_back("QZT_KEY_FILE=" + to.c.key_file);
    const e2e::run_result r = e2e::run(argv, 120000, "", env);
    s.ran = !r.timed_out && r.status == 0 && r.out.find("FAIL") == std::string::npos;
    s.log = r.out + r.err;
    for (const std::string &line : lines_of(r.out)) {
        const std::vector<std::string> w = qzt::words(line);
        if (w.size() == 3 && w[0] == "listed")
            s.listed[w[1]];  // an empty folder too
        else if (w.size() == 6 && w[0] == "entry")
            s.listed[w[1]][w[2]] = std::atoll(w[3].c_str());
        else if (w.size() == 4 && w[0] == "stat" && s.size.count(w[1]) == 0) {
            s.size[w[1]] = std::atoll(w[2].c_str());
            s.mtime[w[1]] = std::atoll(w[3].c_str());
        } else if (w.size() == 4 && w[0] == "sha256" && s.sha.count(w[1]) == 0)
            s.sha[w[1]] = w[2];
        else if (w.size() >= 3 && w[0] == "refused")
            s.refused[w[1]] = line.substr(line.find(' ', 8) + 1);
    }
    return s;
}

// curl: a listing of every folder, then every file with -R (the time its
// stat gave kept on the local file), then the second downloads. curl shows
// no size of its own: the listing of a file's folder is what it says.
seen run_curl(const login &to, const plan &pl, auth a)
{
    seen s;
    e2e::tempdir local("e2e-src-curl");
    const std::string url = "sftp://127.0.0.1:" + std::to_string(to.port);
    std::vector<std::string> base = {"curl", "--silent", "--show-error", "--insecure"};
    for (const auto &o : e2e::curl_opts())
        base.push_back(o);
    if (a == auth::key)
        base.insert(base.end(),
                    {"--key", to.c.key_file, "--pubkey", to.c.key_file + ".pub", "--user", to.c.user + ":"});
    else
        base.insert(base.end(), {"--user", to.c.user + ":" + to.c.password});
    auto curl = [&](std::vector<std::string> extra) {
        std::vector<std::string> argv = base;
        argv.insert(argv.end(), extra.begin(), extra.end());
        const e2e::run_result r = e2e::run(argv, 120000);
        s.log += argv.back() + ": " + std::to_string(r.status) + " " + r.err;
        return r;
    };
    s.ran = true;
    for (const auto &[dir, names] : pl.dirs) {
        const e2e::run_result r = curl({url + dir});
        s.ran = s.ran && r.status == 0;
        s.listed[dir] = parse_long_listing(r.out);
    }
    for (size_t i = 0; i < pl.files.size(); i++) {
        const std::string got = local.p(std::to_string(i));
        s.ran = curl({"-R", "-o", got, url + pl.files[i].vpath}).status == 0 && s.ran;
        s.mtime[pl.files[i].vpath] = mtime_of(got);
        s.sha[pl.files[i].vpath] = e2e::sha256_file(got);
    }
    for (size_t i = 0; i < pl.again.size(); i++) {
        const std::string got = local.p("again" + std::to_string(i));
        const e2e::run_result r = curl({"-o", got, url + pl.again[i]});
        struct stat sb;
        if (r.status != 0 && (stat(got.c_str(), &sb) != 0 || sb.st_size == 0))
            s.refused[pl.again[i]] = "exit " + std::to_string(r.status);
    }
    return s;
}

bool have_sftp()
{
    return e2e::have_program("sftp");
}
bool have_paramiko()
{
    return !e2e::paramiko_python().empty();
}
bool have_curl()
{
    return e2e::have_program("curl");
}

struct client_kind {
    const char *name;
    bool (*installed)();
    seen (*run)(const login &to, const plan &pl, auth a);
    bool stats;           // shows what stat said of a file's size
    const char *refusal;  // how it tells a second read of a pipe was refused
};
// curl says "Error in the SSH layer" (status 79) for any failed READ.
const client_kind CLIENTS[] = {
    {"sftp", have_sftp, run_sftp, true, "Failure"},
    {"paramiko", have_paramiko, run_paramiko, true, SEEK_TEXT},
    {"curl", have_curl, run_curl, false, "exit 79"},
};

template <typename M>
auto value_or(const M &m, const std::string &key, typename M::mapped_type fallback)
{
    const auto at = m.find(key);
    return at == m.end() ? fallback : at->second;
}

void expect_seen(const plan &pl, const seen &s, const client_kind &k)
{
    EXPECT_TRUE(s.ran) << s.log;
    for (const auto &[dir, names] : pl.dirs) {
        const auto at = s.listed.find(dir);
        if (at == s.listed.end()) {
            ADD_FAILURE() << dir << " not listed\n" << s.log;
            continue;
        }
        for (const std::string &n : names)
            EXPECT_EQ(at->second.count(n), 1u) << n << " missing from " << dir << "\n" << s.log;
        EXPECT_EQ(at->second.size(), names.size()) << dir << "\n" << s.log;
    }
    for (const want_file &f : pl.files) {
        SCOPED_TRACE(f.vpath);
        const auto dir = s.listed.find(parent_of(f.vpath));
        if (dir != s.listed.end()) {
            EXPECT_EQ(value_or(dir->second, base_name(f.vpath), -1), f.size) << "size in the listing";
        }
        if (k.stats) {
            EXPECT_EQ(value_or(s.size, f.vpath, -1), f.size) << "size by stat\n" << s.log;
        }
        if (f.host_time) {
            EXPECT_EQ(value_or(s.mtime, f.vpath, -1), mtime_of(f.host)) << "time by stat";
        }
        EXPECT_EQ(value_or(s.sha, f.vpath, ""), e2e::sha256_file(f.host)) << "download\n" << s.log;
    }
    for (const std::string &v : pl.again) {
        EXPECT_EQ(value_or(s.refused, v, "(not refused)"), k.refusal) << v << " read a second time\n" << s.log;
    }
}

// Every installed client by password and by key; make_root adds the root
// a run reads (for a pipe, a fresh one each time) and returns false with a
// failure recorded when it cannot; drop_root removes it again.
template <typename Add, typename Drop>
void each_client(const login &to, const plan &pl, Add make_root, Drop drop_root)
{
    for (const client_kind &k : CLIENTS) {
        if (!k.installed()) {
            std::printf("%s not installed: not run\n", k.name);
            continue;
        }
        for (auth a : {auth::password, auth::key}) {
            SCOPED_TRACE(std::string(k.name) + (a == auth::password ? " password" : " key"));
            if (!make_root())
                return;
            const seen s = k.run(to, pl, a);
            drop_root();
            expect_seen(pl, s, k);
            if (::testing::Test::HasFailure())
                return;  // one broken combination tells enough
        }
    }
}

// One refused write: the batch command and what sftp says of it.
struct refused_write {
    std::string cmd, says;
};

// Runs every write as one sftp batch (then tail, which must succeed) and
// expects each refused with "Permission denied".
e2e::run_result expect_writes_refused(const e2e::client &c, int port, const std::vector<refused_write> &rows,
                                      const std::string &tail)
{
    std::string batch;
    for (const refused_write &w : rows)
        batch += "-" + w.cmd + "\n";
    e2e::run_result r = e2e::sftp_batch(c, auth::password, port, batch + tail);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const refused_write &w : rows)
        EXPECT_NE(r.err.find(w.says + ": Permission denied"), std::string::npos) << w.cmd << "\n" << r.err;
    return r;
}

// The writes of a root that is a single file at /name.
std::vector<refused_write> single_file_writes(const std::string &name, const std::string &upload)
{
    const std::string v = "/" + name;
    return {
        {"put " + upload + " " + v, "dest open \"" + v + "\""},
        {"put " + upload + " " + v + "x", "dest open \"" + v + "x\""},
        {"rm " + v, "remote delete " + v},
        {"rename " + v + " " + v + "2", "remote rename \"" + v + "\" to \"" + v + "2\""},
        {"chmod 600 " + v, "remote setstat \"" + v + "\""},
        {"mkdir " + v + "/x", "remote mkdir \"" + v + "/x\""},
        {"ln -s " + v + " " + v + "l", "remote symlink file \"" + v + "\" to \"" + v + "l\""},
    };
}

// ============================================================ the fixture

class Sources : public e2e::served_suite<Sources> {
protected:
    static void SetUpTestSuite()
    {
        if (!begin("e2e-src"))
            return;
        const std::string &b = d_->path;
        e2e::write_pattern(b + "/doc.bin", BIG, 1);
        e2e::write_pattern(b + "/stream.bin", BIG, 2);
        build_tree(b + "/tree");
        serve("source", "handed over 77");
    }
    static void TearDownTestSuite() { end(); }

    // The storage's tree: folders within folders, an empty one, a large
    // file, and two files handed out through pipes.
    static void build_tree(const std::string &t)
    {
        for (const char *dir : {"", "/docs", "/docs/deep", "/pipes", "/empty"})
            e2e::make_dir(t + dir);
        e2e::write_text(t + "/readme.txt", "read me\n");
        e2e::write_pattern(t + "/big.bin", BIG + 12345, 3);
        e2e::write_text(t + "/docs/a.txt", "alpha\n");
        e2e::write_pattern(t + "/docs/deep/c.bin", 70000, 4);
        e2e::write_pattern(t + "/pipes/long.pipe", BIG / 2 + 777, 5);
        e2e::write_text(t + "/pipes/note.pipe", "through a pipe\n");
    }

    static std::string p(const std::string &rel) { return d_->p(rel); }
};

// ============================================================ the tests

TEST_F(Sources, RegularFileDescriptorRoot)
{
    const int before = open_fds();
    const std::string host = p("doc.bin");
    ASSERT_EQ(qzsftps_add_root_fd("doc", open(host.c_str(), O_RDONLY | O_CLOEXEC), "doc.bin"), 0)
        << qzsftps_last_error();
    const root_guard guard{"doc"};
    const plan pl = {{{"/", {"doc"}}}, {{"/doc", host, static_cast<long long>(BIG), true}}, {}};
    each_client({c_, port_}, pl, [] { return true; }, [] {});

    const std::string pristine = e2e::sha256_file(host);
    e2e::write_text(p("upload"), "new content\n");
    e2e::tempdir local("e2e-src-w");
    expect_writes_refused(c_, port_, single_file_writes("doc", p("upload")), "get /doc " + local.p("after") + "\n");
    EXPECT_EQ(e2e::sha256_file(local.p("after")), pristine);
    EXPECT_EQ(e2e::sha256_file(host), pristine);

    EXPECT_EQ(qzsftps_remove_root("doc"), 0);
    expect_fds_back_to(before);
}

TEST_F(Sources, PipeRootIsReadOnceInOrder)
{
    const int before = open_fds();
    const std::string content = qzt::slurp(p("stream.bin"));
    ASSERT_EQ(content.size(), BIG);
    // A stream's size is unknown: 0. A second download finds it consumed.
    const plan pl = {{{"/", {"stream"}}}, {{"/stream", p("stream.bin"), 0, false}}, {"/stream"}};
    std::unique_ptr<pipe_feed> feed;
    const root_guard guard{"stream"};  // before the feed goes: its read end is closed first
    auto fresh_root = [&] {
        feed = std::make_unique<pipe_feed>(content);
        const int rc = qzsftps_add_root_fd("stream", feed->take_read_end(), "a pipe");
        EXPECT_EQ(rc, 0) << qzsftps_last_error();
        return rc == 0;
    };
    auto drop_root = [&] {
        EXPECT_EQ(qzsftps_remove_root("stream"), 0);
        feed.reset();  // the read end is closed: its thread has ended
    };
    each_client({c_, port_}, pl, fresh_root, drop_root);
    if (HasFailure())
        return;

    // Refused writes touch no byte of the stream: a download after them
    // gets all of it.
    ASSERT_TRUE(fresh_root());
    e2e::write_text(p("upload"), "new content\n");
    e2e::tempdir local("e2e-src-w");
    expect_writes_refused(c_, port_, single_file_writes("stream", p("upload")),
                          "get /stream " + local.p("after") + "\n");
    EXPECT_EQ(e2e::sha256_file(local.p("after")), e2e::sha256_file(p("stream.bin")));
    drop_root();

    // A first read elsewhere than at 0 is refused and consumes nothing: the
    // read in order from 0 that follows gets everything.
    ASSERT_TRUE(fresh_root());
    const std::string py = e2e::paramiko_python();
    if (!py.empty()) {
        e2e::tempdir work("e2e-src-pm");
        const e2e::run_result r = e2e::run({py, SCRIPT, "fetch", std::to_string(port_), c_.user, c_.password,
                                            work.path, "/stream@1000", "/stream"},
                                           120000);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(std::string("refused /stream@1000 ") + SEEK_TEXT + "\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("sha256 /stream " + e2e::sha256_file(p("stream.bin")) + " " + std::to_string(BIG)),
                  std::string::npos)
            << r.out;
    }
    drop_root();
    expect_fds_back_to(before);
}

TEST_F(Sources, StorageRootWithSlowListingsAndPipes)
{
    const int before = open_fds();
    const std::string t = p("tree");
    auto host = std::make_unique<store_host>();
    host->base = t;
    ASSERT_EQ(qzsftps_add_root_storage("store", &STORE_OPS, host.get()), 0) << qzsftps_last_error();
    const root_guard guard{"store", &host->releases};
    const std::string pristine = e2e::snapshot(t);
    auto file = [&](const std::string &rel) {
        struct stat sb;
        EXPECT_EQ(stat((t + "/" + rel).c_str(), &sb), 0) << rel;
        return want_file{"/store/" + rel, t + "/" + rel, static_cast<long long>(sb.st_size), true};
    };
    const plan pl = {
        {{"/", {"store"}},
         {"/store/", {"readme.txt", "big.bin", "docs", "pipes", "empty"}},
         {"/store/docs/", {"a.txt", "deep"}},
         {"/store/docs/deep/", {"c.bin"}},
         {"/store/pipes/", {"long.pipe", "note.pipe"}},
         {"/store/empty/", {}}},
        {file("readme.txt"), file("big.bin"), file("docs/deep/c.bin"), file("pipes/long.pipe"),
         file("pipes/note.pipe")},
        {}};
    each_client({c_, port_}, pl, [] { return true; }, [] {});
    EXPECT_GT(host->lists.load(), 0);
    EXPECT_GT(host->opens.load(), 0);

    e2e::write_text(p("upload"), "new content\n");
    const std::string up = p("upload");
    const std::vector<refused_write> writes = {
        {"put " + up + " /store/new.txt", "dest open \"/store/new.txt\""},
        {"put " + up + " /store/readme.txt", "dest open \"/store/readme.txt\""},
        {"put " + up + " /store/pipes/note.pipe", "dest open \"/store/pipes/note.pipe\""},
        {"mkdir /store/newdir", "remote mkdir \"/store/newdir\""},
        {"mkdir /store/docs/deep/x", "remote mkdir \"/store/docs/deep/x\""},
        {"rm /store/readme.txt", "remote delete /store/readme.txt"},
        {"rm /store/pipes/long.pipe", "remote delete /store/pipes/long.pipe"},
        {"rmdir /store/empty", "remote rmdir \"/store/empty\""},
        {"rename /store/readme.txt /store/r.txt", "remote rename \"/store/readme.txt\" to \"/store/r.txt\""},
        {"rename /store/docs /store/docs2", "remote rename \"/store/docs\" to \"/store/docs2\""},
        {"chmod 600 /store/big.bin", "remote setstat \"/store/big.bin\""},
        {"chmod 700 /store/docs", "remote setstat \"/store/docs\""},
        {"ln -s /store/readme.txt /store/link", "remote symlink file \"/store/readme.txt\" to \"/store/link\""},
    };
    expect_writes_refused(c_, port_, writes, "ls -l /store/\n");
    EXPECT_EQ(e2e::snapshot(t), pristine) << "the storage's tree changed";

    EXPECT_EQ(qzsftps_remove_root("store"), 0);
    // No callback is in progress: released at once, and only once.
    load::wait_until([&] { return host->releases.load() > 0; }, 20000);
    EXPECT_EQ(host->releases.load(), 1);
    host->join();
    expect_fds_back_to(before);
}

// ---- qzsftps-serve ----

// The tool shares a file and a pipe it inherited (as a shell's 3<file and
// 4< <(program) give them), and sftp downloads both.
TEST_F(Sources, ServeToolSharesInheritedDescriptors)
{
    if (!e2e::have_program("sftp"))
        GTEST_SKIP() << "OpenSSH client not installed";
    ASSERT_EQ(access(SERVE.c_str(), X_OK), 0) << SERVE << " not built";
    const int before = open_fds();
    const int file_fd = open(p("doc.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file_fd, 0);
    pipe_feed feed(qzt::slurp(p("stream.bin")));
    const int pipe_fd = feed.take_read_end();
    ASSERT_GE(pipe_fd, 0);
    e2e::tempdir tmp("e2e-src-serve");
    {
        e2e::child srv;
        srv.inherit = {file_fd, pipe_fd};
        const std::vector<std::string> argv = {SERVE,    "--listen", "127.0.0.1:0",
                                               "--root", "doc=fd:" + std::to_string(file_fd),
                                               "--root", "stream=fd:" + std::to_string(pipe_fd),
                                               "--user", c_.user,
                                               "--password-env", "QZT_SERVE_PW"};
        const bool started = e2e::spawn(&srv, argv, "", {"QZT_SERVE_PW=" + c_.password, "TMPDIR=" + tmp.path});
        // The tool has its copies: ours are closed, so that the pipe's end
        // is the tool's alone.
        close(file_fd);
        close(pipe_fd);
        ASSERT_TRUE(started);
        const std::string banner = e2e::wait_output(srv, "Press Ctrl-C to stop.", 60000);
        const int port = e2e::serve_port(banner);
        ASSERT_GT(port, 0) << banner << e2e::out_so_far(srv);
        EXPECT_NE(banner.find("/doc  ->  fd:" + std::to_string(file_fd)), std::string::npos) << banner;
        const e2e::run_result r =
            e2e::sftp_batch(c_, auth::password, port,
                            "ls -l /\nget /doc " + tmp.p("doc") + "\nget /stream " + tmp.p("stream") + "\n");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const auto top = parse_long_listing(sftp_section(r.out, "ls -l /"));
        EXPECT_EQ(top.size(), 2u) << r.out;
        EXPECT_EQ(value_or(top, "doc", -1), static_cast<long long>(BIG)) << r.out;
        EXPECT_EQ(value_or(top, "stream", -1), 0) << r.out;
        EXPECT_EQ(e2e::sha256_file(tmp.p("doc")), e2e::sha256_file(p("doc.bin")));
        EXPECT_EQ(e2e::sha256_file(tmp.p("stream")), e2e::sha256_file(p("stream.bin")));
        ASSERT_EQ(kill(srv.pid, SIGTERM), 0);
        const e2e::run_result done = e2e::finish(&srv, 60000);
        EXPECT_EQ(done.status, 0) << done.out << done.err;
    }
    feed.join();
    expect_fds_back_to(before);
}

} // namespace
