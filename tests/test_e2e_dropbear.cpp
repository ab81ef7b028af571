// Dropbear's client against the server running in this process: the
// system's dbclient (Debian 12) and the current one (from the current Debian
// root), each logging in by password and by an Ed25519 key made with its own
// dropbearkey, and downloading files of several sizes intact. dbclient is
// only the transport: OpenSSH's sftp drives the SFTP session through a small
// wrapper that turns the ssh options sftp passes into dbclient's.
//
// dbclient sends a guessed key-exchange packet after its KEXINIT; its first
// method is not ours, so the guess must be dropped and its second init
// answered.
#include "qzsftps.h"
#include "qzsshs.h"

#include "support/e2e.h"
#include "support/pqroot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using e2e::auth;

constexpr const char USER[] = "drop";
constexpr const char PASSWORD[] = "bear with me 2022";

// Around the 32 KiB SFTP read and the 256 KiB mark; a few MiB where the
// sanitizers do not slow every byte down.
std::vector<uint64_t> sizes()
{
    std::vector<uint64_t> s = {0, 1, 32769, 262145 + 4000};
    if (!e2e::SANITIZED)
        s.push_back((3u << 20) + 11);
    return s;
}

// OpenSSH's sftp runs this as its ssh ("-S"); it passes -oPort N, -l USER,
// -i FILE, other -o options, -s, --, the host and "sftp".
constexpr const char WRAPPER[] = R"(#!/bin/sh
port= user= key=
while [ $# -gt 0 ]; do
  case "$1" in
    "-oPort "*) port=${1#-oPort } ;;
    -l) user=$2; shift ;;
    -i) key=$2; shift ;;
    -o) shift ;;
    -o*|-s|--) ;;
    *) break ;;
  esac
  shift
done
exec dbclient -y -y ${port:+-p "$port"} ${user:+-l "$user"} ${key:+-i "$key"} -s "$1" "$2"
)";

// Where one generation runs: on this machine, or inside the current root
// (its files in a folder of the root, seen there under another path).
struct place {
    bool in_root = false;
    bool post_quantum = false; // its default key exchange is a hybrid one
    std::string host_dir, seen_dir;
    std::string host(const std::string &n) const { return host_dir + "/" + n; }
    std::string seen(const std::string &n) const { return seen_dir + "/" + n; }
    e2e::run_result run(const std::vector<std::string> &argv, const std::string &input,
                        const std::vector<std::string> &env) const
    {
        return in_root ? qzt::pqroot_run(argv, 180000, input, env) : e2e::run(argv, 180000, input, env);
    }
};

// The log lines added since line `from` of the ring.
std::vector<std::string> log_since(int from)
{
    std::vector<std::string> v;
    for (int i = from; i < qzsshs_log_count(); i++)
        v.emplace_back(qzsshs_log_line(i));
    return v;
}

class DropbearClients : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        d_ = new e2e::tempdir("e2e-dropbear");
        e2e::make_dir(d_->p("data"));
        uint32_t seed = 1;
        for (uint64_t n : sizes())
            e2e::write_pattern(d_->p("data/f" + std::to_string(n)), n, seed++);
        ASSERT_EQ(qzsftps_add_root("data", d_->p("data").c_str()), 0) << qzsftps_last_error();
        ASSERT_EQ(qzsftps_add_user(USER, PASSWORD), 0) << qzsftps_last_error();
        std::string why;
        port_ = e2e::start_server(d_->p("hostkey").c_str(), &why);
        ASSERT_GT(port_, 0) << why;
    }
    static void TearDownTestSuite()
    {
        qzsftps_stop();
        qzsftps_remove_root("data");
        qzsftps_remove_user(USER);
        delete d_;
        d_ = nullptr;
    }
    void SetUp() override { ASSERT_GT(port_, 0); }

    // The version line, a key made with that generation's dropbearkey, then
    // a login by password and one by key, each downloading every file.
    void run_generation(const place &at);

    static e2e::tempdir *d_;
    static int port_;
};
e2e::tempdir *DropbearClients::d_ = nullptr;
int DropbearClients::port_ = 0;

void DropbearClients::run_generation(const place &at)
{
    const e2e::run_result v = at.run({"dbclient", "-V"}, "", {});
    std::string version = v.err + v.out;
    version = version.substr(0, version.find_first_of("\r\n"));
    std::printf("[ dbclient ] %s\n", version.c_str());

    ASSERT_EQ(at.run({"dropbearkey", "-t", "ed25519", "-f", at.seen("id_ed25519")}, "", {}).status, 0);
    const e2e::run_result y = at.run({"dropbearkey", "-y", "-f", at.seen("id_ed25519")}, "", {});
    const size_t from = y.out.find("ssh-ed25519 ");
    ASSERT_NE(from, std::string::npos) << y.out << y.err;
    const std::string pub = y.out.substr(from, y.out.find('\n', from) - from);
    ASSERT_EQ(qzsftps_add_pubkey(USER, pub.c_str()), 0) << qzsftps_last_error() << ": " << pub;

    e2e::write_text(at.host("dbclient.sh"), WRAPPER);
    ASSERT_EQ(chmod(at.host("dbclient.sh").c_str(), 0755), 0);
    e2e::make_dir(at.host("home"));

    for (auth a : {auth::password, auth::key}) {
        SCOPED_TRACE(a == auth::password ? "password" : "key");
        const std::string out = a == auth::password ? "pw" : "key";
        e2e::make_dir(at.host(out));
        std::string batch;
        for (uint64_t n : sizes())
            batch += "get /data/f" + std::to_string(n) + " " + at.seen(out + "/f" + std::to_string(n)) + "\n";
        std::vector<std::string> argv = {"sftp", "-S", at.seen("dbclient.sh"), "-P", std::to_string(port_)};
        if (a == auth::key)
            argv.insert(argv.end(), {"-i", at.seen("id_ed25519")});
        argv.insert(argv.end(), {"-b", "-", std::string(USER) + "@127.0.0.1"});
        // A home without keys, so that only the chosen method can succeed.
        const std::vector<std::string> env = {
            "HOME=" + at.seen("home"),
            a == auth::password ? std::string("DROPBEAR_PASSWORD=") + PASSWORD : "DROPBEAR_PASSWORD="};

        const int first_line = qzsshs_log_count();
        const e2e::run_result r = at.run(argv, batch, env);
        const std::vector<std::string> lines = log_since(first_line);
        std::string logged;
        for (const std::string &l : lines)
            logged += l + "\n";
        ASSERT_FALSE(r.timed_out);
        ASSERT_EQ(r.status, 0) << r.out << r.err.substr(0, 4000) << "\nserver:\n" << logged;
        for (uint64_t n : sizes()) {
            const std::string name = "f" + std::to_string(n);
            EXPECT_EQ(e2e::sha256_file(at.host(out + "/" + name)), e2e::sha256_file(d_->p("data/" + name)))
                << name;
        }
        // What this dbclient negotiated, as the server logged it.
        std::string done, guess;
        for (const std::string &l : lines) {
            if (l.rfind("kex 1 done 127.0.0.1: ", 0) == 0)
                done = l;
            if (l.rfind("kex guess 127.0.0.1: ", 0) == 0)
                guess = l;
        }
        ASSERT_NE(done, "") << logged;
        EXPECT_NE(done.find(" hostkey=ssh-ed25519 "), std::string::npos) << done;
        if (at.post_quantum) {
            EXPECT_TRUE(done.find(" kex=mlkem768x25519-sha256 ") != std::string::npos ||
                        done.find(" kex=sntrup761x25519-sha512 ") != std::string::npos)
                << done;
        }
        std::printf("[ dbclient ] %s\n[ dbclient ] %s\n", done.c_str(), guess.empty() ? "no guess" : guess.c_str());
        EXPECT_NE(logged.find(a == auth::password ? "auth ok 127.0.0.1 user=drop method=password\n"
                                               : "auth ok 127.0.0.1 user=drop method=publickey\n"),
                  std::string::npos)
            << logged;
    }
}

// Debian 12's dbclient 2022.83, with this machine's OpenSSH sftp.
TEST_F(DropbearClients, SystemDbclientLogsInAndDownloads)
{
    for (const char *p : {"dbclient", "dropbearkey", "sftp"})
        if (!e2e::have_program(p))
            GTEST_SKIP() << p << " not installed (Debian packages dropbear-bin, openssh-client)";
    e2e::tempdir dir("e2e-dropbear-sys");
    place at;
    at.host_dir = at.seen_dir = dir.path;
    run_generation(at);
}

// The current dbclient, with the current sftp, both inside the root.
TEST_F(DropbearClients, CurrentDbclientLogsInAndDownloads)
{
    QZT_REQUIRE_PQROOT();
    struct stat st {};
    if (stat((qzt::pqroot_dir() + "/usr/bin/dbclient").c_str(), &st) != 0)
        GTEST_SKIP() << "dbclient missing in the current Debian root: run scripts/pqroot.sh";
    qzt::PqrootDir dir;
    ASSERT_FALSE(dir.host().empty());
    place at;
    at.in_root = true;
    at.post_quantum = true;
    at.host_dir = dir.host();
    at.seen_dir = dir.inside();
    run_generation(at);
}

} // namespace
