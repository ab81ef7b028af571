// The stock OpenSSH sftp client against the server running in this process
// through the exported functions: every key exchange with every cipher and
// MAC suite, by password and by key, browsing and downloading a fixture tree
// (files around the read and packet sizes, resume, recursive get, links in
// and out of the root, a single-file root) while every modifying command is
// refused and nothing changes on disk; larger downloads once per cipher; the
// counters against what the client did.
#include "qzsftps.h"

#include "support/e2e.h"
#include "support/e2e_suite.h"
#include "support/load.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using e2e::auth;

const char *KEXES[] = {"curve25519-sha256", "curve25519-sha256@libssh.org", "diffie-hellman-group14-sha256",
                       "diffie-hellman-group16-sha512"};

struct suite {
    const char *cipher;
    const char *mac;  // "" with the AEAD ciphers
};
const suite SUITES[] = {
    {"chacha20-poly1305@openssh.com", ""},
    {"aes256-gcm@openssh.com", ""},
    {"aes128-gcm@openssh.com", ""},
    {"aes256-ctr", "hmac-sha2-256-etm@openssh.com"},
    {"aes128-ctr", "hmac-sha2-256"},
};

std::vector<std::string> suite_opts(const char *kex, const suite &s)
{
    return {"-o", std::string("KexAlgorithms=") + kex, "-o", std::string("Ciphers=") + s.cipher,
            "-o", std::string("MACs=") + (*s.mac ? s.mac : "hmac-sha2-256"), "-o", "HostKeyAlgorithms=ssh-ed25519"};
}

using e2e::FIXTURE_SIZES;

class OpenSshSftp : public e2e::served_suite<OpenSshSftp> {
protected:
    static void SetUpTestSuite()
    {
        if (!begin("e2e-ossh", {"sftp", "ssh-keygen"}))
            return;
        e2e::build_fixture(base());
        std::string why;
        ASSERT_TRUE(e2e::add_fixture_roots(base(), &why)) << why;
        serve("tester", "correct horse 42", "hostkey");
    }
    static void TearDownTestSuite()
    {
        end();
        e2e::remove_fixture_roots();
    }
};

// The whole read-only session: the batch, then what it must have shown and
// fetched. Lines starting with "-" may fail without ending the batch.
std::string browse_batch(const std::string &L)
{
    std::string b = "ls -l /\n"
                    "cd /data\n"
                    "pwd\n"
                    "ls -l\n";
    for (uint64_t n : FIXTURE_SIZES)
        b += "get f" + std::to_string(n) + " " + L + "/f" + std::to_string(n) + "\n";
    b += "reget f261121 " + L + "/partial\n"
         "cd sub\n"
         "pwd\n"
         "ls ..\n"
         "cd ..\n"
         "pwd\n"
         "get -r sub " + L + "/sub_copy\n"
         "get link_in " + L + "/link_in\n"
         "get dir_in/a.txt " + L + "/via_dir_in\n"
         "-get link_out " + L + "/link_out\n"
         "-cd dir_out\n"
         "get /single " + L + "/single\n"
         "ls -l /single\n";
    return b;
}

// Every modifying command of the client, each refused by the server.
std::string modify_batch(const std::string &L)
{
    return "-put " + L + "/upload /data/new\n"
           "-mkdir /data/newdir\n"
           "-rm /data/f1\n"
           "-rmdir /data/sub\n"
           "-rename /data/f1 /data/f1x\n"
           "-chmod 600 /data/f1\n"
           "-ln /data/f1 /data/hard\n"
           "-ln -s /data/f1 /data/soft\n"
           "-symlink /data/f1 /data/soft2\n"
           "-put " + L + "/upload /single\n";
}

void check_browse(const std::string &base, const std::string &L, const e2e::run_result &r)
{
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // ls -l / lists the roots, as folders and the single file.
    size_t at = r.out.find("sftp> ls -l /\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    size_t end = r.out.find("sftp> ", at + 1);
    const std::string top = r.out.substr(at, end - at);
    EXPECT_NE(top.find(" data\n"), std::string::npos) << top;
    EXPECT_NE(top.find(" single\n"), std::string::npos) << top;
    // pwd in /data, in /data/sub, and after "cd .." back in /data.
    const std::string at_data = "Remote working directory: /data\n";
    size_t first = r.out.find(at_data);
    ASSERT_NE(first, std::string::npos) << r.out;
    EXPECT_NE(r.out.find(at_data, first + 1), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Remote working directory: /data/sub\n"), std::string::npos) << r.out;
    // "ls -l" in /data shows the links that stay in the share, and only those.
    at = r.out.find("sftp> ls -l\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    end = r.out.find("sftp> ", at + 1);
    const std::string data = r.out.substr(at, end - at);
    for (const char *n : {" link_in\n", " dir_in\n"})
        EXPECT_NE(data.find(n), std::string::npos) << n << data;
    for (const char *n : {"link_out", "dir_out"})
        EXPECT_EQ(data.find(n), std::string::npos) << n << data;
    // "ls .." from /data/sub shows the parent's entries.
    at = r.out.find("sftp> ls ..\n");
    ASSERT_NE(at, std::string::npos);
    end = r.out.find("sftp> ", at + 1);
    const std::string parent = r.out.substr(at, end - at);
    EXPECT_NE(parent.find("f261121"), std::string::npos) << parent;
    EXPECT_NE(parent.find("sub"), std::string::npos) << parent;

    for (uint64_t n : FIXTURE_SIZES) {
        const std::string f = "/f" + std::to_string(n);
        EXPECT_EQ(e2e::sha256_file(L + f), e2e::sha256_file(base + "/data" + f)) << f;
    }
    const std::string resumed = std::string(100000, 'X') + qzt::slurp(base + "/data/f261121").substr(100000);
    EXPECT_EQ(qzt::slurp(L + "/partial"), resumed) << "reget did not resume at the local size";
    EXPECT_EQ(qzt::slurp(L + "/sub_copy/a.txt"), "alpha\n");
    EXPECT_EQ(e2e::sha256_file(L + "/sub_copy/deeper/b.bin"), e2e::sha256_file(base + "/data/sub/deeper/b.bin"));
    EXPECT_EQ(e2e::sha256_file(L + "/link_in"), e2e::sha256_file(base + "/data/f32768"));
    EXPECT_EQ(qzt::slurp(L + "/via_dir_in"), "alpha\n");
    EXPECT_EQ(e2e::sha256_file(L + "/single"), e2e::sha256_file(base + "/one.bin"));
    // Links leaving the share do not exist: nothing fetched, cd refused.
    struct stat st;
    EXPECT_NE(lstat((L + "/link_out").c_str(), &st), 0) << "a link out of the root was followed";
    EXPECT_EQ(r.out.find("Remote working directory: /data/dir_out"), std::string::npos);
    EXPECT_EQ(r.out.find("not for clients"), std::string::npos);
}

// One client run per key exchange x cipher suite x login method.
TEST_F(OpenSshSftp, EveryKexCipherAndLoginBrowsesDownloadsAndIsRefusedWrites)
{
    const std::string pristine = e2e::snapshot(base() + "/data") + e2e::snapshot(base() + "/one.bin");
    int runs = 0;
    for (const char *kex : KEXES) {
        for (const suite &s : SUITES) {
            for (auth a : {auth::password, auth::key}) {
                SCOPED_TRACE(std::string(kex) + " " + s.cipher + " " + s.mac +
                             (a == auth::password ? " password" : " key"));
                e2e::tempdir local("e2e-local");
                const std::string L = local.path;
                e2e::write_text(L + "/upload", "new content\n");
                // A local head for reget to resume after; it differs from the
                // remote one, so the result shows the download began at 100000.
                e2e::write_text(L + "/partial", std::string(100000, 'X'));
                e2e::run_result r = e2e::sftp_batch(c_, a, port_, browse_batch(L) + modify_batch(L),
                                                    suite_opts(kex, s), 120000);
                check_browse(base(), L, r);
                if (runs++ == 0) {
                    // What the client says for each refusal, once.
                    // (ln without -s needs the hardlink extension, which a
                    // read-only server does not offer: the client stops there.)
                    for (const char *want : {"dest open \"/data/new\": Permission denied",
                                             "remote mkdir \"/data/newdir\": Permission denied",
                                             "remote delete /data/f1: Permission denied",
                                             "remote rmdir \"/data/sub\": Permission denied",
                                             "remote rename \"/data/f1\" to \"/data/f1x\": Permission denied",
                                             "remote setstat \"/data/f1\": Permission denied",
                                             "Server does not support hardlink@openssh.com extension",
                                             "remote symlink file \"/data/f1\" to \"/data/soft\": Permission denied",
                                             "remote symlink file \"/data/f1\" to \"/data/soft2\": Permission denied",
                                             "dest open \"/single\": Permission denied"})
                        EXPECT_NE(r.err.find(want), std::string::npos) << "missing: " << want << "\n" << r.err;
                }
                if (HasFailure())
                    return;  // one broken combination tells enough
            }
        }
    }
    EXPECT_EQ(e2e::snapshot(base() + "/data") + e2e::snapshot(base() + "/one.bin"), pristine)
        << "the share changed on disk";
}

// 10 MiB over every cipher suite, 256 MiB over the AEAD ciphers (in a
// sanitizer build over chacha20-poly1305 only, whose code is not
// instrumented): checksums identical.
TEST_F(OpenSshSftp, LargeDownloadsOverEveryCipher)
{
    e2e::tempdir big("e2e-big");
    e2e::tempdir local("e2e-local");
    e2e::write_pattern(big.p("f10m"), 10u << 20, 10);
    e2e::write_pattern(big.p("f256m"), 256u << 20, 256);
    ASSERT_EQ(qzsftps_add_root("big", big.path.c_str()), 0) << qzsftps_last_error();
    struct job {
        const char *file;
        suite s;
    };
    std::vector<job> jobs;
    for (const suite &s : SUITES)
        jobs.push_back({"f10m", s});
    jobs.push_back({"f256m", SUITES[0]});
    if (!e2e::SANITIZED)
        jobs.push_back({"f256m", SUITES[1]});
    for (const job &j : jobs) {
        SCOPED_TRACE(std::string(j.file) + " " + j.s.cipher);
        const std::string got = local.p(j.file);
        e2e::run_result r = e2e::sftp_batch(c_, auth::key, port_, "get /big/" + std::string(j.file) + " " + got + "\n",
                                            suite_opts("curve25519-sha256", j.s), 300000);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(e2e::sha256_file(got), e2e::sha256_file(big.p(j.file)));
        unlink(got.c_str());
    }
    qzsftps_remove_root("big");
}

// The counters after one session against what it did: two downloads, eight
// refused modifications (ln without -s never reaches the server).
TEST_F(OpenSshSftp, CountersMatchTheSession)
{
    e2e::tempdir local("e2e-local");
    e2e::write_text(local.p("upload"), "x\n");
    const std::string before = qzsftps_stats_json();
    e2e::run_result r = e2e::sftp_batch(c_, auth::password, port_,
                                        "get /data/f32768 " + local.p("a") + "\nget /data/f261121 " + local.p("b") +
                                            "\n" + modify_batch(local.path));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string after = qzsftps_stats_json();
    auto delta = [&](const char *key) { return load::counter(after, key) - load::counter(before, key); };
    EXPECT_EQ(delta("sessions"), 1) << before << "\n" << after;
    EXPECT_EQ(delta("bytes_read"), 32768 + 261121);
    EXPECT_EQ(delta("denied"), 9);  // put twice, mkdir, rm, rmdir, rename, chmod, two symlinks
    EXPECT_GE(delta("errors"), 9);
    // INIT, and at least open/read/close per download and one per refusal.
    EXPECT_GE(delta("requests"), 1 + 2 * 3 + 9);
    EXPECT_GT(delta("bytes_out"), 32768 + 261121);
}

} // namespace
