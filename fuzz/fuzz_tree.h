// fuzz_tree — the private folder that holds a fuzz target's fixture tree:
// made under /tmp on first use, canonical (no link in its path), and removed
// with everything in it when the fuzzer exits. Aborts when it cannot be made.
#pragma once

#include <ftw.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz_tree_detail {

inline std::string base;

inline int rm_one(const char *path, const struct stat *, int, struct FTW *)
{
    return ::remove(path);
}

inline void cleanup()
{
    if (!base.empty())
        nftw(base.c_str(), rm_one, 16, FTW_DEPTH | FTW_PHYS);
}

} // namespace fuzz_tree_detail

inline const std::string &fuzz_tree_base()
{
    using namespace fuzz_tree_detail;
    if (base.empty()) {
        char tmpl[] = "/tmp/qzsftps-fuzz-XXXXXX";
        char canon[4096];
        if (mkdtemp(tmpl) == nullptr || realpath(tmpl, canon) == nullptr)
            abort();
        base = canon;
        atexit(cleanup);
    }
    return base;
}
