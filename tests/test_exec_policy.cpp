// The command tokenizer and the allow-list policy: (command, rules, roots) ->
// (argument vector and working directory, or the exact refusal text).
#include "exec.h"
#include "server.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Tests two layers of the command gate: splitting a command line into words, and deciding by rules
// and roots whether those words may run, with which arguments and in which folder. Table rows pair
// a command with its expected words or its exact refusal text. The policy tests write their rules
// and roots straight into the global G under its mutex, so both tables must be set before a
// command is judged. A fixture helper makes one policy call, another compares the result with a
// row after filling in the temporary folder's path, and the last test also runs the allowed
// program and reads its output.
struct argv_free {
    // The array comes from calloc, so it must go back through free; the default delete[] would not
    // match.
    void operator()(exec_arg *p) const { std::free(p); }
};
using argv_ptr = std::unique_ptr<exec_arg[], argv_free>;

argv_ptr new_argv()
{
    return argv_ptr(static_cast<exec_arg *>(std::calloc(EXEC_MAX_ARGS, sizeof(exec_arg))));
}

// On success rc is the word count and why stays empty; on refusal rc is negative and args stays
// empty.
struct tok_result {
    int rc;
    std::vector<std::string> args;
    std::string why;
};

// A smaller max tests the count limit with short commands. It must not exceed EXEC_MAX_ARGS,
// because the array behind it has just that many slots.
tok_result tokenize(const std::string &cmd, int max = EXEC_MAX_ARGS)
{
    argv_ptr argv = new_argv();
    // The starting text exposes a refusal that sets no reason: why would then read "untouched" and
    // match no expected message.
    char why[EXEC_REASON_CAP] = "untouched";
    tok_result r;
    r.rc = exec_tokenize(cmd.c_str(), argv.get(), max, why, sizeof why);
    // With rc at -1 the loop does not run, so no argument slot is read after a refusal.
    for (int i = 0; i < r.rc; i++)
        r.args.emplace_back(argv[i]);
    if (r.rc < 0)
        r.why = why;
    return r;
}

using words = std::vector<std::string>;

// ---- tokenizer ------------------------------------------------------------

TEST(ExecTokenize, QuotingEscapesAndRefusals)
{
    // This long text belongs to a '$' met bare or inside either kind of quotes. Outside quotes, a
    // backslash before '$' gives the shorter "'$' is not allowed", so those rows spell their text
    // out.
    const std::string subst = "'$' is not allowed (no variable or command substitution)";
    const std::string tick = "'`' is not allowed (no variable or command substitution)";
    struct row {
        std::string cmd;
        words args;       // expected words when why is empty
        std::string why;  // expected refusal
    } rows[] = {
        {"ls -l", {"ls", "-l"}, ""},
        {" \t ls \t\t-l  ", {"ls", "-l"}, ""},
        {"ls 'a;b'", {"ls", "a;b"}, ""},
        {"ls \"a|b&c\"", {"ls", "a|b&c"}, ""},
        {"ls a\\;b", {"ls", "a;b"}, ""},
        {"a\\ b", {"a b"}, ""},
        {"a\\'b a\\\"b a\\\\b", {"a'b", "a\"b", "a\\b"}, ""},
        {"\"a\\\"b\"", {"a\"b"}, ""},
        {"\"a\\nb\"", {"a\\nb"}, ""},
        {"\"a\\\\b\"", {"a\\b"}, ""},
        {"'a\\b'", {"a\\b"}, ""},
        {"'a\"b' \"a'b\"", {"a\"b", "a'b"}, ""},
        {"a'b'\"c\"d", {"abcd"}, ""},
        {"''", {""}, ""},
        {"\"\"''", {""}, ""},
        {"x '' y", {"x", "", "y"}, ""},
        // Only space and tab separate words; other bytes are copied as is.
        {"a\vb\fc\x01\x7f\xc3\xa9", {"a\vb\fc\x01\x7f\xc3\xa9"}, ""},
        {"", {}, "empty command"},
        {" \t ", {}, "empty command"},
        {"ls;rm x", {}, "shell metacharacter ';' is not allowed unquoted (no shell is used)"},
        {"$HOME", {}, subst},
        {"echo \"$HOME\"", {}, subst},
        {"echo '$HOME'", {}, subst},
        {"echo `id`", {}, tick},
        {"echo '`id`'", {}, tick},
        {"echo \"`id`\"", {}, tick},
        {"echo \\$HOME", {}, "'$' is not allowed"},
        {"echo \\`id", {}, "'`' is not allowed"},
        {"echo \\\nx", {}, "'\n' is not allowed"},
        {"echo \\\rx", {}, "'\r' is not allowed"},
        // In double quotes a backslash before '$' stays, and '$' is still read.
        {"echo \"\\$HOME\"", {}, subst},
        {"ls\n", {}, "newline in command"},
        {"\nls", {}, "newline in command"},
        {"ls\r", {}, "newline in command"},
        {"ls 'a\nb'", {}, "newline in command"},
        {"ls \"a\rb\"", {}, "newline in command"},
        {"ls 'abc", {}, "unterminated quote"},
        {"ls \"abc", {}, "unterminated quote"},
        {"ls \"abc\\", {}, "unterminated quote"},
        {"ls \"abc\\\"", {}, "unterminated quote"},
        {"ls abc\\", {}, "trailing backslash"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.cmd);
        tok_result t = tokenize(r.cmd);
        if (r.why.empty()) {
            // The count is checked apart from the words because empty words count: '' alone gives
            // 1 and one empty string, while a command of blanks alone is refused as empty.
            EXPECT_EQ(t.rc, (int)r.args.size());
            EXPECT_EQ(t.args, r.args);
        } else {
            EXPECT_EQ(t.rc, -1);
            EXPECT_EQ(t.why, r.why);
        }
    }
}

TEST(ExecTokenize, EveryMetacharacterRefusedUnquotedAndLiteralOtherwise)
{
    // '$' and the backquote are left out of this list because quotes do not make them literal; the
    // table above covers them.
    for (const char *m = ";|&<>(){}[]*?~!#"; *m != 0; m++) {
        SCOPED_TRACE(std::string(1, *m));
        std::string c(1, *m);
        // The character sits in the middle of a word here. A shell would take the '#' of a#b
        // literally, but the tokenizer refuses it at any place outside quotes.
        tok_result bare = tokenize("x a" + c + "b");
        EXPECT_EQ(bare.rc, -1);
        EXPECT_EQ(bare.why, "shell metacharacter '" + c + "' is not allowed unquoted (no shell is used)");
        // The same character as the very first byte of the command must give the same refusal, so
        // the program name gets no exception.
        tok_result lead = tokenize(c + "x");
        EXPECT_EQ(lead.why, bare.why);
        // Single quotes, double quotes and a backslash each make the character plain text: for ';'
        // all three spellings yield the words x and a;b.
        EXPECT_EQ(tokenize("x 'a" + c + "b'").args, (words{"x", "a" + c + "b"}));
        EXPECT_EQ(tokenize("x \"a" + c + "b\"").args, (words{"x", "a" + c + "b"}));
        EXPECT_EQ(tokenize("x a\\" + c + "b").args, (words{"x", "a" + c + "b"}));
    }
}

TEST(ExecTokenize, ArgumentCountAndLengthLimits)
{
    // Builds "a0 a1 ... a63 " with a blank at the end, which shows that trailing blanks do not
    // count as a 65th word.
    std::string cmd64;
    for (int i = 0; i < 64; i++)
        cmd64 += "a" + std::to_string(i) + " ";
    tok_result t64 = tokenize(cmd64);
    // This must be a fatal check, since the next line reads args[63].
    ASSERT_EQ(t64.rc, 64);
    EXPECT_EQ(t64.args[63], "a63");
    EXPECT_EQ(tokenize(cmd64 + "x").why, "too many arguments");
    // The count is checked before the 65th word is looked at.
    EXPECT_EQ(tokenize(cmd64 + ";").why, "too many arguments");
    // The limit is inclusive: with max 2, "a b" passes and the third word of "a b c" is refused.
    EXPECT_EQ(tokenize("a b c", 2).why, "too many arguments");
    EXPECT_EQ(tokenize("a b", 2).rc, 2);

    // 1023 bytes is the longest word accepted; one more byte is refused.
    std::string w1023(1023, 'x');
    tok_result t = tokenize("ls " + w1023);
    ASSERT_EQ(t.rc, 2);
    EXPECT_EQ(t.args[1], w1023);
    EXPECT_EQ(tokenize("ls " + w1023 + "y").why, "argument too long");
    // Quotes and escapes cost nothing; the stored bytes count.
    EXPECT_EQ(tokenize("ls '" + w1023 + "'").rc, 2);
    // Between the quotes stand 1022 x's and an escaped backslash, 1024 bytes as written but 1023
    // as stored, so the word still fits.
    EXPECT_EQ(tokenize("ls \"" + std::string(1022, 'x') + "\\\\\"").rc, 2);
    // A closing quote does not end the word: the 1023 quoted bytes and the escaped y join into one
    // word of 1024 bytes.
    EXPECT_EQ(tokenize("ls '" + w1023 + "'\\y").why, "argument too long");
    EXPECT_EQ(tokenize("ls \"" + w1023 + "y\"").why, "argument too long");
}

TEST(ExecTokenize, ReasonIsCutToTheCallersBuffer)
{
    argv_ptr argv = new_argv();
    char why[8];
    // The fill makes a write beyond the stated size visible.
    std::memset(why, 'Z', sizeof why);
    // The call is told of 5 bytes although the array has 8, so "shell metacharacter ..." is cut to
    // four characters and a terminating zero.
    EXPECT_EQ(exec_tokenize("a;b", argv.get(), EXEC_MAX_ARGS, why, 5), -1);
    EXPECT_STREQ(why, "shel");
    // Index 5 is the first byte outside the stated size and must keep its fill.
    EXPECT_EQ(why[5], 'Z');
}

// ---- policy pieces -----------------------------------------------------------

TEST(ExecPolicyPieces, ClassesAndContainment)
{
    // The @int rows fix a limit of 12 characters that includes the minus sign: twelve digits pass,
    // a minus with eleven digits passes, thirteen digits fail. @word refuses a leading '-', any
    // '/' and "..", though a single dot as in a.b is fine.
    struct row {
        const char *tok, *arg;
        int want;
    } rows[] = {
        {"@int", "0", 1}, {"@int", "-12", 1}, {"@int", "123456789012", 1}, {"@int", "-12345678901", 1},
        {"@int", "1234567890123", 0}, {"@int", "-", 0}, {"@int", "", 0}, {"@int", "1e3", 0},
        {"@int", "--1", 0}, {"@int", "+1", 0}, {"@int", "1 ", 0},
        {"@word", "abc_1.,:=+-Z", 1}, {"@word", "a.b", 1}, {"@word", "", 0}, {"@word", "-a", 0},
        {"@word", "/a", 0}, {"@word", "a..b", 0}, {"@word", "a/b", 0}, {"@word", "a b", 0},
        {"@word", "\xc3\xa9", 0}, {"@word", "a%b", 0},
        {"@path", "docs", 0}, {"@foo", "x", 0}, {"int", "1", 0},
    };
    // "@path" gets 0 from match_class even for a good root name, so a caller cannot decide path
    // arguments with this function alone.
    for (const auto &r : rows)
        EXPECT_EQ(match_class(r.tok, r.arg), r.want) << r.tok << " " << r.arg;

    // Containment ends at a path separator: /a/bc begins with the text /a/b but is not inside it.
    // "/" has rows of its own because it already ends in the separator.
    struct urow {
        const char *root, *p;
        int want;
    } urows[] = {
        {"/a/b", "/a/b", 1}, {"/a/b", "/a/b/c", 1}, {"/a/b", "/a/bc", 0}, {"/a/b", "/a", 0},
        {"/", "/", 1}, {"/", "/etc/x", 1},
    };
    for (const auto &r : urows)
        EXPECT_EQ(under(r.root, r.p), r.want) << r.root << " " << r.p;

    // A bare name is compared with the last part of the rule's path, and an absolute path must
    // match in full. A relative path with a slash, such as bin/du, matches neither way.
    EXPECT_EQ(argv0_matches("du", "/usr/bin/du"), 1);
    EXPECT_EQ(argv0_matches("/usr/bin/du", "/usr/bin/du"), 1);
    EXPECT_EQ(argv0_matches("bin/du", "/usr/bin/du"), 0);
    EXPECT_EQ(argv0_matches("/bin/du", "/usr/bin/du"), 0);
}

// ---- policy against a real tree -----------------------------------------------

struct rule_t {
    // The user "*" stands for any user. argv0 is the program's full path, which also replaces the
    // first word of an allowed command. pattern holds tokens separated by blanks.
    const char *user, *argv0, *pattern;
};
struct root_t {
    std::string name, path;
    // When this is 1, path names the shared file itself and its parent folder serves as the
    // working directory.
    int is_file;
};

void set_rules(const std::vector<rule_t> &rules)
{
    qzsshs_exec_clear();
    for (const auto &r : rules)
        ASSERT_EQ(qzsshs_exec_allow(r.user, r.argv0, r.pattern), 0) << qzsshs_last_error();
}

// The roots, in this order, through the API. A root whose path does not
// exist is added while it does and then removed from the file system: a
// root that has gone.
void set_roots(const std::vector<root_t> &roots)
{
    std::vector<std::string> had;
    {
        plat_lock lk(G.mu);
        for (int i = 0; i < G.nroots; i++)
            had.emplace_back(G.roots[i].name);
    }
    for (const auto &n : had)
        ASSERT_EQ(qzsshs_remove_root(n.c_str()), 0);
    for (const auto &r : roots) {
        struct stat st;
        const bool gone = stat(r.path.c_str(), &st) != 0;
        if (gone) {
            ASSERT_EQ(mkdir(r.path.c_str(), 0755), 0) << r.path;
        }
        ASSERT_EQ(qzsshs_add_root(r.name.c_str(), r.path.c_str()), 0) << qzsshs_last_error();
        if (gone) {
            ASSERT_EQ(rmdir(r.path.c_str()), 0) << r.path;
        }
        plat_lock lk(G.mu);
        ASSERT_EQ(G.roots[G.nroots - 1].is_file, r.is_file) << r.name;
    }
}

// The assertion leaves only this helper: a failed open marks the test as failed, but SetUp goes on
// with its next step.
void write_file(const std::string &path, const char *text)
{
    FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    std::fputs(text, f);
    std::fclose(f);
}

// rc 0 comes with args and cwd filled; any other rc comes with why alone.
struct pol_result {
    int rc;
    words args;
    std::string cwd, why;
};

// The tree (T is a fresh temporary folder, R its canonical path):
//   T/docs/readme.txt, T/docs/sub/inner.txt
//   T/docs/link_in -> readme.txt            (stays inside)
//   T/docs/link_out -> T/outside/secret.txt (leaves the root)
//   T/docs/dir_out -> T/outside             (a folder outside)
//   T/docs/sibling -> T/docs2/x             (a sibling sharing the name prefix)
//   T/outside/secret.txt, T/docs2/x, T/single.txt
// Roots: docs (folder), one (T/single.txt, a single file), gone (a missing folder).
class ExecPolicy : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/qz-exec-policy-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // Stored before any further step, because TearDown also runs after a fatal failure in
        // SetUp and needs the name to remove the tree.
        t_ = tmpl;
        // The policy answers with canonical paths, which differ from t_ if /tmp is itself a
        // symbolic link. Expected values therefore use r_. realpath allocates the result, so it is
        // freed once copied.
        char *r = realpath(tmpl, nullptr);
        ASSERT_NE(r, nullptr);
        r_ = r;
        std::free(r);
        // Parents come first: /docs has to exist before /docs/sub can be made.
        for (const char *d : {"/docs", "/docs/sub", "/outside", "/docs2"})
            ASSERT_EQ(mkdir((t_ + d).c_str(), 0755), 0);
        write_file(t_ + "/docs/readme.txt", "read me\n");
        write_file(t_ + "/docs/sub/inner.txt", "inner\n");
        write_file(t_ + "/outside/secret.txt", "secret\n");
        write_file(t_ + "/docs2/x", "x\n");
        write_file(t_ + "/single.txt", "single\n");
        // A relative target is resolved from the link's own folder, so this one leads to
        // docs/readme.txt.
        ASSERT_EQ(symlink("readme.txt", (t_ + "/docs/link_in").c_str()), 0);
        ASSERT_EQ(symlink((t_ + "/outside/secret.txt").c_str(), (t_ + "/docs/link_out").c_str()), 0);
        ASSERT_EQ(symlink((t_ + "/outside").c_str(), (t_ + "/docs/dir_out").c_str()), 0);
        ASSERT_EQ(symlink((t_ + "/docs2/x").c_str(), (t_ + "/docs/sibling").c_str()), 0);
        // The roots are given under t_ while results are expected under r_, so the policy has to
        // canonicalise the root as well as the argument.
        set_roots({{"docs", t_ + "/docs", 0}, {"one", t_ + "/single.txt", 1}, {"gone", t_ + "/missing", 0}});
    }

    void TearDown() override
    {
        // G outlives each test, so both tables are emptied to keep these entries from the next
        // one.
        set_rules({});
        set_roots({});
        // t_ is empty when mkdtemp failed, and then there is nothing to remove.
        if (!t_.empty()) {
            std::string cmd = "rm -rf '" + t_ + "'";
            EXPECT_EQ(std::system(cmd.c_str()), 0);
        }
    }

    // Replaces "@R" with the canonical path of the temporary folder.
    std::string at_r(std::string s) const
    {
        // The search restarts from the beginning after each replacement, so it ends only because
        // the inserted path does not itself contain "@R".
        for (size_t p; (p = s.find("@R")) != std::string::npos;)
            s.replace(p, 2, r_);
        return s;
    }

    pol_result run(const char *user, const std::string &cmd)
    {
        argv_ptr argv = new_argv();
        char cwd[1024] = "", why[EXEC_REASON_CAP] = "";
        // A value no real count can have, which lets the refusal branch see whether argc was
        // written.
        int argc = -7;
        pol_result r;
        r.rc = exec_policy(user, cmd.c_str(), argv.get(), &argc, cwd, sizeof cwd, why, sizeof why);
        // Every way out must have released the lock.
        EXPECT_EQ(pthread_mutex_trylock(&G.mu), 0) << cmd;
        // A successful trylock takes the mutex, so it is given back before the next call needs it.
        pthread_mutex_unlock(&G.mu);
        if (r.rc == 0) {
            for (int i = 0; i < argc; i++)
                r.args.emplace_back(argv[i]);
            r.cwd = cwd;
        } else {
            r.why = why;
            EXPECT_EQ(argc, -7) << "count set on refusal: " << cmd;
        }
        return r;
    }

    // why selects the outcome: when it is set, args and cwd are not compared.
    struct row {
        const char *user;
        std::string cmd;
        words args;       // with "@R"; empty when refused
        std::string cwd;  // with "@R"
        std::string why;  // with "@R"; empty when allowed
    };

    void check(const std::vector<row> &rows)
    {
        for (const auto &w : rows) {
            SCOPED_TRACE(std::string(w.user) + ": " + w.cmd);
            pol_result r = run(w.user, w.cmd);
            if (w.why.empty()) {
                // Being fatal, this ends check at the first unexpected refusal, and the rows after
                // it are not run. Other mismatches are recorded and the loop goes on.
                ASSERT_EQ(r.rc, 0) << r.why;
                words want;
                for (const auto &a : w.args)
                    want.push_back(at_r(a));
                EXPECT_EQ(r.args, want);
                EXPECT_EQ(r.cwd, at_r(w.cwd));
            } else {
                EXPECT_EQ(r.rc, -1);
                EXPECT_EQ(r.why, at_r(w.why));
            }
        }
    }

    std::string t_, r_;
};

TEST_F(ExecPolicy, ProgramAndUserMatching)
{
    set_rules({});
    // With no rules at all, even a bare program name is refused.
    check({{"bob", "ls", {}, "", "'ls' is not on the allow-list for user 'bob'"}});

    set_rules({{"alice", "/bin/ls", "-l"}, {"alice", "/usr/bin/du", "@int"}});
    // The two refusals tell how far matching got: "not on the allow-list" when no rule fits both
    // user and program, "arguments do not match" when one did but its pattern failed. User names
    // are case-sensitive.
    check({
        {"alice", "ls -l", {"/bin/ls", "-l"}, "@R/docs", ""},
        {"alice", "/bin/ls -l", {"/bin/ls", "-l"}, "@R/docs", ""},
        {"alice", "bin/ls -l", {}, "", "'bin/ls' is not on the allow-list for user 'alice'"},
        {"alice", "/usr/bin/ls -l", {}, "", "'/usr/bin/ls' is not on the allow-list for user 'alice'"},
        {"alice", "ls -a", {}, "", "arguments do not match the allow-list pattern for 'ls'"},
        // No arguments besides the program: allowed whatever the pattern.
        {"alice", "du", {"/usr/bin/du"}, "@R/docs", ""},
        {"alice", "du 12", {"/usr/bin/du", "12"}, "@R/docs", ""},
        {"alice", "du x", {}, "", "arguments do not match the allow-list pattern for 'du'"},
        {"bob", "ls -l", {}, "", "'ls' is not on the allow-list for user 'bob'"},
        {"Alice", "ls -l", {}, "", "'ls' is not on the allow-list for user 'Alice'"},
        {"alice", "ls;x", {}, "", "shell metacharacter ';' is not allowed unquoted (no shell is used)"},
    });

    // Rules are tried in order; a failing candidate passes on to the next.
    set_rules({{"bob", "/bin/ls", "-a"}, {"*", "/bin/ls", "-l"}, {"alice", "/usr/local/bin/ls", "-x"},
               {"*", "/usr/bin/ls", "-l -x"}});
    // Carol's "ls -x" passes over bob's rule, fails the second on -x, passes over alice's, and is
    // accepted by the fourth, so the program becomes /usr/bin/ls. For alice the third rule accepts
    // first and gives /usr/local/bin/ls.
    check({
        {"bob", "ls -a", {"/bin/ls", "-a"}, "@R/docs", ""},
        {"alice", "ls -a", {}, "", "arguments do not match the allow-list pattern for 'ls'"},
        {"alice", "ls -l", {"/bin/ls", "-l"}, "@R/docs", ""},
        {"alice", "ls -x", {"/usr/local/bin/ls", "-x"}, "@R/docs", ""},
        {"carol", "ls -x", {"/usr/bin/ls", "-x"}, "@R/docs", ""},
    });
}

TEST_F(ExecPolicy, PatternTokensAreAlternatives)
{
    // Tokens carry no order or count, so "-a -l -a" passes, but "-al" is one argument and equals
    // neither token. An empty pattern allows the program alone, and the unknown class @foo matches
    // nothing.
    set_rules({{"*", "/bin/ls", " \t-l  -a\t"}, {"*", "/bin/echo", ""}, {"*", "/bin/true", "@foo"},
               {"*", "/bin/df", "@word"}});
    check({
        {"u", "ls -a -l -a", {"/bin/ls", "-a", "-l", "-a"}, "@R/docs", ""},
        {"u", "ls -al", {}, "", "arguments do not match the allow-list pattern for 'ls'"},
        {"u", "echo", {"/bin/echo"}, "@R/docs", ""},
        {"u", "echo x", {}, "", "arguments do not match the allow-list pattern for 'echo'"},
        {"u", "true x", {}, "", "arguments do not match the allow-list pattern for 'true'"},
        {"u", "df a.b c=d", {"/bin/df", "a.b", "c=d"}, "@R/docs", ""},
        {"u", "df -h", {}, "", "arguments do not match the allow-list pattern for 'df'"},
    });
}

TEST_F(ExecPolicy, PathArguments)
{
    set_rules({{"*", "/bin/cat", "@path"}});
    // The common tail of the absolute-path refusals, starting with the quote that closes the path.
    // Drive-letter and backslash forms get the same text as a leading slash.
    const std::string abs = "' refused (paths are <root>/<relative>)";
    // Argument numbers count from 1 after the program. A root name may have 63 characters, so 63
    // r's are looked up and 64 are a bad name. Only '%' with two hex digits counts as encoding:
    // docs/a%2e is refused for it, while docs/a%zz is looked up and not found.
    check({
        {"u", "cat docs/readme.txt", {"/bin/cat", "@R/docs/readme.txt"}, "@R/docs", ""},
        {"u", "cat docs", {"/bin/cat", "@R/docs"}, "@R/docs", ""},
        {"u", "cat docs//sub/./inner.txt", {"/bin/cat", "@R/docs/sub/inner.txt"}, "@R/docs", ""},
        {"u", "cat docs/link_in", {"/bin/cat", "@R/docs/readme.txt"}, "@R/docs", ""},
        {"u", "cat docs/readme.txt docs/sub", {"/bin/cat", "@R/docs/readme.txt", "@R/docs/sub"}, "@R/docs", ""},
        // A single-file root: the file itself, its folder as working directory;
        // the first path argument decides the directory.
        {"u", "cat one", {"/bin/cat", "@R/single.txt"}, "@R", ""},
        {"u", "cat one/ docs/readme.txt", {"/bin/cat", "@R/single.txt", "@R/docs/readme.txt"}, "@R", ""},
        {"u", "cat one/x", {}, "", "argument 1: root 'one' is a single file"},
        {"u", "cat one/.", {}, "", "argument 1: root 'one' is a single file"},
        {"u", "cat docs/../etc/passwd", {}, "", "argument 1: '..' in path refused"},
        {"u", "cat docs/sub/..", {}, "", "argument 1: '..' in path refused"},
        {"u", "cat docs/readme.txt ..", {}, "", "argument 2: unknown share root '..'"},
        {"u", "cat /etc/passwd", {}, "", "argument 1: absolute path '/etc/passwd" + abs},
        {"u", "cat '\\\\srv\\x'", {}, "", "argument 1: absolute path '\\\\srv\\x" + abs},
        {"u", "cat C:x", {}, "", "argument 1: absolute path 'C:x" + abs},
        {"u", "cat z:", {}, "", "argument 1: absolute path 'z:" + abs},
        {"u", "cat ''", {}, "", "argument 1: empty path"},
        {"u", "cat 'docs\\x'", {}, "", "argument 1: backslash in path refused"},
        {"u", "cat 'docs/a\x01'", {}, "", "argument 1: control character in path"},
        {"u", "cat 'docs/a\x1f'", {}, "", "argument 1: control character in path"},
        {"u", "cat docs/a%2e", {}, "", "argument 1: percent-encoded path refused"},
        {"u", "cat docs/%2E%2E", {}, "", "argument 1: percent-encoded path refused"},
        {"u", "cat docs/a%zz", {}, "", "argument 1: path does not exist"},
        {"u", "cat " + std::string(64, 'r') + "/x", {}, "", "argument 1: bad root name"},
        {"u", "cat " + std::string(63, 'r') + "/x", {}, "", "argument 1: unknown share root '" + std::string(63, 'r') + "'"},
        {"u", "cat nosuch/x", {}, "", "argument 1: unknown share root 'nosuch'"},
        {"u", "cat DOCS/readme.txt", {}, "", "argument 1: unknown share root 'DOCS'"},
        {"u", "cat docs/missing", {}, "", "argument 1: path does not exist"},
        {"u", "cat gone/x", {}, "", "argument 1: share root unavailable"},
        // Symbolic links leaving the root, also into a sibling whose name
        // starts like the root's.
        {"u", "cat docs/link_out", {}, "", "argument 1: path escapes the share root (symlink?)"},
        {"u", "cat docs/dir_out/secret.txt", {}, "", "argument 1: path escapes the share root (symlink?)"},
        {"u", "cat docs/sibling", {}, "", "argument 1: path escapes the share root (symlink?)"},
        // With "@path" the only token, even a plain word's reason is final.
        {"u", "cat hello", {}, "", "argument 1: unknown share root 'hello'"},
        // An option never matches "@path" and is no error.
        {"u", "cat -n", {}, "", "arguments do not match the allow-list pattern for 'cat'"},
    });
}

TEST_F(ExecPolicy, PathReasonEndsTheWalkUnlessThePlainWordMayMatchElsewhere)
{
    // For "cat hello", @path finds no such root, -n differs, and the second rule's @word accepts
    // the argument unchanged.
    set_rules({{"*", "/bin/cat", "@path -n"}, {"*", "/bin/cat", "@word"}});
    check({
        {"u", "cat -n docs/readme.txt", {"/bin/cat", "-n", "@R/docs/readme.txt"}, "@R/docs", ""},
        // A plain word that names no root: the next token, then the next rule.
        {"u", "cat hello", {"/bin/cat", "hello"}, "@R/docs", ""},
        // Anything that looks like a path stops at once, later rules unheard.
        {"u", "cat docs/missing", {}, "", "argument 1: path does not exist"},
        {"u", "cat .hidden", {}, "", "argument 1: unknown share root '.hidden'"},
        {"u", "cat -n a+%41", {}, "", "argument 2: percent-encoded path refused"},
    });
    // Without the @word rule nothing accepts hello. Since the pattern has a token besides @path,
    // the general mismatch is reported and not the unknown root, unlike a pattern of "@path"
    // alone.
    set_rules({{"*", "/bin/cat", "@path -n"}});
    check({{"u", "cat hello", {}, "", "arguments do not match the allow-list pattern for 'cat'"}});
}

TEST_F(ExecPolicy, LaterRuleSeesTheArgumentsAsWritten)
{
    // The first rule rewrites docs/readme.txt, then fails on -z. Were the
    // rewritten host path left in place, the second rule would refuse it as
    // an absolute path.
    set_rules({{"*", "/bin/cat", "@path -q"}, {"*", "/bin/cat", "@path -z"}});
    // A plain option that fits no token ends just the current rule, so the walk gets from -q to
    // the rule with -z.
    check({{"u", "cat docs/readme.txt -z", {"/bin/cat", "@R/docs/readme.txt", "-z"}, "@R/docs", ""}});
}

TEST_F(ExecPolicy, WorkingDirectoryNeedsAUsableFolderRoot)
{
    set_rules({{"*", "/bin/ls", "-l"}, {"*", "/bin/cat", "@path"}});
    // Neither root can serve as a default folder: one is missing, the other is a file. "cat one"
    // still works because its path argument supplies the directory.
    set_roots({{"gone", t_ + "/missing", 0}, {"one", t_ + "/single.txt", 1}});
    check({
        {"u", "ls -l", {}, "", "no share root configured (exec needs a working directory)"},
        {"u", "cat one", {"/bin/cat", "@R/single.txt"}, "@R", ""},
    });
    // The first folder root that canonicalises, in table order.
    set_roots({{"gone", t_ + "/missing", 0}, {"one", t_ + "/single.txt", 1}, {"sub", t_ + "/docs/sub", 0},
               {"docs", t_ + "/docs", 0}});
    // gone is passed over because it does not resolve and one because it is a file; sub then wins
    // by standing before docs.
    check({{"u", "ls -l", {"/bin/ls", "-l"}, "@R/docs/sub", ""}});
    set_roots({});
    check({{"u", "ls -l", {}, "", "no share root configured (exec needs a working directory)"}});
}

TEST_F(ExecPolicy, RootAtFileSystemTop)
{
    // A root of "/" contains every canonical path.
    set_rules({{"*", "/bin/cat", "@path"}});
    set_roots({{"top", "/", 0}});
    // t_ begins with a slash, so "top" + t_ forms a valid root/relative path. The working
    // directory is the root's own path "/", not the folder of the file.
    check({{"u", "cat top" + t_ + "/docs/readme.txt", {"/bin/cat", "@R/docs/readme.txt"}, "/", ""},
           {"u", "cat top/", {"/bin/cat", "/"}, "/", ""}});
}

TEST_F(ExecPolicy, AllowedCommandRunsAsDecided)
{
    // The empty pattern is enough for pwd, which takes no arguments here and so shows the default
    // working directory.
    set_rules({{"*", "/bin/cat", "@path"}, {"*", "/bin/pwd", ""}});
    struct run_row {
        const char *cmd, *out;
    } rows[] = {{"cat docs/link_in docs/sub/inner.txt", "read me\ninner\n"}, {"pwd", "@R/docs\n"}};
    for (const auto &w : rows) {
        SCOPED_TRACE(w.cmd);
        argv_ptr argv = new_argv();
        char cwd[1024], why[EXEC_REASON_CAP] = "";
        int argc = 0;
        // cwd has no starting value and is used only after an allowed command, so a refusal has to
        // stop the test here.
        ASSERT_EQ(exec_policy("u", w.cmd, argv.get(), &argc, cwd, sizeof cwd, why, sizeof why), 0) << why;
        exec_proc *p = exec_spawn(argv.get(), argc, cwd, why, sizeof why);
        ASSERT_NE(p, nullptr) << why;
        wbuf out, err;
        wb_init(&out, 0);
        wb_init(&err, 0);
        // Starts at -1 so that a program whose exit status never arrives fails the check for 0.
        int st = -1;
        // Polls until exec_pump returns nonzero. 6000 rounds with a 10 ms pause give a hanging
        // program about a minute before the test goes on and fails.
        for (int i = 0; i < 6000 && exec_pump(p, &out, &err, 1 << 16, &st) == 0; i++)
            usleep(10000);
        EXPECT_EQ(st, 0);
        // The text is built from pointer and length, so it does not rely on a terminating zero,
        // and it is compared before the buffer is freed.
        EXPECT_EQ(std::string((const char *)out.p, out.len), at_r(w.out));
        exec_free(p);
        wb_free(&out);
        wb_free(&err);
    }
}

} // namespace
