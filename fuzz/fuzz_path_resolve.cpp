// path_resolve on arbitrary bytes against a small tree with links inside
// and outside the root; checks the confinement invariants on every result.
#include "fuzz_tree.h"
#include "sftp_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Host path of the one registered root. It is set once at start-up, and each result's host path is
// checked against it.
std::string g_real;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const std::string b = fuzz_tree_base();
    mkdir((b + "/r").c_str(), 0755);
    mkdir((b + "/r/a").c_str(), 0755);
    mkdir((b + "/r/a/b").c_str(), 0755);
    mkdir((b + "/x").c_str(), 0755);
    // `ab` and `a/up` resolve within the root (`a/up` to the root itself), `out` and the absolute
    // `abs` lead outside it, and `loop` points at itself, so it never resolves.
    if (symlink("a/b", (b + "/r/ab").c_str()) != 0 || symlink("../x", (b + "/r/out").c_str()) != 0 ||
        symlink("..", (b + "/r/a/up").c_str()) != 0 || symlink("loop", (b + "/r/loop").c_str()) != 0 ||
        symlink(b.c_str(), (b + "/r/abs").c_str()) != 0)
        perror("symlink");
    g_real = b + "/r";
    roots_add("r", g_real.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    int mode = data[0] & 1 ? PR_NOFOLLOW : PR_FOLLOW;
    static sftp_res r;
    // Byte 0 only picks the link mode. The path is the rest, unterminated, so its length goes
    // along and may be 0.
    int rc = path_resolve(reinterpret_cast<const char *>(data + 1), size - 1, mode, &r);
    if (rc == PR_OK) {
        if (r.vpath[0] != '/')
            abort();
        // The virtual root "/" lies above the shares, so it must carry no host path.
        if (r.vroot) {
            if (r.host[0] != '\0' || strcmp(r.vpath, "/") != 0)
                abort();
        } else if (!inside(g_real.c_str(), r.host) || strncmp(r.vpath, "/r", 2) != 0) {
            abort();
        }
    } else if (rc != PR_BAD && rc != PR_MISSING && rc != PR_ESCAPE) {
        abort();
    }
    return 0;
}
