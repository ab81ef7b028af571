// The host filesystem layer against a real fixture tree.
#include "sftp_sys_posix.h"

#include "support/sftp_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>

namespace {

class SftpSys : public ::testing::Test {
protected:
    static void SetUpTestSuite() { t_ = new sftpc::tree(); }
    static void TearDownTestSuite()
    {
        delete t_;
        t_ = nullptr;
    }
    static sftpc::tree *t_;
};
sftpc::tree *SftpSys::t_ = nullptr;

TEST_F(SftpSys, StatAndLstatKinds)
{
    struct row {
        const char *rel;
        int stat_kind;   // 0: fails
        int lstat_kind;
    };
    const row rows[] = {
        {"docs/a.txt", SYS_FILE, SYS_FILE},
        {"docs/sub", SYS_DIR, SYS_DIR},
        {"docs/link_dir", SYS_DIR, SYS_LINK},
        {"docs/link_file", SYS_FILE, SYS_LINK},
        {"docs/dangling", 0, SYS_LINK},
        {"docs/loop1", 0, SYS_LINK},
        {"docs/fifo", SYS_OTHER, SYS_OTHER},
        {"docs/nosuch", 0, 0},
    };
    for (const row &c : rows) {
        sys_st st{};
        std::string p = t_->p(c.rel);
        int rc = sys_stat(p.c_str(), &st);
        EXPECT_EQ(rc == 0 ? st.kind : 0, c.stat_kind) << c.rel;
        rc = sys_lstat(p.c_str(), &st);
        EXPECT_EQ(rc == 0 ? st.kind : 0, c.lstat_kind) << c.rel;
    }
    sys_st st{};
    ASSERT_EQ(sys_stat(t_->p("docs/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.size, 1234);
    EXPECT_EQ(st.mtime, 86400);
    EXPECT_EQ(st.mode, 0100644u);
    EXPECT_EQ(st.nlink, 2u);
}

TEST_F(SftpSys, RealpathAndReadlink)
{
    char out[4096];
    ASSERT_EQ(sys_realpath(t_->p("docs/sub/../link_dir/deep/./c.txt").c_str(), out, sizeof out), 0);
    EXPECT_EQ(std::string(out), t_->p("docs/sub/deep/c.txt"));
    EXPECT_EQ(sys_realpath(t_->p("docs/a.txt").c_str(), out, t_->p("docs/a.txt").size()), -1);
    EXPECT_EQ(sys_realpath(t_->p("docs/dangling").c_str(), out, sizeof out), -1);
    EXPECT_EQ(sys_realpath(t_->p("docs/loop1").c_str(), out, sizeof out), -1);

    // A canonical path of 4096 bytes or more cannot be returned.
    std::string deep = t_->p("deep");
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    std::string cur = deep;
    while (cur.size() < 4100) {
        ASSERT_EQ(chdir(cur.c_str()), 0);
        ASSERT_EQ(mkdir(std::string(200, 'd').c_str(), 0755), 0);
        cur += "/" + std::string(200, 'd');
    }
    ASSERT_EQ(chdir(deep.c_str()), 0);
    std::string rel = ".";
    for (size_t i = deep.size(); i < cur.size(); i += 201)
        rel += "/" + std::string(200, 'd');
    EXPECT_EQ(sys_realpath(rel.c_str(), out, sizeof out), -1);
    // The chain is longer than the tree's remover can walk: take it down here,
    // innermost first, with relative steps.
    const std::string d200(200, 'd');
    int levels = 0;
    while (chdir(d200.c_str()) == 0)
        levels++;
    for (int i = 0; i < levels; i++) {
        ASSERT_EQ(chdir(".."), 0);
        ASSERT_EQ(rmdir(d200.c_str()), 0);
    }
    ASSERT_EQ(chdir("/"), 0);

    std::string l6 = t_->p("six");
    ASSERT_EQ(symlink("abcdef", l6.c_str()), 0);
    char small[4];
    ASSERT_EQ(sys_readlink(l6.c_str(), small, sizeof small), 0);
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(sys_readlink(l6.c_str(), small, 1), -1);
    EXPECT_EQ(sys_readlink(t_->p("docs/a.txt").c_str(), out, sizeof out), -1);
    ASSERT_EQ(sys_readlink(t_->p("docs/out_rel").c_str(), out, sizeof out), 0);
    EXPECT_STREQ(out, "../outside/secret.txt");
}

TEST_F(SftpSys, ReaddirSkipsDotsAndLongNames)
{
    std::string e = t_->p("emptydir");
    ASSERT_EQ(mkdir(e.c_str(), 0755), 0);
    sys_dir *d = sys_opendir(e.c_str());
    ASSERT_NE(d, nullptr);
    char name[257];
    EXPECT_EQ(sys_readdir(d, name, sizeof name), 0);
    sys_closedir(d);
    sys_closedir(nullptr);

    d = sys_opendir(t_->docs().c_str());
    ASSERT_NE(d, nullptr);
    std::set<std::string> seen;
    int rc;
    for (int i = 0; i < 1000 && (rc = sys_readdir(d, name, 255)) == 1; i++)
        seen.insert(name);
    EXPECT_EQ(rc, 0);
    sys_closedir(d);
    EXPECT_EQ(seen.count("."), 0u);
    EXPECT_EQ(seen.count(".."), 0u);
    EXPECT_EQ(seen.count("a.txt"), 1u);
    EXPECT_EQ(seen.count(std::string(255, 'n')), 0u);  // does not fit in 255 bytes

    errno = 0;
    EXPECT_EQ(sys_opendir(t_->p("docs/nosuch").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(SftpSys, OpenReadOnlyRegularFiles)
{
    for (const char *rel : {"docs/sub", "docs/fifo", "docs/link_file", "docs/nosuch"})
        EXPECT_EQ(sys_open_read(t_->p(rel).c_str()), nullptr) << rel;

    sys_file *f = sys_open_read(t_->p("docs/big").c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(sys_fsize(f), 2000000);
    char buf[16];
    ASSERT_EQ(sys_pread(f, buf, sizeof buf, 1999990), 10);
    EXPECT_EQ(buf[9], sftpc::tree::pattern(1999999));
    EXPECT_EQ(sys_pread(f, buf, sizeof buf, 2000000), 0);
    sys_file_close(f);
    sys_file_close(nullptr);

    // The record made at open stays, whatever happens to the file later.
    std::string g = t_->p("grow");
    sftpc::write_file(g, "12345");
    f = sys_open_read(g.c_str());
    ASSERT_NE(f, nullptr);
    sftpc::write_file(g, "1234567890");
    EXPECT_EQ(sys_fsize(f), 5);
    sys_st st = sys_fattrs(f);
    EXPECT_EQ(st.kind, SYS_FILE);
    EXPECT_EQ(st.size, 5);
    sys_file_close(f);
}

TEST_F(SftpSys, ListingTime)
{
    char out[32];
    sys_fmt_time(0, 0, out, sizeof out);
    EXPECT_STREQ(out, "Jan  1 00:00");
    sys_fmt_time(0, 1, out, sizeof out);
    EXPECT_STREQ(out, "Jan  1  1970");
    sys_fmt_time(1700000000, 0, out, sizeof out);  // 2023-11-14 22:13:20 UTC
    EXPECT_STREQ(out, "Nov 14 22:13");
    EXPECT_GT(sys_now(), 1700000000);
}

TEST_F(SftpSys, TempNameIsAPrivateFreshFolder)
{
    const char *old = getenv("TMPDIR");
    std::string saved = old != nullptr ? old : "";
    std::string tmpdir = t_->p("tmpdir");
    ASSERT_EQ(mkdir(tmpdir.c_str(), 0755), 0);
    ASSERT_EQ(setenv("TMPDIR", (tmpdir + "/").c_str(), 1), 0);

    char a[600], b[600];
    ASSERT_EQ(sys_tempname(a, sizeof a), 0);
    ASSERT_EQ(sys_tempname(b, sizeof b), 0);
    EXPECT_STRNE(a, b);
    std::string sa = a;
    EXPECT_EQ(sa.rfind(tmpdir + "/qzsftps-hk-", 0), 0u) << sa;
    EXPECT_EQ(sa.substr(sa.size() - 8), "/hostkey");
    struct stat sb;
    EXPECT_NE(lstat(a, &sb), 0);  // the name refers to no file
    std::string dir = sa.substr(0, sa.size() - 8);
    ASSERT_EQ(lstat(dir.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISDIR(sb.st_mode));
    EXPECT_EQ(sb.st_mode & 0777, 0700u);

    sftpc::write_file(a, "key");
    EXPECT_EQ(sys_remove_temp(a), 0);
    EXPECT_NE(lstat(dir.c_str(), &sb), 0);
    EXPECT_EQ(sys_remove_temp(b), 0);  // no file was ever made there
    EXPECT_EQ(sys_remove_temp(a), -1);
    EXPECT_EQ(sys_remove_temp(t_->p("docs/a.txt").c_str()), -1);  // not ours
    EXPECT_EQ(sys_tempname(a, 20), -1);  // does not fit

    // Without TMPDIR the folder goes to /tmp.
    unsetenv("TMPDIR");
    ASSERT_EQ(sys_tempname(a, sizeof a), 0);
    EXPECT_EQ(std::string(a).rfind("/tmp/qzsftps-hk-", 0), 0u) << a;
    EXPECT_EQ(sys_remove_temp(a), 0);
    if (old != nullptr)
        setenv("TMPDIR", saved.c_str(), 1);
}

} // namespace
