// The SFTP wire codec: growth and its limit, sticky flags, strings, ATTRS
// validation and the hex codec.
#include "sftp_wire.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string bytes_of(const sfw_t &b)
{
    return std::string(reinterpret_cast<const char *>(b.p), b.n);
}

struct wbuf_guard {
    sfw_t b{};
    ~wbuf_guard() { sfw_free(&b); }
};

TEST(SftpWire, EncodesBigEndianAndStrings)
{
    wbuf_guard g;
    EXPECT_EQ(sfw_str(&g.b, nullptr, 0), 0);
    EXPECT_EQ(sfw_u64(&g.b, 0x0102030405060708ull), 0);
    EXPECT_EQ(sfw_str(&g.b, "ab", 2), 0);
    EXPECT_EQ(sfw_u8(&g.b, 0xfe), 0);
    EXPECT_EQ(bytes_of(g.b), std::string("\0\0\0\0\1\2\3\4\5\6\7\10\0\0\0\2ab\xfe", 19));
    // A length that cannot be encoded is refused without marking the buffer.
    EXPECT_EQ(sfw_str(&g.b, "x", 0x100000000ull), -1);
    EXPECT_EQ(g.b.oom, 0);
    EXPECT_EQ(g.b.n, 19u);
}

TEST(SftpWire, GrowsByDoublingAndStopsAtTheLimit)
{
    wbuf_guard g;
    sfw_u8(&g.b, 1);
    EXPECT_EQ(g.b.cap, 256u);
    std::string fill(255, 'x');
    sfw_put(&g.b, fill.data(), fill.size());
    EXPECT_EQ(g.b.cap, 256u);
    sfw_u8(&g.b, 2);
    EXPECT_EQ(g.b.cap, 512u);

    // Need beyond the limit: refused, sticky, and the buffer keeps its bytes.
    EXPECT_EQ(sfw_grow(&g.b, SFW_MAX + 1), -1);
    EXPECT_EQ(g.b.oom, 1);
    EXPECT_EQ(sfw_u8(&g.b, 3), -1);
    EXPECT_EQ(g.b.n, 257u);
    sfw_free(&g.b);
    EXPECT_EQ(sfw_u8(&g.b, 4), 0);
    EXPECT_EQ(g.b.n, 1u);

    // Doubling may pass the limit; appends within that capacity still work.
    sfw_free(&g.b);
    ASSERT_EQ(sfw_grow(&g.b, 33554433), 0);
    EXPECT_EQ(g.b.cap, 67108864u);
    EXPECT_EQ(sfw_grow(&g.b, SFW_MAX + 100), 0);
}

TEST(SftpWire, ReadsAreStickyAndBounded)
{
    const uint8_t d[] = {0, 0, 0, 9, 'a', 'b', 'c'};
    sfr_t r;
    sfr_init(&r, d, 3);
    EXPECT_EQ(sfr_u32(&r), 0u);
    EXPECT_EQ(r.err, 1);
    EXPECT_EQ(sfr_u8(&r), 0);  // sticky although a byte remains

    size_t len = 99;
    sfr_init(&r, d, sizeof d);
    EXPECT_EQ(sfr_str(&r, &len), nullptr);  // length 9, only 3 bytes follow
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(r.err, 1);

    const uint8_t s[] = {0, 0, 0, 2, 'h', 'i', 0x80, 0, 0, 1, 0, 0, 0, 2};
    sfr_init(&r, s, sizeof s);
    const uint8_t *v = sfr_str(&r, &len);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(v), len), "hi");
    EXPECT_EQ(sfr_u64(&r), 0x8000000100000002ull);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.off, sizeof s);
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
        sfr_t r;
        sfr_init(&r, c.data.data(), c.data.size());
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
