// hostile_client — SFTP clients over loopback built on ssh_client for the
// memory tests: one that opens many sessions with a huge window, floods them
// with READs and never reads its socket again, and one that downloads a file
// with a window of its own choosing and checks every byte. Test code only.
#pragma once

#include "support/ssh_client.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hostile {

// A logged-in connection with `nchan` sftp sessions, each on a channel opened
// with the given window and each with `path` open for reading.
class sftp_conn {
public:
    bool connect(int port, const std::string &user, const std::string &pass, int nchan, uint32_t window,
                 const std::string &path);
    // Sends READs of len bytes (at offset 0) on every channel in turn, in
    // CHANNEL_DATA messages of up to 32 KiB, until per_chan bytes of requests
    // went on each, or a send waited stall_ms (the server stopped reading;
    // nothing more is sent then). Bytes of requests sent in all. Never reads.
    size_t flood(size_t per_chan, uint32_t len, int stall_ms);
    void close_now() { t_.close_now(); }
    std::string why;

private:
    qzt::sock_transport t_;
    std::unique_ptr<qzt::ssh_client> cl_;
    std::vector<uint32_t> sid_;
    std::vector<std::string> handle_;
    std::vector<std::string> stream_;  // SFTP bytes received per channel, not yet split
    bool stopped_ = false;
};

// Downloads path (size bytes) over one sftp channel opened with `window`,
// topping the window up by what it consumed after every data message, with
// up to `depth` READs of `chunk` bytes in flight; every byte is compared with
// `local` (the same file on this side). true when all of it arrived equal.
bool download_check(int port, const std::string &user, const std::string &pass, const std::string &path,
                    const std::string &local, uint64_t size, uint32_t window, int depth, uint32_t chunk,
                    std::string *why);

} // namespace hostile
