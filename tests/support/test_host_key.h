// test_host_key — a fresh Ed25519 host key for the tests, benchmarks and
// fuzz targets that drive a conn without a running server, handed to the
// connection through conn_env's host_key hook. It is made once per process
// in a private temporary folder, which is removed again at once.
#pragma once

#include "conn.h"
#include "keys.h"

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

// Hooks whose only one set is the host key, the harness's own Ed25519 key
// (no RSA key): for connections that otherwise use the server's defaults.
inline conn_env host_key_env()
{
    conn_env e{};
    e.host_key = [](void *, int want_rsa) -> const hostkey * { return want_rsa ? nullptr : test_host_key(); };
    return e;
}
} // namespace qzt
