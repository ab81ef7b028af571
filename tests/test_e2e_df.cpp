// OpenSSH's `df` against the server running in this process, with the
// system's sftp (9.x) and the newest one (10.x, in the current Debian root):
// the statvfs@openssh.com figures reach the client as a table, those of a
// root are its host file system's, and "/" (the login folder) shows no
// space at all.
#include "qzsftps.h"

#include "support/e2e.h"
#include "support/e2e_suite.h"
#include "support/pqroot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using e2e::auth;

// One command, then the table it printed.
constexpr const char BATCH[] = "df -h\n"
                               "df -h /data\n"
                               "df /data\n"
                               "df /single\n";

class OpenSshDf : public e2e::served_suite<OpenSshDf> {
protected:
    static void SetUpTestSuite()
    {
        if (!begin("e2e-df"))
            return;
        e2e::build_fixture(base());
        std::string why;
        ASSERT_TRUE(e2e::add_fixture_roots(base(), &why)) << why;
        serve("dfuser", "free space 512");
    }
    static void TearDownTestSuite()
    {
        end();
        e2e::remove_fixture_roots();
    }
};

struct table {
    std::string header;
    std::vector<std::string> row;  // the row's fields
};

// The header and row that followed the echo of command cmd in a batch's
// output; an empty header when there is none.
table table_after(const std::string &out, const std::string &cmd)
{
    table t;
    const std::string echo = "sftp> " + cmd + "\n";
    const size_t at = out.find(echo);
    if (at == std::string::npos)
        return t;
    std::istringstream lines(out.substr(at + echo.size()));
    std::string row;
    if (!std::getline(lines, t.header) || !std::getline(lines, row))
        return table{};
    std::istringstream fields(row);
    for (std::string f; fields >> f;)
        t.row.push_back(f);
    return t;
}

// Size of the file system at host path p in KiB, as df shows it.
unsigned long long size_kib(const std::string &p)
{
    struct statvfs v;
    EXPECT_EQ(statvfs(p.c_str(), &v), 0) << p;
    return static_cast<unsigned long long>(v.f_blocks) * v.f_frsize / 1024;
}

// What every sftp generation must show for BATCH, run from "/".
void expect_tables(const e2e::run_result &r, const std::string &base)
{
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.status, 0) << r.out << r.err.substr(0, 4000);
    EXPECT_EQ(r.err.find("does not support statvfs"), std::string::npos) << r.err;
    for (const char *cmd : {"df -h", "df -h /data", "df /data", "df /single"}) {
        SCOPED_TRACE(cmd);
        const table t = table_after(r.out, cmd);
        for (const char *col : {"Size", "Used", "Avail"})
            EXPECT_NE(t.header.find(col), std::string::npos) << r.out;
        EXPECT_EQ(t.row.size(), 5u) << r.out;
    }
    // The login folder is the virtual root: a size of nothing.
    const table vroot = table_after(r.out, "df -h");
    ASSERT_FALSE(vroot.row.empty());
    EXPECT_EQ(vroot.row[0].rfind('0', 0), 0u) << r.out;
    EXPECT_NE(table_after(r.out, "df -h /data").row.at(0).rfind('0', 0), 0u) << r.out;
    // In KiB: the roots' host file systems. Free space may change between
    // the server's call and this one, the size does not; the used and the
    // free part make up the size.
    for (const auto &[cmd, host] : {std::pair<const char *, std::string>{"df /data", base + "/data"},
                                    std::pair<const char *, std::string>{"df /single", base + "/one.bin"}}) {
        SCOPED_TRACE(cmd);
        const table t = table_after(r.out, cmd);
        ASSERT_EQ(t.row.size(), 5u) << r.out;
        const unsigned long long size = std::stoull(t.row[0]), used = std::stoull(t.row[1]),
                                 free_all = std::stoull(t.row[3]);
        EXPECT_EQ(size, size_kib(host)) << r.out;
        EXPECT_LE(used + free_all, size + 1) << r.out;
        EXPECT_GE(used + free_all + 1, size) << r.out;
    }
}

TEST_F(OpenSshDf, SystemSftpShowsTheRootsFileSystems)
{
    if (!e2e::have_program("sftp"))
        GTEST_SKIP() << "OpenSSH client not installed";
    const e2e::run_result r = e2e::sftp_batch(c_, auth::key, port_, BATCH);
    expect_tables(r, d_->path);
}

TEST_F(OpenSshDf, NewestSftpShowsTheRootsFileSystems)
{
    QZT_REQUIRE_PQROOT();
    qzt::PqrootDir dir;
    ASSERT_FALSE(dir.host().empty());
    // The client's key, copied into a folder of the root.
    e2e::client c = c_;
    const std::string name = c.key_file.substr(c.key_file.rfind('/') + 1);
    e2e::write_text(dir.host(name), qzt::slurp(c.key_file));
    chmod(dir.host(name).c_str(), 0600);
    c.key_file = dir.inside(name);
    std::vector<std::string> argv = {"sftp"};
    for (const auto &o : e2e::ssh_opts(c, auth::key))
        argv.push_back(o);
    argv.insert(argv.end(), {"-P", std::to_string(port_), "-b", "-", "127.0.0.1"});
    const e2e::run_result r = qzt::pqroot_run(argv, 120000, BATCH, e2e::ssh_env(c, auth::key));
    expect_tables(r, d_->path);
}

} // namespace
