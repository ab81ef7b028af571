// Load with the stock OpenSSH client: with the default limit of 16
// connections, 16 `sftp` processes log in at once and each downloads the
// same large file while a seventeenth connection receives the
// identification line and nothing else; every copy has the file's checksum
// and the counters add up to what the clients did. 64 MiB a client, in the
// sanitizer build too (a few seconds there).
#include "qzsftps.h"

#include "support/e2e.h"
#include "support/load.h"
#include "support/ssh_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int CLIENTS = 16;  // the default connection limit
constexpr uint64_t SIZE = 64ull << 20;
// Growth of this process's peak resident memory while the sixteen download:
// each connection's queues are bounded to a few tens of MiB (about 30 MiB
// each measured), far below holding the file.
constexpr long PEAK_GROWTH_MAX_KIB = CLIENTS * 48L * 1024;

TEST(LoadOpenSsh, SixteenDownloadsAtOnceAndTheSeventeenthIsRefused)
{
    if (!e2e::have_program("sftp") || !e2e::have_program("ssh-keygen"))
        GTEST_SKIP() << "OpenSSH client not installed";
    e2e::tempdir d("load-ossh");
    ASSERT_FALSE(d.path.empty());
    e2e::make_dir(d.p("share"));
    e2e::make_dir(d.p("client"));
    e2e::write_pattern(d.p("share/big.bin"), SIZE, 16);
    const std::string want = e2e::sha256_file(d.p("share/big.bin"));
    e2e::client c;
    c.user = "many";
    std::string pub;
    e2e::make_client_files(d.p("client"), &c, &pub);
    ASSERT_EQ(qzsftps_add_root("big", d.p("share").c_str()), 0) << qzsftps_last_error();
    ASSERT_EQ(qzsftps_add_pubkey("many", pub.c_str()), 0) << qzsftps_last_error();
    ASSERT_EQ(qzsftps_set_limits(CLIENTS, 600, 60), 0);
    std::string why;
    const int port = e2e::start_server(d.p("hostkey").c_str(), &why);
    ASSERT_GT(port, 0) << why;
    const std::string before = qzsftps_stats_json();

    // Each client logs in, then waits in a local command until the test says
    // go, so that all sixteen hold their connection when the seventeenth comes.
    const std::string go = d.p("go");
    std::vector<std::unique_ptr<e2e::child>> kids;
    for (int i = 0; i < CLIENTS; i++) {
        const std::string batch = "!sh -c 'i=0; while [ ! -e " + go + " ] && [ $i -lt 4800 ]; do sleep 0.05; i=$((i+1)); done'\n"
                                  "get /big/big.bin " + d.p("client/got" + std::to_string(i)) + "\n";
        std::vector<std::string> argv = {"sftp"};
        for (const auto &o : e2e::ssh_opts(c, e2e::auth::key))
            argv.push_back(o);
        argv.insert(argv.end(), {"-P", std::to_string(port), "-b", "-", "127.0.0.1"});
        kids.push_back(std::make_unique<e2e::child>());
        ASSERT_TRUE(e2e::spawn(kids.back().get(), argv, batch, e2e::ssh_env(c, e2e::auth::key)));
    }
    ASSERT_TRUE(load::wait_until([] { return qzsftps_client_count() == CLIENTS; }, 60000))
        << qzsftps_client_count() << " clients connected";
    // Logged in as well: the subsystem was opened by every one.
    ASSERT_TRUE(load::wait_until([] { return load::log_count("name=sftp", "user=many") >= CLIENTS; }, 60000));

    EXPECT_EQ(load::refused_view(port), "SSH-2.0-qzsshs_1.0\r\n");
    EXPECT_TRUE(load::wait_until([] { return load::log_count("refused 127.0.0.1: too many connections") >= 1; }, 60000));
    EXPECT_EQ(qzsftps_client_count(), CLIENTS);

    const long rss0 = e2e::rss_kib();
    e2e::reset_peak_rss();
    const auto t0 = std::chrono::steady_clock::now();
    e2e::write_text(go, "");
    for (int i = 0; i < CLIENTS; i++) {
        SCOPED_TRACE("client " + std::to_string(i));
        e2e::run_result r = e2e::finish(kids[static_cast<size_t>(i)].get(), 300000);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(e2e::sha256_file(d.p("client/got" + std::to_string(i))), want);
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("%d x %llu MiB in %.2f s (%.0f MiB/s together), peak server memory growth %ld KiB\n", CLIENTS,
           static_cast<unsigned long long>(SIZE >> 20), secs, CLIENTS * (SIZE >> 20) / secs,
           e2e::peak_rss_kib() - rss0);
    if (!e2e::SANITIZED) {  // whose quarantine of freed memory inflates the figure
        EXPECT_LT(e2e::peak_rss_kib() - rss0, PEAK_GROWTH_MAX_KIB) << "server memory not bounded";
    }
    ASSERT_TRUE(load::wait_until([] { return qzsftps_client_count() == 0; }, 60000));
    const std::string after = qzsftps_stats_json();
    EXPECT_EQ(load::counter(after, "bytes_read") - load::counter(before, "bytes_read"),
              static_cast<long long>(CLIENTS * SIZE));
    EXPECT_EQ(load::counter(after, "sessions") - load::counter(before, "sessions"), CLIENTS);
    EXPECT_EQ(load::counter(after, "errors"), load::counter(before, "errors"));

    qzsftps_stop();
    qzsftps_remove_root("big");
    qzsftps_remove_user("many");
}

} // namespace
