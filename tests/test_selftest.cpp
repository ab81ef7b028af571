// The known-answer self-test with the real primitives, on the processor's
// instructions and on the portable code.
#include "crypto.h"
#include "qzsshs.h"
#include "server.h"

#include <gtest/gtest.h>

#include <string>

TEST(Selftest, PassesAndLeavesTheErrorTextAlone)
{
    set_err("%s", "sentinel: untouched");
    EXPECT_EQ(qzsshs_selftest(), 0);
    EXPECT_EQ(std::string(qzsshs_last_error()), "sentinel: untouched");
    // A second run is just as clean: nothing is cached between runs.
    EXPECT_EQ(qzsshs_selftest(), 0);
    EXPECT_EQ(std::string(qzsshs_last_error()), "sentinel: untouched");
}

TEST(Selftest, PassesOnThePortablePathToo)
{
    set_err("%s", "sentinel: untouched");
    qz_crypto_force_portable(1);
    const int rc = qzsshs_selftest();
    qz_crypto_force_portable(0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(std::string(qzsshs_last_error()), "sentinel: untouched");
}
