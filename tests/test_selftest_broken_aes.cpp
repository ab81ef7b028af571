// The self-test with a broken AES block function. This file supplies its
// own qz_aes_setkey and qz_aes_encrypt, so the linker never takes the
// engine's AES object from the static library (a duplicate definition would
// fail the link, which is the point: the seam must stay clean).
#include "crypto.h"
#include "qzsshs.h"
#include "server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

void qz_aes_setkey(qz_aes_ctx *c, const uint8_t *, int keybits)
{
    std::memset(c, 0, sizeof *c);
    c->nr = keybits / 32 + 6;
}

// Wrong on purpose: the "ciphertext" is the plaintext.
void qz_aes_encrypt(const qz_aes_ctx *, const uint8_t in[16], uint8_t out[16])
{
    std::memmove(out, in, 16);
}

TEST(SelftestBrokenAes, FailsAndNamesTheLastFailingTest)
{
    set_err("%s", "sentinel");
    // AES-128, AES-256 and GCM fail; GCM is the last of them, and the later
    // tests pass without overwriting it.
    EXPECT_EQ(qzsshs_selftest(), -7);
    EXPECT_EQ(std::string(qzsshs_last_error()), "selftest: gcm");
}
