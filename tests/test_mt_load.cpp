// Many clients at once against the server running in this process while
// other host threads change everything the exported interface can change:
// roots, users, keys and allow-list entries are added and removed, limits
// set, counters, fingerprints and the error text read, and the server is
// stopped and started again under the clients' feet. Under ThreadSanitizer
// (the test command runs every test_mt_* there) this is the race detector's
// view of the whole product; in every build it shows that a client either
// gets exactly the file's content or a clean failure, and that nothing is
// left running or counted once the host has stopped.
#include "qzsftps.h"
#include "qzsshs.h"

#include "support/e2e.h"
#include "support/load.h"
#include "support/sftp_remote.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int CLIENTS = e2e::SANITIZED ? 6 : 12;
// Bounds that only a hang reaches: sessions a client runs while the restarts
// go on, and its waits of 5 ms for a server between a stop and a start.
constexpr int SESSIONS_MAX = 20000;
constexpr int WAITS_MAX = 24000;
constexpr int CYCLES = e2e::SANITIZED ? 6 : 12;
constexpr uint64_t BLOB = 300000;  // a few READs of 64 KiB, the last one short
const std::vector<std::string> WANT_NAMES = {".", "..", "blob", "sub"};

TEST(MtLoad, ClientsWhileTheHostChangesEverythingAndRestarts)
{
    e2e::tempdir d("mt-load");
    ASSERT_FALSE(d.path.empty());
    e2e::make_dir(d.p("main"));
    e2e::make_dir(d.p("main/sub"));
    e2e::make_dir(d.p("other"));
    e2e::write_pattern(d.p("main/blob"), BLOB, 5);
    e2e::write_text(d.p("main/sub/a.txt"), "alpha\n");
    const std::string want = e2e::sha256_file(d.p("main/blob"));
    ASSERT_EQ(qzsftps_add_root("main", d.p("main").c_str()), 0) << qzsftps_last_error();
    qzt::user_key key;
    ASSERT_TRUE(qzt::user_key::make_ed25519(key));
    ASSERT_EQ(qzsftps_add_user("mtl", "mtl-pass"), 0) << qzsftps_last_error();
    ASSERT_EQ(qzsftps_add_pubkey("mtl", key.line.c_str()), 0) << qzsftps_last_error();
    ASSERT_EQ(qzsftps_set_limits(64, 600, 60), 0);
    const std::string hk = d.p("hostkey");
    ASSERT_EQ(qzsftps_start("127.0.0.1", 0, hk.c_str()), 0) << qzsftps_last_error();
    const int port = qzsftps_port();  // every restart takes the same port again
    const std::string fp = qzsftps_host_fingerprint();
    const std::string stats0 = qzsftps_stats_json();

    // Clients run sessions until the restarts are over, then one more each,
    // which nothing may disturb.
    std::atomic<bool> cycling{true}, done{false};
    std::atomic<int> good{0}, cut{0}, wrong{0}, last_ok{0};
    std::vector<std::thread> th;
    for (int i = 0; i < CLIENTS; i++) {
        th.emplace_back([&, i] {
            for (int s = 0, waits = 0; s < SESSIONS_MAX && waits < WAITS_MAX;) {
                const bool last = !cycling.load();
                rsftp::session c;
                if (qzsftps_port() == 0 || !c.connect(port)) {  // between a stop and a start
                    std::this_thread::sleep_for(5ms);
                    waits++;
                    continue;
                }
                s++;
                bool ok = c.kex() &&
                          ((i + s) % 2 ? c.login_key("mtl", key) : c.login_password("mtl", "mtl-pass")) &&
                          c.open_sftp();
                std::vector<std::string> names;
                rsftp::bytes blob;
                ok = ok && c.realpath("/main/sub/..") == "/main" && c.list("/main", &names) &&
                     c.fetch("/main/blob", &blob);
                std::sort(names.begin(), names.end());
                if (ok && (names != WANT_NAMES || rsftp::sha256_hex(blob) != want)) {
                    wrong++;  // a whole session must carry exactly the right answers
                    ADD_FAILURE() << names.size() << " names, " << blob.size() << " bytes";
                }
                (ok ? good : cut)++;
                if (last) {
                    if (ok)
                        last_ok++;
                    else
                        ADD_FAILURE() << "session after the restarts: " << c.why;
                    break;
                }
            }
        });
    }
    // Configuration churn: nothing here touches what the clients use.
    th.emplace_back([&] {
        qzt::user_key k2;
        const bool have_k2 = qzt::user_key::make_ed25519(k2);
        for (int i = 0; i < 200000 && !done; i++) {
            const std::string u = "churn" + std::to_string(i % 5);
            (void)qzsftps_add_user(u.c_str(), "pw");
            if (have_k2)
                (void)qzsftps_add_pubkey(u.c_str(), k2.line.c_str());
            (void)qzsftps_allow_cidr("10.20.0.0/16");
            (void)qzsftps_add_root("other", d.p("other").c_str());
            (void)qzsftps_set_limits(64, 600 + i % 3, 60);
            (void)qzsftps_remove_user(u.c_str());
            (void)qzsftps_remove_root("other");
            if (i % 7 == 0)
                (void)qzsftps_clear_cidr();
            std::this_thread::sleep_for(1ms);
        }
    });
    // Queries of every kind.
    std::atomic<int> fp_changed{0};
    th.emplace_back([&] {
        for (int i = 0; i < 2000000 && !done; i++) {
            (void)qzsftps_is_running();
            (void)qzsftps_port();
            (void)qzsftps_client_count();
            (void)qzsftps_stats_json();
            (void)qzsftps_root_count();
            (void)qzsftps_resolve_virtual("/main/sub");
            (void)qzsftps_last_error();
            (void)qzsshs_host_pubkey_line();
            (void)qzsshs_log_count();
            if (fp != qzsftps_host_fingerprint())
                fp_changed++;
            if (i % 64 == 0)
                std::this_thread::sleep_for(1ms);
        }
    });
    // Stop and start with clients connected.
    std::atomic<int> restarts{0};
    std::thread life([&] {
        for (int i = 0; i < CYCLES; i++) {
            std::this_thread::sleep_for(e2e::SANITIZED ? 400ms : 150ms);
            qzsftps_stop();
            EXPECT_EQ(qzsftps_client_count(), 0);
            if (qzsftps_start("127.0.0.1", port, hk.c_str()) == 0)
                restarts++;
            else
                ADD_FAILURE() << qzsftps_last_error();
        }
    });
    life.join();
    cycling = false;
    for (int i = 0; i < CLIENTS; i++)
        th[static_cast<size_t>(i)].join();
    done = true;
    for (size_t i = CLIENTS; i < th.size(); i++)
        th[i].join();

    printf("%d sessions whole, %d cut by a stop, %d restarts\n", good.load(), cut.load(), restarts.load());
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(restarts.load(), CYCLES);
    EXPECT_EQ(last_ok.load(), CLIENTS);
    EXPECT_EQ(fp_changed.load(), 0) << "the host key file gives the same fingerprint on every start";
    // Every whole session was counted once and read the file once.
    const std::string stats1 = qzsftps_stats_json();
    EXPECT_GE(load::counter(stats1, "sessions") - load::counter(stats0, "sessions"), good.load());
    EXPECT_GE(load::counter(stats1, "bytes_read") - load::counter(stats0, "bytes_read"),
              static_cast<long long>(good.load()) * static_cast<long long>(BLOB));

    qzsftps_stop();
    EXPECT_EQ(qzsftps_is_running(), 0);
    EXPECT_EQ(qzsshs_session_count(), 0) << "a connection thread outlived the stop";
    qzsftps_remove_root("main");
    qzsftps_remove_user("mtl");
    qzsftps_clear_cidr();
    qzsftps_set_limits(16, 600, 60);
}

} // namespace
