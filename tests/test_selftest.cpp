// The known-answer self-test with the real primitives.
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
