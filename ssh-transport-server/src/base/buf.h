// buf — the SSH wire encoding of the engine (RFC 4251 section 5).
//
// wbuf is a growable write buffer with a hard cap and a sticky oom flag:
// callers write a whole message and test oom once. It is also a queue: the
// owner reads p[0..len) and consumes from the front by moving p forward, so
// no byte is moved per consumed piece; the consumed room before p is taken
// back (the rest moved to the front of the block) only when an append needs
// it and the move is cheaper than growing. A block is never realloc'ed: on
// growth the old one is wiped and freed. rbuf is a read cursor over
// memory it does not own, with a sticky err flag: callers parse a whole
// message and test err once. Neither is thread-safe; neither touches I/O.
// nl_* implement the name-list negotiation rule of RFC 4253 section 7.1.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t WB_DEFAULT_MAX = 67108864; // 64 MiB when wb_init is given 0

struct wbuf {
    uint8_t *p;   // the unread bytes; NULL until the first growth
    size_t len;   // bytes written and not consumed: p[0..len) is valid
    size_t cap;   // size of the block; p[0..cap - head) is allocated
    int oom;      // sticky: a write would pass max, or allocation failed
    size_t max;   // hard cap on cap
    size_t head;  // consumed bytes before p: the block starts at p - head
};

struct rbuf {
    const uint8_t *p;
    size_t len;
    size_t off;
    int err;      // sticky: a read ran past the end or broke a rule
};

void wb_init(wbuf *b, size_t max);
// Wipes the whole block, then frees; the record stays reusable (oom, max kept).
void wb_free(wbuf *b);
// Empties the buffer and clears oom; keeps the block (contents not wiped).
void wb_reset(wbuf *b);
// Room for n more bytes at p + len; the caller writes there and raises len.
// May move the unread bytes (p changes): pointers into the buffer do not
// survive it.
[[nodiscard]] int wb_reserve(wbuf *b, size_t n);
void wb_put(wbuf *b, const void *data, size_t n);
void wb_u8(wbuf *b, uint8_t v);
void wb_u32(wbuf *b, uint32_t v);
void wb_u64(wbuf *b, uint64_t v);
void wb_str(wbuf *b, const void *data, size_t n);
void wb_cstr(wbuf *b, const char *s);
// Unsigned big-endian be[0..n) as an mpint (leading zeros dropped, 0x00 added
// before a set top bit).
void wb_mpint(wbuf *b, const uint8_t *be, size_t n);
// Drops the first n bytes (all when n >= len) by moving p (back to the
// block's start once all is consumed); nothing is moved or wiped, oom, cap
// and the block are untouched.
void wb_consume(wbuf *b, size_t n);

void rb_init(rbuf *r, const void *data, size_t n);
size_t rb_left(const rbuf *r);
const uint8_t *rb_raw(rbuf *r, size_t n);
uint8_t rb_u8(rbuf *r);
int rb_bool(rbuf *r);
uint32_t rb_u32(rbuf *r);
uint64_t rb_u64(rbuf *r);
// A string: pointer into the caller's data and its length in *n (n untouched
// on failure).
const uint8_t *rb_str(rbuf *r, size_t *n);
// A string as NUL-terminated text of at most cap - 1 bytes without NUL bytes;
// 0, or -1 with out emptied.
[[nodiscard]] int rb_cstr(rbuf *r, char *out, size_t cap);
// A non-negative mpint: its magnitude without leading zero bytes (*n = 0 for
// zero). Superfluous leading zeros are accepted.
const uint8_t *rb_mpint(rbuf *r, size_t *n);

// 1 when the name-list list[0..listlen) holds an entry equal to name.
int nl_contains(const char *list, size_t listlen, const char *name);
// First client entry (shorter than cap and at most 127 bytes) that the
// NUL-terminated server list also holds, copied to out; 0, or -1 for none.
int nl_pick(const char *client, size_t clen, const char *server, char *out, size_t cap);

// Big-endian loads and stores: the one set of the engine and the SFTP side.
inline uint32_t be32_load(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
inline void be32_store(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}
inline uint64_t be64_load(const uint8_t *p)
{
    return (uint64_t)be32_load(p) << 32 | be32_load(p + 4);
}
inline void be64_store(uint8_t *p, uint64_t v)
{
    be32_store(p, (uint32_t)(v >> 32));
    be32_store(p + 4, (uint32_t)v);
}

// The hex codec. hex_put writes the 2n lower-case digits of p[0..n) to out
// (no terminator); hex_get reads exactly n bytes from 2n digits of either
// case: 0, or -1 at the first character that is not a digit (out[0..n) is
// then zeroed).
void hex_put(char *out, const uint8_t *p, size_t n);
[[nodiscard]] int hex_get(uint8_t *out, const char *hex, size_t n);
