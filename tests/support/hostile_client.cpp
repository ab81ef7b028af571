// hostile_client — see hostile_client.h.
#include "support/hostile_client.h"

#include "conn.h"
#include "support/sftp_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>

namespace hostile {

namespace {

using qzt::msg;
using qzt::reader;

qzt::bytes to_wire(const sftpc::bytes &s)
{
    return qzt::bytes(s.begin(), s.end());
}

bool login(qzt::ssh_client &cl, const std::string &user, const std::string &pass)
{
    return cl.handshake() && cl.request_userauth() && cl.auth_password(user, pass) == MSG_USERAUTH_SUCCESS;
}

// Takes one whole SFTP packet body off the front of stream, if there is one.
bool pop_packet(std::string &stream, std::string *body)
{
    if (stream.size() < 4)
        return false;
    const uint32_t n = be32_load(reinterpret_cast<const uint8_t *>(stream.data()));
    if (stream.size() < 4 + (size_t)n)
        return false;
    *body = stream.substr(4, n);
    stream.erase(0, 4 + (size_t)n);
    return true;
}

// The next message; CHANNEL_DATA is appended to streams[recipient] (the
// client's own channel number) and reported as 94 with *rid set. -1 when
// none came, with the reason in *why.
int next_msg(qzt::ssh_client &cl, std::vector<std::string> &streams, uint32_t *rid, size_t *n, int timeout_ms,
             std::string *why)
{
    qzt::bytes p;
    if (const int rc = cl.recv_msg(p, timeout_ms); rc != qzt::RC_OK) {
        *why = qzt::wait_failure(rc, "an SFTP reply", timeout_ms);
        return -1;
    }
    if (p[0] == MSG_CHANNEL_DATA) {
        reader r(p, 1);
        const uint32_t id = r.u32();
        const qzt::bytes d = r.str();
        if (r.err || id >= streams.size()) {
            *why = "bad CHANNEL_DATA";
            return -1;
        }
        streams[id].append(d.begin(), d.end());
        *rid = id;
        *n = d.size();
    }
    return p[0];
}

// Opens channel `sender` as an sftp session with `path` open; the server's
// channel number and the handle.
bool open_sftp(qzt::ssh_client &cl, std::vector<std::string> &streams, uint32_t sender, uint32_t window,
               const std::string &path, uint32_t *sid, std::string *handle, std::string *why)
{
    if (!cl.open_session(sender, window, CHAN_MAXPKT, sid) ||
        cl.chan_request(*sid, "subsystem", msg().str(std::string("sftp")).b) != MSG_CHANNEL_SUCCESS) {
        *why = "sftp channel: " + cl.last_error;
        return false;
    }
    const sftpc::bytes reqs[2] = {sftpc::init(), sftpc::open(1, path)};
    for (int i = 0; i < 2; i++) {
        if (!cl.chan_data(*sid, to_wire(reqs[i]))) {
            *why = "send";
            return false;
        }
        std::string body;
        for (int k = 0; k < 1000 && !pop_packet(streams[sender], &body); k++) {
            uint32_t rid = 0;
            size_t n = 0;
            if (next_msg(cl, streams, &rid, &n, 5000, why) < 0)
                return false;
        }
        const sftpc::reply r = sftpc::decode(body);
        if (i == 1) {
            if (r.type != 102) {
                *why = "open failed: " + sftpc::describe(r);
                return false;
            }
            *handle = r.handle;
        }
    }
    return true;
}

} // namespace

bool sftp_conn::connect(int port, const std::string &user, const std::string &pass, int nchan, uint32_t window,
                        const std::string &path)
{
    if (!t_.connect_to("127.0.0.1", port)) {
        why = "connect";
        return false;
    }
    cl_ = std::make_unique<qzt::ssh_client>(t_);
    if (!login(*cl_, user, pass)) {
        why = "login: " + cl_->last_error;
        return false;
    }
    stream_.assign((size_t)nchan, std::string());
    for (int i = 0; i < nchan; i++) {
        uint32_t sid = 0;
        std::string h;
        if (!open_sftp(*cl_, stream_, (uint32_t)i, window, path, &sid, &h, &why))
            return false;
        sid_.push_back(sid);
        handle_.push_back(h);
    }
    return true;
}

size_t sftp_conn::flood(size_t per_chan, uint32_t len, int stall_ms)
{
    if (stopped_ || cl_ == nullptr)
        return 0;
    timeval tv{stall_ms / 1000, (stall_ms % 1000) * 1000};
    setsockopt(t_.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const size_t nchan = sid_.size();
    std::vector<size_t> sent(nchan, 0);
    std::vector<uint32_t> id(nchan, 100);
    size_t total = 0;
    bool more = true;
    while (more && !stopped_) {
        more = false;
        for (size_t i = 0; i < nchan && !stopped_; i++) {
            if (sent[i] >= per_chan)
                continue;
            sftpc::bytes batch;
            while (batch.size() + 64 + handle_[i].size() < CHAN_MAXPKT - 64) {
                const sftpc::bytes r = sftpc::read(id[i]++, handle_[i], 0, len);
                if (sent[i] + batch.size() + r.size() > per_chan)
                    break;
                batch += r;
            }
            if (batch.empty()) {
                sent[i] = per_chan;
                continue;
            }
            if (!cl_->chan_data(sid_[i], to_wire(batch))) {
                stopped_ = true; // a cut stream: this connection sends nothing more
                break;
            }
            sent[i] += batch.size();
            total += batch.size();
            more = true;
        }
    }
    return total;
}

bool download_check(int port, const std::string &user, const std::string &pass, const std::string &path,
                    const std::string &local, uint64_t size, uint32_t window, int depth, uint32_t chunk,
                    std::string *why)
{
    qzt::sock_transport t;
    if (!t.connect_to("127.0.0.1", port)) {
        *why = "connect";
        return false;
    }
    qzt::ssh_client cl(t);
    if (!login(cl, user, pass)) {
        *why = "login: " + cl.last_error;
        return false;
    }
    std::vector<std::string> streams(1);
    uint32_t sid = 0;
    std::string handle;
    if (!open_sftp(cl, streams, 0, window, path, &sid, &handle, why))
        return false;
    const int fd = ::open(local.c_str(), O_RDONLY);
    if (fd < 0) {
        *why = "cannot open " + local;
        return false;
    }
    std::map<uint32_t, std::pair<uint64_t, uint32_t>> pending;  // id -> offset, length
    uint64_t next = 0, got = 0;
    uint32_t id = 10;
    std::vector<char> want;
    bool ok = true;
    // At most one READ per byte of the file, plus one per reply: bounded.
    for (uint64_t step = 0; ok && got < size && step < 4 * (size / chunk + 16) + 100000; step++) {
        while ((int)pending.size() < depth && next < size) {
            const uint32_t n = (uint32_t)(size - next < chunk ? size - next : chunk);
            pending[id] = {next, n};
            ok = cl.chan_data(sid, to_wire(sftpc::read(id++, handle, next, n)));
            next += n;
        }
        uint32_t rid = 0;
        size_t n = 0;
        std::string w = "a send failed";
        const int t94 = ok ? next_msg(cl, streams, &rid, &n, 10000, &w) : -1;
        if (t94 < 0) {
            *why = "stalled after " + std::to_string(got) + " bytes: " + w;
            ok = false;
            break;
        }
        if (t94 != MSG_CHANNEL_DATA)
            continue;
        if (n > 0 && !cl.chan_adjust(sid, (uint32_t)n)) {
            ok = false;
            break;
        }
        std::string body;
        while (ok && pop_packet(streams[0], &body)) {
            const sftpc::reply r = sftpc::decode(body);
            auto it = pending.find(r.id);
            if (r.type != 103 || it == pending.end() || r.data.empty() || r.data.size() > it->second.second) {
                *why = "unexpected reply " + sftpc::describe(r);
                ok = false;
                break;
            }
            const uint64_t off = it->second.first;
            const uint32_t asked = it->second.second;
            pending.erase(it);
            want.resize(r.data.size());
            if (pread(fd, want.data(), want.size(), (off_t)off) != (ssize_t)want.size() ||
                std::memcmp(want.data(), r.data.data(), want.size()) != 0) {
                *why = "data differs at offset " + std::to_string(off);
                ok = false;
                break;
            }
            got += r.data.size();
            if (r.data.size() < asked) {  // a short read: ask for the rest
                const uint32_t rest = asked - (uint32_t)r.data.size();
                pending[id] = {off + r.data.size(), rest};
                ok = cl.chan_data(sid, to_wire(sftpc::read(id++, handle, off + r.data.size(), rest)));
            }
        }
    }
    ::close(fd);
    if (ok && got != size) {
        *why = "got " + std::to_string(got) + " of " + std::to_string(size) + " bytes";
        ok = false;
    }
    return ok;
}

} // namespace hostile
