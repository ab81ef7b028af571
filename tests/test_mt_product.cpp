// The exported interface from many host threads at once: racing starts (one
// wins, the others are told "already running"), racing stops, queries and
// configuration calls throughout, and a client downloading while the host
// reconfigures — the kind of use an app with a UI thread and a service
// thread makes of the library.
#include "qzsftps.h"

#include "support/e2e.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs three rounds against one process-wide server: four threads race to start it, one client
// downloads, four threads race to stop it. Two background threads query and reconfigure across all
// the rounds until done is set. Each race is joined before its results are checked, so the
// assertions look at a settled state.
TEST(ProductThreads, RacingStartsStopsQueriesAndConfiguration)
{
    e2e::tempdir d("mt-product");
    ASSERT_FALSE(d.path.empty());
    e2e::make_dir(d.p("share"));
    e2e::make_dir(d.p("client"));
    e2e::write_pattern(d.p("share/blob"), 3u << 20, 3);
    const std::string want = e2e::sha256_file(d.p("share/blob"));
    ASSERT_EQ(qzsftps_add_root("mt", d.p("share").c_str()), 0) << qzsftps_last_error();
    ASSERT_EQ(qzsftps_add_user("mt", "mt-pass"), 0);
    e2e::client c;
    c.user = "mt";
    c.password = "mt-pass";
    std::string pub;
    const bool have_sftp = e2e::have_program("sftp") && e2e::have_program("ssh-keygen");
    // Without both programs the download is skipped, but the start and stop races are still
    // checked.
    if (have_sftp)
        e2e::make_client_files(d.p("client"), &c, &pub);
    const std::string hk = d.p("hostkey");

    std::atomic<bool> done{false};
    // Queries and configuration from other host threads all along.
    std::thread queries([&] {
        for (int i = 0; i < 200000 && !done.load(); i++) {
            (void)qzsftps_is_running();
            (void)qzsftps_port();
            (void)qzsftps_client_count();
            (void)qzsftps_stats_json();
            (void)qzsftps_root_count();
        }
    });
    std::thread config([&] {
        for (int i = 0; i < 100000 && !done.load(); i++) {
            // Names cycle through tmp0 to tmp7, and the root is "extra", so this churn never
            // removes the "mt" user or root that the download depends on.
            const std::string u = "tmp" + std::to_string(i % 8);
            (void)qzsftps_add_user(u.c_str(), "x");
            (void)qzsftps_remove_user(u.c_str());
            (void)qzsftps_allow_cidr("10.9.0.0/16");
            (void)qzsftps_clear_cidr();
            (void)qzsftps_set_limits(16, 600, 60);
            (void)qzsftps_add_root("extra", d.p("share").c_str());
            (void)qzsftps_remove_root("extra");
        }
    });

    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        constexpr int N = 4;
        std::atomic<int> ok{0}, busy{0}, other{0};
        std::vector<std::thread> starters;
        for (int t = 0; t < N; t++)
            starters.emplace_back([&] {
                // Port 0 lets the system choose a free port, so it has to be read back in each
                // round.
                int rc = qzsftps_start("127.0.0.1", 0, hk.c_str());
                (rc == 0 ? ok : rc == -2 ? busy : other)++;
            });
        for (auto &t : starters)
            t.join();
        EXPECT_EQ(ok.load(), 1);
        // No stop runs until the starters are joined, so with N = 4 one call wins and the other
        // three must find the server running.
        EXPECT_EQ(busy.load(), N - 1);
        EXPECT_EQ(other.load(), 0) << qzsftps_last_error();
        ASSERT_EQ(qzsftps_is_running(), 1);
        const int port = qzsftps_port();
        EXPECT_GT(port, 0);

        if (have_sftp) {
            // A new file name per round keeps an earlier round's download from satisfying the hash
            // check.
            const std::string got = d.p("client/got" + std::to_string(round));
            e2e::run_result r = e2e::sftp_batch(c, e2e::auth::password, port, "get /mt/blob " + got + "\n", {}, 120000);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(e2e::sha256_file(got), want);
        }

        std::vector<std::thread> stoppers;
        // Overlapping stops must all return, and afterwards the server reports not running and
        // port 0.
        for (int t = 0; t < N; t++)
            stoppers.emplace_back([] { qzsftps_stop(); });
        for (auto &t : stoppers)
            t.join();
        EXPECT_EQ(qzsftps_is_running(), 0);
        EXPECT_EQ(qzsftps_port(), 0);
    }
    // Ends both background loops before their joins; the root and user go last, once nothing else
    // is using the configuration.
    done.store(true);
    queries.join();
    config.join();
    qzsftps_remove_root("mt");
    qzsftps_remove_user("mt");
}

} // namespace
