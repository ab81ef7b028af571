// sftp_wire — the SFTP version 3 encoding: a growable write buffer (sfw_t),
// a bounds-checked read cursor (sfr_t), the ATTRS validator and the hex codec
// of the offline runner.
//
// Both records carry a sticky flag: chain appends or reads, test once. The
// write buffer never grows past SFW_MAX; neither record is thread-safe and
// neither does I/O. Integers are big-endian; a string is a uint32 length and
// exactly that many bytes.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t SFW_MAX = 34078720;  // 32 MiB + 512 KiB
constexpr size_t SFW_FIRST_CAP = 256;

struct sfw_t {
    uint8_t *p;   // heap storage, NULL until the first growth
    size_t n;     // bytes written
    size_t cap;   // bytes allocated
    int oom;      // sticky: an append failed; all later ones fail at once
};

struct sfr_t {
    const uint8_t *p;
    size_t n;
    size_t off;
    int err;      // sticky: a read passed the end or an ATTRS block was bad
};

void sfw_init(sfw_t *b);
// Wipes and frees the storage; all fields become zero, so the record is reusable.
void sfw_free(sfw_t *b);
// Makes room for need bytes in total (need, not n + need). 0, or -1 with oom
// set when need passes SFW_MAX or allocation fails (old storage kept).
int sfw_grow(sfw_t *b, size_t need);
int sfw_put(sfw_t *b, const void *p, size_t n);
int sfw_u8(sfw_t *b, uint8_t v);
int sfw_u32(sfw_t *b, uint32_t v);
int sfw_u64(sfw_t *b, uint64_t v);
// n of 2^32 or more is refused with -1 before anything is written, oom untouched.
int sfw_str(sfw_t *b, const void *p, size_t n);

void sfr_init(sfr_t *r, const void *p, size_t n);
uint8_t sfr_u8(sfr_t *r);
uint32_t sfr_u32(sfr_t *r);
// On failure err is set and the value must not be used.
uint64_t sfr_u64(sfr_t *r);
// A view of the next string inside the data (not copied, not terminated);
// NULL with *len 0 when it does not fit.
const uint8_t *sfr_str(sfr_t *r, size_t *len);
// Steps over one ATTRS block: 0 when well formed and complete, else -1 with
// err set (unknown flag bits included). The values are not kept.
int sfr_attrs(sfr_t *r);
// Big-endian value of p[0..4), no bounds check.
uint32_t be32(const uint8_t *p);

// Appends the bytes of the NUL-terminated hex text; 0, or -1 (NULL, odd
// length, a non-hex character, oom). Pairs before a bad character stay.
int hex_decode(const char *hex, sfw_t *out);
// Appends 2n lower-case digits, no terminator; nothing once oom or when
// they would not fit (oom is then set).
void hex_encode(const uint8_t *p, size_t n, sfw_t *out);
