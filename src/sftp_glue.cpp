// sftp_glue — the sftp subsystem's callbacks over a session.
#include "sftp_glue.h"

#include "qzsshs.h"
#include "sftp_error.h"
#include "sftp_sess.h"

#include <cstdlib>

namespace {

static_assert(QZSSHS_WINDOW + SESS_PKT_MAX + 4 < SFW_MAX, "the inbound buffer must hold a window");

// The subsystem's handle for one channel.
struct sftp_link {
    sftp_sess *s;
    int eof;        // the client sent EOF
};

void *sub_open(const char *user, void *chan, void *ud)
{
    (void)ud;
    auto *l = static_cast<sftp_link *>(calloc(1, sizeof(sftp_link)));
    if (l == nullptr)
        return nullptr;
    l->s = sess_new(user, chan);
    if (l->s == nullptr) {
        free(l);
        return nullptr;
    }
    sess_set_sink(l->s, qzsshs_channel_reserve, qzsshs_channel_commit, qzsshs_channel_room);
    sess_set_in_limit(l->s, QZSSHS_WINDOW + SESS_PKT_MAX + 4);
    return l;
}

void sub_close(void *sub, void *ud)
{
    (void)ud;
    auto *l = static_cast<sftp_link *>(sub);
    if (l == nullptr)
        return;
    sess_free(l->s);
    free(l);
}

enum class flush_rc : int { EMPTY = 0, BACKED_UP = 1, CLOSED = -1 };

// Hands the queued replies to the channel until it refuses or none are left.
// A refused reply stays queued, so none is lost or reordered.
flush_rc flush_pending(sftp_sess *s)
{
    for (;;) {
        size_t n = 0;
        const uint8_t *p = sess_out(s, &n);
        if (n == 0)
            return flush_rc::EMPTY;
        const int w = qzsshs_channel_write(sess_chan(s), p, static_cast<int>(n));
        if (w == -5)
            return flush_rc::BACKED_UP;  // the channel is full: wait for the drain
        if (w < 0)
            return flush_rc::CLOSED;     // closing or gone: nobody will read more
        sess_out_consume(s, n);
    }
}

// Dispatches and hands on replies until the channel's allowance is spent or
// it refuses (backed up) or every complete request is answered (ready);
// after the client's EOF the handles then close. Closes when the session is
// fatal or the channel gone.
// rc is what the session last answered (sess_feed, sess_pending).
int run_from(sftp_link *l, int rc)
{
    sftp_sess *s = l->s;
    for (;;) {
        const flush_rc f = flush_pending(s);
        if (rc < 0) {
            qz_set_error("session: %s", sess_why(s));
            return QZSSHS_CLOSE;
        }
        if (f == flush_rc::CLOSED)
            return QZSSHS_CLOSE;
        if (f == flush_rc::EMPTY && rc == 0)
            break;
        const int room = f == flush_rc::EMPTY ? qzsshs_channel_room(sess_chan(s)) : 0;
        if (room < 0)
            return QZSSHS_CLOSE;
        if (room == 0)
            return QZSSHS_BACKED_UP; // resumed once the channel has drained
        rc = sess_feed(s, nullptr, 0);
    }
    if (l->eof)
        sess_close_handles(s);
    return QZSSHS_READY;
}

int run(sftp_link *l)
{
    return run_from(l, sess_pending(l->s));
}

// While the session still has work left from an earlier call it is backed
// up: what arrives only queues until the resume.
int sub_data(void *sub, const uint8_t *d, int len, void *ud)
{
    (void)ud;
    auto *l = static_cast<sftp_link *>(sub);
    if (l == nullptr || d == nullptr || len <= 0)
        return QZSSHS_CLOSE;
    // With room in the channel the session answers straight from the
    // channel's data and keeps only a partial request.
    if (!sess_busy(l->s) && qzsshs_channel_room(sess_chan(l->s)) > 0)
        return run_from(l, sess_feed(l->s, d, static_cast<size_t>(len)));
    const bool backed_up = sess_busy(l->s) != 0;
    if (sess_take(l->s, d, static_cast<size_t>(len)) != 0) {
        qz_set_error("session: %s", sess_why(l->s));
        return QZSSHS_CLOSE;
    }
    return backed_up ? QZSSHS_BACKED_UP : run(l);
}

int sub_eof(void *sub, void *ud)
{
    (void)ud;
    auto *l = static_cast<sftp_link *>(sub);
    if (l == nullptr)
        return QZSSHS_CLOSE;
    l->eof = 1;
    return sess_busy(l->s) ? QZSSHS_BACKED_UP : run(l);
}

int sub_resume(void *sub, void *ud)
{
    (void)ud;
    auto *l = static_cast<sftp_link *>(sub);
    return l == nullptr ? QZSSHS_CLOSE : run(l);
}

constexpr qzsshs_sub_ops SFTP_OPS = {sub_open, sub_data, sub_eof, sub_resume, sub_close};
} // namespace

int glue_register()
{
    return qzsshs_register_subsystem("sftp", &SFTP_OPS, nullptr);
}
