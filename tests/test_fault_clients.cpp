// Clients that vanish: an OpenSSH sftp process killed with SIGKILL in the
// middle of a download while other clients download, and test-client
// connections dropped during the key exchange and during the login. The
// server logs each close, keeps serving the others, and its client count and
// counters come back to what the remaining clients account for.
#include "qzsftps.h"
#include "qzsshs.h"

#include "conn.h"
#include "support/e2e.h"
#include "support/load.h"
#include "support/sftp_remote.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t SIZE = e2e::SANITIZED ? (8ull << 20) : (32ull << 20);

class FaultClients : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(d_.path.empty());
        e2e::make_dir(d_.p("share"));
        e2e::make_dir(d_.p("client"));
        e2e::write_pattern(d_.p("share/big.bin"), SIZE, 21);
        want_ = e2e::sha256_file(d_.p("share/big.bin"));
        ASSERT_EQ(qzsftps_add_root("fc", d_.p("share").c_str()), 0) << qzsftps_last_error();
        ASSERT_EQ(qzsftps_add_user("fc", "fc-pass"), 0);
        std::string why;
        port_ = e2e::start_server(d_.p("hostkey").c_str(), &why);
        ASSERT_GT(port_, 0) << why;
    }
    void TearDown() override
    {
        qzsftps_stop();
        qzsftps_remove_root("fc");
        qzsftps_remove_user("fc");
        qzsftps_remove_user("victim");
    }

    e2e::tempdir d_{"fault-cl"};
    std::string want_;
    int port_ = 0;
};

TEST_F(FaultClients, SftpKilledMidDownloadWhileOthersGoOn)
{
    if (!e2e::have_program("sftp") || !e2e::have_program("ssh-keygen"))
        GTEST_SKIP() << "OpenSSH client not installed";
    e2e::client victim, other;
    std::string vpub, opub;
    e2e::make_dir(d_.p("client/v"));
    e2e::make_dir(d_.p("client/o"));
    victim.user = "victim";
    other.user = "fc";
    e2e::make_client_files(d_.p("client/v"), &victim, &vpub);
    e2e::make_client_files(d_.p("client/o"), &other, &opub);
    ASSERT_EQ(qzsftps_add_pubkey("victim", vpub.c_str()), 0) << qzsftps_last_error();
    ASSERT_EQ(qzsftps_add_pubkey("fc", opub.c_str()), 0) << qzsftps_last_error();
    const std::string before = qzsftps_stats_json();

    // The victim downloads slowly (sftp's own rate limit, 1 Mbit/s: a minute
    // or more for the file), so that it is surely in the middle when it dies.
    auto sftp_get = [&](const e2e::client &c, const std::string &to, std::vector<std::string> extra) {
        std::vector<std::string> argv = {"sftp"};
        for (const auto &o : e2e::ssh_opts(c, e2e::auth::key))
            argv.push_back(o);
        argv.insert(argv.end(), {"-P", std::to_string(port_)});
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.insert(argv.end(), {"-b", "-", "127.0.0.1"});
        auto k = std::make_unique<e2e::child>();
        EXPECT_TRUE(e2e::spawn(k.get(), argv, "get /fc/big.bin " + to + "\n", e2e::ssh_env(c, e2e::auth::key)));
        return k;
    };
    const std::string vgot = d_.p("client/victim.bin");
    auto v = sftp_get(victim, vgot, {"-l", "1024"});
    ASSERT_TRUE(load::wait_until(
        [&] {
            struct stat st;
            return stat(vgot.c_str(), &st) == 0 && st.st_size > (256 << 10);
        },
        60000))
        << "the victim never got going";
    std::vector<std::unique_ptr<e2e::child>> others;
    for (int i = 0; i < 3; i++)
        others.push_back(sftp_get(other, d_.p("client/o" + std::to_string(i)), {}));
    ASSERT_TRUE(load::wait_until([] { return qzsftps_client_count() >= 2; }, 60000));

    kill(-v->pid, SIGKILL);  // sftp and its ssh, the whole group
    e2e::run_result vr = e2e::finish(v.get(), 60000);
    EXPECT_EQ(vr.status, 128 + SIGKILL);
    for (int i = 0; i < 3; i++) {
        e2e::run_result r = e2e::finish(others[static_cast<size_t>(i)].get(), 120000);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(e2e::sha256_file(d_.p("client/o" + std::to_string(i))), want_);
    }
    ASSERT_TRUE(load::wait_until([] { return qzsftps_client_count() == 0; }, 60000)) << qzsftps_client_count();
    EXPECT_EQ(load::log_count("close 127.0.0.1 user=victim: "), 1);
    for (int i = qzsshs_log_count() - 1; i >= 0; i--)
        if (std::string(qzsshs_log_line(i)).find("user=victim: ") != std::string::npos)
            printf("the kill is logged as: %s\n", qzsshs_log_line(i));
    // The three whole downloads and the victim's part, each byte read once.
    const std::string after = qzsftps_stats_json();
    const long long read = load::counter(after, "bytes_read") - load::counter(before, "bytes_read");
    struct stat vst {};
    stat(vgot.c_str(), &vst);
    EXPECT_GE(read, static_cast<long long>(3 * SIZE) + vst.st_size);
    EXPECT_LT(read, static_cast<long long>(4 * SIZE));
    EXPECT_EQ(load::counter(after, "sessions") - load::counter(before, "sessions"), 4);
}

// The newest "close" line of the log ring.
std::string last_close()
{
    for (int i = qzsshs_log_count() - 1; i >= 0; i--) {
        const std::string l = qzsshs_log_line(i);
        if (l.rfind("close ", 0) == 0)
            return l;
    }
    return "";
}

TEST_F(FaultClients, DroppedDuringKeyExchangeAndLogin)
{
    // One client stays logged in throughout and is asked after every drop.
    rsftp::session keep;
    ASSERT_TRUE(keep.start(port_, "fc", "fc-pass")) << keep.why;
    const std::string before = qzsftps_stats_json();
    struct row {
        const char *when;
        int steps;  // how far the dropped client gets
        bool reset; // closed with a reset rather than an orderly close
    };
    const row rows[] = {
        {"after its identification line", 1, false},
        {"after KEXINIT", 2, false},
        {"after its key exchange value", 3, false},
        {"after its key exchange value, reset", 3, true},
        {"after NEWKEYS and the service request", 4, false},
        {"with a password check running", 5, false},
        {"with a password check running, reset", 5, true},
        {"after a failed password", 6, false},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.when);
        {
            rsftp::session s;
            ASSERT_TRUE(s.connect(port_));
            qzt::ssh_client &cl = *s.cl;
            bool ok = cl.send_version() && cl.read_version();
            if (ok && w.steps >= 2)
                ok = cl.send_kexinit() && cl.read_kexinit();
            if (ok && w.steps >= 3)
                ok = cl.send_kex_init();
            if (ok && w.steps >= 4)
                ok = cl.finish_kex() && cl.request_userauth();
            if (ok && w.steps == 5)
                ok = cl.send_payload(qzt::msg(MSG_USERAUTH_REQUEST)
                                         .str(std::string("fc"))
                                         .str(std::string("ssh-connection"))
                                         .str(std::string("password"))
                                         .boolean(false)
                                         .str(std::string("fc-pass")));
            if (ok && w.steps == 6)
                ok = cl.auth_password("fc", "wrong") == MSG_USERAUTH_FAILURE;
            ASSERT_TRUE(ok) << cl.last_error;
            ASSERT_TRUE(load::wait_until([] { return qzsftps_client_count() == 2; }, 60000));
            if (w.reset) {
                linger lg{1, 0};
                setsockopt(s.t.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            }
            s.drop();
        }
        ASSERT_TRUE(load::wait_until([] { return qzsftps_client_count() == 1; }, 60000))
            << qzsftps_client_count() << " clients";
        // The close is logged with what happened. A plain close with
        // unread data also arrives as a reset, depending on timing.
        const std::string line = last_close();
        const bool reset = line.find(" failed: Connection reset by peer") != std::string::npos;
        const bool closed = line.find(": peer closed") != std::string::npos;
        EXPECT_TRUE(reset || closed) << line;
        if (w.reset) {
            EXPECT_TRUE(reset) << line;
        }
        EXPECT_EQ(keep.realpath("/fc"), "/fc") << keep.why;
    }
    const std::string after = qzsftps_stats_json();
    EXPECT_EQ(load::counter(after, "sessions"), load::counter(before, "sessions"));
    rsftp::bytes got;
    EXPECT_TRUE(keep.fetch("/fc/big.bin", &got, 65536, 16)) << keep.why;
    EXPECT_EQ(got.size(), SIZE);
    qzt::clear_ip_failures();
}

} // namespace
