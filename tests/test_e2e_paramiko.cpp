// Python's paramiko as a second, independent client of the server running in
// this process: listings, stat/lstat, normalize, readlink and downloads;
// counters against a known sequence of requests; a root removed and re-added
// and a file deleted while a client is connected; the client's EOF on a raw
// sftp channel; a session made fatal by its client; and a stop with a client
// connected.
#include "qzsftps.h"
#include "qzsshs.h"

#include "support/e2e.h"
#include "support/load.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *SCRIPT = QZ_SOURCE_DIR "/tests/e2e/paramiko_client.py";

class Paramiko : public ::testing::Test {
protected:
    void SetUp() override
    {
        py_ = e2e::paramiko_python();
        if (py_.empty())
            GTEST_SKIP() << "python3-paramiko not installed";
        ASSERT_FALSE(d_.path.empty());
        e2e::build_fixture(d_.path);
        std::string why;
        ASSERT_TRUE(e2e::add_fixture_roots(d_.path, &why)) << why;
        ASSERT_EQ(qzsftps_add_user("pm", "pm-secret"), 0) << qzsftps_last_error();
        port_ = e2e::start_server(d_.p("hostkey").c_str(), &why);
        ASSERT_GT(port_, 0) << why;
    }
    void TearDown() override
    {
        qzsftps_stop();
        e2e::remove_fixture_roots();
        qzsftps_remove_user("pm");
    }

    // Runs one mode of the script; its output must show no failure.
    e2e::run_result script(const char *mode, const std::vector<std::string> &args = {}, int timeout_ms = 300000)
    {
        std::vector<std::string> argv = {py_, SCRIPT, mode, std::to_string(port_), "pm", "pm-secret", d_.path};
        argv.insert(argv.end(), args.begin(), args.end());
        return e2e::run(argv, timeout_ms);
    }

    // Waits (bounded) for the script to reach a step.
    bool wait_ready(const char *name)
    {
        const std::string f = d_.p(std::string(name) + ".ready");
        return load::wait_until([&] { return access(f.c_str(), F_OK) == 0; }, 120000);
    }
    void go(const char *name) { e2e::write_text(d_.p(std::string(name) + ".go"), ""); }

    std::string py_;
    e2e::tempdir d_{"e2e-pm"};
    int port_ = 0;
};

#define EXPECT_SCRIPT_OK(r)                                                                                  \
    do {                                                                                                      \
        EXPECT_FALSE((r).timed_out);                                                                          \
        EXPECT_EQ((r).status, 0) << (r).out << (r).err;                                                       \
        EXPECT_EQ((r).out.find("FAIL"), std::string::npos) << (r).out;                                       \
    } while (0)

TEST_F(Paramiko, BrowsesResolvesAndDownloads)
{
    std::vector<std::string> files;
    for (uint64_t n : e2e::FIXTURE_SIZES)
        files.push_back("/data/f" + std::to_string(n));
    files.push_back("/data/sub/deeper/b.bin");
    files.push_back("/single");
    e2e::run_result r = script("tour", files);
    EXPECT_SCRIPT_OK(r);
    for (const std::string &f : files) {
        const std::string host = f == "/single" ? d_.p("one.bin") : d_.path + f;
        EXPECT_NE(r.out.find("sha256 " + f + " " + e2e::sha256_file(host)), std::string::npos) << f << "\n" << r.out;
    }
}

TEST_F(Paramiko, CountersMatchAKnownRequestSequence)
{
    const std::string before = qzsftps_stats_json();
    e2e::run_result r = script("counted");
    EXPECT_SCRIPT_OK(r);
    const std::string after = qzsftps_stats_json();
    // INIT, STAT, STAT, LSTAT, OPENDIR, READDIR, READDIR (end), CLOSE, MKDIR.
    EXPECT_EQ(load::counter(after, "requests") - load::counter(before, "requests"), 9) << before << "\n" << after;
    EXPECT_EQ(load::counter(after, "denied") - load::counter(before, "denied"), 1);
    EXPECT_EQ(load::counter(after, "errors") - load::counter(before, "errors"), 1);
    EXPECT_EQ(load::counter(after, "sessions") - load::counter(before, "sessions"), 1);
    EXPECT_EQ(load::counter(after, "bytes_read") - load::counter(before, "bytes_read"), 0);
    EXPECT_EQ(load::counter(after, "roots"), 2);
}

TEST_F(Paramiko, RootRemovedAndReaddedAndFileDeletedWhileConnected)
{
    const std::string victim = d_.p("data/victim.bin");
    const uint64_t size = 4u << 20;
    e2e::write_pattern(victim, size, 4242);
    const std::string want = e2e::sha256_file(victim);
    e2e::run_result r;
    std::thread client([&] { r = script("live", {"/data/victim.bin", std::to_string(size)}); });
    if (wait_ready("opened")) {
        EXPECT_EQ(qzsftps_remove_root("data"), 0);
        EXPECT_EQ(unlink(victim.c_str()), 0);
        go("opened");
        if (wait_ready("checked")) {
            EXPECT_EQ(qzsftps_add_root("data", d_.p("data").c_str()), 0) << qzsftps_last_error();
            go("checked");
        }
    }
    client.join();
    EXPECT_SCRIPT_OK(r);
    // The open handle kept reading the deleted file to its end.
    EXPECT_NE(r.out.find("sha256 victim " + want + " " + std::to_string(size)), std::string::npos) << r.out;
}

TEST_F(Paramiko, ClientEofGetsEveryReplyThenExitStatusZero)
{
    e2e::write_pattern(d_.p("data/four.bin"), 4u << 20, 7);
    e2e::run_result r = script("eof", {"/data/four.bin", std::to_string(8 * 261120)});
    EXPECT_SCRIPT_OK(r);
}

TEST_F(Paramiko, FatalSessionFlushesItsRepliesAndClosesTheChannel)
{
    e2e::run_result r = script("fatal");
    EXPECT_SCRIPT_OK(r);
    EXPECT_STREQ(qzsftps_last_error(), "session: bad packet length");
}

TEST_F(Paramiko, StopWithAClientConnected)
{
    e2e::run_result r;
    std::thread client([&] { r = script("stop"); });
    if (!wait_ready("connected")) {
        client.join();
        FAIL() << "the client did not connect\n" << r.out << r.err;
    }
    EXPECT_EQ(qzsftps_client_count(), 1);
    qzsftps_stop();
    // The idle client never leaves by itself: a stop that waited for it would
    // give up with its connection still there.
    EXPECT_EQ(qzsshs_session_count(), 0) << "the stop waited for the client";
    EXPECT_EQ(qzsftps_is_running(), 0);
    EXPECT_EQ(qzsftps_client_count(), 0);
    go("connected");
    client.join();
    EXPECT_SCRIPT_OK(r);
}

} // namespace
