// Authorized-key lines from arbitrary text. An accepted line's blob must keep
// to its bounds; the same bytes then serve as a signature blob for it.
#include "keys.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    auto *line = static_cast<char *>(std::malloc(size + 1));
    if (line == nullptr)
        return 0;
    std::memcpy(line, data, size);
    line[size] = 0;
    authkey a;
    if (key_parse_authorized(line, &a) == 0) {
        if (a.bloblen < 1 || a.bloblen > KEY_BLOB_MAX || (a.type != KEY_ED25519 && a.type != KEY_RSA))
            std::abort();
        const char *alg = a.type == KEY_ED25519 ? "ssh-ed25519" : "rsa-sha2-256";
        (void)key_verify(a.blob, a.bloblen, alg, data, size, data, size);
    }
    std::free(line);
    return 0;
}
