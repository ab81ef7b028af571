// test_host_key — a fresh Ed25519 host key in G.ed for the tests, benchmarks
// and fuzz targets that drive a conn without a running server. Made once per
// process in a private temporary folder, which is removed again at once.
#pragma once

#include "keys.h"
#include "server.h"

#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace qzt {

// true once G.ed holds the key.
inline bool load_test_host_key()
{
    static bool done = false;
    g_init();
    if (done)
        return true;
    char dir[] = "/tmp/qzt-hk-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return false;
    const std::string path = std::string(dir) + "/key";  // the loader creates it
    char err[256] = "";
    key_free(&G.ed);
    done = key_load_or_create_ed25519(path.c_str(), &G.ed, err, sizeof err) == 0;
    unlink(path.c_str());
    rmdir(dir);
    return done;
}

} // namespace qzt
