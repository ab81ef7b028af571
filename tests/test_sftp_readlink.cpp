// READLINK answers every link whose text stays in the share, relative ones as
// stored and absolute ones as virtual paths, and never shows a host path;
// listing times keep English month names whatever locale the process uses.
#include "sftp_path.h"
#include "sftp_proto.h"
#include "sftp_sys_posix.h"

#include "support/sftp_client.h"
#include "support/sftp_suite.h"
#include "support/testutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

extern char **environ;

namespace {

using namespace sftpc;

// A 63-character root name bound to a short host path: its virtual paths are
// longer than the host paths they stand for.
const std::string LONG_ROOT(63, 'L');

// "x/x/.../x": stays in the root however long it is.
std::string long_relative()
{
    std::string s;
    while (s.size() < 4079)
        s += "x/";
    return s + "y";
}

// base/o/z/z/.../z, cut by cut characters: lies in LONG_ROOT, and whole its
// virtual path is too long.
std::string long_absolute(const std::string &base, size_t cut)
{
    std::string s = base + "/o";
    while (s.size() < 4090)
        s += "/z";
    return s.substr(0, s.size() - cut);
}

uint64_t denied_now()
{
    char js[512];
    stats_json(js, sizeof js);
    unsigned long long d = 0;
    sscanf(strstr(js, "\"denied\":"), "\"denied\":%llu", &d);
    return d;
}

// The shared tree (roots docs and f) plus the roots other (a folder beside
// docs), nested (docs/sub, registered after docs) and LONG_ROOT, and the
// links of the table below.
class SftpReadlink : public tree_suite<false, true> {
protected:
    static void SetUpTestSuite()
    {
        tree_suite::SetUpTestSuite();
        const std::string b = t_->base;
        const std::string d = t_->docs();
        ASSERT_EQ(mkdir((b + "/other").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((b + "/o").c_str(), 0755), 0);
        write_file(b + "/other/o.txt", "other");
        const std::vector<std::pair<std::string, std::string>> links = {
            {"sub/to_root", ".."},
            {"dot", "."},
            {"dotdot", ".."},
            {"up_in", "../docs/a.txt"},
            {"up_late", "sub/../../a.txt"},
            {"sub_slash", "sub/"},
            {"rel_via_out", "out_dir/secret.txt"},
            {"abs_via_link", d + "/link_dir/deep/c.txt"},
            {"abs_slash", d + "/sub/"},
            {"abs_root", d},
            {"abs_dots", d + "/./sub/deep/../b.txt"},
            {"abs_dangling", d + "/gone/deeper"},
            {"abs_to_dangling", d + "/dangling"},
            {"abs_lexically_in", d + "/out_dir/secret.txt"},
            {"abs_dotdot_out", d + "/../outside/secret.txt"},
            {"abs_to_out_link", d + "/out_abs"},
            {"abs_loop", d + "/loop1"},
            {"abs_other", b + "/other/o.txt"},
            {"abs_single", b + "/single.txt"},
            {"abs_below_single", b + "/single.txt/x"},
            {"abs_host_root", "/"},
            {"sub/abs_nested", d + "/sub/b.txt"},
            {"long_rel", long_relative()},
            {"long_abs", long_absolute(b, 0)},
            {"long_abs2", long_absolute(b, 100)},
        };
        for (const auto &[name, text] : links)
            ASSERT_EQ(symlink(text.c_str(), (d + "/" + name).c_str()), 0) << name;
        ASSERT_EQ(symlink((d + "/a.txt").c_str(), (b + "/other/to_docs").c_str()), 0);
        ASSERT_EQ(roots_add("other", (b + "/other").c_str()), 0);
        ASSERT_EQ(roots_add("nested", (d + "/sub").c_str()), 0);
        ASSERT_EQ(roots_add(LONG_ROOT.c_str(), (b + "/o").c_str()), 0);
    }
    static void TearDownTestSuite()
    {
        roots_remove("other");
        roots_remove("nested");
        roots_remove(LONG_ROOT.c_str());
        tree_suite::TearDownTestSuite();
    }
    void SetUp() override { ASSERT_TRUE(o.init_ok); }
    offline o;
};

TEST_F(SftpReadlink, AnswersEveryLinkThatStaysInside)
{
    const std::string outside = "STATUS 3 link target outside share";
    struct row {
        std::string path;
        std::string want;  // the answer, or a status
    };
    const std::vector<row> rows = {
        // relative texts: folded lexically from the link's folder, answered as stored
        {"/docs/link_file", "a.txt"},
        {"/docs/dangling", "nosuch"},
        {"/docs/loop1", "loop2"},
        {"/docs/sub/link_up", "../a.txt"},
        {"/docs/link_dir/link_up", "../a.txt"},  // its folder is where the link really lies
        {"/docs/sub/to_root", ".."},
        {"/docs/dot", "."},
        {"/docs/sub_slash", "sub/"},
        {"/docs/rel_via_out", "out_dir/secret.txt"},  // only the stored text; following it escapes
        {"/docs/dotdot", outside},
        {"/docs/out_rel", outside},
        {"/docs/out_dir", outside},
        {"/docs/up_in", outside},  // leaves the root by name, even though it comes back
        {"/docs/up_late", outside},
        // absolute texts: resolved on the host, answered as virtual paths
        {"/docs/link_abs_in", "/docs/a.txt"},
        {"/docs/abs_via_link", "/docs/sub/deep/c.txt"},
        {"/docs/abs_slash", "/docs/sub"},
        {"/docs/abs_root", "/docs"},
        {"/docs/abs_dots", "/docs/sub/b.txt"},
        {"/docs/abs_dangling", "/docs/gone/deeper"},
        {"/docs/abs_to_dangling", "/docs/nosuch"},
        {"/docs/abs_other", "/other/o.txt"},
        {"/other/to_docs", "/docs/a.txt"},
        {"/docs/abs_single", "/f"},
        {"/docs/sub/abs_nested", "/docs/sub/b.txt"},  // the link's own root comes first
        {"/nested/abs_nested", "/nested/b.txt"},
        {"/docs/abs_lexically_in", outside},  // out_dir leads out on the way
        {"/docs/abs_dotdot_out", outside},
        {"/docs/abs_to_out_link", outside},
        {"/docs/out_abs", outside},
        {"/docs/abs_below_single", outside},
        {"/docs/abs_loop", outside},
        {"/docs/abs_host_root", outside},
        // not links
        {"/docs/a.txt", "STATUS 4 not a symlink"},
        {"/f", "STATUS 4 not a symlink"},
        {"/", "STATUS 2 no such file"},
    };
    for (const row &c : rows) {
        const uint64_t d0 = denied_now();
        reply r = o.call(readlink(5, c.path));
        EXPECT_EQ(denied_now() - d0, c.want == outside ? 1u : 0u) << c.path;
        if (r.type != FXP_NAME) {
            EXPECT_EQ(describe(r), c.want) << c.path;
            EXPECT_EQ(r.msg.find(t_->base), std::string::npos) << c.path;
            continue;
        }
        ASSERT_EQ(r.names.size(), 1u) << c.path;
        EXPECT_EQ(r.names[0].name, c.want) << c.path;
        EXPECT_EQ(r.names[0].longname, c.want) << c.path;
        EXPECT_EQ(r.names[0].a.flags, 0u) << c.path;
        if (c.want[0] == '/') {  // an absolute answer is already canonical in the share
            reply rp = o.call(realpath(6, c.want));
            ASSERT_EQ(rp.names.size(), 1u) << c.path;
            EXPECT_EQ(rp.names[0].name, c.want) << c.path;
        }
    }
}

TEST_F(SftpReadlink, LongTexts)
{
    reply r = o.call(readlink(1, "/docs/long_rel"));
    ASSERT_EQ(r.names.size(), 1u);
    EXPECT_EQ(r.names[0].name, long_relative());

    // The virtual path is longer than the host path it stands for: one that
    // would not fit is refused, not cut.
    EXPECT_EQ(describe(o.call(readlink(2, "/docs/long_abs"))), "STATUS 4 link too long");
    r = o.call(readlink(3, "/docs/long_abs2"));
    ASSERT_EQ(r.names.size(), 1u);
    EXPECT_EQ(r.names[0].name, "/" + LONG_ROOT + long_absolute(t_->base, 100).substr(t_->base.size() + 2));
}

// ---------------------------------------------------------------- listing times

std::string month_of(int mon)
{
    char b[16];
    struct tm tmv {};
    tmv.tm_year = 121;
    tmv.tm_mon = mon;
    tmv.tm_mday = 15;
    strftime(b, sizeof b, "%b", &tmv);
    return b;
}

// Sets LC_TIME to a locale whose month names are not English while it lives:
// an installed one, or else one built with localedef into a private folder
// (reached through LOCPATH). Everything is restored at the end.
class foreign_time {
public:
    foreign_time()
    {
        saved_ = setlocale(LC_TIME, nullptr);
        const char *lp = getenv("LOCPATH");
        had_locpath_ = lp != nullptr;
        if (had_locpath_)
            locpath_ = lp;
        for (const char *n : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8",
                              "es_ES.UTF-8", "it_IT.UTF-8", "nl_NL.UTF-8", "ru_RU.UTF-8"})
            if (use(n))
                return;
        if (access("/usr/share/i18n/locales/de_DE", R_OK) != 0)
            return;
        const std::string out = dir_.file("de_DE.UTF-8");
        const char *argv[] = {"localedef", "-i", "de_DE", "-f", "UTF-8", out.c_str(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid;
        int rc = posix_spawnp(&pid, "localedef", &fa, nullptr, const_cast<char **>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0)
            return;
        int status;
        waitpid(pid, &status, 0);
        if (access((out + "/LC_TIME").c_str(), R_OK) != 0)
            return;
        setenv("LOCPATH", dir_.path().c_str(), 1);
        use("de_DE.UTF-8");
    }
    ~foreign_time()
    {
        setlocale(LC_TIME, saved_.c_str());
        if (had_locpath_)
            setenv("LOCPATH", locpath_.c_str(), 1);
        else
            unsetenv("LOCPATH");
    }
    foreign_time(const foreign_time &) = delete;
    foreign_time &operator=(const foreign_time &) = delete;
    const std::string &name() const { return name_; }

private:
    bool use(const char *n)
    {
        if (setlocale(LC_TIME, n) == nullptr)
            return false;
        if (month_of(2) == "Mar") {  // English month names after all
            setlocale(LC_TIME, saved_.c_str());
            return false;
        }
        name_ = n;
        return true;
    }
    qzt::TempDir dir_{"qzlocale"};
    std::string saved_, locpath_, name_;
    bool had_locpath_ = false;
};

TEST(SftpListingTime, MonthNamesAreEnglishInEveryLocale)
{
    foreign_time ft;
    if (ft.name().empty())
        GTEST_SKIP() << "no locale with other month names is installed or can be built";
    static const char *const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int foreign = 0;
    for (int m = 0; m < 12; m++) {
        foreign += month_of(m) != months[m];
        struct tm tmv {};
        tmv.tm_year = 121;
        tmv.tm_mon = m;
        tmv.tm_mday = 15;
        tmv.tm_hour = 10;
        tmv.tm_min = 5;
        const int64_t t = timegm(&tmv);
        char out[32];
        sys_fmt_time(t, 0, out, sizeof out);
        EXPECT_EQ(std::string(out), std::string(months[m]) + " 15 10:05") << ft.name();
        sys_fmt_time(t, 1, out, sizeof out);
        EXPECT_EQ(std::string(out), std::string(months[m]) + " 15  2021") << ft.name();
        // READDIR's long name of a file modified then
        sys_st st{SYS_FILE, 7, t, 0100644, 1};
        char ln[415];
        longname(&st, "f", 1, t + 400 * 86400, ln);
        EXPECT_EQ(std::string(ln), "-r--r--r--   1 0        0               7 " +
                                       std::string(months[m]) + " 15  2021 f")
            << ft.name();
    }
    EXPECT_GT(foreign, 0) << ft.name() << " was meant to change some month names";
}

TEST(SftpListingTime, EdgesOfTheFormat)
{
    struct row {
        int64_t t;
        int old;
        const char *want;
    };
    const row rows[] = {
        {0, 0, "Jan  1 00:00"},
        {-1, 0, "Dec 31 23:59"},
        {-1, 1, "Dec 31  1969"},
        {951782400, 1, "Feb 29  2000"},
        {253402300799, 1, "Dec 31  9999"},
        {253402300800, 1, "Jan  1  10000"},
    };
    for (const row &c : rows) {
        char out[32];
        sys_fmt_time(c.t, c.old, out, sizeof out);
        EXPECT_STREQ(out, c.want) << c.t;
    }
    char small[8];
    sys_fmt_time(0, 0, small, sizeof small);  // does not fit: nothing, never a cut text
    EXPECT_STREQ(small, "");
}

} // namespace
