// What the host application sees of its clients, against the server running
// in this process with in-process SFTP clients over loopback: the clients
// list with user, address, port, identification and the growing offset of
// a download; the events of a session in order with the bytes it took;
// refusals, failed logins and refused requests as such; ending a client by
// its id; and no password, key or host path in any of it.
#include "qzsftps.h"

#include "support/e2e.h"
#include "support/host_watch.h"
#include "support/sftp_remote.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

namespace {

using hostw::events_after;
using hostw::eventually;
using hostw::of_conn;

constexpr const char *USER = "hostu";
constexpr const char *PASS = "hostpass-Pw-7731";
constexpr uint64_t BIG = 3u << 20;

class HostClients : public ::testing::Test {
protected:
    static e2e::tempdir *dir;
    static int port;

    static void SetUpTestSuite()
    {
        // The host path carries a marker no event or list may ever show.
        dir = new e2e::tempdir("host-SECRETROOT");
        ASSERT_FALSE(dir->path.empty());
        e2e::build_fixture(dir->path);
        e2e::write_pattern(dir->p("data/big"), BIG, 9);
        std::string why;
        ASSERT_TRUE(e2e::add_fixture_roots(dir->path, &why)) << why;
        ASSERT_EQ(qzsftps_add_user(USER, PASS), 0) << qzsftps_last_error();
        port = e2e::start_server(nullptr, &why);
        ASSERT_GT(port, 0) << why;
    }
    static void TearDownTestSuite()
    {
        qzsftps_stop();
        qzsftps_remove_user(USER);
        e2e::remove_fixture_roots();
        delete dir;
        dir = nullptr;
    }
    void SetUp() override
    {
        // Each test starts with no client of an earlier one still listed.
        ASSERT_TRUE(eventually([] { return hostw::parse(qzsftps_clients_json()).size() == 0; }));
    }

    // A logged-in session and its connection id.
    static long long open_session(rsftp::session &s)
    {
        EXPECT_TRUE(s.start(port, USER, PASS)) << s.why;
        const qzt::jv c = hostw::client_at(hostw::local_port(s.t.fd));
        EXPECT_FALSE(c.is_null());
        return c["id"].i();
    }
    static sftpc::bytes open_file(rsftp::session &s, const std::string &path)
    {
        const sftpc::reply r = s.call(sftpc::open(s.next_id(), path));
        EXPECT_EQ(r.type, 102) << sftpc::describe(r);
        return r.handle;
    }
    static void read_at(rsftp::session &s, const sftpc::bytes &h, uint64_t off, uint32_t n)
    {
        const sftpc::reply r = s.call(sftpc::read(s.next_id(), h, off, n));
        ASSERT_EQ(r.type, 103) << sftpc::describe(r);
        ASSERT_EQ(r.data.size(), n);
    }
};
e2e::tempdir *HostClients::dir = nullptr;
int HostClients::port = 0;

TEST_F(HostClients, TheListShowsEachConnectionAndTheGrowingOffsetOfAnOpenFile)
{
    const long long t0 = std::time(nullptr);
    rsftp::session idle;  // keyed but not logged in
    ASSERT_TRUE(idle.connect(port) && idle.kex()) << idle.why;
    rsftp::session s;
    const long long id = open_session(s);
    const sftpc::bytes h = open_file(s, "/data/big");
    read_at(s, h, 0, 65536);

    const qzt::jv list = hostw::parse(qzsftps_clients_json());
    ASSERT_EQ(list.size(), 2u) << qzsftps_clients_json();
    const qzt::jv a = hostw::client_at(hostw::local_port(idle.t.fd));
    const qzt::jv c = hostw::client_at(hostw::local_port(s.t.fd));
    ASSERT_FALSE(a.is_null());
    ASSERT_FALSE(c.is_null());
    EXPECT_LT(a["id"].i(), c["id"].i()) << "ids follow admission";
    EXPECT_TRUE(a["user"].is_null() && a["method"].is_null()) << "not logged in yet";
    EXPECT_EQ(a["files"].size(), 0u);
    EXPECT_EQ(c["addr"].str, "127.0.0.1");
    EXPECT_EQ(c["user"].str, USER);
    EXPECT_EQ(c["method"].str, "password");
    EXPECT_EQ(c["client"].str.rfind("SSH-2.0-", 0), 0u) << c["client"].str;
    EXPECT_GE(c["since"].i(), t0 - 1);
    EXPECT_LE(c["since"].i(), static_cast<long long>(std::time(nullptr)) + 1);
    // The counter moves once send() has returned, which may be after the
    // client has the reply.
    EXPECT_TRUE(hostw::eventually([&] {
        return hostw::client_at(hostw::local_port(s.t.fd))["bytes_out"].i() > 65536;
    })) << "the data went on the wire";
    EXPECT_GT(c["bytes_in"].i(), 0);
    ASSERT_EQ(c["files"].size(), 1u);
    EXPECT_EQ(c["files"][0]["path"].str, "/data/big");
    EXPECT_EQ(c["files"][0]["size"].i(), static_cast<long long>(BIG));
    EXPECT_EQ(c["files"][0]["offset"].i(), 65536);

    // The offset is the end of the highest READ answered: a later read moves
    // it on, an earlier one leaves it.
    read_at(s, h, 1 << 20, 32768);
    EXPECT_EQ(hostw::client_at(hostw::local_port(s.t.fd))["files"][0]["offset"].i(), (1 << 20) + 32768);
    read_at(s, h, 4096, 4096);
    EXPECT_EQ(hostw::client_at(hostw::local_port(s.t.fd))["files"][0]["offset"].i(), (1 << 20) + 32768);

    // Closed, the file leaves the list; gone, the connection does.
    ASSERT_EQ(s.call(sftpc::close(s.next_id(), h)).code, 0u);
    EXPECT_EQ(hostw::client_at(hostw::local_port(s.t.fd))["files"].size(), 0u);
    s.drop();
    EXPECT_TRUE(eventually([&] {
        for (const auto &x : hostw::parse(qzsftps_clients_json()).arr)
            if (x["id"].i() == id)
                return false;
        return true;
    }));
}

// Connections take the lowest free slot: with the first of three closed, a
// fourth takes its slot, ahead of the other two. The list still goes by id.
TEST_F(HostClients, TheListIsInIdOrderWhateverSlotTheConnectionsHold)
{
    ASSERT_TRUE(eventually([] { return qzsftps_client_count() == 0; }));
    rsftp::session first, second, third;
    open_session(first);
    const long long b = open_session(second);
    const long long c = open_session(third);
    first.drop();
    ASSERT_TRUE(eventually([] { return qzsftps_client_count() == 2; })) << "its slot is free again";
    rsftp::session fourth;
    const long long d = open_session(fourth);
    std::vector<long long> ids;
    for (const auto &x : hostw::parse(qzsftps_clients_json()).arr)
        ids.push_back(x["id"].i());
    EXPECT_EQ(ids, (std::vector<long long>{b, c, d})) << qzsftps_clients_json();
}

TEST_F(HostClients, ASessionsEventsArriveInOrderWithTheBytesItTook)
{
    const long long base = hostw::last_seq();
    rsftp::session s;
    const long long id = open_session(s);
    const int cport = hostw::local_port(s.t.fd);
    sftpc::bytes content;
    ASSERT_TRUE(s.fetch("/data/f32768", &content)) << s.why;
    s.drop();
    ASSERT_FALSE(hostw::wait_event(base, id, "disconnect").is_null());

    const std::vector<qzt::jv> all = events_after(base);
    for (size_t i = 0; i < all.size(); i++)
        EXPECT_EQ(all[i]["seq"].i(), base + 1 + static_cast<long long>(i)) << "numbers go up by one";
    const std::vector<qzt::jv> mine = of_conn(all, id);
    ASSERT_EQ(hostw::kinds(mine), (std::vector<std::string>{"connect", "login", "open", "close", "disconnect"}));
    for (const auto &e : mine) {
        EXPECT_EQ(e["addr"].str, "127.0.0.1");
        EXPECT_GT(e["time"].num, 1.0e12) << "Unix milliseconds";
    }
    EXPECT_TRUE(mine[0]["user"].is_null());
    EXPECT_EQ(mine[0]["port"].i(), cport);
    EXPECT_EQ(mine[1]["user"].str, USER);
    EXPECT_EQ(mine[1]["method"].str, "password");
    EXPECT_EQ(mine[2]["path"].str, "/data/f32768");
    EXPECT_EQ(mine[2]["size"].i(), 32768);
    EXPECT_EQ(mine[3]["path"].str, "/data/f32768");
    EXPECT_EQ(mine[3]["bytes"].i(), 32768);
    EXPECT_GE(mine[3]["ms"].i(), 0);
    EXPECT_EQ(mine[4]["user"].str, USER);
    EXPECT_EQ(mine[4]["reason"].str, "peer closed");
}

TEST_F(HostClients, RefusalsFailedLoginsAndRefusedRequestsAreReportedAsSuch)
{
    long long base = hostw::last_seq();
    // A wrong password: a failed login naming the user and the method only.
    {
        rsftp::session s;
        ASSERT_TRUE(s.connect(port) && s.kex()) << s.why;
        EXPECT_FALSE(s.login_password(USER, "Wrong-Pw-5519"));
        const qzt::jv e = hostw::wait_event(base, 0, "login-failed");
        ASSERT_FALSE(e.is_null());
        EXPECT_EQ(e["user"].str, USER);
        EXPECT_EQ(e["method"].str, "password");
        EXPECT_FALSE(e["id"].is_null());
        EXPECT_EQ(std::string(qzsftps_events_json(base)).find("Wrong-Pw"), std::string::npos);
    }
    // The connection limit: with one connection held, the next is refused
    // (once the connection above has left its slot).
    ASSERT_TRUE(eventually([] { return hostw::parse(qzsftps_clients_json()).size() == 0; }));
    base = hostw::last_seq();
    ASSERT_EQ(qzsftps_set_limits(1, 600, 60), 0);
    {
        rsftp::session holder;
        ASSERT_TRUE(holder.connect(port)) << holder.why;
        ASSERT_FALSE(hostw::wait_event(base, 0, "connect").is_null());
        rsftp::session extra;
        ASSERT_TRUE(extra.connect(port)) << extra.why;
        const qzt::jv e = hostw::wait_event(base, 0, "refused");
        ASSERT_FALSE(e.is_null());
        EXPECT_EQ(e["reason"].str, "connection limit");
        EXPECT_TRUE(e["id"].is_null());
        EXPECT_EQ(e["addr"].str, "127.0.0.1");
    }
    ASSERT_EQ(qzsftps_set_limits(16, 600, 60), 0);
    ASSERT_TRUE(eventually([] { return hostw::parse(qzsftps_clients_json()).size() == 0; }));

    // Every modifying request, and every link that would leave the share.
    rsftp::session s;
    const long long id = open_session(s);
    const sftpc::bytes h = open_file(s, "/data/f1");
    struct row {
        sftpc::bytes req;
        const char *what, *path;
    };
    const std::vector<row> rows = {
        {sftpc::open(s.next_id(), "/data/new", 0x1a), "write", "/data/new"},
        {sftpc::write(s.next_id(), h, 0, "x"), "write", "/data/f1"},
        {sftpc::remove(s.next_id(), "/data/f1"), "remove", "/data/f1"},
        {sftpc::rename(s.next_id(), "/data/f1", "/data/g"), "rename", "/data/f1"},
        {sftpc::mkdir(s.next_id(), "/data/d"), "mkdir", "/data/d"},
        {sftpc::rmdir(s.next_id(), "/data/sub"), "rmdir", "/data/sub"},
        {sftpc::setstat(s.next_id(), "/data/f1"), "setstat", "/data/f1"},
        {sftpc::fsetstat(s.next_id(), h), "setstat", "/data/f1"},
        {sftpc::symlink(s.next_id(), "/data/l", "/etc/passwd"), "symlink", "/data/l"},
        {sftpc::readlink(s.next_id(), "/data/link_out"), "link outside the share", "/data/link_out"},
        {sftpc::stat(s.next_id(), "/data/dir_out/secret.txt"), "link outside the share", "/data/dir_out/secret.txt"},
        {sftpc::open(s.next_id(), "/data/link_out"), "link outside the share", "/data/link_out"},
        {sftpc::lstat(s.next_id(), "/data/link_out"), "link outside the share", "/data/link_out"},
        {sftpc::opendir(s.next_id(), "/data/dir_out"), "link outside the share", "/data/dir_out"},
        {sftpc::realpath(s.next_id(), "/data/dir_out"), "link outside the share", "/data/dir_out"},
    };
    base = hostw::last_seq();
    // Listing a folder leaves its links out of the share out, and tells no one.
    std::vector<std::string> names;
    ASSERT_TRUE(s.list("/data", &names)) << s.why;
    for (const char *n : {"link_out", "dir_out"})
        EXPECT_EQ(std::count(names.begin(), names.end(), n), 0) << n;
    EXPECT_EQ(std::count(names.begin(), names.end(), "link_in"), 1);
    for (const row &r : rows) {
        const sftpc::reply rep = s.call(r.req);
        EXPECT_EQ(rep.type, 101) << r.what << " " << r.path;
        EXPECT_NE(rep.code, 0u);
    }
    std::vector<qzt::jv> denied;
    for (const auto &e : of_conn(events_after(base), id))
        if (e["kind"].str == "denied")
            denied.push_back(e);
    ASSERT_EQ(denied.size(), rows.size()) << qzsftps_events_json(base);
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(denied[i]["what"].str, rows[i].what) << i;
        EXPECT_EQ(denied[i]["path"].str, rows[i].path) << i;
        EXPECT_EQ(denied[i]["user"].str, USER);
    }
}

TEST_F(HostClients, DisconnectingAClientEndsItsDownloadAndTheClientIsTold)
{
    rsftp::session s;
    const long long id = open_session(s);
    const long long base = hostw::last_seq();
    const sftpc::bytes h = open_file(s, "/data/big");
    read_at(s, h, 0, 32768);
    ASSERT_EQ(qzsftps_disconnect_client(static_cast<int>(id)), 0) << qzsftps_last_error();
    // The client's requests soon find the connection ended with reason 11
    // (one already on its way may still be answered).
    bool ended = false;
    for (uint64_t off = 32768; off < BIG && !ended; off += 32768)
        ended = !s.call(sftpc::read(s.next_id(), h, off, 32768), 15000).ok;
    EXPECT_TRUE(ended);
    EXPECT_EQ(s.disc_code, 11u) << s.why;
    EXPECT_EQ(s.disc_text, "disconnected by the host application");
    const qzt::jv d = hostw::wait_event(base, id, "disconnect");
    ASSERT_FALSE(d.is_null());
    EXPECT_EQ(d["reason"].str, "disconnected by the host application");
    const std::vector<qzt::jv> mine = of_conn(events_after(base), id);
    ASSERT_GE(mine.size(), 3u);
    EXPECT_EQ(hostw::kinds(mine).back(), "disconnect");
    EXPECT_EQ(mine[mine.size() - 2]["kind"].str, "close") << "the open file closes with its session";
    EXPECT_GE(mine[mine.size() - 2]["bytes"].i(), 32768);

    // No such connection: -6 with the reason, for an id gone and one never given.
    for (int bad : {static_cast<int>(id), 0, -1, 1 << 30}) {
        EXPECT_EQ(qzsftps_disconnect_client(bad), -6) << bad;
        EXPECT_NE(std::string(qzsftps_last_error()).find("disconnect_client: no such connection"),
                  std::string::npos);
    }
}

// Ended with megabytes of replies on their way and more READs behind them,
// the client still reads every reply the server sent and then the
// DISCONNECT: the server does not close with the client's input unread,
// which would reset the connection and drop what it had not yet delivered.
TEST_F(HostClients, AClientEndedWithRepliesInFlightStillGetsTheDisconnect)
{
    // A small receive buffer, set before the connection is made, keeps what
    // the client has not read in the server's socket, behind which the
    // DISCONNECT then waits.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const int small = 8192;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa), 0);
    rsftp::session s;
    s.adopt(fd);
    ASSERT_TRUE(s.kex() && s.login_password(USER, PASS) && s.open_sftp()) << s.why;
    const long long id = hostw::client_at(hostw::local_port(s.t.fd))["id"].i();
    const sftpc::bytes h = open_file(s, "/data/big");
    constexpr int READS = 512;  // 16 MiB asked, far more than the socket buffers hold
    for (int i = 0; i < READS; i++)
        ASSERT_TRUE(s.send(sftpc::read(s.next_id(), h, (uint64_t)i * 32768 % BIG, 32768))) << s.why;
    ASSERT_TRUE(eventually([&] {
        const qzt::jv c = hostw::client_at(hostw::local_port(s.t.fd));
        return !c.is_null() && c["bytes_out"].i() > (1 << 20);
    })) << "the server did not send while the client was not reading";
    ASSERT_EQ(qzsftps_disconnect_client(static_cast<int>(id)), 0) << qzsftps_last_error();
    int data = 0;
    for (int i = 0; i < READS; i++) {
        const sftpc::reply r = s.next(15000);
        if (!r.ok)
            break;
        EXPECT_EQ(r.type, 103);
        data++;
    }
    EXPECT_LT(data, READS) << "every READ was answered: the disconnect came too late to show anything";
    EXPECT_EQ(s.disc_code, 11u) << s.why << " after " << data << " replies";
}

TEST_F(HostClients, NoPasswordKeyOrHostPathEverAppears)
{
    qzt::user_key key;
    ASSERT_TRUE(qzt::user_key::make_ed25519(key));
    ASSERT_EQ(qzsftps_add_pubkey(USER, key.line.c_str()), 0) << qzsftps_last_error();
    const std::string key_b64 = key.line.substr(key.line.find(' ') + 1, 68);
    const long long base = hostw::last_seq();

    rsftp::session bad;
    ASSERT_TRUE(bad.connect(port) && bad.kex()) << bad.why;
    EXPECT_FALSE(bad.login_password(USER, "Not-The-Pw-4410"));
    rsftp::session pw;
    open_session(pw);
    rsftp::session k;
    ASSERT_TRUE(k.connect(port) && k.kex() && k.login_key(USER, key) && k.open_sftp()) << k.why;
    const sftpc::bytes h1 = open_file(pw, "/data/big");
    const sftpc::bytes h2 = open_file(k, "/single");
    const sftpc::bytes h3 = open_file(k, "/data/link_in");
    read_at(pw, h1, 0, 1000);
    (void)k.call(sftpc::readlink(k.next_id(), "/data/link_out"));

    const std::string clients = qzsftps_clients_json();
    EXPECT_NE(clients.find("\"publickey\""), std::string::npos) << clients;
    EXPECT_NE(clients.find("\"/single\""), std::string::npos) << clients;
    pw.drop();
    k.drop();
    bad.drop();
    ASSERT_TRUE(eventually([] { return hostw::parse(qzsftps_clients_json()).size() == 0; }));
    const std::string events = qzsftps_events_json(base);
    for (const std::string &text : {clients, events}) {
        for (const std::string &secret : {std::string(PASS), std::string("Not-The-Pw"), key_b64,
                                          dir->path, std::string("SECRETROOT")})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
    EXPECT_NE(events.find("\"login-failed\""), std::string::npos);
    ASSERT_EQ(qzsftps_remove_user(USER), 0);
    ASSERT_EQ(qzsftps_add_user(USER, PASS), 0);
}

TEST(HostClientsStopped, TheTextsAreValidJsonBeforeStartAndAfterStop)
{
    EXPECT_STREQ(qzsftps_clients_json(), "[]");
    const qzt::jv v = hostw::parse(qzsftps_events_json(0));
    EXPECT_EQ(qzsftps_disconnect_client(1), -6);
    EXPECT_STREQ(qzsftps_events_json(1LL << 62), "[]");
}

} // namespace
