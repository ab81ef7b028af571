// sftp_ops — the operations and the helpers they share.
#include "sftp_ops.h"

#include "sftp_events.h"
#include "sftp_files.h"
#include "sftp_path.h"
#include "sftp_reply.h"
#include "sftp_src.h"
#include "sftp_stats.h"
#include "sftp_sys_posix.h"

#include <cerrno>

namespace {

sys_st synth_dir_stat()
{
    sys_st st{};
    st.kind = SYS_DIR;
    st.mode = 040555;
    st.nlink = 2;
    st.mtime = sys_now();
    return st;
}

// Hands out h for the resolved path res, noting the root it lies in.
void hand_out(sftp_sess *s, uint32_t id, sftp_handle_t *h, uint32_t hid, const sftp_res &res)
{
    vpath_root(res.vpath, h->root);
    send_handle(s, id, hid);
}

} // namespace

// ============================================================ operations

bool resolve_entry(sftp_sess *s, uint32_t id, const uint8_t *p, size_t n, int follow,
                   sftp_res *res, sys_st *st, bool *absent)
{
    if (absent != nullptr)
        *absent = false;
    const int pr = path_resolve(reinterpret_cast<const char *>(p), n, follow ? PR_FOLLOW : PR_NOFOLLOW, res);
    if (pr == PR_MISSING && absent != nullptr) {
        *absent = true;
        return true;
    }
    if (pr != PR_OK) {
        not_found(s, id, pr, p, n);
        return false;
    }
    if (st == nullptr)
        return true;
    if (res->vroot) {
        *st = synth_dir_stat();
        return true;
    }
    const int rc = src_stat(*res, follow, st);
    // Only a storage root answers for a path it was not asked to look up;
    // an entry of a path root gone since the lookup is a failure.
    if (rc == SRC_MISSING && absent != nullptr && res->kind == RK_STORAGE) {
        *absent = true;
        return true;
    }
    if (rc != 0) {
        send_src_status(s, id, rc, FX_FAILURE, "cannot stat");
        return false;
    }
    return true;
}

void op_open(sftp_sess *s, uint32_t id, rbuf *r)
{
    size_t fl;
    const uint8_t *fn = sfr_str(r, &fl);
    uint32_t pflags = rb_u32(r);
    if (r->err) {
        send_status(s, id, FX_BAD_MESSAGE, "bad open");
        return;
    }
    // Only a plain read: write, append, create, truncate and exclusive are
    // refused before the path is even looked at.
    if ((pflags & 0x3F) != 0x01) {
        stats_add(ST_DENIED, 1);
        ev_denied(s, "write", reinterpret_cast<const char *>(fn), fl);
        send_status(s, id, FX_PERMISSION_DENIED, "read-only server");
        return;
    }
    if (sfr_attrs(r) != 0) {
        send_status(s, id, FX_BAD_MESSAGE, "bad attrs");
        return;
    }
    sftp_res res;
    sys_st st;
    if (!resolve_entry(s, id, fn, fl, 1, &res, &st))
        return;
    if (res.vroot) {
        send_status(s, id, FX_FAILURE, "is a directory");
        return;
    }
    if (st.kind != SYS_FILE) {
        send_status(s, id, FX_FAILURE, "not a regular file");
        return;
    }
    src_file *f = nullptr;
    if (const int rc = src_open(res, st, &f); rc != 0) {
        send_src_status(s, id, rc, FX_FAILURE, "cannot open");
        return;
    }
    uint32_t hid;
    sftp_handle_t *h = h_new(s, &hid);
    if (h == nullptr) {
        src_close(f);
        send_status(s, id, FX_FAILURE, "too many handles");
        return;
    }
    h->kind = HK_FILE;
    h->file = f;
    h->size = src_fattrs(f).size;
    h->stream = src_is_stream(f);
    h->watch = files_open(s, res.vpath, h->size);
    hand_out(s, id, h, hid, res);
}

void op_close(sftp_sess *s, uint32_t id, const uint8_t *hp, size_t n)
{
    sftp_handle_t *h = h_find(s, hp, n);
    if (h == nullptr) {
        send_status(s, id, FX_FAILURE, "invalid handle");
        return;
    }
    h_close(h);
    send_status(s, id, FX_OK, "");
}

namespace {

// Answers a READ whose source gave got bytes, when that is no data: a
// failure, or none because the file shrank below the offset. false when
// there is data to send.
bool answered_no_data(sftp_sess *s, uint32_t id, int64_t got)
{
    if (got == SRC_GONE)
        send_status(s, id, FX_FAILURE, "root removed");
    else if (got < 0)
        send_src_status(s, id, static_cast<int>(got), FX_FAILURE, "read failed");
    else if (got == 0)
        send_status(s, id, FX_EOF, "end of file");
    return got <= 0;
}

// The data bytes a READ of want at off gets: at most one reply's, never past
// the size at open (but a stream's end is known only once it is read); 0
// at the end of the file.
uint64_t read_amount(const sftp_handle_t *h, uint64_t off, uint32_t want)
{
    if (off >= (1ull << 63) || (!h->stream && static_cast<int64_t>(off) >= h->size))
        return 0;
    uint64_t amount = want < SFTP_READ_MAX ? want : SFTP_READ_MAX;
    if (!h->stream && amount > static_cast<uint64_t>(h->size) - off)
        amount = static_cast<uint64_t>(h->size) - off;
    return amount;
}

// A DATA reply written in place into the sink: header, then the file read
// straight into the owner's output. false when there is no sink, replies
// wait ahead of this one, or the sink takes nothing now (then it is queued).
bool read_to_sink(sftp_sess *s, uint32_t id, sftp_handle_t *h, uint64_t off, uint64_t amount)
{
    constexpr size_t HEAD = 4 + 1 + 4 + 4;
    if (s->sink_reserve == nullptr || sess_queued(s) != 0)
        return false;
    uint8_t *p = s->sink_reserve(s->chan, static_cast<int>(HEAD + amount));
    if (p == nullptr)
        return false;
    const int64_t got = src_read(h->file, p + HEAD, amount, off);
    if (answered_no_data(s, id, got))
        return true;
    const size_t len = HEAD - 4 + static_cast<size_t>(got);
    be32_store(p, static_cast<uint32_t>(len));
    p[4] = FXP_DATA;
    be32_store(p + 5, id);
    be32_store(p + 9, static_cast<uint32_t>(got));
    if (s->sink_commit(s->chan, static_cast<int>(len + 4)) < 0) {
        sess_fail(s, "output refused");
        return true;
    }
    files_read(h->watch, off + static_cast<uint64_t>(got), static_cast<uint64_t>(got));
    stats_add(ST_BYTES_OUT, len + 4);
    stats_add(ST_BYTES_READ, static_cast<uint64_t>(got));
    return true;
}

// A DATA reply built in the reply queue, the file read straight into it.
void read_to_queue(sftp_sess *s, uint32_t id, sftp_handle_t *h, uint64_t off, uint64_t amount)
{
    size_t mark = rep_begin(s, FXP_DATA, id);
    size_t lenpos = s->out.len;
    wb_u32(&s->out, 0);
    size_t datapos = s->out.len;
    if (wb_reserve(&s->out, amount) != 0) {
        rep_end(s, mark);  // oom: removed again, session fatal
        return;
    }
    const int64_t k = src_read(h->file, s->out.p + datapos, amount, off);
    if (k <= 0) {
        rep_drop(s, mark);
        (void)answered_no_data(s, id, k);
        return;
    }
    const uint64_t got = static_cast<uint64_t>(k);
    be32_store(s->out.p + lenpos, static_cast<uint32_t>(got));
    s->out.len = datapos + got;
    if (rep_end(s, mark)) {
        files_read(h->watch, off + got, got);
        stats_add(ST_BYTES_READ, got);
    }
}

} // namespace

void op_read(sftp_sess *s, uint32_t id, rbuf *r)
{
    size_t hn;
    const uint8_t *hp = sfr_str(r, &hn);
    if (r->err) {
        send_status(s, id, FX_BAD_MESSAGE, "bad read");
        return;
    }
    if (hn != 4) {
        send_status(s, id, FX_FAILURE, "invalid handle");
        return;
    }
    uint64_t off = rb_u64(r);
    uint32_t want = rb_u32(r);
    if (r->err) {
        send_status(s, id, FX_BAD_MESSAGE, "bad read");
        return;
    }
    sftp_handle_t *h = h_find(s, hp, hn);
    if (h == nullptr || h->kind != HK_FILE) {
        send_status(s, id, FX_FAILURE, "invalid handle");
        return;
    }
    const uint64_t amount = read_amount(h, off, want);
    if (amount == 0)
        send_status(s, id, FX_EOF, "end of file");
    else if (!read_to_sink(s, id, h, off, amount))
        read_to_queue(s, id, h, off, amount);
}

void op_stat(sftp_sess *s, uint32_t id, const uint8_t *p, size_t n, int follow)
{
    sftp_res res;
    sys_st st;
    if (resolve_entry(s, id, p, n, follow, &res, &st))
        send_attrs(s, id, &st);
}

void op_fstat(sftp_sess *s, uint32_t id, const uint8_t *hp, size_t n)
{
    sftp_handle_t *h = h_find(s, hp, n);
    if (h == nullptr) {
        send_status(s, id, FX_FAILURE, "invalid handle");
        return;
    }
    sys_st st{};
    if (h->kind == HK_DIR) {
        if (src_dir_stat(h->dir, &st) != 0) {
            send_status(s, id, FX_FAILURE, "fstat failed");
            return;
        }
    } else if (h->kind == HK_FILE) {
        // The file's own record as it was opened: the size matches what READ
        // serves, mode, time and links are the real ones.
        st = src_fattrs(h->file);
        st.size = h->size;
    } else {
        st = synth_dir_stat();
    }
    send_attrs(s, id, &st);
}

void op_realpath(sftp_sess *s, uint32_t id, const uint8_t *p, size_t n)
{
    sftp_res res;
    sys_st st;
    bool absent;
    if (!resolve_entry(s, id, p, n, 1, &res, &st, &absent))
        return;
    // A path that names nothing still has a canonical form.
    send_name1(s, id, res.vpath, absent ? nullptr : &st);
}

void op_readlink(sftp_sess *s, uint32_t id, const uint8_t *p, size_t n)
{
    sftp_res res;
    sys_st st;
    if (!resolve_entry(s, id, p, n, 0, &res, &st))
        return;
    if (res.vroot) {
        send_status(s, id, FX_NO_SUCH_FILE, "no such file");
        return;
    }
    if (st.kind != SYS_LINK) {  // only a path root holds links
        send_status(s, id, FX_FAILURE, "not a symlink");
        return;
    }
    char text[SYS_PATH_MAX];
    if (sys_readlink(res.host, text, sizeof text) != 0) {
        send_status(s, id, FX_OP_UNSUPPORTED, "readlink not supported on this host");
        return;
    }
    // The answer is decided on the text just read: a link changed since the
    // resolution to lead out of the share is as absent as any such link.
    char answer[VPATH_CAP];
    const int la = link_answer(reinterpret_cast<const char *>(p), n, &res, text, answer);
    if (la == LA_TOO_LONG) {
        send_status(s, id, FX_FAILURE, "link too long");
        return;
    }
    if (la != LA_OK) {
        not_found(s, id, PR_ESCAPE, p, n);
        return;
    }
    send_name1(s, id, answer, nullptr);
}

void op_opendir(sftp_sess *s, uint32_t id, const uint8_t *p, size_t n)
{
    sftp_res res;
    sys_st st;
    if (!resolve_entry(s, id, p, n, 1, &res, &st))
        return;
    uint32_t hid;
    if (res.vroot) {
        sftp_handle_t *h = h_new(s, &hid);
        if (h == nullptr) {
            send_status(s, id, FX_FAILURE, "too many handles");
            return;
        }
        h->kind = HK_VROOT;
        send_handle(s, id, hid);
        return;
    }
    if (st.kind != SYS_DIR) {
        send_status(s, id, FX_FAILURE, "not a directory");
        return;
    }
    sftp_handle_t *h = h_new(s, &hid);
    if (h == nullptr) {
        send_status(s, id, FX_FAILURE, "too many handles");
        return;
    }
    src_dir *d = nullptr;
    if (const int rc = src_opendir(res, st, &d); rc != 0) {
        const int e = errno;
        h_close(h);
        send_src_status(s, id, rc, rc == SRC_ERRNO ? code_of_errno(e) : FX_FAILURE,
                        "cannot open directory");
        return;
    }
    h->kind = HK_DIR;
    h->dir = d;
    hand_out(s, id, h, hid, res);
}

namespace {

// The next batch of the listing of the roots into b: "." and ".." first,
// then up to SFTP_DIR_BATCH roots. A root whose location has vanished is
// skipped without taking a place in the batch: a run of vanished roots
// must not end the listing early with an empty batch while later roots
// remain.
void list_roots(wbuf *b, uint32_t *count, sftp_handle_t *h, int64_t now)
{
    if (!h->dot_sent) {
        sys_st ds = synth_dir_stat();
        put_entry(b, count, ".", &ds, now);
        put_entry(b, count, "..", &ds, now);
        h->dot_sent = 1;
    }
    sftp_root root;
    int added = 0;
    while (added < SFTP_DIR_BATCH && roots_at(h->vidx, &root) == 0) {
        h->vidx++;
        sys_st st;
        if (src_root_stat(root, &st) == 0) {
            put_entry(b, count, root.name, &st, now);
            added++;
        }
    }
    if (h->vidx >= roots_count())
        h->eof = 1;
}

// The next batch of a folder's listing into b: "." and ".." first (as the
// folder), then its entries, SFTP_DIR_BATCH in all at most.
void list_folder(wbuf *b, uint32_t *count, sftp_handle_t *h, int64_t now)
{
    if (!h->dot_sent) {
        sys_st ds{};
        if (src_dir_stat(h->dir, &ds) != 0)
            ds = sys_st{};
        put_entry(b, count, ".", &ds, now);
        put_entry(b, count, "..", &ds, now);
        h->dot_sent = 1;
    }
    char name[SRC_NAME_CAP];
    while (!h->eof && *count < static_cast<uint32_t>(SFTP_DIR_BATCH)) {
        sys_st st;
        if (src_readdir(h->dir, name, &st) <= 0) {
            h->eof = 1;
            break;
        }
        put_entry(b, count, name, &st, now);
    }
}

} // namespace

void op_readdir(sftp_sess *s, uint32_t id, const uint8_t *hp, size_t n)
{
    sftp_handle_t *h = h_find(s, hp, n);
    if (h == nullptr || (h->kind != HK_DIR && h->kind != HK_VROOT)) {
        send_status(s, id, FX_FAILURE, "invalid handle");
        return;
    }
    if (h->eof) {
        send_status(s, id, FX_EOF, "end of directory");
        return;
    }
    size_t mark = rep_begin(s, FXP_NAME, id);
    size_t countpos = s->out.len;
    wb_u32(&s->out, 0);
    uint32_t count = 0;
    if (h->kind == HK_VROOT)
        list_roots(&s->out, &count, h, sys_now());
    else
        list_folder(&s->out, &count, h, sys_now());
    if (count == 0) {
        rep_drop(s, mark);
        send_status(s, id, FX_EOF, "end of directory");
        return;
    }
    if (!s->out.oom)
        be32_store(s->out.p + countpos, count);
    rep_end(s, mark);
}
