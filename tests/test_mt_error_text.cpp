// The texts both libraries hand out, under concurrent calls: a reader always
// sees one whole last-error text, never a mix of two, and no thread's text
// changes under it until its own next call of the same function.
#include "qzsftps.h"
#include "qzsshs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int ROUNDS = 4000;
constexpr int WRITERS = 2, READERS = 2;
// The writers go on past ROUNDS only until every reader has read while they
// ran; this many calls mean a reader never got to run at all.
constexpr long WRITES_MAX = 50'000'000;

// Two failing calls whose texts differ in length and content.
const char *const SFTP_TEXTS[] = {"remove_root: not registered", "add_root: bad name"};
const char *const ENGINE_TEXTS[] = {"cidr: bad argument", "set_limits: out of range"};

// Writers start only once every reader has read, and stop only once every
// reader has read again after they started: whatever the scheduler does,
// each reader reads while texts are being replaced.
template <class Fail, class Read>
void race(Fail fail, Read read, const char *const (&texts)[2])
{
    fail(0); // a known text before the readers start
    std::latch readers_in(READERS), readers_overlapped(READERS);
    std::atomic<bool> writing{false}, stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < READERS; r++)
        readers.emplace_back([&] {
            bool in = false, overlapped = false;
            while (!stop.load()) {
                const bool during = writing.load();
                const char *t = read();
                std::string first = t;
                if (first != texts[0] && first != texts[1])
                    bad++;
                if (std::string(t) != first) // the copy stays until this thread's next call
                    bad++;
                if (!in) {
                    in = true;
                    readers_in.count_down();
                }
                if (during && !overlapped) {
                    overlapped = true;
                    readers_overlapped.count_down();
                }
            }
        });
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; w++)
        writers.emplace_back([&, w] {
            readers_in.wait();
            writing = true;
            for (long i = 0; i < WRITES_MAX && (i < ROUNDS || !readers_overlapped.try_wait()); i++)
                fail(w);
        });
    for (auto &w : writers)
        w.join();
    stop = true;
    for (auto &r : readers)
        r.join();
    EXPECT_TRUE(readers_overlapped.try_wait()) << "a reader never read while the writers ran";
    EXPECT_EQ(bad.load(), 0);
}

TEST(ErrorText, ExportedTextIsNeverTorn)
{
    race(
        [](int w) {
            if (w == 0)
                qzsftps_remove_root("no-such-root");
            else
                qzsftps_add_root(".bad", "/");
        },
        [] { return qzsftps_last_error(); }, SFTP_TEXTS);
}

TEST(ErrorText, EngineTextIsNeverTorn)
{
    race(
        [](int w) {
            if (w == 0)
                qzsshs_allow_cidr(nullptr);
            else
                qzsshs_set_limits(0, 0, 0);
        },
        [] { return qzsshs_last_error(); }, ENGINE_TEXTS);
}

// The two texts are apart: a failure on one side leaves the other side's
// text, and reading one side leaves this thread's copy of the other.
TEST(ErrorText, EngineAndServiceTextsAreApart)
{
    ASSERT_NE(qzsftps_remove_root("no-such-root"), 0);
    const char *sftp = qzsftps_last_error();
    ASSERT_STREQ(sftp, SFTP_TEXTS[0]);
    ASSERT_NE(qzsshs_allow_cidr(nullptr), 0);
    const char *engine = qzsshs_last_error();
    EXPECT_STREQ(engine, ENGINE_TEXTS[0]);
    EXPECT_STREQ(sftp, SFTP_TEXTS[0]) << "reading the engine's text changed the copy of the service's";
    EXPECT_STREQ(qzsftps_last_error(), SFTP_TEXTS[0]) << "an engine failure changed the service's text";
    ASSERT_NE(qzsftps_add_root(".bad", "/"), 0);
    EXPECT_STREQ(qzsftps_last_error(), SFTP_TEXTS[1]);
    EXPECT_STREQ(qzsshs_last_error(), ENGINE_TEXTS[0]) << "a service failure changed the engine's text";
}

// Two threads resolve different paths and read the statistics at once: each
// answer is still the caller's own when it looks again after the other's calls.
TEST(ReturnedTexts, AreEachThreadsOwn)
{
    char tmpl[] = "/tmp/qzt-texts-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    ASSERT_EQ(qzsftps_add_root("texts-a", tmpl), 0) << qzsftps_last_error();
    ASSERT_EQ(qzsftps_add_root("texts-b", tmpl), 0) << qzsftps_last_error();
    std::atomic<int> bad{0};
    std::latch both(2);
    auto run = [&](const char *vpath) {
        both.arrive_and_wait();
        for (int i = 0; i < ROUNDS; i++) {
            const char *r = qzsftps_resolve_virtual(vpath);
            const char *st = qzsftps_stats_json();
            if (r == nullptr || st == nullptr || st[0] != '{') {
                bad++;
                continue;
            }
            const std::string stats = st;
            std::this_thread::yield();
            if (std::strcmp(r, vpath) != 0 || stats != st)
                bad++;
        }
    };
    std::thread a(run, "/texts-a"), b(run, "/texts-b");
    a.join();
    b.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(qzsftps_remove_root("texts-a"), 0);
    EXPECT_EQ(qzsftps_remove_root("texts-b"), 0);
    rmdir(tmpl);
}

} // namespace
