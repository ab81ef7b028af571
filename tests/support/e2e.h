// e2e — helpers of the end-to-end tests: a private temporary folder, fixture
// files with known content, SHA-256 of files, child processes (the OpenSSH
// client, python, curl) killed by their process id when they stall or
// overrun, and the server started in this process through the exported
// functions. Test code only; every loop here is bounded.
#pragma once

#include "support/testutil.h"

#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

// True in a sanitizer build (AddressSanitizer): the expensive transfers use
// smaller files there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool SANITIZED = true;
#else
inline constexpr bool SANITIZED = false;
#endif
#else
inline constexpr bool SANITIZED = false;
#endif

// A folder made with mkdtemp under /tmp, removed with everything in it.
struct tempdir {
    explicit tempdir(const char *tag);
    ~tempdir();
    tempdir(const tempdir &) = delete;
    tempdir &operator=(const tempdir &) = delete;
    std::string path;
    std::string p(const std::string &rel) const { return path + "/" + rel; }
};

// Removes a file or a folder tree (symbolic links are removed, not followed).
void remove_tree(const std::string &path);
void make_dir(const std::string &path);
// A file of n bytes whose content depends on seed and the offset.
void write_pattern(const std::string &path, uint64_t n, uint32_t seed);
void write_text(const std::string &path, const std::string &text);
// Lower-case hex SHA-256 of a file's content; "" when it cannot be read.
std::string sha256_file(const std::string &path);
// Every path below root with its kind, size, mode, link text and (for files)
// SHA-256, one line each in name order: a snapshot to show nothing changed.
std::string snapshot(const std::string &root);

// The share tree of the end-to-end tests below base:
//   data/f<N>          pattern files of the sizes in FIXTURE_SIZES
//   data/sub/a.txt     "alpha\n";  data/sub/deeper/b.bin  70000 bytes
//   data/link_in -> f32768, data/dir_in -> sub            (inside the root)
//   data/link_out -> ../outside/secret.txt, data/dir_out -> ../outside
//   (both lead out of the share, so clients never see them)
//   one.bin            5000 bytes, shared as a single-file root
//   outside/secret.txt "not for clients\n" (never shared)
inline constexpr uint64_t FIXTURE_SIZES[] = {0, 1, 32767, 32768, 261120, 261121};
void build_fixture(const std::string &base);
// Registers "data" and "single" for that tree; false with the error text.
bool add_fixture_roots(const std::string &base, std::string *why);
void remove_fixture_roots();

struct run_result {
    int status = -1;        // exit status; 128 + n when killed by signal n
    bool timed_out = false; // killed by us: stalled, or past the time-out
    std::string out, err;   // err ends with our note when we killed it
};

// Runs argv (searched in PATH) in its own process group with stdin from
// `input`, stdout and stderr captured, and the given extra environment
// entries ("NAME=value"; "NAME=" removes NAME). The group is killed with
// SIGKILL by its id when it stalls or overruns (see finish).
run_result run(const std::vector<std::string> &argv, int timeout_ms, const std::string &input = "",
               const std::vector<std::string> &env = {});

// The same in two halves, for a program that runs while the test goes on:
// spawn starts it (in cwd when not empty) and returns at once; out_so_far
// reads what it printed so far; finish waits for it and kills the group
//  - when none of its processes read or wrote a byte (sockets, pipes and
//    files; /proc/<pid>/io) for stall_ms: "sftp made no progress for 45 s;
//    killed";
//  - or after timeout_ms in all, a last guard that is cut to three quarters
//    of the test's own time-out when CTest passes one ($QZ_TEST_TIMEOUT,
//    seconds; tests/CMakeLists.txt), so that this note, not CTest, reports
//    a hang: "sftp did not finish in 90 s; killed".
// The note goes to the test's standard error and to the end of err. The
// child record owns the capture files.
struct child {
    child() = default;
    ~child();  // a child never finished is killed (its group, by id) and reaped
    child(const child &) = delete;
    child &operator=(const child &) = delete;
    int pid = -1;
    std::string name;  // for the note; spawn sets argv[0] when empty
    // 0: no stall limit. Longer than the clients' own limits on a silent
    // server (ssh_opts, paramiko_client.py, curl_opts), so that their more
    // precise message comes first.
    int stall_ms = qzt::STALL_MS * 3 / 2;
    // Descriptors of this process the program inherits at the same numbers
    // (close-on-exec or not); every other one above 2 is closed in it.
    std::vector<int> inherit;
    tempdir io{"child"};
};
bool spawn(child *c, const std::vector<std::string> &argv, const std::string &input = "",
           const std::vector<std::string> &env = {}, const std::string &cwd = "");
std::string out_so_far(const child &c);
// Waits (bounded: at most wait_ms) until the child's output holds text; the
// output so far.
std::string wait_output(const child &c, const std::string &text, int wait_ms);
// The port that qzsftps-serve's banner names for 127.0.0.1, or 0.
int serve_port(const std::string &banner);
run_result finish(child *c, int timeout_ms);

// Options of every curl run: the connection (with the SSH handshake) limited
// to qzt::STALL_MS, and a transfer that moves no byte for as long ended.
std::vector<std::string> curl_opts();

bool have_program(const char *name);
// Debian's python3 (with python3-paramiko), or "" when paramiko is missing.
std::string paramiko_python();

// ---- the OpenSSH client ----------------------------------------------------

enum class auth { password, key };

struct client {
    std::string user;
    std::string password;   // for auth::password, answered through SSH_ASKPASS
    std::string key_file;   // for auth::key
    std::string askpass;    // script that prints $QZT_PASS
};

// Options shared by every ssh/sftp invocation: no user config, no known-hosts
// file, only the chosen login method; the connection and key exchange limited
// to 20 s, and a server silent for about qzt::STALL_MS after the login ends
// the client with status 255 (ssh's own "Timeout, server not responding" is
// below LogLevel=ERROR; sftp says "Connection closed").
std::vector<std::string> ssh_opts(const client &c, auth a);
// The environment entries for a run with the chosen login method.
std::vector<std::string> ssh_env(const client &c, auth a);

// `sftp -b` with the batch text, against 127.0.0.1:port; extra options are
// added before the destination (for example "-o", "Ciphers=...").
run_result sftp_batch(const client &c, auth a, int port, const std::string &batch,
                      const std::vector<std::string> &extra = {}, int timeout_ms = 120000);

// Writes an askpass script into dir and makes an Ed25519 key pair there with
// ssh-keygen; the public key line is returned in *pub.
void make_client_files(const std::string &dir, client *c, std::string *pub);
// make_client_files in dir (made here), then c->user registered with the
// server by c->password and by the new key; "" or what failed.
std::string add_client_user(const std::string &dir, client *c);

// ---- the server --------------------------------------------------------------

// qzsftps_start on 127.0.0.1 port 0 with the host key file hk (NULL: run-only
// key); the port, or 0 with the error text in *why.
int start_server(const char *hk, std::string *why);

// Peak and current resident memory of this process in KiB (VmHWM, VmRSS),
// and the reset of the peak to the current value.
long peak_rss_kib();
long rss_kib();
void reset_peak_rss();

} // namespace e2e
