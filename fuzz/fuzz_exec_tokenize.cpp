// Fuzz target for the command tokenizer. Beyond "never crashes", it checks
// what must hold for every accepted command: the count is within bounds,
// every word fits its slot, and no word carries a byte that is refused in
// every quoting state (substitution characters, line breaks). The same input
// always gives the same result.
#include "exec.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {
exec_argv g_a, g_b;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    int max = 1 + data[0] % (EXEC_MAX_ARGS + 8); // also past the slots: must be clamped
    char cmd[8192];
    size_t n = size - 1 < sizeof cmd - 1 ? size - 1 : sizeof cmd - 1;
    std::memcpy(cmd, data + 1, n);
    cmd[n] = 0;

    char why[EXEC_REASON_CAP], why2[EXEC_REASON_CAP];
    int rc = exec_tokenize(cmd, g_a, max, why, sizeof why);
    int rc2 = exec_tokenize(cmd, g_b, max, why2, sizeof why2);
    if (rc != rc2)
        std::abort();
    if (rc < 0) {
        if (rc != -1 || std::memchr(why, 0, sizeof why) == nullptr || std::strcmp(why, why2) != 0)
            std::abort();
        return 0;
    }
    if (rc < 1 || rc > max || rc > EXEC_MAX_ARGS)
        std::abort();
    for (int i = 0; i < rc; i++) {
        const char *end = static_cast<const char *>(std::memchr(g_a[i], 0, EXEC_ARG_CAP));
        if (end == nullptr || std::strpbrk(g_a[i], "$`\n\r") != nullptr || std::strcmp(g_a[i], g_b[i]) != 0)
            std::abort();
    }
    return 0;
}
