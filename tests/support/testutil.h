// testutil — small helpers shared by the unit tests: hex and random bytes,
// whole-file reads, private temporary folders, ssh-keygen, and the stall
// limit of every test-side wait for a peer.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace qzt {

using bytes = std::vector<uint8_t>;

// How long a test-side client waits for a peer that sends nothing before it
// gives up, with a message that says what it waited for (a child program
// that reads and writes nothing gets half as long again, e2e::child). A
// limit on silence, not on the whole wait, so a slow machine still passes;
// well below every label's time-out (tests/CMakeLists.txt), so that the
// helper, not CTest, reports a hang.
inline constexpr int STALL_MS = 30000;
// A wait for messages: "30 s", "0.3 s".
std::string secs(int ms);

// Two hexadecimal digits per byte; a trailing odd digit is ignored.
bytes unhex(std::string_view h);
// n bytes from the test's own deterministic generator.
bytes random_bytes(std::mt19937_64 &rng, size_t n);
bytes random_bytes(std::mt19937 &rng, size_t n);
// The whole file, or "" when it cannot be read.
std::string slurp(const std::string &path);
// The blank-separated words of s.
std::vector<std::string> words(const std::string &s);

// A private folder (mkdtemp under /tmp), removed with everything in it.
class TempDir {
public:
    explicit TempDir(const char *prefix = "qztest");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Makes a key with `ssh-keygen -q ARGS -C COMMENT -f DIR/NAME` (ARGS carries
// the type and -N); returns the private key's path, or "" on failure.
std::string ssh_keygen(const TempDir &d, const std::string &name, const std::string &args,
                       const std::string &comment = "user@host comment");
// The public-key line of a key made by ssh_keygen, without its line end.
std::string pubkey_line(const std::string &key_path);

} // namespace qzt
