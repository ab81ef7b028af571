// The SFTP wire codec over the engine's buffers: the cap, sticky flags,
// strings, ATTRS validation and the hex codec.
#include "sftp_wire.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string bytes_of(const wbuf &b)
{
    return std::string(reinterpret_cast<const char *>(b.p), b.len);
}

struct wbuf_guard {
    wbuf b;
    wbuf_guard() { sfw_init(&b); }
    ~wbuf_guard() { wb_free(&b); }
};

TEST(SftpWire, EncodesBigEndianAndStrings)
{
    wbuf_guard g;
    EXPECT_EQ(sfw_str(&g.b, nullptr, 0), 0);
    wb_u64(&g.b, 0x0102030405060708ull);
    EXPECT_EQ(sfw_str(&g.b, "ab", 2), 0);
    wb_u8(&g.b, 0xfe);
    EXPECT_EQ(bytes_of(g.b), std::string("\0\0\0\0\1\2\3\4\5\6\7\10\0\0\0\2ab\xfe", 19));
    // A length that cannot be encoded is refused without marking the buffer.
    EXPECT_EQ(sfw_str(&g.b, "x", 0x100000000ull), -1);
    EXPECT_EQ(g.b.oom, 0);
    EXPECT_EQ(g.b.len, 19u);
}

TEST(SftpWire, BufferStopsAtItsCapAndStaysFailed)
{
    // Exactly SFW_MAX bytes fit, and the storage never passes the cap.
    wbuf_guard g;
    wb_u8(&g.b, 1);
    ASSERT_EQ(wb_reserve(&g.b, SFW_MAX - 2), 0);
    g.b.len = SFW_MAX - 1;
    EXPECT_EQ(g.b.cap, SFW_MAX);

    // Two hex digits do not fit into the one byte left: nothing appended.
    const uint8_t one = 0xab;
    hex_encode(&one, 1, &g.b);
    EXPECT_EQ(g.b.oom, 1);
    EXPECT_EQ(g.b.len, SFW_MAX - 1);

    // Sticky: even what would fit is refused, and the bytes stay.
    EXPECT_EQ(sfw_str(&g.b, nullptr, 0), -1);
    EXPECT_EQ(hex_decode("00", &g.b), -1);
    EXPECT_EQ(g.b.len, SFW_MAX - 1);
    EXPECT_EQ(g.b.p[0], 1);
}

TEST(SftpWire, ReadsAreStickyAndBounded)
{
    const uint8_t d[] = {0, 0, 0, 9, 'a', 'b', 'c'};
    rbuf r;
    rb_init(&r, d, 3);
    EXPECT_EQ(rb_u32(&r), 0u);
    EXPECT_EQ(r.err, 1);
    EXPECT_EQ(rb_u8(&r), 0);  // sticky although a byte remains

    size_t len = 99;
    rb_init(&r, d, sizeof d);
    EXPECT_EQ(sfr_str(&r, &len), nullptr);  // length 9, only 3 bytes follow
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(r.err, 1);

    const uint8_t s[] = {0, 0, 0, 2, 'h', 'i', 0x80, 0, 0, 1, 0, 0, 0, 2, 7};
    rb_init(&r, s, sizeof s);
    const uint8_t *v = sfr_str(&r, &len);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(v), len), "hi");
    EXPECT_EQ(rb_u64(&r), 0x8000000100000002ull);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(rb_u64(&r), 0u);  // one byte left of eight
    EXPECT_EQ(r.err, 1);
}

TEST(SftpWire, AttrsValidation)
{
    struct row {
        const char *name;
        std::string data;
        int rc;
        size_t consumed;  // checked when rc is 0
    };
    const std::string u0("\0\0\0\0", 4);
    const row rows[] = {
        {"flags 0", u0 + "trailing", 0, 4},
        {"unknown flag 0x10", std::string("\0\0\0\x10", 4), -1, 0},
        {"unknown high flag", std::string("\x40\0\0\0", 4), -1, 0},
        {"ext, count 0", std::string("\x80\0\0\0", 4) + u0, 0, 8},
        {"ext, count 1, type only", std::string("\x80\0\0\0\0\0\0\1\0\0\0\1t", 13), -1, 0},
        {"ext, huge count", std::string("\x80\0\0\0\xff\xff\xff\xff\0\0\0\1t\0\0\0\0", 17), -1, 0},
        {"all fields", std::string("\0\0\0\x0f", 4) + std::string(8 + 8 + 4 + 8, '\1'), 0, 32},
        {"size truncated", std::string("\0\0\0\1\0\0\0", 7), -1, 0},
        {"flags truncated", std::string("\0\0", 2), -1, 0},
    };
    for (const row &c : rows) {
        rbuf r;
        rb_init(&r, c.data.data(), c.data.size());
        EXPECT_EQ(sfr_attrs(&r), c.rc) << c.name;
        EXPECT_EQ(r.err, c.rc != 0) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(r.off, c.consumed) << c.name;
        }
    }
}

TEST(SftpWire, HexCodec)
{
    struct row {
        const char *hex;
        int rc;
        std::string appended;
    };
    const row rows[] = {
        {"0aFf", 0, std::string("\x0a\xff", 2)},
        {"abc", -1, ""},
        {"", 0, ""},
        {"00zz", -1, std::string("\0", 1)},
        {"zz00", -1, ""},
        {"00 1", -1, std::string("\0", 1)},
    };
    for (const row &c : rows) {
        wbuf_guard g;
        EXPECT_EQ(hex_decode(c.hex, &g.b), c.rc) << c.hex;
        EXPECT_EQ(bytes_of(g.b), c.appended) << c.hex;
    }
    wbuf_guard g;
    EXPECT_EQ(hex_decode(nullptr, &g.b), -1);
    const uint8_t in[] = {0x00, 0xab, 0x7f};
    hex_encode(in, sizeof in, &g.b);
    EXPECT_EQ(bytes_of(g.b), "00ab7f");
}

} // namespace
