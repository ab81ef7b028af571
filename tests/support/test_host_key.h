// test_host_key — fresh Ed25519 host keys for the tests, benchmarks and fuzz
// targets that drive a conn without a running server: one the harness keeps
// to itself (test_host_key, which in-memory connections are handed through
// conn_env), and one in G.ed for those that use the server's own hooks. Each
// is made once per process in a private temporary folder, which is removed
// again at once.
#pragma once

#include "keys.h"
#include "server.h"

#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace qzt {

// Makes a fresh key into *k; true once it holds one.
inline bool make_test_host_key(hostkey *k)
{
    char dir[] = "/tmp/qzt-hk-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return false;
    const std::string path = std::string(dir) + "/key";  // the loader creates it
    char err[256] = "";
    key_free(k);
    const bool ok = key_load_or_create_ed25519(path.c_str(), k, err, sizeof err) == 0;
    unlink(path.c_str());
    rmdir(dir);
    return ok;
}

// The harness's own key; NULL when it could not be made.
inline const hostkey *test_host_key()
{
    static hostkey k{};
    static const bool done = make_test_host_key(&k);
    return done ? &k : nullptr;
}

// true once G.ed holds the key.
inline bool load_test_host_key()
{
    static bool done = false;
    g_init();
    if (!done)
        done = make_test_host_key(&G.ed);
    return done;
}

} // namespace qzt
