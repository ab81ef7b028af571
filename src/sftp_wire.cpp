// sftp_wire — ATTRS validation and the hex codec over the engine's buffers.
#include "sftp_wire.h"

#include <cstring>

namespace {

constexpr uint32_t ATTR_SIZE = 0x00000001;
constexpr uint32_t ATTR_UIDGID = 0x00000002;
constexpr uint32_t ATTR_PERM = 0x00000004;
constexpr uint32_t ATTR_ACMOD = 0x00000008;
constexpr uint32_t ATTR_EXT = 0x80000000;
constexpr uint32_t ATTR_KNOWN = ATTR_SIZE | ATTR_UIDGID | ATTR_PERM | ATTR_ACMOD | ATTR_EXT;

} // namespace

int sfr_attrs(rbuf *r)
{
    uint32_t flags = rb_u32(r);
    if (r->err)
        return -1;
    if ((flags & ~ATTR_KNOWN) != 0) {
        r->err = 1;
        return -1;
    }
    if (flags & ATTR_SIZE)
        (void)rb_u64(r);
    if (flags & ATTR_UIDGID) {
        (void)rb_u32(r);
        (void)rb_u32(r);
    }
    if (flags & ATTR_PERM)
        (void)rb_u32(r);
    if (flags & ATTR_ACMOD) {
        (void)rb_u32(r);
        (void)rb_u32(r);
    }
    if (flags & ATTR_EXT) {
        // No bound but the data: each pair takes at least 8 bytes, so a huge
        // count stops at the first pair that does not fit.
        uint32_t count = rb_u32(r);
        size_t len;
        for (uint32_t i = 0; i < count && !r->err; i++) {
            (void)sfr_str(r, &len);
            (void)sfr_str(r, &len);
        }
    }
    return r->err ? -1 : 0;
}

int hex_decode(const char *hex, wbuf *out)
{
    if (hex == nullptr)
        return -1;
    const size_t len = strlen(hex);
    if (len % 2 != 0)
        return -1;
    // A pair at a time, so the pairs before a bad character stay appended.
    for (size_t i = 0; i < len; i += 2) {
        uint8_t v;
        if (hex_get(&v, hex + i, 1) != 0)
            return -1;
        wb_u8(out, v);
        if (out->oom)
            return -1;
    }
    return 0;
}

void hex_encode(const uint8_t *p, size_t n, wbuf *out)
{
    // n is bounded first so that 2n cannot wrap.
    if (n > out->max / 2 || wb_reserve(out, 2 * n) != 0) {
        out->oom = 1;
        return;
    }
    hex_put(reinterpret_cast<char *>(out->p + out->len), p, n);
    out->len += 2 * n;
}
