// Clients that never read: sixteen logged-in connections with eight sftp
// channels each, every channel opened with a window of 2^32-1 and flooded
// with READs, none of them reading a byte of the replies. What the server
// holds for them is bounded per connection, so its memory stays far below
// what sixteen times eight channel buffers would be, a reading client
// downloads a file whole meanwhile, and the memory is given back once they
// are gone. And a client with a window far smaller than one data message
// downloads a file whole: the server never stops reading a client whose
// WINDOW_ADJUST it needs.
#include "qzsftps.h"

#include "support/e2e.h"
#include "support/hostile_client.h"
#include "support/load.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int HOSTILE_CONNS = 16;
constexpr int CHANS = 8;
constexpr uint32_t HUGE_WINDOW = 0xffffffffu;
constexpr uint64_t FILE_SIZE = 64ull << 20;
// READ requests sent per channel: nearly the whole 2 MiB receive window the
// server grants, asking for about 17 GiB of replies per channel.
constexpr size_t FLOOD_PER_CHAN = (2u << 20) - 8192;
constexpr uint32_t READ_LEN = 261120;
constexpr int STALL_MS = 300;
// The whole process: the server with its 17 connections, the clients, the
// test framework. Without a per-connection bound the hostile connections
// alone hold well over 500 MiB.
constexpr long RSS_MAX_KIB = 160 * 1024;

struct round_rss;

class HostileLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(d_.path.empty());
        e2e::make_dir(d_.p("share"));
        src_ = d_.p("share/f.bin");
        e2e::write_pattern(src_, FILE_SIZE, 77);
        ASSERT_EQ(qzsftps_add_root("h", d_.p("share").c_str()), 0) << qzsftps_last_error();
        ASSERT_EQ(qzsftps_add_user("hostile", "hostile-pass"), 0) << qzsftps_last_error();
        // One slot more than the hostile connections, for the reading client.
        ASSERT_EQ(qzsftps_set_limits(HOSTILE_CONNS + 4, 600, 60), 0) << qzsftps_last_error();
        std::string why;
        port_ = e2e::start_server(d_.p("hostkey").c_str(), &why);
        ASSERT_GT(port_, 0) << why;
    }
    void TearDown() override
    {
        qzsftps_stop();
        qzsftps_set_limits(16, 600, 60);
        qzsftps_remove_root("h");
        qzsftps_remove_user("hostile");
    }
    void hostile_round(round_rss *out);
    bool download(uint64_t size, uint32_t window, uint32_t chunk, std::string *why)
    {
        return hostile::download_check(port_, "hostile", "hostile-pass", "/h/f.bin", src_, size, window, 64, chunk,
                                       why);
    }

    e2e::tempdir d_{"load-hostile"};
    std::string src_;
    int port_ = 0;
};

// One round: the hostile connections flood and stay while a reading client
// downloads the whole file; then they close. The peak and the resident size
// once they are gone.
struct round_rss {
    long peak = 0;
    long after = 0;
};

TEST_F(HostileLoad, NonReadingClientsAreBoundedPerConnection)
{
    const long base = e2e::rss_kib();
    round_rss r[2];
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        hostile_round(&r[round]);
        if (HasFatalFailure())
            return;
        printf("round %d: VmRSS %ld KiB before, peak %ld KiB, %ld KiB after\n", round, base, r[round].peak,
               r[round].after);
    }
    RecordProperty("peak_kib", static_cast<int>(std::max(r[0].peak, r[1].peak)));
    if (!e2e::SANITIZED) {
        // A sanitizer build keeps freed memory in quarantine: no figures there.
        for (const round_rss &x : r)
            EXPECT_LT(x.peak, RSS_MAX_KIB) << "memory not bounded per connection";
        // Freed buffers go back to the system, or stay with the allocator
        // for the next connections: a good part of the growth is gone, and a
        // second round holds no more once it is over than the first did.
        EXPECT_LT(r[0].after - base, 3 * (r[0].peak - base) / 4) << "memory not given back";
        EXPECT_LT(r[1].after, r[0].after + (r[0].peak - base) / 4) << "memory kept across rounds";
    }
}

void HostileLoad::hostile_round(round_rss *out)
{
    e2e::reset_peak_rss();
    std::vector<std::unique_ptr<hostile::sftp_conn>> conns;
    for (int i = 0; i < HOSTILE_CONNS; i++) {
        conns.push_back(std::make_unique<hostile::sftp_conn>());
        ASSERT_TRUE(conns.back()->connect(port_, "hostile", "hostile-pass", CHANS, HUGE_WINDOW, "/h/f.bin"))
            << "connection " << i << ": " << conns.back()->why;
    }
    // All at once: each flood ends only once the server has left it waiting
    // STALL_MS, so one after another they would take that long each.
    std::vector<size_t> sent(conns.size(), 0);
    {
        std::vector<std::thread> th;
        for (size_t i = 0; i < conns.size(); i++)
            th.emplace_back([&, i] { sent[i] = conns[i]->flood(FLOOD_PER_CHAN, READ_LEN, STALL_MS); });
        for (auto &t : th)
            t.join();
    }
    for (size_t i = 0; i < sent.size(); i++)
        EXPECT_GT(sent[i], 0u) << "connection " << i;

    // A reading client at the same time; meanwhile the server fills whatever
    // it is willing to hold for the others.
    std::string why;
    EXPECT_TRUE(download(FILE_SIZE, 2u << 20, 32768, &why)) << why;
    // Until the memory stops growing (bounded; only the sensitivity of the
    // check depends on it).
    long last = e2e::rss_kib();
    for (int calm = 0, i = 0; calm < 10 && i < 200; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const long now = e2e::rss_kib();
        calm = now > last + 1024 ? 0 : calm + 1;
        last = std::max(last, now);
    }
    out->peak = e2e::peak_rss_kib();
    EXPECT_EQ(qzsftps_client_count(), HOSTILE_CONNS) << "a hostile connection ended early";

    for (auto &c : conns)
        c->close_now();
    EXPECT_TRUE(load::wait_until([] { return qzsftps_client_count() == 0; }, 30000));
    out->after = e2e::rss_kib();
}

// A window of 1 KiB, far below a data message, with 64 READs of 255 KiB in
// flight: the server's output waits on every WINDOW_ADJUST, so it must go on
// reading its socket while it holds all it may for this client.
TEST_F(HostileLoad, TinyClientWindowDownloadsWhole)
{
    std::string why;
    EXPECT_TRUE(download(4u << 20, 1024, 261120, &why)) << why;
}

} // namespace
