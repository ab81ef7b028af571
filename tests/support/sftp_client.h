// sftp_client — the test side of SFTP version 3: a request builder, a reply
// decoder that checks every byte, and a driver that runs requests through an
// offline sftp_sess. The builder and decoder know nothing of the session, so
// the same helpers serve tests against a real server over SSH.
#pragma once

#include "support/testutil.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct sftp_sess;

namespace sftpc {

using bytes = std::string;  // raw octets

// ---- encoding pieces --------------------------------------------------------
bytes u8(uint8_t v);
bytes u32(uint32_t v);
bytes u64(uint64_t v);
bytes str(const bytes &s);   // uint32 length + bytes
bytes attrs0();              // an ATTRS block with flags 0
bytes packet(const bytes &body);  // prefixes the uint32 length

// ---- requests (whole packets, length included) ------------------------------
bytes init(uint32_t version = 3);
bytes req(uint8_t type, uint32_t id, const bytes &args = {});
bytes open(uint32_t id, const bytes &path, uint32_t pflags = 1, const bytes &attrs = attrs0());
bytes close(uint32_t id, const bytes &handle);
bytes read(uint32_t id, const bytes &handle, uint64_t off, uint32_t len);
bytes stat(uint32_t id, const bytes &path);
bytes lstat(uint32_t id, const bytes &path);
bytes fstat(uint32_t id, const bytes &handle);
bytes opendir(uint32_t id, const bytes &path);
bytes readdir(uint32_t id, const bytes &handle);
bytes realpath(uint32_t id, const bytes &path);
bytes readlink(uint32_t id, const bytes &path);
bytes extended(uint32_t id, const bytes &name, const bytes &rest = {});
bytes statvfs(uint32_t id, const bytes &path);     // statvfs@openssh.com
bytes fstatvfs(uint32_t id, const bytes &handle);  // fstatvfs@openssh.com
bytes write(uint32_t id, const bytes &handle, uint64_t off, const bytes &data);
bytes remove(uint32_t id, const bytes &path);
bytes mkdir(uint32_t id, const bytes &path);
bytes rmdir(uint32_t id, const bytes &path);
bytes rename(uint32_t id, const bytes &from, const bytes &to);
bytes symlink(uint32_t id, const bytes &link, const bytes &target);
bytes setstat(uint32_t id, const bytes &path);
bytes fsetstat(uint32_t id, const bytes &handle);

// ---- replies --------------------------------------------------------------
struct attrs {
    uint32_t flags = 0;
    uint64_t size = 0;
    uint32_t uid = 0, gid = 0, perm = 0, atime = 0, mtime = 0;
};

struct entry {
    std::string name, longname;
    attrs a;
};

struct reply {
    bool ok = false;        // decoded completely, nothing left over
    uint8_t type = 0;
    uint32_t id = 0;        // VERSION: the version number
    uint32_t code = 0;      // STATUS
    std::string msg, lang;  // STATUS
    bytes handle;           // HANDLE
    bytes data;             // DATA
    std::vector<entry> names;  // NAME
    attrs a;                // ATTRS
    // EXTENDED_REPLY: its uint64 values (limits@openssh.com: 4, statvfs@ and
    // fstatvfs@openssh.com: the 11 figures f_bsize .. f_namemax).
    std::vector<uint64_t> limits;
    std::vector<std::pair<std::string, std::string>> ext;  // VERSION
};

// Decodes one reply body (without its length field).
reply decode(const bytes &body);
// Splits a reply stream into packets and decodes each; an incomplete tail is
// left in *rest (or, without rest, yields a reply with ok false).
std::vector<reply> decode_stream(const bytes &stream, bytes *rest = nullptr);
// "STATUS 4 invalid handle", "HANDLE 00000001", "NAME 3", ... for messages.
std::string describe(const reply &r);

std::string hex(const bytes &b);
bytes unhex(const std::string &h);

// ---- offline driver -----------------------------------------------------
// Owns one sftp_sess. feed() hands bytes to sess_feed and drains the replies,
// feeding zero bytes again while the session reports work left.
class offline {
public:
    explicit offline(bool do_init = true);
    ~offline();
    offline(const offline &) = delete;
    offline &operator=(const offline &) = delete;

    sftp_sess *sess;
    int last_rc = 0;       // the last sess_feed result
    bool init_ok = false;  // the INIT got a VERSION 3 reply

    // Feeds and drains completely; the reply bytes.
    bytes feed(const bytes &in);
    // Feeds one request and decodes its replies; exactly one is expected (a
    // reply with ok false otherwise).
    reply call(const bytes &request);
    std::vector<reply> run(const bytes &requests);
    uint32_t next_id() { return ++id_; }

    // Conveniences over call(): a handle ("" on failure), a whole listing
    // (opendir, readdir to the end, close) and a whole file.
    bytes open_h(const bytes &path);
    bytes opendir_h(const bytes &path);
    std::vector<entry> list(const bytes &path, std::vector<size_t> *batches = nullptr);
    bytes read_all(const bytes &handle, uint32_t chunk = 261120);

private:
    uint32_t id_ = 100;
};

// ---- fixture tree ---------------------------------------------------------
// A share tree in a fresh temporary folder, removed again by the destructor:
//   base/docs/            the folder root
//     a.txt               1234 bytes, mode 0644, two links (a.hard), mtime 86400
//     a.hard              hard link of a.txt
//     empty               0 bytes
//     big                 2,000,000 bytes of pattern(i)
//     sub/b.txt, sub/deep/c.txt
//     link_dir -> sub, link_file -> a.txt, link_abs_in -> <base>/docs/a.txt
//     sub/link_up -> ../a.txt
//     out_rel -> ../outside/secret.txt, out_abs -> <base>/outside/secret.txt,
//     out_dir -> ../outside, dangling -> nosuch, loop1 <-> loop2
//     <255 x 'n'>         a file with the longest name the filesystem allows
//     d200/               200 files, d10000/ 10,000 files (when asked for)
//     fifo                a named pipe
//   base/outside/secret.txt   never to be served
//   base/single.txt           the single-file root
struct tree {
    explicit tree(bool with_10000 = false);
    ~tree();
    tree(const tree &) = delete;
    tree &operator=(const tree &) = delete;
    std::string base;  // canonical
    std::string docs() const { return base + "/docs"; }
    std::string p(const std::string &rel) const { return base + "/" + rel; }
    static char pattern(uint64_t i) { return static_cast<char>((i * 131 + (i >> 9)) & 0xFF); }
};

void write_file(const std::string &path, const bytes &data);

} // namespace sftpc
