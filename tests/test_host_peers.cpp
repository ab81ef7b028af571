// What the host sees of real clients: OpenSSH's sftp downloading, writing
// and failing to log in; paramiko reading a file step by step while the
// clients list shows its growing offset, until the host ends it; and a
// client outside the allow-list, arriving from a network namespace.
#include "qzsftps.h"

#include "support/e2e.h"
#include "support/host_watch.h"
#include "support/load.h"
#include "support/netns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using hostw::eventually;
using hostw::of_conn;

constexpr const char *USER = "peer";
constexpr const char *PASS = "peer-Pw-2209";

class HostPeers : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(d_.path.empty());
        e2e::build_fixture(d_.path);
        e2e::write_pattern(d_.p("data/big"), 3u << 20, 4);
        std::string why;
        ASSERT_TRUE(e2e::add_fixture_roots(d_.path, &why)) << why;
        ASSERT_EQ(qzsftps_add_user(USER, PASS), 0) << qzsftps_last_error();
    }
    void TearDown() override
    {
        qzsftps_stop();
        e2e::remove_fixture_roots();
        qzsftps_remove_user(USER);
    }
    int start()
    {
        std::string why;
        const int port = e2e::start_server(nullptr, &why);
        EXPECT_GT(port, 0) << why;
        return port;
    }
    e2e::tempdir d_{"host-peers"};
};

TEST_F(HostPeers, OpenSshDownloadsWritesAndAFailedLoginAreReported)
{
    if (!e2e::have_program("sftp") || !e2e::have_program("ssh-keygen"))
        GTEST_SKIP() << "OpenSSH client not installed";
    e2e::make_dir(d_.p("client"));
    e2e::client c;
    c.user = USER;
    c.password = PASS;
    std::string pub;
    e2e::make_client_files(d_.p("client"), &c, &pub);
    const int port = start();
    long long base = hostw::last_seq();

    const std::string local = d_.p("client/got");
    e2e::run_result r = e2e::sftp_batch(c, e2e::auth::password, port,
                                        "get /data/f32768 " + local + "\n-put " + local + " /data/up\n-mkdir /data/nd\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const qzt::jv login = hostw::wait_event(base, 0, "login");
    ASSERT_FALSE(login.is_null());
    const long long id = login["id"].i();
    ASSERT_FALSE(hostw::wait_event(base, id, "disconnect").is_null());
    std::vector<qzt::jv> mine = of_conn(hostw::events_after(base), id);
    std::vector<std::string> k = hostw::kinds(mine);
    ASSERT_GE(k.size(), 5u) << qzsftps_events_json(base);
    EXPECT_EQ(k.front(), "connect");
    EXPECT_EQ(k[1], "login");
    EXPECT_EQ(k.back(), "disconnect");
    EXPECT_EQ(mine[1]["user"].str, USER);
    EXPECT_EQ(mine[1]["method"].str, "password");
    long long seq = 0, closed_bytes = -1;
    std::vector<std::string> denied;
    for (const auto &e : mine) {
        EXPECT_GT(e["seq"].i(), seq);
        seq = e["seq"].i();
        EXPECT_EQ(e["addr"].str, "127.0.0.1");
        if (e["kind"].str == "close" && e["path"].str == "/data/f32768")
            closed_bytes = e["bytes"].i();
        if (e["kind"].str == "denied")
            denied.push_back(e["what"].str + " " + e["path"].str);
    }
    EXPECT_EQ(closed_bytes, 32768);
    EXPECT_EQ(denied, (std::vector<std::string>{"write /data/up", "mkdir /data/nd"}));

    // A download slowed to 1 MB/s (sftp -l, in Kbit/s): it has the remote
    // file open for seconds while the list is looked at, under its user and
    // address, and its offset grows.
    std::vector<std::string> argv = {"sftp"};
    for (const auto &o : e2e::ssh_opts(c, e2e::auth::password))
        argv.push_back(o);
    argv.insert(argv.end(), {"-l", "8000", "-P", std::to_string(port), "-b", "-", "127.0.0.1"});
    e2e::child dl;
    ASSERT_TRUE(e2e::spawn(&dl, argv, "get /data/big " + local + "\n", e2e::ssh_env(c, e2e::auth::password)));
    qzt::jv held;
    auto open_big = [&] {
        held = qzt::jv{};
        for (const auto &cl : hostw::parse(qzsftps_clients_json()).arr)
            if (cl["files"].size() == 1 && cl["files"][0]["path"].str == "/data/big")
                held = cl;
        return !held.is_null();
    };
    ASSERT_TRUE(eventually(open_big)) << qzsftps_clients_json();
    EXPECT_EQ(held["user"].str, USER);
    EXPECT_EQ(held["addr"].str, "127.0.0.1");
    EXPECT_EQ(held["method"].str, "password");
    EXPECT_EQ(held["client"].str.rfind("SSH-2.0-OpenSSH", 0), 0u) << held["client"].str;
    EXPECT_EQ(held["files"][0]["size"].i(), 3ll << 20);
    const long long first = held["files"][0]["offset"].i();
    EXPECT_TRUE(eventually([&] { return !open_big() || held["files"][0]["offset"].i() > first; }))
        << "the offset of a running download grows";
    const e2e::run_result held_run = e2e::finish(&dl, 120000);
    EXPECT_EQ(held_run.status, 0) << held_run.out << held_run.err;
    EXPECT_EQ(qzt::slurp(local).size(), 3u << 20);

    // A wrong password.
    base = hostw::last_seq();
    c.password = "Wrong-Pw-8862";
    r = e2e::sftp_batch(c, e2e::auth::password, port, "ls /\n");
    EXPECT_NE(r.status, 0);
    const qzt::jv f = hostw::wait_event(base, 0, "login-failed");
    ASSERT_FALSE(f.is_null()) << qzsftps_events_json(base);
    EXPECT_EQ(f["user"].str, USER);
    EXPECT_EQ(f["method"].str, "password");
    EXPECT_EQ(std::string(qzsftps_events_json(0)).find("Wrong-Pw"), std::string::npos);
}

TEST_F(HostPeers, ParamikoStepByStepShowsAGrowingOffsetUntilTheHostEndsIt)
{
    const std::string py = e2e::paramiko_python();
    if (py.empty())
        GTEST_SKIP() << "python3-paramiko not installed";
    const int port = start();
    const long long base = hostw::last_seq();
    e2e::child ch;
    ASSERT_TRUE(e2e::spawn(&ch, {py, QZ_SOURCE_DIR "/tests/e2e/host_steps.py", std::to_string(port), USER, PASS,
                                 d_.path, "/data/big"}));
    auto wait_ready = [&](const char *name) {
        return load::wait_until([&] { return access(d_.p(std::string(name) + ".ready").c_str(), F_OK) == 0; },
                                120000);
    };
    auto go = [&](const char *name) { e2e::write_text(d_.p(std::string(name) + ".go"), ""); };

    ASSERT_TRUE(wait_ready("step1")) << e2e::out_so_far(ch);
    FILE *pf = std::fopen(d_.p("step1.ready").c_str(), "r");
    ASSERT_NE(pf, nullptr);
    int cport = 0;
    ASSERT_EQ(std::fscanf(pf, "%d", &cport), 1);
    std::fclose(pf);
    qzt::jv c = hostw::client_at(cport);
    ASSERT_FALSE(c.is_null()) << qzsftps_clients_json();
    EXPECT_EQ(c["user"].str, USER);
    EXPECT_EQ(c["addr"].str, "127.0.0.1");
    EXPECT_NE(c["client"].str.find("paramiko"), std::string::npos) << c["client"].str;
    ASSERT_EQ(c["files"].size(), 1u);
    EXPECT_EQ(c["files"][0]["path"].str, "/data/big");
    EXPECT_EQ(c["files"][0]["offset"].i(), 32768);

    go("step1");
    ASSERT_TRUE(wait_ready("step2")) << e2e::out_so_far(ch);
    c = hostw::client_at(cport);
    ASSERT_EQ(c["files"].size(), 1u);
    EXPECT_EQ(c["files"][0]["offset"].i(), 32768 + 100000);

    const long long id = c["id"].i();
    ASSERT_EQ(qzsftps_disconnect_client(static_cast<int>(id)), 0) << qzsftps_last_error();
    const qzt::jv d = hostw::wait_event(base, id, "disconnect");
    ASSERT_FALSE(d.is_null());
    EXPECT_EQ(d["reason"].str, "disconnected by the host application");
    go("step2");
    const e2e::run_result r = e2e::finish(&ch, 120000);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("ended: "), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
    const std::vector<qzt::jv> mine = of_conn(hostw::events_after(base), id);
    ASSERT_GE(mine.size(), 2u);
    EXPECT_EQ(mine[mine.size() - 2]["kind"].str, "close");
    EXPECT_EQ(mine[mine.size() - 2]["bytes"].i(), 32768 + 100000);
}

// A client from outside this machine, in a namespace of its own: refused by
// the allow-list, with its address.
TEST_F(HostPeers, AClientOutsideTheAllowListIsReportedAsRefused)
{
    qzt::netns_set ns;
    const std::string S = "qzh" + std::to_string(getpid()) + "s", A = "qzh" + std::to_string(getpid()) + "a";
    for (const auto *n : {&S, &A})
        qzt::ip_run({"netns", "del", *n});
    const unsigned pid = static_cast<unsigned>(getpid());
    const std::string pre = "10." + std::to_string(100 + (pid >> 8) % 100) + "." + std::to_string(pid & 0xff) + ".";
    if (!ns.add(S))
        GTEST_SKIP() << "network namespaces are not permitted here: " << ns.why;
    ASSERT_TRUE(ns.add(A) && ns.veth(S, "va", A, "vs") && ns.addr(S, "va", pre + "1/30") &&
                ns.addr(A, "vs", pre + "2/30"))
        << ns.why;
    int rc = -100;
    ASSERT_EQ(qzt::netns_run(S, [&] { rc = qzsftps_start("0.0.0.0", 0, nullptr); }), 0);
    ASSERT_EQ(rc, 0) << qzsftps_last_error();
    const long long base = hostw::last_seq();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(qzsftps_port()));
    inet_pton(AF_INET, (pre + "1").c_str(), &to.sin_addr);
    // The link may take a moment to come up: dial until the server answers.
    const bool reached = eventually([&] {
        const int fd = qzt::netns_socket(A, AF_INET, SOCK_STREAM);
        if (fd < 0)
            return false;
        const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
        close(fd);
        return ok;
    }, 1000);
    ASSERT_TRUE(reached);
    const qzt::jv e = hostw::wait_event(base, 0, "refused");
    ASSERT_FALSE(e.is_null()) << qzsftps_events_json(base);
    EXPECT_EQ(e["reason"].str, "allow-list");
    EXPECT_EQ(e["addr"].str, pre + "2");
    EXPECT_TRUE(e["id"].is_null());
    EXPECT_TRUE(e["user"].is_null());
    qzsftps_stop();
}

} // namespace
