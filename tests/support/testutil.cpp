/*
 * Converts and splits test text, draws repeatable random bytes and makes key files with
 * ssh-keygen. A TempDir owns the folder, ssh_keygen writes a pair into it and returns the private
 * key's path, and pubkey_line reads the .pub file beside that through slurp. The TempDir must
 * outlive every use of those paths, since its destructor deletes the folder.
 */
#include "support/testutil.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace qzt {

std::string secs(int ms)
{
    char b[32];
    // %g drops trailing zeros: 30000 gives "30 s", 1500 gives "1.5 s".
    std::snprintf(b, sizeof b, "%g s", ms / 1000.0);
    return b;
}

bytes unhex(std::string_view h)
{
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return 0;
    };
    bytes out;
    // Only whole pairs are taken, so "abc" gives the single byte 0xab.
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back((uint8_t)(val(h[i]) << 4 | val(h[i + 1])));
    return out;
}

// One draw per byte, keeping its low 8 bits, so a given seed and engine repeat the same bytes.
template <class R> static bytes random_from(R &rng, size_t n)
{
    bytes b(n);
    for (auto &x : b)
        x = (uint8_t)rng();
    return b;
}

bytes random_bytes(std::mt19937_64 &rng, size_t n) { return random_from(rng, n); }
bytes random_bytes(std::mt19937 &rng, size_t n) { return random_from(rng, n); }

std::vector<std::string> words(const std::string &s)
{
    std::vector<std::string> w;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isspace(static_cast<unsigned char>(s[i])))
            i++;
        size_t j = i;
        while (j < s.size() && !isspace(static_cast<unsigned char>(s[j])))
            j++;
        // False only after trailing whitespace, where no word is left.
        if (j > i)
            w.push_back(s.substr(i, j - i));
        i = j;
    }
    return w;
}

std::string slurp(const std::string &path)
{
    std::string s;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    std::fclose(f);
    return s;
}

TempDir::TempDir(const char *prefix)
{
    std::string t = std::string("/tmp/") + prefix + "-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    const char *p = mkdtemp(buf.data());
    path_ = p != nullptr ? p : "";
}

TempDir::~TempDir()
{
    if (path_.empty())
        return;
    std::error_code ec;
    // With ec, a failed removal is ignored instead of throwing from the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string ssh_keygen(const TempDir &d, const std::string &name, const std::string &args,
                       const std::string &comment)
{
    std::string f = d.file(name);
    // The shell splits args into options; comment must hold no single quote.
    std::string cmd = "ssh-keygen -q " + args + " -C '" + comment + "' -f " + f +
                      " </dev/null >/dev/null 2>&1";
    int st = std::system(cmd.c_str());
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? f : std::string();
}

std::string pubkey_line(const std::string &key_path)
{
    std::string line = slurp(key_path + ".pub");
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

} // namespace qzt
