// The counters of a freshly loaded library: alone in its program so that no
// other test has produced traffic before it.
#include "qzsftps.h"

#include "support/sftp_client.h"

#include <gtest/gtest.h>

#include <string>

TEST(SftpStatsFresh, AllZeroBeforeAnyTraffic)
{
    EXPECT_STREQ(qzsftps_stats_json(),
                 "{\"requests\":0,\"denied\":0,\"bytes_read\":0,\"bytes_out\":0,"
                 "\"sessions\":0,\"errors\":0,\"roots\":0}");
    sftpc::tree t;
    ASSERT_EQ(qzsftps_add_root("docs", t.docs().c_str()), 0);
    // One offline run: a session, the INIT and a write refused. Out go the
    // VERSION (93 bytes: it announces limits@, statvfs@ and fstatvfs@openssh.com)
    // and the STATUS (39 bytes).
    const char *hex = qzsftps_exercise_hex("00000005010000000300000009060000000700000000");
    ASSERT_NE(hex, nullptr);
    EXPECT_STREQ(qzsftps_stats_json(),
                 "{\"requests\":2,\"denied\":1,\"bytes_read\":0,\"bytes_out\":132,"
                 "\"sessions\":1,\"errors\":1,\"roots\":1}");
    EXPECT_EQ(qzsftps_remove_root("docs"), 0);
}
