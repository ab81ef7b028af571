// Flow control end to end: clients that keep far more reads in flight than
// the channel window and the session's reply queue hold — paramiko's get()
// (it prefetches every block of the file at once) and OpenSSH sftp with 256
// requests of 261,120 bytes outstanding — download a large file whole, with
// identical checksums, while the server's memory stays bounded and every
// byte is read exactly once (no reply lost or left behind at the end).
// 1 GiB in the normal build; 64 MiB with the same pipelining in a sanitizer
// build, where a 1 GiB transfer would take minutes. And a pipeline deeper
// than the session's inbound buffer: megabytes of requests sent at once
// behind requests with big replies are all answered, in order.
#include "qzsftps.h"

#include "sftp_proto.h"
#include "support/e2e.h"
#include "support/load.h"
#include "support/sftp_remote.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr uint64_t BIG = e2e::SANITIZED ? (64ull << 20) : (1ull << 30);
// Growth of this process's peak resident memory (the server runs in it)
// during the transfer; the reply queue, the channel buffer and the
// connection's output are bounded to a few tens of MiB together. Not checked
// in a sanitizer build, whose quarantine of freed memory inflates the figure.
constexpr long PEAK_GROWTH_MAX_KIB = 96 * 1024;

class FlowControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(d_.path.empty());
        e2e::make_dir(d_.p("share"));
        e2e::make_dir(d_.p("client"));
        src_ = d_.p("share/big.bin");
        e2e::write_pattern(src_, BIG, 1234);
        want_ = e2e::sha256_file(src_);
        ASSERT_EQ(qzsftps_add_root("big", d_.p("share").c_str()), 0) << qzsftps_last_error();
        ASSERT_EQ(qzsftps_add_user("flow", "flow-secret"), 0) << qzsftps_last_error();
        std::string why;
        port_ = e2e::start_server(d_.p("hostkey").c_str(), &why);
        ASSERT_GT(port_, 0) << why;
        before_ = qzsftps_stats_json();
        e2e::reset_peak_rss();
        base_kib_ = e2e::rss_kib();
    }
    void TearDown() override
    {
        qzsftps_stop();
        qzsftps_remove_root("big");
        qzsftps_remove_user("flow");
    }

    // The download's checks, and the figures for the report.
    void check_download(const char *who, const std::string &got_path)
    {
        const long growth = e2e::peak_rss_kib() - base_kib_;
        printf("%s: %llu MiB, peak server memory growth %ld KiB (peak %ld KiB)\n", who,
               static_cast<unsigned long long>(BIG >> 20), growth, e2e::peak_rss_kib());
        RecordProperty("peak_growth_kib", static_cast<int>(growth));
        EXPECT_EQ(e2e::sha256_file(got_path), want_);
        if (!e2e::SANITIZED) {
            EXPECT_LT(growth, PEAK_GROWTH_MAX_KIB) << "server memory not bounded";
        }
        const std::string after = qzsftps_stats_json();
        EXPECT_EQ(load::counter(after, "bytes_read") - load::counter(before_, "bytes_read"), static_cast<long long>(BIG))
            << before_ << "\n" << after;
        EXPECT_EQ(load::counter(after, "sessions") - load::counter(before_, "sessions"), 1);
    }

    e2e::tempdir d_{"e2e-flow"};
    std::string src_, want_, before_;
    int port_ = 0;
    long base_kib_ = 0;
};

TEST_F(FlowControl, ParamikoGetPrefetchingEveryBlock)
{
    const std::string py = e2e::paramiko_python();
    if (py.empty())
        GTEST_SKIP() << "python3-paramiko not installed";
    const std::string got = d_.p("client/pm.bin");
    e2e::run_result r = e2e::run({py, QZ_SOURCE_DIR "/tests/e2e/paramiko_client.py", "get", std::to_string(port_),
                                  "flow", "flow-secret", d_.path, "/big/big.bin", got},
                                 480000);
    ASSERT_FALSE(r.timed_out) << "paramiko get timed out\n" << r.out << r.err;
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    printf("%s", r.out.c_str());
    check_download("paramiko get", got);
}

TEST_F(FlowControl, OpenSshSftpWith256RequestsInFlight)
{
    if (!e2e::have_program("sftp"))
        GTEST_SKIP() << "OpenSSH client not installed";
    e2e::client c;
    c.user = "flow";
    c.password = "flow-secret";
    std::string pub;
    e2e::make_client_files(d_.p("client"), &c, &pub);
    const std::string got = d_.p("client/ossh.bin");
    e2e::run_result r = e2e::sftp_batch(c, e2e::auth::password, port_, "get /big/big.bin " + got + "\n",
                                        {"-R", "256", "-B", "261120", "-o", "Ciphers=chacha20-poly1305@openssh.com"},
                                        480000);
    ASSERT_FALSE(r.timed_out) << "sftp timed out\n" << r.out << r.err;
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    check_download("sftp -R 256 -B 261120", got);
}

// 256 READs of 261,120 bytes (64 MiB of replies: the session and the glue
// back up at once) followed by about 1.4 MB of STATs of 4,000-byte paths, all
// sent before a single reply is read, with a 2 MiB window for the replies,
// so the channel keeps megabytes of client data behind a session that still
// has requests to answer. paramiko's get() of a file of some GiB (every READ
// sent at once, a 2 MiB window) does the same. Every request is answered, in order, and the session lives on.
class DeepPipeline : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(d_.path.empty());
        e2e::make_dir(d_.p("share"));
        e2e::write_pattern(d_.p("share/f.bin"), FILE_SIZE, 5);
        ASSERT_EQ(qzsftps_add_root("deep", d_.p("share").c_str()), 0) << qzsftps_last_error();
        ASSERT_EQ(qzsftps_add_user("deep", "deep-pass"), 0) << qzsftps_last_error();
        std::string why;
        port_ = e2e::start_server(d_.p("hostkey").c_str(), &why);
        ASSERT_GT(port_, 0) << why;
    }
    void TearDown() override
    {
        qzsftps_stop();
        qzsftps_remove_root("deep");
        qzsftps_remove_user("deep");
    }

    static constexpr uint32_t FILE_SIZE = 261120;
    e2e::tempdir d_{"e2e-deep"};
    int port_ = 0;
};

TEST_F(DeepPipeline, MegabytesOfRequestsBehindBigRepliesAreAllAnswered)
{
    rsftp::session c;
    c.window = 2u << 20;  // as stock clients announce: the server's output waits on the reader
    ASSERT_TRUE(c.start(port_, "deep", "deep-pass")) << c.why;
    const sftpc::reply h = c.call(sftpc::open(c.next_id(), "/deep/f.bin"));
    ASSERT_EQ(h.type, FXP_HANDLE) << sftpc::describe(h);

    constexpr int READS = 256, STATS = 350;
    std::string deep_path = "/deep";
    while (deep_path.size() < 4000)
        deep_path += "/d";
    const uint32_t first = c.next_id();
    size_t sent = 0;
    for (int i = 0; i < READS + STATS; i++) {
        const uint32_t id = i == 0 ? first : c.next_id();
        const sftpc::bytes req = i < READS ? sftpc::read(id, h.handle, 0, FILE_SIZE) : sftpc::stat(id, deep_path);
        sent += req.size();
        ASSERT_TRUE(c.send(req)) << c.why;
    }
    ASSERT_GT(sent, SESS_IN_LIMIT) << "the pipeline must be deeper than the session's inbound buffer";

    for (int i = 0; i < READS + STATS; i++) {
        const sftpc::reply r = c.next();
        ASSERT_TRUE(r.ok) << "reply " << i << ": " << c.why;
        ASSERT_EQ(r.id, first + static_cast<uint32_t>(i));
        if (i < READS) {
            ASSERT_EQ(r.type, FXP_DATA) << sftpc::describe(r);
            ASSERT_EQ(r.data.size(), FILE_SIZE);
        } else {
            ASSERT_EQ(r.type, FXP_STATUS) << sftpc::describe(r);
            ASSERT_EQ(r.code, FX_NO_SUCH_FILE) << sftpc::describe(r);
        }
    }
    EXPECT_EQ(c.realpath("/deep/f.bin"), "/deep/f.bin") << c.why;
}

} // namespace
