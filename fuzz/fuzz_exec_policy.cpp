// Fuzz target for the allow-list policy against a small real tree. The
// property that matters: whatever the command, an allowed result runs one of
// the configured programs, and every argument that names a host path (all
// of them start with "/": no pattern token here admits such text otherwise)
// lies inside a share root, as does the working directory.
//
// Tree: T/docs/{a.txt, sub/b.txt, in -> a.txt, out -> T/outside, sib -> T/docs2}
//       T/outside/secret, T/docs2/c, T/one.txt
// Roots: docs (folder), one (single file), gone (missing).
#include "exec.h"
#include "server.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

exec_argv g_argv;
std::string g_t, g_docs, g_one;

void touch(const std::string &p)
{
    FILE *f = std::fopen(p.c_str(), "w");
    if (f == nullptr)
        std::abort();
    std::fputs("x\n", f);
    std::fclose(f);
}

void remove_tree()
{
    for (const char *f : {"/docs/a.txt", "/docs/sub/b.txt", "/docs/in", "/docs/out", "/docs/sib",
                          "/outside/secret", "/docs2/c", "/one.txt"})
        unlink((g_t + f).c_str());
    for (const char *d : {"/docs/sub", "/docs", "/outside", "/docs2", ""})
        rmdir((g_t + d).c_str());
}

void setup()
{
    char tmpl[] = "/tmp/qz-fuzz-exec-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        std::abort();
    char *r = realpath(tmpl, nullptr);
    if (r == nullptr)
        std::abort();
    g_t = r;
    std::free(r);
    for (const char *d : {"/docs", "/docs/sub", "/outside", "/docs2"})
        mkdir((g_t + d).c_str(), 0755);
    touch(g_t + "/docs/a.txt");
    touch(g_t + "/docs/sub/b.txt");
    touch(g_t + "/outside/secret");
    touch(g_t + "/docs2/c");
    touch(g_t + "/one.txt");
    if (symlink("a.txt", (g_t + "/docs/in").c_str()) != 0
        || symlink((g_t + "/outside").c_str(), (g_t + "/docs/out").c_str()) != 0
        || symlink((g_t + "/docs2").c_str(), (g_t + "/docs/sib").c_str()) != 0)
        std::abort();
    std::atexit(remove_tree);
    g_docs = g_t + "/docs";
    g_one = g_t + "/one.txt";

    g_init();
    plat_lock lk(G.mu);
    struct { const char *name; std::string path; int is_file; } roots[] = {
        {"docs", g_docs, 0}, {"one", g_one, 1}, {"gone", g_t + "/missing", 0}};
    G.nroots = 0;
    for (auto &e : roots) {
        share_root &s = G.roots[G.nroots++];
        std::snprintf(s.name, sizeof s.name, "%s", e.name);
        std::snprintf(s.path, sizeof s.path, "%s", e.path.c_str());
        s.is_file = e.is_file;
    }
    const char *rules[][3] = {
        {"*", "/bin/cat", "@path -n @int"},
        {"*", "/bin/ls", "@word @path -l"},
        {"fz", "/usr/bin/du", "-s -h @path"},
        {"fz", "/bin/cat", "@path"},
    };
    G.nrules = 0;
    for (auto &e : rules) {
        exec_rule &x = G.rules[G.nrules++];
        std::snprintf(x.user, sizeof x.user, "%s", e[0]);
        std::snprintf(x.argv0, sizeof x.argv0, "%s", e[1]);
        std::snprintf(x.pattern, sizeof x.pattern, "%s", e[2]);
    }
}

bool inside(const char *p)
{
    return under(g_docs.c_str(), p) || std::strcmp(p, g_one.c_str()) == 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const char *user = (data[0] & 1) != 0 ? "fz" : "other";
    char cmd[4097];
    size_t n = size - 1 < sizeof cmd - 1 ? size - 1 : sizeof cmd - 1;
    std::memcpy(cmd, data + 1, n);
    cmd[n] = 0;

    char cwd[1024], why[EXEC_REASON_CAP];
    int argc = -1;
    if (exec_policy(user, cmd, g_argv, &argc, cwd, sizeof cwd, why, sizeof why) != 0) {
        if (std::memchr(why, 0, sizeof why) == nullptr)
            std::abort();
        return 0;
    }
    if (argc < 1 || argc > EXEC_MAX_ARGS)
        std::abort();
    if (std::strcmp(g_argv[0], "/bin/cat") != 0 && std::strcmp(g_argv[0], "/bin/ls") != 0
        && std::strcmp(g_argv[0], "/usr/bin/du") != 0)
        std::abort();
    if (std::strcmp(user, "fz") != 0 && std::strcmp(g_argv[0], "/usr/bin/du") == 0)
        std::abort();
    for (int i = 1; i < argc; i++)
        if (g_argv[i][0] == '/' && !inside(g_argv[i]))
            std::abort();
    if (std::strcmp(cwd, g_docs.c_str()) != 0 && std::strcmp(cwd, g_t.c_str()) != 0)
        std::abort();
    return 0;
}
