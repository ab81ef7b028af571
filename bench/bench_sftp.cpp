// SFTP session throughput without a network: READ of a 256 MiB file in
// 261,120-byte requests (16 in flight, as a pipelining client sends them),
// and READDIR of a folder of 10,000 names, from a path root and from a
// storage root whose callbacks answer from a table built once (so what is
// measured is the library's side of a storage listing, not the host's).
#include "sftp_roots.h"
#include "sftp_sess.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t BIG = 256u << 20;
constexpr uint32_t CHUNK = 261120;
constexpr int NAMES = 10000;

// The storage root's whole tree: the top and one folder of NAMES empty
// files, named and described as the path root's, answered from memory.
struct table {
    std::vector<std::string> names;
    qzsftps_stat file{QZSFTPS_FILE, 0, 0, 0644};
    qzsftps_stat folder{QZSFTPS_FOLDER, 0, 0, 0755};
};

int table_stat(void *ctx, const char *path, qzsftps_stat *out)
{
    const auto *t = static_cast<const table *>(ctx);
    if (path[0] != '\0' && strcmp(path, "d10000") != 0)
        return -1;
    *out = t->folder;
    return 0;
}

int table_list(void *ctx, const char *path, int (*emit)(void *, const char *, const qzsftps_stat *),
               void *lc)
{
    const auto *t = static_cast<const table *>(ctx);
    if (strcmp(path, "d10000") != 0)
        return -1;
    for (const std::string &n : t->names)
        if (emit(lc, n.c_str(), &t->file) != 0)
            break;
    return 0;
}

int table_open(void *, const char *)
{
    return -1;
}

int rm_one(const char *path, const struct stat *, int, struct FTW *)
{
    return ::remove(path);
}

struct fixture {
    std::string base;
    table tab;
    fixture()
    {
        char tmpl[] = "/tmp/qzsftps-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            abort();
        base = tmpl;
        mkdir((base + "/d10000").c_str(), 0755);
        char name[32];
        for (int i = 0; i < NAMES; i++) {
            snprintf(name, sizeof name, "n%05d", i);
            tab.names.emplace_back(name);
            int fd = open((base + "/d10000/" + name).c_str(), O_CREAT | O_WRONLY, 0644);
            if (fd >= 0)
                close(fd);
        }
        struct stat st {};
        if (stat((base + "/d10000").c_str(), &st) == 0)
            tab.file.mtime = tab.folder.mtime = st.st_mtime;
        int fd = open((base + "/big").c_str(), O_CREAT | O_WRONLY, 0644);
        std::vector<char> buf(1 << 20);
        for (size_t i = 0; i < buf.size(); i++)
            buf[i] = static_cast<char>(i * 131);
        for (size_t done = 0; fd >= 0 && done < BIG; done += buf.size())
            if (write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size()))
                abort();
        if (fd >= 0)
            close(fd);
        static constexpr qzsftps_storage OPS = {table_stat, table_list, table_open, nullptr};
        if (roots_add("b", base.c_str()) != 0 || roots_add_storage("s", &OPS, &tab) != 0)
            abort();
    }
    ~fixture()
    {
        roots_remove("s");
        roots_remove("b");
        nftw(base.c_str(), rm_one, 16, FTW_DEPTH | FTW_PHYS);
    }
};

fixture &fx()
{
    static fixture f;
    return f;
}

void put32(std::string &b, uint32_t v)
{
    for (int i = 3; i >= 0; i--)
        b += static_cast<char>(v >> (8 * i));
}

std::string pkt(uint8_t type, uint32_t id, const std::string &args)
{
    std::string b;
    put32(b, static_cast<uint32_t>(5 + args.size()));
    b += static_cast<char>(type);
    put32(b, id);
    return b + args;
}

std::string sstr(const std::string &s)
{
    std::string b;
    put32(b, static_cast<uint32_t>(s.size()));
    return b + s;
}

// Feeds and drains completely; returns the last reply body (for handles).
std::string feed(sftp_sess *s, const std::string &in, size_t *total = nullptr)
{
    int rc = sess_feed(s, reinterpret_cast<const uint8_t *>(in.data()), in.size());
    std::string last;
    for (;;) {
        size_t n;
        const uint8_t *p = sess_out(s, &n);
        if (total != nullptr)
            *total += n;
        if (n >= 4 && total == nullptr)
            last.assign(reinterpret_cast<const char *>(p) + 4, n - 4);
        sess_out_consume(s, n);
        if (rc != 1)
            break;
        rc = sess_feed(s, nullptr, 0);
    }
    if (rc < 0)
        abort();
    return last;
}

sftp_sess *session()
{
    sftp_sess *s = sess_new("bench", nullptr);
    std::string init;
    put32(init, 5);
    init += '\1';
    put32(init, 3);
    feed(s, init);
    return s;
}

std::string handle_of(const std::string &reply)
{
    if (reply.size() != 13 || reply[0] != 102)
        abort();
    return reply.substr(9, 4);
}

// Up to n READs of CHUNK bytes of handle h from *off on (ids from *id),
// as one client write; both are advanced.
std::string read_batch(const std::string &h, int n, uint64_t *off, uint32_t *id)
{
    std::string batch;
    for (int i = 0; i < n && *off < BIG; i++, *off += CHUNK) {
        std::string a = sstr(h);
        put32(a, static_cast<uint32_t>(*off >> 32));
        put32(a, static_cast<uint32_t>(*off));
        put32(a, CHUNK);
        batch += pkt(5, (*id)++, a);
    }
    return batch;
}

void BM_ReadBigFile(benchmark::State &state)
{
    fx();
    sftp_sess *s = session();
    std::string h = handle_of(feed(s, pkt(3, 1, sstr("/b/big") + std::string("\0\0\0\1\0\0\0\0", 8))));
    const int inflight = 16;
    for (auto _ : state) {
        size_t total = 0;
        uint32_t id = 10;
        for (uint64_t off = 0; off < BIG;) {
            const std::string batch = read_batch(h, inflight, &off, &id);
            feed(s, batch, &total);
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(BIG));
    sess_free(s);
}
BENCHMARK(BM_ReadBigFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same READs handed to a channel-like output that is emptied as the
// engine sends it: arg 0 queues each reply and copies it there (as a
// channel write does), arg 1 writes it there in place (the bound sink).
struct chan_out {
    std::vector<uint8_t> buf = std::vector<uint8_t>(8u << 20);
    size_t len = 0;
    static uint8_t *reserve(void *c, int n)
    {
        auto *o = static_cast<chan_out *>(c);
        if (o->len + static_cast<size_t>(n) > o->buf.size())
            o->len = 0; // sent
        return o->buf.data() + o->len;
    }
    static int commit(void *c, int n)
    {
        static_cast<chan_out *>(c)->len += static_cast<size_t>(n);
        return n;
    }
    static int room(void *) { return INT_MAX; }
};

void BM_ReadBigFileIntoChannel(benchmark::State &state)
{
    fx();
    sftp_sess *s = session();
    chan_out out;
    s->chan = &out;
    std::string h = handle_of(feed(s, pkt(3, 1, sstr("/b/big") + std::string("\0\0\0\1\0\0\0\0", 8))));
    if (state.range(0) == 1)
        sess_set_sink(s, chan_out::reserve, chan_out::commit, chan_out::room);
    const int inflight = 16;
    for (auto _ : state) {
        uint32_t id = 10;
        for (uint64_t off = 0; off < BIG;) {
            const std::string batch = read_batch(h, inflight, &off, &id);
            int rc = sess_feed(s, reinterpret_cast<const uint8_t *>(batch.data()), batch.size());
            for (;;) {
                size_t n;
                const uint8_t *p = sess_out(s, &n);
                if (n > 0)
                    std::memcpy(chan_out::reserve(&out, static_cast<int>(n)), p, n);
                chan_out::commit(&out, static_cast<int>(n));
                sess_out_consume(s, n);
                if (rc != 1)
                    break;
                rc = sess_feed(s, nullptr, 0);
            }
            if (rc < 0)
                abort();
        }
        benchmark::DoNotOptimize(out.len);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(BIG));
    sess_free(s);
}
BENCHMARK(BM_ReadBigFileIntoChannel)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// OPENDIR, READDIR until EOF, CLOSE of the folder at vpath: the names
// listed ("." and ".." among them). Ids go on from *id.
int64_t list_folder(sftp_sess *s, const std::string &vpath, uint32_t *id)
{
    int64_t names = 0;
    std::string h = handle_of(feed(s, pkt(11, (*id)++, sstr(vpath))));
    for (int i = 0; i < 1000; i++) {
        std::string r = feed(s, pkt(12, (*id)++, sstr(h)));
        if (r[0] != 104)
            break;
        names += (static_cast<uint8_t>(r[5]) << 24) | (static_cast<uint8_t>(r[6]) << 16) |
                 (static_cast<uint8_t>(r[7]) << 8) | static_cast<uint8_t>(r[8]);
    }
    feed(s, pkt(4, (*id)++, sstr(h)));
    if (names != NAMES + 2)
        abort();
    return names;
}

const char *const FOLDERS[] = {"/b/d10000", "/s/d10000"};

// Arg 0: the path root, arg 1: the storage root.
void BM_ReaddirTenThousand(benchmark::State &state)
{
    fx();
    sftp_sess *s = session();
    const std::string vpath = FOLDERS[state.range(0)];
    state.SetLabel(state.range(0) == 0 ? "path root" : "storage root");
    uint32_t id = 1;
    int64_t names = 0;
    for (auto _ : state)
        names += list_folder(s, vpath, &id);
    state.SetItemsProcessed(names);
    sess_free(s);
}
BENCHMARK(BM_ReaddirTenThousand)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

double now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Both listings in every iteration, taking turns at going first, so that a
// change of the machine's load falls on both: path_ms and storage_ms per
// listing, and storage_over_path, the ratio of their sums.
void BM_ReaddirStorageOverPath(benchmark::State &state)
{
    fx();
    sftp_sess *s = session();
    uint32_t id = 1;
    double ms[2] = {0, 0};
    int turn = 0;
    for (auto _ : state) {
        for (int k = 0; k < 2; k++) {
            const int which = (turn + k) % 2;
            const double t0 = now_ms();
            benchmark::DoNotOptimize(list_folder(s, FOLDERS[which], &id));
            ms[which] += now_ms() - t0;
        }
        turn ^= 1;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["path_ms"] = ms[0] / n;
    state.counters["storage_ms"] = ms[1] / n;
    state.counters["storage_over_path"] = ms[0] > 0 ? ms[1] / ms[0] : 0;
    sess_free(s);
}
BENCHMARK(BM_ReaddirStorageOverPath)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
