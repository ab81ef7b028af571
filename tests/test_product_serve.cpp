// qzsftps-serve, the host program: bad options give the usage text and exit
// status 2, refusals of the library its own error text and status 1; started
// as the README says, the sftp command it prints downloads a file, its report
// shows the connection, the password never reaches the log, and SIGTERM stops
// it cleanly.
#include "support/e2e.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs the built server program as a child process and judges it by exit status, standard output
// and standard error. Cases that end by themselves go through serve(), which waits for the
// program. The two long-running cases spawn it, poll its output until the Ctrl-C line shows that
// it is ready, and then cut port, password or fingerprint out of the printed text. They connect
// with the real sftp client, send a signal and collect the final output. The wording of the banner
// is therefore something these tests depend on.
const std::string SERVE = QZ_BINARY_DIR "/qzsftps-serve";

// Tries a real bind on loopback and gives the port back at once. The answer holds only for that
// moment: another process can take the port before the server starts.
bool port_free(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    // Without this, connections of an earlier run still in TIME_WAIT could make the port look
    // taken.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Fixture for the program's tests. A missing binary is a failure and not a skip, and the fatal
// assertion in SetUp keeps the test body from running.
class Serve : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(access(SERVE.c_str(), X_OK), 0) << SERVE << " not built";
    }
    // Waits up to 60 seconds for the program to end, so it suits only options that make it exit. A
    // server that starts properly runs until it gets a signal and has to be spawned instead.
    e2e::run_result serve(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
    {
        std::vector<std::string> argv = {SERVE};
        argv.insert(argv.end(), args.begin(), args.end());
        return e2e::run(argv, 60000, "", env);
    }
};

TEST_F(Serve, BadOptionsGiveTheUsageAndStatus2)
{
    // Each row has to fail on its own. Some lack a value or a separator, some have a number that
    // is malformed or out of range ("5s", 65536, a --stats of 0), and one names two password
    // sources at once.
    const std::vector<std::vector<std::string>> rows = {
        {"--bogus"},
        {"--listen"},
        {"--listen", "127.0.0.1"},
        {"--listen", "::1:2222"},         // IPv6 needs its brackets
        {"--listen", "[::1]2222"},
        {"--listen", "127.0.0.1:65536"},
        {"--root", "nopath"},
        {"--root", "=/tmp"},
        {"--authorized-keys", "alice"},
        {"--max-connections", "x"},
        {"--idle-timeout", "-1"},
        {"--login-grace", "5s"},
        {"--stats", "0"},
        {"--quiet=yes"},
        {"--password", "hunter2"},        // never from the command line
        {"--password-file", "a", "--password-env", "B"},
        {"positional"},
    };
    for (const auto &args : rows) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        e2e::run_result r = serve(args);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE(r.err.find("usage: qzsftps-serve [options]"), std::string::npos) << r.err;
        // The usage text belongs on standard error here, so a script reading standard output gets
        // nothing. With --help it is the requested result and goes to standard output with status
        // 0.
        EXPECT_EQ(r.out, "");
    }
    e2e::run_result h = serve({"--help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_NE(h.out.find("usage: qzsftps-serve [options]"), std::string::npos);
    for (const char *opt : {"--listen", "--root", "--user", "--password-file", "--password-env", "--authorized-keys",
                            "--allow", "--host-key", "--max-connections", "--idle-timeout", "--login-grace",
                            "--stats", "--quiet", "--help"})
        EXPECT_NE(h.out.find(opt), std::string::npos) << opt;
}

TEST_F(Serve, RefusalsOfTheLibraryGiveItsTextAndStatus1)
{
    e2e::tempdir d("serve-refuse");
    e2e::write_text(d.p("keys"), "ssh-ed25519 AAAA broken\n");
    // Holds a listening port for the whole table, so that the --listen row with this address
    // cannot bind it.
    int held = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(held, 1), 0);
    ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr *>(&a), &len), 0);
    const std::string busy = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    struct row {
        std::vector<std::string> args;
        std::string text;
    } rows[] = {
        {{"--allow", "10.0.0.0/33"}, "allow_cidr: cidr: bad prefix length"},
        {{"--root", "docs=" + d.p("missing")}, "add_root: "},
        {{"--root", "a/b=" + d.path}, "add_root: "},
        {{"--max-connections", "0"}, "qzsftps-serve: limits: set_limits: out of range\n"},
        {{"--user", "two words", "--password-env", "QZT_PW"}, "add_user: add_user_password: bad user or password"},
        {{"--authorized-keys", "alice=" + d.p("keys")}, "add_pubkey: add_user_key: unsupported or malformed key"},
        {{"--listen", busy}, "qzsftps-serve: start: cannot bind " + busy + "\n"},
        {{"--listen", "localhost:2222"}, "qzsftps-serve: start: bind address must be a numeric IP\n"},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        // All rows get the same environment. QZT_PW matters to the "two words" row: with a
        // password supplied, the user name is the only thing left to refuse.
        e2e::run_result r = serve(c.args, {"TMPDIR=" + d.path, "QZT_PW=pw"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
        // The usage text would suggest a typing mistake, so it must stay away when the library has
        // refused a value.
        EXPECT_EQ(r.err.find("usage:"), std::string::npos) << r.err;
    }
    close(held);
}

// The README's serve command with no options, in a folder: the printed sftp
// command fetches a file with the printed password. (When 2222 is taken on
// this machine, the same with --listen 127.0.0.1:0.)
TEST_F(Serve, StartedAsTheReadmeSaysItServesTheCurrentFolder)
{
    if (!e2e::have_program("sftp"))
        GTEST_SKIP() << "OpenSSH client not installed";
    e2e::tempdir d("serve-run");
    e2e::make_dir(d.p("shared"));
    e2e::make_dir(d.p("client"));
    e2e::write_pattern(d.p("shared/report.pdf"), 300000, 5);
    std::vector<std::string> argv = {SERVE};
    if (!port_free(2222))
        argv.insert(argv.end(), {"--listen", "127.0.0.1:0"});
    e2e::child srv;
    // The last argument is the working folder. No --root is given, so the server has to offer that
    // folder, as /share.
    ASSERT_TRUE(e2e::spawn(&srv, argv, "", {"TMPDIR=" + d.path}, d.p("shared")));
    std::string banner;
    // Polls every 10 ms, at most 12000 times, so about two minutes on a slow machine, and leaves
    // as soon as the line appears.
    for (int i = 0; i < 12000 && banner.find("Press Ctrl-C to stop.") == std::string::npos; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        banner = e2e::out_so_far(srv);
    }
    // googletest evaluates the streamed operands only when the assertion fails, so finish() does
    // not touch a server that came up properly.
    ASSERT_NE(banner.find("Press Ctrl-C to stop."), std::string::npos) << banner << e2e::finish(&srv, 1000).err;
    EXPECT_NE(banner.find("/share  ->  " + d.p("shared")), std::string::npos) << banner;
    EXPECT_NE(banner.find("Only clients on this machine are admitted"), std::string::npos) << banner;
    EXPECT_NE(banner.find("host key SHA256:"), std::string::npos) << banner;

    // The password line and the command line, as printed.
    const std::string pw_tag = "password (shown only now): ";
    size_t at = banner.find(pw_tag);
    ASSERT_NE(at, std::string::npos) << banner;
    // Takes what lies between the tag and the end of the line. The tag has 27 characters: with at
    // = 100 and the newline at 143, the length is 143 - 100 - 27 = 16.
    const std::string password = banner.substr(at + pw_tag.size(), banner.find('\n', at) - at - pw_tag.size());
    EXPECT_EQ(password.size(), 16u);
    at = banner.find("  sftp -P ");
    ASSERT_NE(at, std::string::npos) << banner;
    std::istringstream cmd(banner.substr(at, banner.find('\n', at) - at));
    std::vector<std::string> words;
    // Splits the printed line into "sftp", "-P", the port, perhaps more options, and the
    // destination last. The code below relies on that order.
    for (std::string w; cmd >> w;)
        words.push_back(w);
    ASSERT_GE(words.size(), 4u);
    EXPECT_EQ(words.back().substr(0, 5), "demo@");
    if (argv.size() == 1) {
        EXPECT_EQ(words[2], "2222");
    }

    // Run it as printed, with the batch and the password supplied.
    e2e::client c;
    c.user = "demo";
    c.password = password;
    std::string pub;
    e2e::make_client_files(d.p("client"), &c, &pub);
    // Rebuilds the command as program, test options, printed options, batch option, destination.
    // The order matters: the destination has to follow the options, and ssh keeps the first value
    // it gets for an option, so the test's own settings win over printed ones.
    std::vector<std::string> sftp = {words[0]};
    for (const auto &o : e2e::ssh_opts(c, e2e::auth::password))
        sftp.push_back(o);
    sftp.insert(sftp.end(), words.begin() + 1, words.end() - 1);
    // "-b -" makes sftp read its commands from standard input, where the get line below is
    // supplied.
    sftp.insert(sftp.end(), {"-b", "-", words.back()});
    e2e::run_result r = e2e::run(sftp, 60000, "get /share/report.pdf " + d.p("client/got.pdf") + "\n",
                                 e2e::ssh_env(c, e2e::auth::password));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(e2e::sha256_file(d.p("client/got.pdf")), e2e::sha256_file(d.p("shared/report.pdf")));

    ASSERT_EQ(kill(srv.pid, SIGTERM), 0);
    e2e::run_result done = e2e::finish(&srv, 60000);
    EXPECT_FALSE(done.timed_out);
    EXPECT_EQ(done.status, 0) << done.out << done.err;
    EXPECT_NE(done.out.find("stopped; {\"requests\":"), std::string::npos) << done.out;
    // Connections and logins were reported as they happened; the password
    // appears on the terminal once and never in the log.
    EXPECT_NE(done.err.find("connect 127.0.0.1"), std::string::npos) << done.err;
    EXPECT_NE(done.err.find("user=demo"), std::string::npos) << done.err;
    EXPECT_EQ(done.err.find(password), std::string::npos);
    size_t first = done.out.find(password);
    // Searching again from just after the first hit must find nothing, so the password is printed
    // once in the whole run, the shutdown report included.
    EXPECT_EQ(done.out.find(password, first + 1), std::string::npos);
    // The run-only host key left nothing in TMPDIR.
    EXPECT_EQ(e2e::snapshot(d.path).find("qzsftps-hk"), std::string::npos) << e2e::snapshot(d.path);
}

// Options of a real deployment: a key-only account, a persistent host key
// (the same fingerprint on the next start), two roots, counters printed.
TEST_F(Serve, KeyLoginPersistentHostKeyRootsAndStats)
{
    if (!e2e::have_program("sftp") || !e2e::have_program("ssh-keygen"))
        GTEST_SKIP() << "OpenSSH client not installed";
    e2e::tempdir d("serve-keys");
    for (const char *dir : {"music", "client"})
        e2e::make_dir(d.p(dir));
    e2e::write_pattern(d.p("music/song.ogg"), 123457, 8);
    e2e::write_text(d.p("readme.txt"), "single file root\n");
    e2e::client c;
    c.user = "me";
    std::string pub;
    e2e::make_client_files(d.p("client"), &c, &pub);
    // The comment and the blank line have to be skipped when the key file is read; the malformed
    // key in the refusal test shows that a bad line is an error.
    e2e::write_text(d.p("client/keys"), "# my laptop\n\n" + pub + "\n");
    const std::vector<std::string> argv = {SERVE, "--listen", "127.0.0.1:0", "--user", "me",
                                           "--authorized-keys", "me=" + d.p("client/keys"),
                                           "--root", "music=" + d.p("music"), "--root", "doc=" + d.p("readme.txt"),
                                           "--host-key", d.p("host_ed25519"), "--stats", "1", "--quiet"};
    std::string fps[2];
    // The server is started twice with the same arguments. Only the key file carries over, so
    // equal fingerprints mean that the second start loaded the key the first one made.
    for (int run = 0; run < 2; run++) {
        e2e::child srv;
        ASSERT_TRUE(e2e::spawn(&srv, argv));
        std::string banner;
        for (int i = 0; i < 12000 && banner.find("Press Ctrl-C to stop.") == std::string::npos; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            banner = e2e::out_so_far(srv);
        }
        ASSERT_NE(banner.find("Press Ctrl-C to stop."), std::string::npos) << banner << e2e::finish(&srv, 1000).err;
        EXPECT_EQ(banner.find("password"), std::string::npos) << banner;
        EXPECT_NE(banner.find("user \"me\" (key login)"), std::string::npos) << banner;
        EXPECT_EQ(banner.find("UserKnownHostsFile"), std::string::npos) << "a persistent key is worth remembering";
        size_t at = banner.find("host key SHA256:");
        ASSERT_NE(at, std::string::npos);
        // "host key " has 9 characters, so at + 9 is where "SHA256:" begins. The fingerprint ends
        // at the next space or newline, whichever comes first.
        fps[run] = banner.substr(at + 9, banner.find_first_of(" \n", at + 9) - at - 9);
        at = banner.find("  sftp -P ");
        ASSERT_NE(at, std::string::npos);
        // "  sftp -P " has 10 characters, so the port's digits start at at + 10, and atoi stops at
        // the first character after them.
        const int port = atoi(banner.c_str() + at + 10);
        if (run == 0) {
            // Fetches from both kinds of root: a file below the folder root music, and doc, which
            // is itself a single file and is read as /doc.
            e2e::run_result r = e2e::sftp_batch(c, e2e::auth::key, port,
                                                "ls /\nget /music/song.ogg " + d.p("client/song.ogg") + "\nget /doc " +
                                                    d.p("client/doc.txt") + "\n");
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(e2e::sha256_file(d.p("client/song.ogg")), e2e::sha256_file(d.p("music/song.ogg")));
            EXPECT_EQ(qzt::slurp(d.p("client/doc.txt")), "single file root\n");
            // The counters, printed every second, show both downloads.
            const std::string want = "\"bytes_read\":" + std::to_string(123457 + 17) + ",";
            for (int i = 0; i < 6000 && e2e::out_so_far(srv).find(want) == std::string::npos; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_NE(e2e::out_so_far(srv).find(want), std::string::npos) << e2e::out_so_far(srv);
        }
        // SIGINT is what Ctrl-C sends; the other long-running test uses SIGTERM. Both must end
        // with status 0.
        ASSERT_EQ(kill(srv.pid, SIGINT), 0);
        e2e::run_result done = e2e::finish(&srv, 60000);
        EXPECT_EQ(done.status, 0) << done.out << done.err;
        EXPECT_EQ(done.err.find("connect "), std::string::npos) << "--quiet still reported: " << done.err;
    }
    EXPECT_EQ(fps[0], fps[1]);
    // Two empty strings would also be equal, so this makes sure that a real fingerprint was cut
    // out of the banner.
    EXPECT_EQ(fps[0].rfind("SHA256:", 0), 0u) << fps[0];
}

} // namespace
