// Today's clients against the server running in this process: the newest
// OpenSSH (from the current Debian root) with each post-quantum hybrid key
// exchange forced and with its defaults, by password and by key, listing,
// downloading a large file across re-keys, with no post-quantum warning and
// strict key exchange in its debug output; the system's OpenSSH with its own
// defaults; and current curl listing a folder whose links stay inside or
// lead out of the share.
#include "qzsftps.h"

#include "support/e2e.h"
#include "support/e2e_suite.h"
#include "support/host_watch.h"
#include "support/pqroot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using e2e::auth;

// Large enough for many re-keys at a 1 MiB limit; smaller where the
// sanitizers slow every byte down.
constexpr uint64_t BIG = e2e::SANITIZED ? 8u << 20 : 64u << 20;
constexpr const char PQ_WARNING[] = "connection is not using a post-quantum key exchange";

class CurrentClients : public e2e::served_suite<CurrentClients> {
protected:
    static void SetUpTestSuite()
    {
        if (!begin("e2e-pq"))
            return;
        const std::string &b = d_->path;
        e2e::make_dir(b + "/data");
        e2e::make_dir(b + "/data/links");
        e2e::write_pattern(b + "/data/big", BIG, 7);
        e2e::write_text(b + "/data/small.txt", "small\n");
        e2e::make_dir(b + "/data/links/sub");
        e2e::write_text(b + "/data/links/sub/a.txt", "alpha\n");
        e2e::make_dir(b + "/outside");
        ASSERT_EQ(symlink((b + "/data/small.txt").c_str(), (b + "/data/links/abs_in").c_str()), 0);
        ASSERT_EQ(symlink("sub/gone.txt", (b + "/data/links/dangling").c_str()), 0);
        ASSERT_EQ(symlink("sub/a.txt", (b + "/data/links/rel_in").c_str()), 0);
        e2e::write_text(b + "/outside/secret.txt", "not for clients\n");
        ASSERT_EQ(symlink((b + "/outside/secret.txt").c_str(), (b + "/data/links/abs_out").c_str()), 0);
        ASSERT_EQ(symlink("../../outside/secret.txt", (b + "/data/links/rel_out").c_str()), 0);
        ASSERT_EQ(symlink("sub/../../..", (b + "/data/links/dotdot_out").c_str()), 0);
        ASSERT_EQ(qzsftps_add_root("data", (b + "/data").c_str()), 0) << qzsftps_last_error();

        serve("pq", "quantum safe 761", "hostkey");
    }
    static void TearDownTestSuite()
    {
        end();
        qzsftps_remove_root("data");
    }

    // The client's askpass script and key, copied into a folder of the root,
    // with the paths a program inside the root sees.
    static e2e::client inside_client(const qzt::PqrootDir &dir)
    {
        e2e::client c = c_;
        for (std::string *f : {&c.askpass, &c.key_file}) {
            const std::string name = f->substr(f->rfind('/') + 1);
            e2e::write_text(dir.host(name), qzt::slurp(*f));
            chmod(dir.host(name).c_str(), name == "askpass.sh" ? 0700 : 0600);
            *f = dir.inside(name);
        }
        return c;
    }
};

// `sftp -b -` inside the current root, with -vvv so that the negotiation
// shows on stderr.
e2e::run_result root_sftp(const e2e::client &c, auth a, int port, const std::string &batch,
                          const std::vector<std::string> &extra)
{
    std::vector<std::string> argv = {"sftp", "-vvv"};
    for (const auto &o : e2e::ssh_opts(c, a))
        argv.push_back(o);
    argv.insert(argv.end(), {"-P", std::to_string(port)});
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"-b", "-", "127.0.0.1"});
    return qzt::pqroot_run(argv, 300000, batch, e2e::ssh_env(c, a));
}

// The client's own words for the key exchange it used (its log lines end
// in CR LF).
void expect_negotiated(const e2e::run_result &r, const std::string &kex)
{
    EXPECT_NE(r.err.find("kex: algorithm: " + kex + "\r\n"), std::string::npos) << r.err.substr(0, 4000);
    EXPECT_NE(r.err.find("will use strict KEX ordering"), std::string::npos) << r.err.substr(0, 4000);
}

// Each hybrid method forced, and no option at all (the client's first
// choice, which must be ML-KEM), by password and by key: list, download
// across re-keys at 1 MiB, no post-quantum warning.
TEST_F(CurrentClients, NewestOpenSshSpeaksEveryHybridMethod)
{
    QZT_REQUIRE_PQROOT();
    struct row {
        const char *force;  // "" for the client's defaults
        const char *negotiated;
    } rows[] = {
        {"mlkem768x25519-sha256", "mlkem768x25519-sha256"},
        {"sntrup761x25519-sha512", "sntrup761x25519-sha512"},
        {"sntrup761x25519-sha512@openssh.com", "sntrup761x25519-sha512@openssh.com"},
        {"", "mlkem768x25519-sha256"},
    };
    const std::string want = e2e::sha256_file(base() + "/data/big");
    for (const row &w : rows) {
        for (auth a : {auth::password, auth::key}) {
            SCOPED_TRACE(std::string(*w.force ? w.force : "(defaults)") +
                         (a == auth::password ? " password" : " key"));
            qzt::PqrootDir dir;
            ASSERT_FALSE(dir.host().empty());
            const e2e::client c = inside_client(dir);
            std::vector<std::string> extra = {"-o", "RekeyLimit=1M"};
            if (*w.force)
                extra.insert(extra.end(), {"-o", std::string("KexAlgorithms=") + w.force});
            const e2e::run_result r =
                root_sftp(c, a, port_, "ls -l /data\nget /data/big " + dir.inside("big") + "\n", extra);
            ASSERT_FALSE(r.timed_out);
            ASSERT_EQ(r.status, 0) << r.out << r.err.substr(0, 4000);
            EXPECT_NE(r.out.find("small.txt"), std::string::npos) << r.out;
            EXPECT_EQ(e2e::sha256_file(dir.host("big")), want);
            expect_negotiated(r, w.negotiated);
            EXPECT_EQ(r.err.find(PQ_WARNING), std::string::npos) << r.err.substr(0, 4000);
            // Re-keys happened: the client started more than one exchange.
            const size_t first = r.err.find("SSH2_MSG_KEXINIT sent");
            ASSERT_NE(first, std::string::npos);
            EXPECT_NE(r.err.find("SSH2_MSG_KEXINIT sent", first + 1), std::string::npos)
                << "no re-key during a download of " << BIG << " bytes at RekeyLimit=1M";
        }
    }
}

// The system's OpenSSH picks sntrup761 by itself and downloads the same way.
TEST_F(CurrentClients, SystemOpenSshNegotiatesSntrup761ByDefault)
{
    if (!e2e::have_program("sftp"))
        GTEST_SKIP() << "OpenSSH client not installed";
    e2e::tempdir local("e2e-pq-local");
    std::vector<std::string> argv = {"sftp", "-vv"};
    for (const auto &o : e2e::ssh_opts(c_, auth::key))
        argv.push_back(o);
    argv.insert(argv.end(), {"-P", std::to_string(port_), "-o", "RekeyLimit=1M", "-b", "-", "127.0.0.1"});
    const e2e::run_result r = e2e::run(argv, 300000, "get /data/big " + local.p("big") + "\n",
                                       e2e::ssh_env(c_, auth::key));
    ASSERT_EQ(r.status, 0) << r.out << r.err.substr(0, 4000);
    EXPECT_NE(r.err.find("kex: algorithm: sntrup761x25519-sha512\r\n"), std::string::npos) << r.err.substr(0, 4000);
    EXPECT_EQ(e2e::sha256_file(local.p("big")), e2e::sha256_file(base() + "/data/big"));
}

// Current curl reads every link of a long listing and gives up at the first
// refused one. Links that stay inside are answered (an absolute one as its
// virtual path); links that lead out of the share are not part of it, so
// the listing leaves them out, and fetching one finds nothing while the
// host is told.
TEST_F(CurrentClients, CurrentCurlListsAFolderWhoseLinksLeaveTheShare)
{
    QZT_REQUIRE_PQROOT();
    const std::string url = "sftp://127.0.0.1:" + std::to_string(port_) + "/data/links/";
    std::vector<std::string> curl = {"curl", "--silent", "--show-error", "--insecure"};
    for (const auto &o : e2e::curl_opts())
        curl.push_back(o);
    curl.insert(curl.end(), {"--user", c_.user + ":" + c_.password});
    std::vector<std::string> argv = curl;
    argv.push_back(url);
    const e2e::run_result r = qzt::pqroot_run(argv, 120000);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("abs_in -> /data/small.txt"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("dangling -> sub/gone.txt"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("rel_in -> sub/a.txt"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" sub\n"), std::string::npos) << r.out;
    for (const char *name : {"abs_out", "rel_out", "dotdot_out"})
        EXPECT_EQ(r.out.find(name), std::string::npos) << name << " listed: " << r.out;
    EXPECT_EQ(r.out.find(base()), std::string::npos) << "a host path reached the client: " << r.out;

    const long long seq = hostw::last_seq();
    argv = curl;
    argv.push_back(url + "rel_out");
    const e2e::run_result f = qzt::pqroot_run(argv, 120000);
    EXPECT_NE(f.status, 0) << f.out << f.err;
    EXPECT_EQ(f.out.find("not for clients"), std::string::npos) << f.out;
    std::vector<qzt::jv> denied;
    for (const qzt::jv &e : hostw::events_after(seq))
        if (e["kind"].str == "denied")
            denied.push_back(e);
    ASSERT_EQ(denied.size(), 1u) << qzsftps_events_json(seq);
    EXPECT_EQ(denied[0]["what"].str, "link outside the share");
    EXPECT_EQ(denied[0]["path"].str, "/data/links/rel_out");
    EXPECT_EQ(denied[0]["user"].str, c_.user);
}

// The system's curl (Debian 12: 7.88 over libssh2 1.10) lists the same folder
// the same way.
TEST_F(CurrentClients, SystemCurlListsTheSameFolder)
{
    if (!e2e::have_program("curl"))
        GTEST_SKIP() << "curl not installed";
    const std::string url = "sftp://127.0.0.1:" + std::to_string(port_) + "/data/links/";
    std::vector<std::string> argv = {"curl", "--silent", "--show-error", "--insecure"};
    for (const auto &o : e2e::curl_opts())
        argv.push_back(o);
    argv.insert(argv.end(), {"--user", c_.user + ":" + c_.password, url});
    const e2e::run_result r = e2e::run(argv, 120000);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char *name : {"abs_in", "dangling", "rel_in", "sub"})
        EXPECT_NE(r.out.find(name), std::string::npos) << name << " not listed: " << r.out;
    for (const char *name : {"abs_out", "rel_out", "dotdot_out"})
        EXPECT_EQ(r.out.find(name), std::string::npos) << name << " listed: " << r.out;
    EXPECT_EQ(r.out.find(base()), std::string::npos) << "a host path reached the client: " << r.out;
}

} // namespace
