// A conn fed arbitrary bytes after a valid identification line. The input is
// split into reads at points chosen by its first byte, so packets that span
// reads (and the AES-CTR first-block path) are exercised. Properties: no
// crash or sanitizer report, `out` and `in` keep to their caps, a dead
// connection takes no more input.
#include "conn.h"
#include "keys.h"
#include "support/test_host_key.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (qzt::test_host_key() == nullptr)
        std::abort();
    const conn_env env = qzt::host_key_env();
    conn *c = conn_new(-1, "192.0.2.1", nullptr, &env);
    if (c == nullptr)
        return 0;
    conn_start(c);
    static const char line[] = "SSH-2.0-fuzz\r\n";
    conn_feed(c, reinterpret_cast<const uint8_t *>(line), sizeof line - 1);
    const size_t step = size ? (size_t)data[0] * 7 + 1 : 1;
    size_t off = size ? 1 : 0;
    while (off < size) {
        size_t n = size - off < step ? size - off : step;
        int rc = conn_feed(c, data + off, n);
        if (rc < 0 && !c->dead)
            std::abort();
        if (c->in.len > CONN_IN_MAX || c->out.len > CONN_OUT_MAX)
            std::abort();
        if (c->dead) {
            if (conn_feed(c, data, 1) != -1)
                std::abort();
            break;
        }
        conn_tick(c);
        wb_consume(&c->out, c->out.len);
        off += n;
    }
    conn_free(c);
    return 0;
}
