// Private-key files from arbitrary bytes: the body parser for both key types,
// and the armour reader over the same bytes taken as text.
#include "keys.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    (void)key_test_parse(data, size);

    auto *txt = static_cast<char *>(std::malloc(size + 1));
    auto *bin = static_cast<uint8_t *>(std::malloc(size + 1));
    if (txt != nullptr && bin != nullptr) {
        std::memcpy(txt, data, size);
        txt[size] = 0;
        int n = openssh_unarmor(txt, bin, size + 1);
        if (n >= 0)
            (void)key_test_parse(bin, (size_t)n);
    }
    std::free(txt);
    std::free(bin);
    return 0;
}
