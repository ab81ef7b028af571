// The configuration API: argument validation at the bounds, "table full"
// only for new entries, order kept on removal, and failing calls that change
// no table and set the exact error text (successful ones leave it alone).
#include "server.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Empties every table this file touches, so each test starts from scratch.
void reset_config()
{
    qzsshs_clear_users();
    qzsshs_exec_clear();
    qzsshs_clear_cidr();
    qzsshs_set_guest(0);
    std::vector<std::string> roots, subs;
    {
        plat_lock lk(G.mu);
        for (int i = 0; i < G.nroots; i++)
            roots.emplace_back(G.roots[i].name);
        for (int i = 0; i < G.nsubs; i++)
            subs.emplace_back(G.subs[i].name);
    }
    for (const auto &r : roots)
        qzsshs_remove_root(r.c_str());
    for (const auto &n : subs)
        qzsshs_unregister_subsystem(n.c_str());
}

// Everything a configuration call may change, copied under G.mu.
std::vector<uint8_t> snapshot()
{
    // Copies the raw bytes from G.users up to, but not including, G.ipfail. Coverage therefore
    // depends on the order in which the members of G are declared: a new table placed outside this
    // range goes unchecked. Anything that a failing call may rewrite, such as the error text, must
    // stay outside it. The vector is built before lk is destroyed, so the copy is consistent.
    plat_lock lk(G.mu);
    const auto *p = reinterpret_cast<const uint8_t *>(&G.users);
    const auto *e = reinterpret_cast<const uint8_t *>(&G.ipfail);
    return std::vector<uint8_t>(p, e);
}

// Returns what the command wrote to standard output, or an empty string if popen fails. The exit
// status is dropped, so a caller can only judge success by the output.
std::string run(const char *cmd)
{
    std::string out;
    FILE *f = popen(cmd, "r");
    if (f == nullptr)
        return out;
    char buf[4096];
    size_t n;
    // fread may return fewer bytes than asked, so exactly n bytes are appended; 0 means end of
    // output or an error and ends the loop.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    // pclose waits for the shell to finish, so files the command makes or deletes are settled when
    // run returns.
    pclose(f);
    return out;
}

// Authorized-key lines made by ssh-keygen, once for the whole program.
struct key_lines {
    // Each key field holds one public-key line without its line end, and stays empty if that key
    // could not be made. dir remains as text after the directory itself is gone.
    std::string dir, ed1, ed2, rsa2048, rsa1024;
};

// Hands out a reference to a static object, so a c_str() pointer taken from it stays valid for the
// whole run. Tests rely on this when they keep such a pointer across many calls.
const key_lines &keys()
{
    // The lambda runs on the first call only. A failure is kept too: if key generation fails once,
    // the fields stay empty for every later test, which is why tests assert on them first.
    static key_lines k = [] {
        key_lines r;
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qz-cfgkeys-XXXXXX";
        const char *d = mkdtemp(tmpl);
        if (d == nullptr)
            return r;
        r.dir = d;
        auto gen = [&](const char *name, const char *args) {
            std::string f = r.dir + "/" + name;
            // The empty -N passphrase keeps ssh-keygen from prompting. The redirection applies to
            // ssh-keygen alone, so the pipe receives just the output of cat, and && skips cat when
            // generation failed, which leaves the result empty.
            std::string cmd = "ssh-keygen -q -N '' -C test " + std::string(args) + " -f " + f +
                              " >/dev/null 2>&1 && cat " + f + ".pub";
            std::string line = run(cmd.c_str());
            // The tests embed the line in API calls and cut it with substr, so the line end that
            // cat passes on is removed here.
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
            return line;
        };
        r.ed1 = gen("ed1", "-t ed25519");
        r.ed2 = gen("ed2", "-t ed25519");
        r.rsa2048 = gen("rsa2048", "-t rsa -b 2048");
        r.rsa1024 = gen("rsa1024", "-t rsa -b 1024");
        // The lines are already in memory by now, so the directory can go, along with the private
        // keys.
        run(("rm -rf " + r.dir).c_str());
        return r;
    }();
    return k;
}

// Resets on both sides of a test: before, because another test in the same program may have left
// entries, and after, so that none leak out. A lock taken in a test body is released when the body
// ends, before TearDown needs it.
struct ConfigTest : ::testing::Test {
    void SetUp() override { reset_config(); }
    void TearDown() override { reset_config(); }
};

void *open_a(const char *, void *, void *) { return nullptr; }
void *open_b(const char *, void *, void *) { return nullptr; }
int data_a(void *, const uint8_t *, int, void *) { return 0; }
int data_b(void *, const uint8_t *, int, void *) { return 0; }
void close_b(void *, void *) {}
const qzsshs_sub_ops OPS_A{open_a, data_a, nullptr, nullptr, nullptr};
// Differs from OPS_A in open, data and close. OPS_A has a null close, so seeing close_b after
// re-registration shows that the whole record was replaced.
const qzsshs_sub_ops OPS_B{open_b, data_b, nullptr, nullptr, close_b};
// Lacks just the open callback, and the next record just data. OPS_A is accepted with its last
// three members null, so these two are the mandatory ones.
const qzsshs_sub_ops OPS_NO_OPEN{nullptr, data_a, nullptr, nullptr, nullptr};
const qzsshs_sub_ops OPS_NO_DATA{open_a, nullptr, nullptr, nullptr, nullptr};

// Puts a comma after each name, so order and count show in one string: users a and c give "a,c,".
// It takes G.mu itself, so call it before locking, as the removal test does.
std::string names_of_users()
{
    plat_lock lk(G.mu);
    std::string s;
    for (int i = 0; i < G.nusers; i++)
        s += std::string(G.users[i].user) + ",";
    return s;
}

} // namespace

// ---- validation ---------------------------------------------------------------

TEST_F(ConfigTest, FailingCallsChangeNothingAndSetTheExactText)
{
    // Needed before the substr(12) below, which throws if the string is shorter than 12
    // characters.
    ASSERT_FALSE(keys().ed1.empty()) << "ssh-keygen did not produce a key";
    char dir[] = "/tmp/qz-cfgroot-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // A populated state to fail against.
    ASSERT_EQ(qzsshs_add_user_password("alice", "pw"), 0);
    ASSERT_EQ(qzsshs_add_user_key("alice", keys().ed1.c_str()), 0);
    // The "root name exists" row reuses "r" with "/", a path that does exist, so only the name can
    // cause its -2. The unknown-entry rows ask for "R", "Alice" and "SFTP", which shows that names
    // are matched by exact case.
    ASSERT_EQ(qzsshs_add_root("r", dir), 0);
    ASSERT_EQ(qzsshs_register_subsystem("sftp", &OPS_A, nullptr), 0);
    ASSERT_EQ(qzsshs_exec_allow("*", "/bin/ls", "-l"), 0);

    // Each length is the first one refused. For users and passwords the next test covers the other
    // side of the bound, 64 and 256 bytes.
    const std::string u65(65, 'u'), n64(64, 'n'), p257(257, 'p'), path1024(1024, '/');
    // One slash plus 511 letters makes 512 bytes. The leading slash matters: without it the call
    // could fail as a relative path instead of for its length.
    const std::string a512 = "/" + std::string(511, 'a'), pat1024(1024, 'x');
    const std::string cmd4097(4097, 'a');
    const std::string line_sp = "a b", line_tab = "a\tb", line_del = "a\x7f";
    // '!' is not in the Base64 alphabet, so the type name is fine and the data is what fails.
    const std::string key_bad_b64 = "ssh-ed25519 AAAA!!!!";
    // "ssh-ed25519 " is 12 characters, so substr(12) drops the type name and its space. What
    // follows is a well-formed ed25519 blob behind an ssh-rsa label, and the mismatch is the only
    // fault.
    const std::string key_type_mismatch = "ssh-rsa " + keys().ed1.substr(12);
    // Marks rows whose call fails without setting a text: removing a NULL user, root or subsystem
    // returns -1 and leaves the sentinel in place.
    constexpr const char *NO_TEXT = "sentinel";
    // One failing call and its expected outcome. std::function lets calls with different
    // parameters share one loop; the lambdas capture by reference, so the strings above must
    // outlive the rows.
    struct row {
        const char *what;
        std::function<int()> call;
        // The codes used here: -1 bad argument, -2 name exists, -3 path missing, -4 key refused,
        // -6 no such entry, and 126 for a command that is refused. A full table gives -5, tested
        // further down.
        int rc;
        // Compared as a whole string, so rewording a message in the server breaks its row.
        const char *err;
    } rows[] = {
        {"user 65 bytes", [&] { return qzsshs_add_user_password(u65.c_str(), "pw"); }, -1,
         "add_user_password: bad user or password"},
        {"user with space", [&] { return qzsshs_add_user_password(line_sp.c_str(), "pw"); }, -1,
         "add_user_password: bad user or password"},
        {"user with tab", [&] { return qzsshs_add_user_password(line_tab.c_str(), "pw"); }, -1,
         "add_user_password: bad user or password"},
        {"user with DEL", [&] { return qzsshs_add_user_password(line_del.c_str(), "pw"); }, -1,
         "add_user_password: bad user or password"},
        {"empty user", [&] { return qzsshs_add_user_password("", "pw"); }, -1,
         "add_user_password: bad user or password"},
        {"NULL user", [&] { return qzsshs_add_user_password(nullptr, "pw"); }, -1,
         "add_user_password: bad user or password"},
        {"NULL password", [&] { return qzsshs_add_user_password("alice", nullptr); }, -1,
         "add_user_password: bad user or password"},
        {"empty password", [&] { return qzsshs_add_user_password("alice", ""); }, -1,
         "add_user_password: bad user or password"},
        {"password 257 bytes", [&] { return qzsshs_add_user_password("alice", p257.c_str()); },
         -1, "add_user_password: bad user or password"},
        {"key: bad user", [&] { return qzsshs_add_user_key(line_sp.c_str(), keys().ed1.c_str()); },
         -1, "add_user_key: bad argument"},
        {"key: NULL line", [&] { return qzsshs_add_user_key("alice", nullptr); }, -1,
         "add_user_key: bad argument"},
        {"key: RSA 1024", [&] { return qzsshs_add_user_key("alice", keys().rsa1024.c_str()); },
         -4, "add_user_key: unsupported or malformed key (ssh-ed25519 / ssh-rsa >= 2048 only)"},
        {"key: bad Base64", [&] { return qzsshs_add_user_key("alice", key_bad_b64.c_str()); }, -4,
         "add_user_key: unsupported or malformed key (ssh-ed25519 / ssh-rsa >= 2048 only)"},
        {"key: type and blob differ",
         [&] { return qzsshs_add_user_key("bob", key_type_mismatch.c_str()); }, -4,
         "add_user_key: unsupported or malformed key (ssh-ed25519 / ssh-rsa >= 2048 only)"},
        {"key: empty line", [&] { return qzsshs_add_user_key("bob", ""); }, -4,
         "add_user_key: unsupported or malformed key (ssh-ed25519 / ssh-rsa >= 2048 only)"},
        {"remove NULL user", [&] { return qzsshs_remove_user(nullptr); }, -1, NO_TEXT},
        {"remove unknown user", [&] { return qzsshs_remove_user("Alice"); }, -6,
         "remove_user: no such user"},
        {"limits 0 conns", [&] { return qzsshs_set_limits(0, 600, 60); }, -1,
         "set_limits: out of range"},
        {"limits 1025 conns", [&] { return qzsshs_set_limits(1025, 600, 60); }, -1,
         "set_limits: out of range"},
        {"limits idle -1", [&] { return qzsshs_set_limits(16, -1, 60); }, -1,
         "set_limits: out of range"},
        {"limits grace -1", [&] { return qzsshs_set_limits(16, 600, -1); }, -1,
         "set_limits: out of range"},
        {"rekey 16383", [&] { return qzsshs_set_rekey_limits(16383, 0); }, -1,
         "set_rekey_limits: out of range (bytes 0 or >= 16384)"},
        {"rekey 1", [&] { return qzsshs_set_rekey_limits(1, 0); }, -1,
         "set_rekey_limits: out of range (bytes 0 or >= 16384)"},
        {"rekey negative", [&] { return qzsshs_set_rekey_limits(-16384, 0); }, -1,
         "set_rekey_limits: out of range (bytes 0 or >= 16384)"},
        {"rekey seconds -1", [&] { return qzsshs_set_rekey_limits(0, -1); }, -1,
         "set_rekey_limits: out of range (bytes 0 or >= 16384)"},
        {"exec timeout 99", [&] { return qzsshs_exec_limits(99, 1); }, -1,
         "exec_limits: out of range"},
        {"exec timeout 3600001", [&] { return qzsshs_exec_limits(3600001, 1); }, -1,
         "exec_limits: out of range"},
        {"exec out 0", [&] { return qzsshs_exec_limits(100, 0); }, -1, "exec_limits: out of range"},
        {"exec out 256 MiB + 1", [&] { return qzsshs_exec_limits(100, 268435457); }, -1,
         "exec_limits: out of range"},
        {"root a/b", [&] { return qzsshs_add_root("a/b", dir); }, -1, "add_root: bad name or path"},
        {"root a\\b", [&] { return qzsshs_add_root("a\\b", dir); }, -1,
         "add_root: bad name or path"},
        {"root .", [&] { return qzsshs_add_root(".", dir); }, -1, "add_root: bad name or path"},
        {"root ..", [&] { return qzsshs_add_root("..", dir); }, -1, "add_root: bad name or path"},
        {"root empty", [&] { return qzsshs_add_root("", dir); }, -1, "add_root: bad name or path"},
        {"root 64 bytes", [&] { return qzsshs_add_root(n64.c_str(), dir); }, -1,
         "add_root: bad name or path"},
        {"root NULL name", [&] { return qzsshs_add_root(nullptr, dir); }, -1,
         "add_root: bad name or path"},
        {"root NULL path", [&] { return qzsshs_add_root("x", nullptr); }, -1,
         "add_root: bad name or path"},
        {"root empty path", [&] { return qzsshs_add_root("x", ""); }, -1,
         "add_root: bad name or path"},
        {"root path 1024", [&] { return qzsshs_add_root("x", path1024.c_str()); }, -1,
         "add_root: bad name or path"},
        {"root missing path", [&] { return qzsshs_add_root("x", "/nonexistent/qz/path"); }, -3,
         "add_root: path does not exist"},
        {"root name exists", [&] { return qzsshs_add_root("r", "/"); }, -2, "add_root: name exists"},
        {"remove NULL root", [&] { return qzsshs_remove_root(nullptr); }, -1, NO_TEXT},
        {"remove unknown root", [&] { return qzsshs_remove_root("R"); }, -6,
         "remove_root: no such root"},
        {"sub NULL name",
         [&] { return qzsshs_register_subsystem(nullptr, &OPS_A, nullptr); }, -1,
         "register_subsystem: bad argument"},
        {"sub empty name",
         [&] { return qzsshs_register_subsystem("", &OPS_A, nullptr); }, -1,
         "register_subsystem: bad argument"},
        {"sub 64 bytes",
         [&] { return qzsshs_register_subsystem(n64.c_str(), &OPS_A, nullptr); },
         -1, "register_subsystem: bad argument"},
        {"sub NULL open",
         [&] { return qzsshs_register_subsystem("x", &OPS_NO_OPEN, nullptr); }, -1,
         "register_subsystem: bad argument"},
        {"sub NULL data",
         [&] { return qzsshs_register_subsystem("x", &OPS_NO_DATA, nullptr); }, -1,
         "register_subsystem: bad argument"},
        {"sub NULL record", [&] { return qzsshs_register_subsystem("x", nullptr, nullptr); }, -1,
         "register_subsystem: bad argument"},
        {"unregister NULL", [&] { return qzsshs_unregister_subsystem(nullptr); }, -1, NO_TEXT},
        {"unregister unknown", [&] { return qzsshs_unregister_subsystem("SFTP"); }, -6,
         "unregister_subsystem: not registered"},
        {"allow bad user", [&] { return qzsshs_exec_allow("a b", "/bin/ls", ""); }, -1,
         "exec_allow: bad argument"},
        {"allow NULL user", [&] { return qzsshs_exec_allow(nullptr, "/bin/ls", ""); }, -1,
         "exec_allow: bad argument"},
        {"allow NULL argv0", [&] { return qzsshs_exec_allow("*", nullptr, ""); }, -1,
         "exec_allow: bad argument"},
        {"allow NULL pattern", [&] { return qzsshs_exec_allow("*", "/bin/ls", nullptr); }, -1,
         "exec_allow: bad argument"},
        {"allow argv0 512", [&] { return qzsshs_exec_allow("*", a512.c_str(), ""); }, -1,
         "exec_allow: bad argument"},
        {"allow pattern 1024", [&] { return qzsshs_exec_allow("*", "/bin/ls", pat1024.c_str()); },
         -1, "exec_allow: bad argument"},
        {"allow relative", [&] { return qzsshs_exec_allow("*", "bin/ls", ""); }, -1,
         "exec_allow: argv0 must be an absolute path"},
        {"allow empty argv0", [&] { return qzsshs_exec_allow("*", "", ""); }, -1,
         "exec_allow: argv0 must be an absolute path"},
        {"allow dot-dot", [&] { return qzsshs_exec_allow("*", "/usr/../bin/sh", ""); }, -1,
         "exec_allow: argv0 must not contain '..'"},
        {"allow dot-dot inside a name", [&] { return qzsshs_exec_allow("*", "/opt/a..b", ""); },
         -1, "exec_allow: argv0 must not contain '..'"},
        {"check NULL user", [&] { return qzsshs_exec_check(nullptr, "ls"); }, -1,
         "exec_check: bad argument"},
        {"check NULL command", [&] { return qzsshs_exec_check("alice", nullptr); }, -1,
         "exec_check: bad argument"},
        {"check 4097 bytes", [&] { return qzsshs_exec_check("alice", cmd4097.c_str()); }, 126,
         "command too long"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Resetting the text for each row shows that the message came from this call and not from
        // the row before.
        set_err("%s", NO_TEXT);
        // Taken anew for each row, so a call that does change a table is reported by its own row
        // and not by those after it.
        const auto before = snapshot();
        EXPECT_EQ(r.call(), r.rc);
        EXPECT_STREQ(qzsshs_last_error(), r.err);
        // EXPECT_TRUE on the comparison, not EXPECT_EQ, keeps a failure from printing the tables
        // byte by byte.
        EXPECT_TRUE(snapshot() == before) << "tables changed";
    }
    rmdir(dir);
}

TEST_F(ConfigTest, BoundsThatAreAcceptedStoreTheirValuesAndLeaveTheText)
{
    const std::string u64(64, 'u'), p256(256, 'p');
    const std::string high = "\x80\xff\x21~"; // 0x80 and above, '!' and '~' are allowed
    struct row {
        const char *what;
        std::function<int()> call;
    } rows[] = {
        {"user 64 bytes", [&] { return qzsshs_add_user_password(u64.c_str(), "pw"); }},
        {"user with high bytes", [&] { return qzsshs_add_user_password(high.c_str(), "pw"); }},
        {"password 256 bytes", [&] { return qzsshs_add_user_password("p", p256.c_str()); }},
        {"limits upper", [] { return qzsshs_set_limits(1024, 0, 0); }},
        {"rekey 0", [] { return qzsshs_set_rekey_limits(0, 0); }},
        {"rekey 16384", [] { return qzsshs_set_rekey_limits(16384, 0); }},
        {"exec limits lower", [] { return qzsshs_exec_limits(100, 1); }},
        {"exec limits upper", [] { return qzsshs_exec_limits(3600000, 268435456); }},
        {"allow star, empty pattern", [] { return qzsshs_exec_allow("*", "/", ""); }},
        {"guest", [] { return qzsshs_set_guest(7); }},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        set_err("sentinel");
        EXPECT_EQ(r.call(), 0);
        EXPECT_STREQ(qzsshs_last_error(), "sentinel");
    }
    {
        plat_lock lk(G.mu);
        EXPECT_EQ(G.nusers, 3);
        EXPECT_EQ(G.max_conns, 1024);
        EXPECT_EQ(G.idle_s, 0);
        EXPECT_EQ(G.grace_s, 0);
        EXPECT_EQ(G.rekey_bytes, 16384);
        EXPECT_EQ(G.rekey_s, 0);
        EXPECT_EQ(G.exec_timeout_ms, 3600000);
        EXPECT_EQ(G.exec_max_out, 268435456);
        EXPECT_EQ(G.guest, 1);
    }
    // Later tests in this program must see ordinary limits again.
    EXPECT_EQ(qzsshs_set_limits(DEF_MAX_CONNS, DEF_IDLE_S, DEF_GRACE_S), 0);
    EXPECT_EQ(qzsshs_set_rekey_limits(DEF_REKEY_BYTES, DEF_REKEY_S), 0);
    EXPECT_EQ(qzsshs_exec_limits(DEF_EXEC_TIMEOUT_MS, DEF_EXEC_MAX_OUT), 0);
}

// ---- users and keys -------------------------------------------------------------

TEST_F(ConfigTest, KeysAndPasswordsShareOneEntryPerUser)
{
    ASSERT_FALSE(keys().rsa2048.empty());
    // A key for an unknown user makes it, without a password.
    ASSERT_EQ(qzsshs_add_user_key("carol", keys().ed1.c_str()), 0);
    {
        // The extra block releases G.mu before the next API call.
        plat_lock lk(G.mu);
        ASSERT_EQ(G.nusers, 1);
        EXPECT_EQ(G.users[0].has_pass, 0);
        EXPECT_EQ(G.users[0].nkeys, 1);
        EXPECT_EQ(G.users[0].keys[0].type, KEY_ED25519);
        EXPECT_EQ(G.users[0].keys[0].bloblen, KEY_ED25519_BLOB_LEN);
    }
    // An empty password must not match a user who has none: the missing password decides, not a
    // comparison of two empty values. The last argument is the length.
    EXPECT_EQ(user_password_ok("carol", "", 0), 0);
    // A password later keeps the key; a second password replaces the first.
    ASSERT_EQ(qzsshs_add_user_password("carol", "one"), 0);
    // Both calls find the entry that the key created, so the user count checked below is still 1.
    ASSERT_EQ(qzsshs_add_user_password("carol", "two"), 0);
    ASSERT_EQ(qzsshs_add_user_key("carol", keys().rsa2048.c_str()), 0);
    // The same key twice takes two places.
    ASSERT_EQ(qzsshs_add_user_key("carol", keys().ed1.c_str()), 0);
    {
        plat_lock lk(G.mu);
        ASSERT_EQ(G.nusers, 1);
        const user_ent &u = G.users[0];
        EXPECT_EQ(u.has_pass, 1);
        // Keys are appended in call order: ed25519, RSA, then the first key again. Hence index 2
        // must equal index 0.
        ASSERT_EQ(u.nkeys, 3);
        EXPECT_EQ(u.keys[1].type, KEY_RSA);
        EXPECT_EQ(u.keys[2].bloblen, u.keys[0].bloblen);
        EXPECT_EQ(std::memcmp(u.keys[2].blob, u.keys[0].blob, u.keys[0].bloblen), 0);
    }
    // Returns 1 for a match and 0 otherwise; the replaced password no longer works.
    EXPECT_EQ(user_password_ok("carol", "two", 3), 1);
    EXPECT_EQ(user_password_ok("carol", "one", 3), 0);
}

TEST_F(ConfigTest, TableFullOnlyForNewEntries)
{
    const char *ed = keys().ed1.c_str();
    // Users: made by key (fast); the 65th new name is refused.
    for (int i = 0; i < MAX_USERS; i++)
        ASSERT_EQ(qzsshs_add_user_key(("u" + std::to_string(i)).c_str(), ed), 0) << i;
    // Taken once the table is full and compared after both refusals, one through a key and one
    // through a password.
    auto before = snapshot();
    // Names run from u0 to u63, so "u64" is the first that needs a new entry. Here the number is
    // an index, not a length.
    EXPECT_EQ(qzsshs_add_user_key("u64", ed), -5);
    EXPECT_STREQ(qzsshs_last_error(), "add_user_key: table full");
    EXPECT_EQ(qzsshs_add_user_password("u64", "pw"), -5);
    EXPECT_STREQ(qzsshs_last_error(), "add_user_password: user table full");
    EXPECT_TRUE(snapshot() == before);
    // Existing users still take a password and keys with the table full.
    set_err("sentinel");
    EXPECT_EQ(qzsshs_add_user_password("u63", "pw"), 0);
    // Starts at 1 because u0 received its first key while the table was being filled, so this loop
    // brings it to exactly MAX_USER_KEYS.
    for (int k = 1; k < MAX_USER_KEYS; k++)
        ASSERT_EQ(qzsshs_add_user_key("u0", ed), 0) << k;
    EXPECT_STREQ(qzsshs_last_error(), "sentinel");
    // The 17th key of one user.
    before = snapshot();
    // A full key list gives the same code and text as a full user table, so callers cannot tell
    // the two apart from the message.
    EXPECT_EQ(qzsshs_add_user_key("u0", ed), -5);
    EXPECT_STREQ(qzsshs_last_error(), "add_user_key: table full");
    EXPECT_TRUE(snapshot() == before);

    // Roots: a taken name is -2 even when the table is full.
    for (int i = 0; i < MAX_ROOTS; i++)
        ASSERT_EQ(qzsshs_add_root(("r" + std::to_string(i)).c_str(), "/"), 0) << i;
    // Every root points to "/", so only names have to be unique, not paths.
    EXPECT_EQ(qzsshs_root_count(), MAX_ROOTS);
    before = snapshot();
    EXPECT_EQ(qzsshs_add_root("r32", "/"), -5);
    EXPECT_STREQ(qzsshs_last_error(), "add_root: table full");
    // Both conditions hold for this call, a taken name and a full table, and the taken name is
    // what gets reported.
    EXPECT_EQ(qzsshs_add_root("r0", "/"), -2);
    EXPECT_STREQ(qzsshs_last_error(), "add_root: name exists");
    EXPECT_TRUE(snapshot() == before);

    // Subsystems: re-registering a name succeeds with the table full.
    for (int i = 0; i < MAX_SUBS; i++)
        ASSERT_EQ(qzsshs_register_subsystem(("s" + std::to_string(i)).c_str(), &OPS_A, nullptr),
                  0);
    before = snapshot();
    // s0 to s7 fill the table, so "s8" would need a ninth slot.
    EXPECT_EQ(qzsshs_register_subsystem("s8", &OPS_A, nullptr), -5);
    EXPECT_STREQ(qzsshs_last_error(), "register_subsystem: table full");
    EXPECT_TRUE(snapshot() == before);
    // This comes after the snapshot comparison because it does change the table: s7 is overwritten
    // in its own slot and needs no new one.
    EXPECT_EQ(qzsshs_register_subsystem("s7", &OPS_B, nullptr), 0);

    // Rules: no duplicate check, so one rule 64 times fills the table.
    for (int i = 0; i < MAX_RULES; i++)
        ASSERT_EQ(qzsshs_exec_allow("*", "/bin/ls", ""), 0) << i;
    before = snapshot();
    EXPECT_EQ(qzsshs_exec_allow("*", "/bin/ls", ""), -5);
    EXPECT_STREQ(qzsshs_last_error(), "exec_allow: table full");
    EXPECT_TRUE(snapshot() == before);
    // Clearing must give the slots back, which the next call shows by adding a rule again.
    EXPECT_EQ(qzsshs_exec_clear(), 0);
    EXPECT_EQ(qzsshs_exec_allow("*", "/bin/ls", ""), 0);
}

TEST_F(ConfigTest, RemovalKeepsTheOrderOfTheRest)
{
    const char *ed = keys().ed1.c_str();
    // The same three names go into three tables, so one pass checks the removal code of each.
    for (const char *n : {"a", "b", "c"}) {
        ASSERT_EQ(qzsshs_add_user_key(n, ed), 0);
        ASSERT_EQ(qzsshs_add_root(n, "/"), 0);
        ASSERT_EQ(qzsshs_register_subsystem(n, &OPS_A, nullptr), 0);
    }
    ASSERT_EQ(qzsshs_remove_user("b"), 0);
    ASSERT_EQ(qzsshs_remove_root("b"), 0);
    ASSERT_EQ(qzsshs_unregister_subsystem("b"), 0);
    // Called before the lock below, since the helper locks G.mu itself.
    EXPECT_EQ(names_of_users(), "a,c,");
    plat_lock lk(G.mu);
    ASSERT_EQ(G.nroots, 2);
    EXPECT_STREQ(G.roots[0].name, "a");
    EXPECT_STREQ(G.roots[1].name, "c");
    ASSERT_EQ(G.nsubs, 2);
    EXPECT_STREQ(G.subs[0].name, "a");
    EXPECT_STREQ(G.subs[1].name, "c");
    // The slots that fell free are empty.
    const user_ent zero_user{};
    // Slot 2 held "c" before the removal and now lies just past the count of 2. Comparing raw
    // bytes with a zeroed entry proves that no name or key data stays behind.
    EXPECT_EQ(std::memcmp(&G.users[2], &zero_user, sizeof zero_user), 0);
}

// ---- roots, subsystems, exec switch ----------------------------------------------

TEST_F(ConfigTest, RootsRecordWhetherThePathIsAFile)
{
    char dir[] = "/tmp/qz-cfgroot-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/f";
    const std::string link = std::string(dir) + "/l";
    FILE *f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // A relative target is resolved from the folder that holds the link, so "." leads back to dir.
    ASSERT_EQ(symlink(".", link.c_str()), 0); // a link to a folder counts as a folder
    const std::string dotted = std::string(dir) + "/./"; // kept as given

    // The order of these calls fixes the indexes checked below: 0 folder, 1 file, 2 link.
    EXPECT_EQ(qzsshs_add_root("d", dotted.c_str()), 0);
    EXPECT_EQ(qzsshs_add_root("f", file.c_str()), 0);
    EXPECT_EQ(qzsshs_add_root("l", link.c_str()), 0);
    {
        plat_lock lk(G.mu);
        EXPECT_STREQ(G.roots[0].path, dotted.c_str());
        EXPECT_EQ(G.roots[0].is_file, 0);
        EXPECT_EQ(G.roots[1].is_file, 1);
        // Zero here means that the link was followed to its target before the type was decided.
        EXPECT_EQ(G.roots[2].is_file, 0);
    }
    // rmdir needs an empty folder, so the link and the file go first. unlink removes the link
    // itself and not the folder it leads to.
    unlink(link.c_str());
    unlink(file.c_str());
    rmdir(dir);
}

TEST_F(ConfigTest, SubsystemRegistrationOverwritesInPlaceAndUnregisterWaitsForStop)
{
    int ud = 0;
    ASSERT_EQ(qzsshs_register_subsystem("x", &OPS_A, nullptr), 0);
    ASSERT_EQ(qzsshs_register_subsystem("sftp", &OPS_A, nullptr), 0);
    ASSERT_EQ(qzsshs_register_subsystem("sftp", &OPS_B, &ud), 0);
    {
        plat_lock lk(G.mu);
        ASSERT_EQ(G.nsubs, 2);
        EXPECT_STREQ(G.subs[1].name, "sftp");
        EXPECT_EQ(G.subs[1].ops.open, &open_b);
        EXPECT_EQ(G.subs[1].ops.data, &data_b);
        EXPECT_EQ(G.subs[1].ops.close, &close_b);
        EXPECT_EQ(G.subs[1].ud, &ud);
    }
    char dir[] = "/tmp/qzt-cfg-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string key = std::string(dir) + "/hostkey";
    ASSERT_EQ(qzsshs_start("127.0.0.1", 0, key.c_str(), nullptr), 0) << qzsshs_last_error();
    // Registration is allowed while running; removal is not.
    EXPECT_EQ(qzsshs_register_subsystem("y", &OPS_A, nullptr), 0);
    const auto before = snapshot();
    EXPECT_EQ(qzsshs_unregister_subsystem("sftp"), -2);
    EXPECT_STREQ(qzsshs_last_error(), "unregister_subsystem: stop the server first");
    EXPECT_EQ(qzsshs_unregister_subsystem("nope"), -2);
    EXPECT_TRUE(snapshot() == before);
    qzsshs_stop();
    unlink(key.c_str());
    rmdir(dir);
    EXPECT_EQ(qzsshs_unregister_subsystem("sftp"), 0);
}

TEST_F(ConfigTest, ExecSwitchIsLogged)
{
    EXPECT_EQ(qzsshs_exec_enable(5), 0);
    // Reads the newest line, so this must directly follow the call under test, before anything
    // else can log.
    EXPECT_STREQ(qzsshs_log_line(qzsshs_log_count() - 1), "exec enabled");
    {
        plat_lock lk(G.mu);
        // The call passed 5, but the switch is stored as 1.
        EXPECT_EQ(G.exec_on, 1);
    }
    EXPECT_EQ(qzsshs_exec_enable(0), 0);
    EXPECT_STREQ(qzsshs_log_line(qzsshs_log_count() - 1), "exec disabled");
    plat_lock lk(G.mu);
    EXPECT_EQ(G.exec_on, 0);
}

// ---- dry run -------------------------------------------------------------------------

TEST_F(ConfigTest, ExecCheckReportsTheFinalArgumentsOrTheRefusal)
{
    char dir[] = "/tmp/qz-cfgexec-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/readme.txt";
    FILE *f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    char canon_dir[PATH_MAX];
    // The result reports resolved paths, and the temporary folder may be reached through a link,
    // so the expected text is built from the realpath form.
    ASSERT_NE(realpath(dir, canon_dir), nullptr);

    ASSERT_EQ(qzsshs_add_root("docs", dir), 0);
    // The pattern lists which arguments are allowed, not a fixed sequence: further down, plain
    // "cat" also passes this rule.
    ASSERT_EQ(qzsshs_exec_allow("*", "/bin/cat", "-n @path"), 0);
    set_err("sentinel");
    // "docs" is the root's name, so docs/readme.txt becomes the file inside dir. "alice" is not in
    // the user table; the "*" rule is enough for the check.
    ASSERT_EQ(qzsshs_exec_check("alice", "cat -n docs/readme.txt"), 0);
    EXPECT_STREQ(qzsshs_last_error(), "sentinel");
    const std::string want = "/bin/cat\n-n\n" + std::string(canon_dir) + "/readme.txt\ncwd=" +
                             canon_dir;
    // One line for the program, one for each argument, then the working directory, here the root's
    // folder, with no line end after it.
    EXPECT_EQ(qzsshs_exec_last_argv(), want);

    // A refusal carries the policy's text and empties the last result.
    EXPECT_EQ(qzsshs_exec_check("alice", "cat docs/../etc/passwd"), 126);
    // Arguments are counted from 1 after the program name.
    EXPECT_STREQ(qzsshs_last_error(), "argument 1: '..' in path refused");
    EXPECT_STREQ(qzsshs_exec_last_argv(), "");
    // The "*" rule does cover bob, but it is for cat, so the command is what gets refused.
    EXPECT_EQ(qzsshs_exec_check("bob", "ls"), 126);
    EXPECT_STREQ(qzsshs_last_error(), "'ls' is not on the allow-list for user 'bob'");

    // A command too long is refused before the policy, and also empties it.
    ASSERT_EQ(qzsshs_exec_check("alice", "cat"), 0);
    // The refusals above left the result empty. It has to hold something again, or the next check
    // for an empty string would prove nothing.
    EXPECT_STRNE(qzsshs_exec_last_argv(), "");
    EXPECT_EQ(qzsshs_exec_check("alice", std::string(4097, 'a').c_str()), 126);
    EXPECT_STREQ(qzsshs_exec_last_argv(), "");
    // A command of exactly 4096 bytes reaches the policy.
    EXPECT_EQ(qzsshs_exec_check("alice", ("cat " + std::string(4092, 'x')).c_str()), 126);
    EXPECT_STREQ(qzsshs_last_error(), "argument too long");

    unlink(file.c_str());
    rmdir(dir);
}

TEST_F(ConfigTest, ExecCheckCutsALongResultBeforeTheWorkingDirectory)
{
    // A root whose canonical path is 1000 bytes: each "r" argument becomes a
    // 1001-byte line, so the program line (9) and eight of them stay below
    // 8190 and the ninth crosses it, leaving out the working directory.
    char tmpl[] = "/tmp/qz-cfglong-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    char base[PATH_MAX];
    // The length must be counted on the resolved path, because that is what the result contains.
    ASSERT_NE(realpath(tmpl, base), nullptr);
    std::string deep = base;
    std::vector<std::string> made;
    while (deep.size() < 1000) {
        // Subtracts 1 for the slash. Parts are capped at 200 characters because file systems
        // commonly limit one name to 255 bytes. From a 22-character base the sizes go 223, 424,
        // 625, 826, and then room is 173, which gives 826 + 174 = 1000.
        const size_t room = 1000 - deep.size() - 1;
        deep += "/" + std::string(room > 200 ? 200 : room, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0) << deep;
        // Kept from the outermost folder to the innermost, for the cleanup at the end.
        made.push_back(deep);
    }
    ASSERT_EQ(deep.size(), 1000u);
    ASSERT_EQ(qzsshs_add_root("r", deep.c_str()), 0);
    // One @path lets any number of path arguments through, as the nine below show.
    ASSERT_EQ(qzsshs_exec_allow("*", "/bin/cat", "@path"), 0);

    ASSERT_EQ(qzsshs_exec_check("u", "cat r r r r r r r r r"), 0) << qzsshs_last_error();
    const std::string got = qzsshs_exec_last_argv();
    // The program and eight lines take 9 + 8 * 1001 = 8017 characters, so 174 characters of the
    // ninth line fit before the cut at 8191.
    EXPECT_EQ(got.size(), 8191u);
    EXPECT_EQ(got.find("cwd="), std::string::npos);
    // The first 1010 characters are the program line and one full argument line, so the cut
    // affects the end and not the start.
    EXPECT_EQ(got.substr(0, 9 + 1001), "/bin/cat\n" + deep + "\n");

    // Eight arguments (8017 characters) still leave room for the directory.
    ASSERT_EQ(qzsshs_exec_check("u", "cat r r r r r r r r"), 0);
    std::string want = "/bin/cat\n";
    for (int i = 0; i < 8; i++)
        want += deep + "\n";
    // The directory line is cut at the same 8191: after 8017 characters and the 4 of "cwd=", 170
    // characters of the path remain.
    EXPECT_EQ(qzsshs_exec_last_argv(), want + "cwd=" + deep.substr(0, 8191 - want.size() - 4));

    // Goes from the innermost folder outwards, since rmdir fails on a folder that still holds
    // another.
    for (auto it = made.rbegin(); it != made.rend(); ++it)
        rmdir(it->c_str());
    rmdir(base);
}
