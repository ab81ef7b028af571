// sftp_remote — an SFTP client over a real loopback connection to the server
// running in this process, built from the test-side SSH client (ssh_client)
// and the SFTP request builder and decoder (sftp_client): key exchange, login
// by password or key, a session channel with the "sftp" subsystem, then
// requests and replies with the channel window kept open. Cheap enough to
// hold hundreds of sessions in one process where as many OpenSSH processes
// would be heavy. Test code only; every wait gives up on a silent server
// after a stall limit (qzt::STALL_MS unless told otherwise), with what it
// waited for in `why`.
#pragma once

#include "support/sftp_client.h"
#include "support/ssh_client.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rsftp {

using sftpc::bytes;

// Lower-case hex SHA-256 of a byte string (libcrypto, independent of the
// engine's own hash).
std::string sha256_hex(const bytes &data);

class session {
public:
    session() = default;
    session(const session &) = delete;
    session &operator=(const session &) = delete;

    // The steps of a session; each false with the reason in `why`.
    bool connect(int port, int timeout_ms = qzt::STALL_MS);
    // Takes over a socket the caller has connected already.
    void adopt(int fd);
    bool kex();
    bool login_password(const std::string &user, const std::string &pass);
    bool login_key(const std::string &user, const qzt::user_key &k);
    // Session channel, "sftp" subsystem, INIT and VERSION 3.
    bool open_sftp();
    // connect + kex + login_password + open_sftp.
    bool start(int port, const std::string &user, const std::string &pass);

    // Sends one request (a whole SFTP packet).
    bool send(const bytes &request);
    // The next reply; ok false (and `why`) when the server sent nothing for
    // timeout_ms or the connection or channel ended.
    sftpc::reply next(int timeout_ms = qzt::STALL_MS);
    sftpc::reply call(const bytes &request, int timeout_ms = qzt::STALL_MS);
    uint32_t next_id() { return ++id_; }

    // REALPATH of path: the resolved name, or "" with `why`.
    std::string realpath(const std::string &path);
    // A whole listing (OPENDIR, READDIR to EOF, CLOSE): the names; false with
    // `why` on any failure status.
    bool list(const std::string &path, std::vector<std::string> *names);
    // A whole file with up to `depth` READs of `chunk` bytes in flight; false
    // with `why` on any failure, short or unordered data included.
    bool fetch(const std::string &path, bytes *content, uint32_t chunk = 65536, int depth = 8);

    // Closes the socket at once, without any goodbye.
    void drop() { t.close_now(); }

    // The window announced at the open, topped up again once half of it is
    // used. Large by default, so that the server never waits on this client;
    // stock clients announce 2 MiB.
    uint32_t window = 1u << 30;

    qzt::sock_transport t;
    std::unique_ptr<qzt::ssh_client> cl;
    std::string why;
    bool ended = false;      // the server closed the channel or the connection
    uint32_t disc_code = 0;  // DISCONNECT received: its code and text
    std::string disc_text;

private:
    bool fail(const std::string &w);
    // Reads one SSH message and files channel data; false when the stream
    // or the channel ended, or nothing came in time.
    bool pump(int timeout_ms);

    uint32_t rid_ = 0;       // the server's channel number
    uint32_t used_ = 0;      // window bytes consumed since the last adjust
    bytes stream_;           // SFTP bytes not yet decoded
    uint32_t id_ = 0;
};

} // namespace rsftp
