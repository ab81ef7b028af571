#include "buf.h"

#include "crypto_sodium.h"

#include <cstdlib>
#include <cstring>

// ---- write buffer -------------------------------------------------------

void wb_init(wbuf *b, size_t max)
{
    *b = wbuf{};
    b->max = max != 0 ? max : WB_DEFAULT_MAX;
}

namespace {

// Gives the consumed room before p back to the end: the unread bytes move to
// the front of the block.
void wb_compact(wbuf *b)
{
    uint8_t *blk = b->p - b->head;
    if (b->len != 0)
        std::memmove(blk, b->p, b->len);
    b->p = blk;
    b->head = 0;
}

} // namespace

void wb_free(wbuf *b)
{
    if (b->p != nullptr) {
        uint8_t *blk = b->p - b->head;
        crypto_wipe(blk, b->cap);
        std::free(blk);
    }
    b->p = nullptr;
    b->len = 0;
    b->cap = 0;
    b->head = 0;
}

void wb_reset(wbuf *b)
{
    b->len = 0;
    b->oom = 0;
    if (b->head != 0)
        wb_compact(b);
}

int wb_reserve(wbuf *b, size_t n)
{
    if (b->oom)
        return -1;
    if (n > b->max || b->len > b->max - n) {
        b->oom = 1;
        return -1;
    }
    size_t need = b->len + n;
    if (need <= b->cap - b->head)
        return 0;
    // The consumed room is taken back when that moves no more bytes than
    // were consumed since the last move (so a byte moves at most once per
    // byte consumed), or when the block may not grow.
    if (b->head != 0 && need <= b->cap && (b->len <= b->head || b->cap >= b->max)) {
        wb_compact(b);
        return 0;
    }
    size_t ncap = b->cap != 0 ? b->cap : 256;
    while (ncap < need || ncap <= b->cap)
        ncap *= 2;
    if (ncap > b->max)
        ncap = b->max;
    // Grow by hand rather than realloc so that the old block is wiped: it may
    // hold key material or decrypted payload.
    auto *np = static_cast<uint8_t *>(std::malloc(ncap));
    if (np == nullptr) {
        b->oom = 1;
        return -1;
    }
    if (b->p != nullptr) {
        uint8_t *blk = b->p - b->head;
        std::memcpy(np, b->p, b->len);
        crypto_wipe(blk, b->cap);
        std::free(blk);
    }
    b->p = np;
    b->cap = ncap;
    b->head = 0;
    return 0;
}

void wb_put(wbuf *b, const void *data, size_t n)
{
    if (n == 0 || wb_reserve(b, n) != 0)
        return;
    std::memcpy(b->p + b->len, data, n);
    b->len += n;
}

void wb_u8(wbuf *b, uint8_t v)
{
    wb_put(b, &v, 1);
}

void wb_u32(wbuf *b, uint32_t v)
{
    uint8_t t[4];
    be32_store(t, v);
    wb_put(b, t, 4);
}

void wb_u64(wbuf *b, uint64_t v)
{
    wb_u32(b, (uint32_t)(v >> 32));
    wb_u32(b, (uint32_t)v);
}

void wb_str(wbuf *b, const void *data, size_t n)
{
    wb_u32(b, (uint32_t)n);
    wb_put(b, data, n);
}

void wb_cstr(wbuf *b, const char *s)
{
    wb_str(b, s, std::strlen(s));
}

void wb_mpint(wbuf *b, const uint8_t *be, size_t n)
{
    while (n > 0 && be[0] == 0) {
        be++;
        n--;
    }
    if (n == 0) {
        wb_u32(b, 0);
    } else if (be[0] & 0x80) {
        wb_u32(b, (uint32_t)(n + 1));
        wb_u8(b, 0);
        wb_put(b, be, n);
    } else {
        wb_str(b, be, n);
    }
}

void wb_consume(wbuf *b, size_t n)
{
    if (n >= b->len) {
        b->p -= b->head;
        b->head = 0;
        b->len = 0;
        return;
    }
    b->p += n;
    b->head += n;
    b->len -= n;
}

// ---- read cursor --------------------------------------------------------

void rb_init(rbuf *r, const void *data, size_t n)
{
    r->p = static_cast<const uint8_t *>(data);
    r->len = n;
    r->off = 0;
    r->err = 0;
}

size_t rb_left(const rbuf *r)
{
    return r->err ? 0 : r->len - r->off;
}

const uint8_t *rb_raw(rbuf *r, size_t n)
{
    if (r->err || r->len - r->off < n) {
        r->err = 1;
        return nullptr;
    }
    const uint8_t *p = r->p + r->off;
    r->off += n;
    return p;
}

uint8_t rb_u8(rbuf *r)
{
    const uint8_t *p = rb_raw(r, 1);
    return p != nullptr ? p[0] : 0;
}

int rb_bool(rbuf *r)
{
    return rb_u8(r) != 0 ? 1 : 0;
}

uint32_t rb_u32(rbuf *r)
{
    const uint8_t *p = rb_raw(r, 4);
    return p != nullptr ? be32_load(p) : 0;
}

uint64_t rb_u64(rbuf *r)
{
    const uint8_t *p = rb_raw(r, 8);
    return p != nullptr ? be64_load(p) : 0;
}

const uint8_t *rb_str(rbuf *r, size_t *n)
{
    const uint8_t *lp = rb_raw(r, 4);
    if (lp == nullptr)
        return nullptr;
    size_t len = be32_load(lp);
    const uint8_t *p = rb_raw(r, len);
    if (p == nullptr)
        return nullptr;
    *n = len;
    return p;
}

int rb_cstr(rbuf *r, char *out, size_t cap)
{
    size_t n = 0;
    const uint8_t *p = rb_str(r, &n);
    if (p == nullptr || n >= cap || std::memchr(p, 0, n) != nullptr) {
        r->err = 1;
        if (cap > 0)
            out[0] = '\0';
        return -1;
    }
    std::memcpy(out, p, n);
    out[n] = '\0';
    return 0;
}

const uint8_t *rb_mpint(rbuf *r, size_t *n)
{
    size_t len = 0;
    const uint8_t *p = rb_str(r, &len);
    if (p == nullptr)
        return nullptr;
    if (len > 0 && (p[0] & 0x80)) {
        r->err = 1;
        return nullptr;
    }
    while (len > 0 && p[0] == 0) {
        p++;
        len--;
    }
    *n = len;
    return p;
}

// ---- name-lists ---------------------------------------------------------

namespace {

// Calls f(entry, length) for each comma-separated entry until f returns true.
template <typename F>
bool nl_each(const char *list, size_t len, F f)
{
    size_t start = 0;
    for (size_t i = 0; i <= len; i++) {
        if (i == len || list[i] == ',') {
            if (f(list + start, i - start))
                return true;
            start = i + 1;
        }
    }
    return false;
}

} // namespace

int nl_contains(const char *list, size_t listlen, const char *name)
{
    size_t nlen = std::strlen(name);
    return nl_each(list, listlen, [&](const char *e, size_t elen) {
        return elen == nlen && std::memcmp(e, name, nlen) == 0;
    }) ? 1 : 0;
}

int nl_pick(const char *client, size_t clen, const char *server, char *out, size_t cap)
{
    if (clen == 0)
        return -1;
    size_t slen = std::strlen(server);
    return nl_each(client, clen, [&](const char *e, size_t elen) {
        if (elen == 0 || elen >= cap || elen > 127)
            return false;
        if (!nl_each(server, slen, [&](const char *s, size_t sl) {
                return sl == elen && std::memcmp(s, e, elen) == 0;
            }))
            return false;
        std::memcpy(out, e, elen);
        out[elen] = '\0';
        return true;
    }) ? 0 : -1;
}

// ---- hex ------------------------------------------------------------------

namespace {

int hex_digit(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

} // namespace

void hex_put(char *out, const uint8_t *p, size_t n)
{
    static constexpr char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 15];
    }
}

int hex_get(uint8_t *out, const char *hex, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const int hi = hex_digit(hex[2 * i]);
        const int lo = hi < 0 ? -1 : hex_digit(hex[2 * i + 1]);
        if (lo < 0) {
            std::memset(out, 0, n);
            return -1;
        }
        out[i] = (uint8_t)(hi << 4 | lo);
    }
    return 0;
}
