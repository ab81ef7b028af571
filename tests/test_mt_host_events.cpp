// The event ring and the open-files registry under load: 16 clients open,
// read and close files over and over while one host thread follows the
// events with its last number and another reads the clients list. The
// follower sees every event once, in order, or a visible gap where the ring
// dropped the oldest; never a repeated, reordered or torn one. Under
// ThreadSanitizer (every test_mt_* runs there) this is also the race
// detector's view of the hooks on the data path.
#include "qzsftps.h"

#include "support/e2e.h"
#include "support/host_watch.h"
#include "support/sftp_remote.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int CLIENTS = 16;
constexpr int ROUNDS = e2e::SANITIZED ? 40 : 80;   // fetches per client: more events than the ring keeps
constexpr long long POLLS_MAX = 2000000;           // bounds the followers' loops

TEST(MtHostEvents, AFollowerSeesEveryEventOnceInOrderOrAVisibleGap)
{
    e2e::tempdir d("mt-host");
    ASSERT_FALSE(d.path.empty());
    e2e::build_fixture(d.path);
    std::string why;
    ASSERT_TRUE(e2e::add_fixture_roots(d.path, &why)) << why;
    ASSERT_EQ(qzsftps_add_user("mth", "mth-pass"), 0);
    ASSERT_EQ(qzsftps_set_limits(64, 600, 60), 0);
    const int port = e2e::start_server(nullptr, &why);
    ASSERT_GT(port, 0) << why;
    const long long base = hostw::last_seq();

    std::atomic<int> running{CLIENTS};
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; c++)
        clients.emplace_back([&, c] {
            rsftp::session s;
            if (!s.start(port, "mth", "mth-pass")) {
                failures++;
            } else {
                for (int i = 0; i < ROUNDS; i++) {
                    sftpc::bytes content;
                    const char *path = (i + c) % 2 ? "/data/f32768" : "/data/f1";
                    if (!s.fetch(path, &content)) {
                        failures++;
                        break;
                    }
                }
            }
            running--;
        });

    // The follower: every answer strictly parsed, numbers one apart, each
    // answer starting after the last number seen.
    long long last = base, seen = 0, missed = 0, answers = 0;
    std::map<long long, int> opens;  // per connection: opened minus closed, as seen
    std::atomic<bool> done{false};
    std::thread lister([&] {
        for (long long i = 0; i < POLLS_MAX && !done.load(); i++) {
            const qzt::jv v = hostw::parse(qzsftps_clients_json());
            for (const auto &c : v.arr)
                for (const auto &f : c["files"].arr)
                    if (f["path"].str != "/data/f1" && f["path"].str != "/data/f32768")
                        ADD_FAILURE() << "torn file entry " << f["path"].str;
        }
    });
    // The follower keeps up at first, then stays away once until the ring
    // has dropped some of what it has not read: the gap must show.
    bool paused = false, must_miss = false;
    bool clean = true;
    for (long long i = 0; i < POLLS_MAX && clean; i++) {
        // Read before the answer: once every client is gone and counted out
        // (its disconnect is in the ring before its slot is freed), an empty
        // answer means nothing more will come.
        const bool end = running.load() == 0 && qzsftps_client_count() == 0;
        const std::vector<qzt::jv> evs = hostw::events_after(last);
        answers++;
        for (size_t k = 0; k < evs.size(); k++) {
            const long long seq = evs[k]["seq"].i();
            if (k == 0) {
                if (seq <= last) {
                    ADD_FAILURE() << "event " << seq << " again after " << last;
                    clean = false;
                    break;
                }
                missed += seq - last - 1;
            } else if (seq != last + 1) {
                ADD_FAILURE() << "event " << seq << " after " << last << " within one answer";
                clean = false;
                break;
            }
            last = seq;
            seen++;
            const std::string kind = evs[k]["kind"].str;
            const std::string path = evs[k]["path"].str;
            if (kind == "open" || kind == "close") {
                EXPECT_TRUE(path == "/data/f1" || path == "/data/f32768") << "torn event " << path;
                opens[evs[k]["id"].i()] += kind == "open" ? 1 : -1;
            } else if (kind != "connect" && kind != "login" && kind != "disconnect") {
                ADD_FAILURE() << "unexpected event " << kind;
            }
        }
        if (end && evs.empty())
            break;
        if (!paused && seen >= 100) {
            paused = true;
            const long long from = last;
            must_miss = hostw::eventually(
                [&] { return hostw::last_seq() - from > 1100 || running.load() == 0; }, 100000) &&
                        hostw::last_seq() - from > 1100;
        }
        if (evs.empty())
            usleep(100);
    }
    for (auto &t : clients)
        t.join();
    done = true;
    lister.join();
    EXPECT_EQ(failures.load(), 0);
    // Everything that happened was seen or counted as missed.
    EXPECT_EQ(seen + missed, hostw::last_seq() - base);
    EXPECT_GE(seen, 1);
    if (must_miss) {
        EXPECT_GT(missed, 0);
    }
    // With nothing missed no connection shows more closes than opens.
    if (missed == 0) {
        for (const auto &o : opens)
            EXPECT_EQ(o.second, 0) << "connection " << o.first;
    }
    std::printf("events: %lld seen, %lld missed, in %lld answers\n", seen, missed, answers);

    qzsftps_stop();
    qzsftps_remove_user("mth");
    qzsftps_set_limits(16, 600, 60);
    e2e::remove_fixture_roots();
}

} // namespace
