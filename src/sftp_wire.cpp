// sftp_wire — SFTP encoding, ATTRS validation and the hex codec.
#include "sftp_wire.h"

#include "buf.h"

#include <cstdlib>
#include <cstring>

namespace {

// Wipes through a volatile pointer so the stores are not optimised away:
// received requests and served file data must not linger in freed memory.
void wipe(void *p, size_t n)
{
    volatile uint8_t *v = static_cast<volatile uint8_t *>(p);
    for (size_t i = 0; i < n; i++)
        v[i] = 0;
}

bool rd_need(sfr_t *r, size_t k)
{
    if (r->err || r->n - r->off < k) {
        r->err = 1;
        return false;
    }
    return true;
}


constexpr uint32_t ATTR_SIZE = 0x00000001;
constexpr uint32_t ATTR_UIDGID = 0x00000002;
constexpr uint32_t ATTR_PERM = 0x00000004;
constexpr uint32_t ATTR_ACMOD = 0x00000008;
constexpr uint32_t ATTR_EXT = 0x80000000;
constexpr uint32_t ATTR_KNOWN = ATTR_SIZE | ATTR_UIDGID | ATTR_PERM | ATTR_ACMOD | ATTR_EXT;

} // namespace

void sfw_init(sfw_t *b)
{
    *b = sfw_t{};
}

void sfw_free(sfw_t *b)
{
    if (b->p != nullptr) {
        wipe(b->p, b->cap);
        free(b->p);
    }
    *b = sfw_t{};
}

int sfw_grow(sfw_t *b, size_t need)
{
    if (b->oom)
        return -1;
    if (need <= b->cap)
        return 0;
    if (need > SFW_MAX) {
        b->oom = 1;
        return -1;
    }
    size_t nc = b->cap != 0 ? b->cap : SFW_FIRST_CAP;
    while (nc < need)
        nc *= 2;
    // Grown by hand rather than realloc, so that the old block is wiped: it
    // holds requests or file data.
    auto *np = static_cast<uint8_t *>(malloc(nc));
    if (np == nullptr) {
        b->oom = 1;
        return -1;
    }
    if (b->p != nullptr) {
        if (b->n != 0)
            memcpy(np, b->p, b->n);
        wipe(b->p, b->cap);
        free(b->p);
    }
    b->p = np;
    b->cap = nc;
    return 0;
}

int sfw_put(sfw_t *b, const void *p, size_t n)
{
    if (b->oom || sfw_grow(b, b->n + n) != 0)
        return -1;
    if (n > 0)
        memcpy(b->p + b->n, p, n);
    b->n += n;
    return 0;
}

int sfw_u8(sfw_t *b, uint8_t v)
{
    return sfw_put(b, &v, 1);
}

int sfw_u32(sfw_t *b, uint32_t v)
{
    uint8_t x[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return sfw_put(b, x, 4);
}

int sfw_u64(sfw_t *b, uint64_t v)
{
    if (sfw_u32(b, static_cast<uint32_t>(v >> 32)) != 0)
        return -1;
    return sfw_u32(b, static_cast<uint32_t>(v));
}

int sfw_str(sfw_t *b, const void *p, size_t n)
{
    if (n > 0xFFFFFFFFu)
        return -1;
    if (sfw_u32(b, static_cast<uint32_t>(n)) != 0)
        return -1;
    return sfw_put(b, p, n);
}

void sfr_init(sfr_t *r, const void *p, size_t n)
{
    r->p = static_cast<const uint8_t *>(p);
    r->n = n;
    r->off = 0;
    r->err = 0;
}

uint8_t sfr_u8(sfr_t *r)
{
    if (!rd_need(r, 1))
        return 0;
    return r->p[r->off++];
}

uint32_t be32(const uint8_t *p)
{
    return be32_load(p);
}

uint32_t sfr_u32(sfr_t *r)
{
    if (!rd_need(r, 4))
        return 0;
    uint32_t v = be32(r->p + r->off);
    r->off += 4;
    return v;
}

uint64_t sfr_u64(sfr_t *r)
{
    uint64_t hi = sfr_u32(r);
    uint64_t lo = sfr_u32(r);
    return (hi << 32) | lo;
}

const uint8_t *sfr_str(sfr_t *r, size_t *len)
{
    *len = 0;
    uint32_t l = sfr_u32(r);
    if (!rd_need(r, l))
        return nullptr;
    const uint8_t *v = r->p + r->off;
    r->off += l;
    *len = l;
    return v;
}

int sfr_attrs(sfr_t *r)
{
    uint32_t flags = sfr_u32(r);
    if (r->err)
        return -1;
    if ((flags & ~ATTR_KNOWN) != 0) {
        r->err = 1;
        return -1;
    }
    if (flags & ATTR_SIZE)
        (void)sfr_u64(r);
    if (flags & ATTR_UIDGID) {
        (void)sfr_u32(r);
        (void)sfr_u32(r);
    }
    if (flags & ATTR_PERM)
        (void)sfr_u32(r);
    if (flags & ATTR_ACMOD) {
        (void)sfr_u32(r);
        (void)sfr_u32(r);
    }
    if (flags & ATTR_EXT) {
        // No bound but the data: each pair takes at least 8 bytes, so a huge
        // count stops at the first pair that does not fit.
        uint32_t count = sfr_u32(r);
        size_t len;
        for (uint32_t i = 0; i < count && !r->err; i++) {
            (void)sfr_str(r, &len);
            (void)sfr_str(r, &len);
        }
    }
    return r->err ? -1 : 0;
}

int hex_decode(const char *hex, sfw_t *out)
{
    if (hex == nullptr)
        return -1;
    const size_t len = strlen(hex);
    if (len % 2 != 0)
        return -1;
    // A pair at a time, so the pairs before a bad character stay appended.
    for (size_t i = 0; i < len; i += 2) {
        uint8_t v;
        if (hex_get(&v, hex + i, 1) != 0 || sfw_u8(out, v) != 0)
            return -1;
    }
    return 0;
}

void hex_encode(const uint8_t *p, size_t n, sfw_t *out)
{
    if (out->oom || n > (SFW_MAX - out->n) / 2 || sfw_grow(out, out->n + 2 * n) != 0) {
        out->oom = 1;
        return;
    }
    hex_put(reinterpret_cast<char *>(out->p + out->n), p, n);
    out->n += 2 * n;
}
