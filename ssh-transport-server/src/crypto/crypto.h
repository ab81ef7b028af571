// crypto — the engine's own primitives: SHA-256, HMAC-SHA-256, a
// SHA-256/SHA-512 switch, randomness, constant-time helpers (crypto_hash.cpp);
// the AES block cipher (crypto_aes.cpp) and its CTR and GCM modes
// (crypto_modes.cpp); big numbers, Montgomery exponentiation and RSA
// PKCS #1 v1.5 signatures (crypto_bn.cpp); SHA-3 and SHAKE
// (crypto_sha3.cpp); the post-quantum KEMs ML-KEM-768 (crypto_mlkem.cpp)
// and sntrup761 (crypto_sntrup.cpp); chacha20-poly1305@openssh.com on
// vector kernels of our own (crypto_chacha*.cpp).
//
// Plain functions over caller-owned records: no global state except the AES
// S-box and the processor's feature bits (each set up exactly once), no heap
// except the scratch of the big-number operations, which is wiped. Nothing
// here writes messages; failures are results only. All functions are
// reentrant.
//
// Speed: AES, GHASH and SHA-256 have a second implementation on the
// processor's instructions (AES-NI, PCLMULQDQ, SHA extensions; crypto_x86.cpp
// and crypto_hash.cpp), chosen per context when it is set up. Both give the
// same bytes; the portable code stays for processors without them. Neither
// path branches on or indexes a table by secret data, except the portable
// AES, whose S-box look-ups are indexed by key-dependent bytes.
#pragma once

#include "crypto_sodium.h"

#include <cstddef>
#include <cstdint>

// ---- hashes, HMAC, randomness, constant time ---------------------------

struct qz_sha256_ctx {
    uint32_t h[8];
    uint64_t len;     // message bytes fed so far (not bits)
    uint8_t buf[64];
    size_t n;         // bytes held in buf, 0..63 between calls
    int accel;        // set by init: whole blocks go through the SHA extensions
};

struct qz_hmac256_ctx {
    qz_sha256_ctx in;   // fed K ^ 0x36
    qz_sha256_ctx out;  // fed K ^ 0x5c
};

struct qz_hash_ctx {
    int is512;
    union {
        qz_sha256_ctx s256;
        alignas(8) uint8_t s512[256]; // holds a crypto_sha512_ctx
    } u;
};

// Contexts are single use: init, any updates (0 bytes allowed), one final,
// which wipes the context. HMAC keys longer than 64 bytes are hashed first.
void qz_sha256_init(qz_sha256_ctx *c);
void qz_sha256_update(qz_sha256_ctx *c, const void *data, size_t n);
void qz_sha256_final(qz_sha256_ctx *c, uint8_t out[32]);
// The same as updating a with da and then b with db; the whole blocks both
// have go through one two-lane compress when both contexts take the SHA
// extensions (about 1.5 times the throughput of one lane).
void qz_sha256_update2(qz_sha256_ctx *a, const void *da, size_t na, qz_sha256_ctx *b, const void *db, size_t nb);
void qz_sha256(const void *data, size_t n, uint8_t out[32]);

void qz_hmac256_init(qz_hmac256_ctx *c, const uint8_t *key, size_t klen);
void qz_hmac256_update(qz_hmac256_ctx *c, const void *data, size_t n);
void qz_hmac256_update2(qz_hmac256_ctx *a, const void *da, size_t na, qz_hmac256_ctx *b, const void *db, size_t nb);
void qz_hmac256_final(qz_hmac256_ctx *c, uint8_t out[32]);

void qz_hash_init(qz_hash_ctx *c, int is512);
void qz_hash_update(qz_hash_ctx *c, const void *data, size_t n);
void qz_hash_final(qz_hash_ctx *c, uint8_t *out);   // 32 or 64 bytes
size_t qz_hash_len(int is512);
void qz_sha512(const void *data, size_t n, uint8_t out[64]);

// n bytes from /dev/urandom; 0, or -1 (buf may then be partly filled).
[[nodiscard]] int qz_random(void *buf, size_t n);
// 1 when the n bytes are equal; time depends on n only.
int qz_ct_eq(const void *a, const void *b, size_t n);
void qz_wipe(void *p, size_t n);
// x, with its value hidden from the optimiser: a mask made from a secret
// stays a mask, and a select built on it is not turned back into a branch.
template <class T> inline T qz_ct_opaque(T x)
{
#if defined(__GNUC__)
    __asm__("" : "+r"(x));
#endif
    return x;
}

// ---- AES, CTR, GCM -------------------------------------------------------

struct qz_aes_ctx {
    uint32_t rk[60];  // FIPS-197 round-key words, big-endian byte order
    int nr;           // 10, 12 or 14
    int accel;        // set by qz_aes_setkey: this key runs on AES-NI
    uint8_t xk[240];  // with accel: the round keys as byte strings, for AES-NI
    // Set by the CTR and GCM inits, with accel only: whole batches of eight
    // blocks run two blocks per instruction (VAES, VPCLMULQDQ on 256-bit
    // registers).
    int wide;
};

struct qz_aesctr_ctx {
    qz_aes_ctx aes;
    uint8_t ctr[16];  // next counter block (128-bit big-endian)
    uint8_t ks[16];   // current keystream block
    int ksn;          // bytes of ks used; 16 = none left
};

// Where a CTR stream stands (the key aside), to run it again from there.
struct qz_aesctr_pos {
    uint8_t ctr[16];
    uint8_t ks[16];
    int ksn;
};

struct qz_gcm_ctx {
    qz_aes_ctx aes;
    uint64_t Hh, Hl;  // hash subkey H = AES_K(0), big-endian halves
    uint8_t iv[12];   // fixed field (4) || invocation counter (8, big-endian)
    // With aes.accel only: H^1..H^16 for carry-less multiplication, each
    // byte-reflected and divided by x (hp[i] is H^(i+1)), and the XOR of
    // the two 64-bit halves of each (Karatsuba's middle operand).
    uint64_t hp[16][2];
    uint64_t hk[16];
};

// A GCM counter block: the nonce, then a 32-bit big-endian counter (1 gives
// J0, which masks the tag; the data's keystream starts at 2).
inline void qz_gcm_counter_block(const qz_gcm_ctx *c, uint32_t ctr, uint8_t out[16])
{
    for (int i = 0; i < 12; i++)
        out[i] = c->iv[i];
    out[12] = static_cast<uint8_t>(ctr >> 24);
    out[13] = static_cast<uint8_t>(ctr >> 16);
    out[14] = static_cast<uint8_t>(ctr >> 8);
    out[15] = static_cast<uint8_t>(ctr);
}

// keybits 128, 192 or 256. Chooses the key's path (c->accel); the first
// portable key builds the S-box, exactly once even under concurrent first
// use. These two are the only external symbols of crypto_aes.cpp (a test
// replaces them at link time, and its setkey leaves accel at 0, so CTR and
// GCM then run through its qz_aes_encrypt); keep it so.
void qz_aes_setkey(qz_aes_ctx *c, const uint8_t *key, int keybits);
// One block; in and out may be the same buffer.
void qz_aes_encrypt(const qz_aes_ctx *c, const uint8_t in[16], uint8_t out[16]);

// Out of place throughout: n bytes are read at src and written at dst. dst
// == src is in place; otherwise the two ranges must not overlap. Neither
// pointer needs any alignment.
void qz_aesctr_init(qz_aesctr_ctx *c, const uint8_t *key, int keybits, const uint8_t iv[16]);
// dst = src XOR the next n keystream bytes; independent of how data is split.
void qz_aesctr_crypt(qz_aesctr_ctx *c, uint8_t *dst, const uint8_t *src, size_t n);
inline void qz_aesctr_xor(qz_aesctr_ctx *c, uint8_t *d, size_t n)
{
    qz_aesctr_crypt(c, d, d, n);
}
void qz_aesctr_tell(const qz_aesctr_ctx *c, qz_aesctr_pos *pos);
// out becomes c's key with its stream at pos (out may be c).
void qz_aesctr_seek(const qz_aesctr_ctx *c, const qz_aesctr_pos *pos, qz_aesctr_ctx *out);

// One GCM message sealed in pieces: begin (the AAD), any parts, end. Every
// part but the message's last is a multiple of 16 bytes long. The state's
// GHASH value is in the form of the context's path; a message is sealed on
// one context only.
struct qz_gcm_msg {
    alignas(16) uint8_t y[16]; // GHASH so far
    uint32_t ctr;              // counter block of the next part's first byte
    uint64_t aadlen, n;        // bytes of AAD and of data so far
};

void qz_gcm_init(qz_gcm_ctx *c, const uint8_t *key, int keybits, const uint8_t iv[12]);
void qz_gcm_seal_begin(const qz_gcm_ctx *c, qz_gcm_msg *m, const uint8_t *aad, size_t aadlen);
void qz_gcm_seal_part(const qz_gcm_ctx *c, qz_gcm_msg *m, uint8_t *dst, const uint8_t *src,
                      size_t n);
// Writes the tag, wipes m, advances bytes 4-11 of the nonce.
void qz_gcm_seal_end(qz_gcm_ctx *c, qz_gcm_msg *m, uint8_t tag[16]);
// The whole message at once.
void qz_gcm_seal_to(qz_gcm_ctx *c, const uint8_t *aad, size_t aadlen, uint8_t *dst,
                    const uint8_t *src, size_t n, uint8_t tag[16]);
// 0: tag of src valid, dst = plaintext, nonce advanced; -1: dst and nonce
// unchanged.
[[nodiscard]] int qz_gcm_open_to(qz_gcm_ctx *c, const uint8_t *aad, size_t aadlen, uint8_t *dst,
                                 const uint8_t *src, size_t n, const uint8_t tag[16]);
// In place.
inline void qz_gcm_seal(qz_gcm_ctx *c, const uint8_t *aad, size_t aadlen, uint8_t *d, size_t n,
                        uint8_t tag[16])
{
    qz_gcm_seal_to(c, aad, aadlen, d, d, n, tag);
}
[[nodiscard]] inline int qz_gcm_open(qz_gcm_ctx *c, const uint8_t *aad, size_t aadlen, uint8_t *d,
                                     size_t n, const uint8_t tag[16])
{
    return qz_gcm_open_to(c, aad, aadlen, d, d, n, tag);
}

// ---- path choice -----------------------------------------------------------

enum : unsigned {
    QZ_ACCEL_AES = 1,
    QZ_ACCEL_SHA = 2,
    QZ_ACCEL_WIDE = 4,
    QZ_ACCEL_AVX2 = 8,
    QZ_ACCEL_AVX512 = 16,
    QZ_ACCEL_IFMA = 32,
};
// Nonzero when contexts set up now take the accelerated path for `what`
// (QZ_ACCEL_AES: AES-NI with PCLMULQDQ; QZ_ACCEL_SHA: the SHA extensions;
// QZ_ACCEL_WIDE: VAES and VPCLMULQDQ on 256-bit registers, which the
// operating system saves; QZ_ACCEL_AVX2: AVX2 with the YMM state saved;
// QZ_ACCEL_AVX512: AVX-512F (and AVX2) with the ZMM and mask state saved;
// QZ_ACCEL_IFMA: AVX-512 IFMA). The processor is asked once; the answer is
// then read without locking.
int qz_crypto_accel(unsigned what);
// For tests and benchmarks only, not a setting: nonzero makes every context
// set up afterwards take the portable path; 0 restores the choice by CPUID.
// Contexts already set up keep their path.
void qz_crypto_force_portable(int on);
// For tests and benchmarks only: nonzero keeps contexts set up afterwards
// off the wide kernels (AES-NI on 128-bit registers only).
void qz_crypto_force_narrow(int on);
// For tests and benchmarks only: caps the chacha20-poly1305 kernels at
// level (a QZ_CP_* value) for the calls made afterwards; a negative level
// lifts the cap. The processor still has to have the level's instructions.
void qz_crypto_force_level(int level);

// ---- chacha20-poly1305@openssh.com ------------------------------------------
//
// The packet construction of OpenSSH's PROTOCOL.chacha20poly1305: K_1 with
// the sequence number as nonce encrypts the four length bytes (block 0);
// K_2's block 0 is the one-time Poly1305 key and blocks 1.. encrypt the
// payload; the tag covers the encrypted length and payload. Keys, packets
// and tags are the caller's; nothing is kept between calls.
//
// Kernel levels, narrowest first: the facade's libsodium; ChaCha20 on
// 256-bit registers and Poly1305 in eight lanes of 26-bit limbs (AVX2);
// ChaCha20 on 512-bit registers (AVX-512F) with that Poly1305, for an
// AVX-512 processor without IFMA; and with Poly1305 in sixteen lanes of
// 44-bit limbs on 52-bit multipliers (AVX-512 IFMA). All give the same
// bytes.
enum : int { QZ_CP_PORTABLE = 0, QZ_CP_AVX2 = 1, QZ_CP_AVX512 = 2, QZ_CP_AVX512_IFMA = 3 };
// The level calls made now take: the widest the processor has, under the
// test switches.
int qz_chachapoly_level();

// Part of a payload's plaintext, where it lies: at the place of its own
// ciphertext, or in a buffer apart from the packet.
struct qz_chachapoly_piece {
    const uint8_t *src;
    size_t n;
};
// Seals the packet at p: p[0..4) holds the length in clear, the pieces in
// order make the pktlen payload bytes that go to p[4..4+pktlen), and the tag
// goes to p[4+pktlen..+16). Every piece before the last non-empty one is a
// whole number of 64-byte blocks (the keystream's grain). Each stretch of
// the payload is authenticated right after it is encrypted, while it is
// still in the first-level cache.
void qz_chachapoly_seal(const uint8_t k1[32], const uint8_t k2[32], uint32_t seq, uint8_t *p,
                        size_t pktlen, const qz_chachapoly_piece *pieces, size_t npieces);
// The length field of packet seq from its four encrypted bytes (a copy:
// enc is not changed).
uint32_t qz_chachapoly_length(const uint8_t k1[32], uint32_t seq, const uint8_t enc[4]);
// Checks tag against p[0..4+pktlen) in constant time and only then decrypts
// the length and the payload in place: 0; -1 with p unchanged on a mismatch.
[[nodiscard]] int qz_chachapoly_open(const uint8_t k1[32], const uint8_t k2[32], uint32_t seq,
                                     uint8_t *p, size_t pktlen, const uint8_t tag[16]);

// The two primitives on the current level (the self-test's and the tests'
// way in). ChaCha20 with a 64-bit nonce and a 64-bit block counter: dst =
// src XOR the keystream from block ctr; dst may equal src. Returns the next
// counter, ctr + ceil(n / 64).
uint64_t qz_chacha20_xor(uint8_t *dst, const uint8_t *src, size_t n, const uint8_t key[32],
                         const uint8_t nonce[8], uint64_t ctr);
// One-shot Poly1305 with a one-time key; m may be NULL when n is 0.
void qz_poly1305(uint8_t tag[16], const uint8_t *m, size_t n, const uint8_t key[32]);

#if defined(__x86_64__)
// The AES-NI kernels (crypto_x86.cpp), used only behind a context's accel
// flag (and its wide flag). xk is qz_aes_ctx::xk, nr its round count; dst
// and src as above.
// ctr_blocks writes nblocks blocks of src XOR keystream and advances the
// 128-bit big-endian counter by nblocks; gcm_powers fills hp and hk from Hh,
// Hl. The GCM kernels keep the GHASH value y in reflected form: ghash hashes
// public bytes (the last chunk zero-padded) into it, gcm_part encrypts
// (hashing the ciphertext) or decrypts (hashing nothing) n bytes from
// counter block ctr on, gcm_finish writes the tag; the nonce is the
// caller's.
uint32_t qz_x86_subword(uint32_t w);
void qz_x86_aes_block(const uint8_t *xk, int nr, const uint8_t in[16], uint8_t out[16]);
void qz_x86_ctr_blocks(const qz_aes_ctx *a, uint8_t ctr[16], uint8_t *dst, const uint8_t *src,
                       size_t nblocks);
void qz_x86_gcm_powers(qz_gcm_ctx *c);
void qz_x86_gcm_ghash(const qz_gcm_ctx *c, uint8_t y[16], const uint8_t *p, size_t n);
void qz_x86_gcm_part(const qz_gcm_ctx *c, uint8_t y[16], uint32_t ctr, uint8_t *dst,
                     const uint8_t *src, size_t n, int seal);
void qz_x86_gcm_finish(const qz_gcm_ctx *c, const uint8_t y[16], uint64_t aadlen, uint64_t n,
                       uint8_t tag[16]);
#endif

// ---- big numbers and RSA -------------------------------------------------

constexpr int QZ_BN_LIMBS = 260;           // 8320 bits
constexpr size_t QZ_BN_MAX_BYTES = 1040;

struct qz_bn {
    uint32_t v[QZ_BN_LIMBS]; // least significant limb first; limbs >= n are zero
    int n;                   // limbs in use; v[n-1] != 0 unless n == 0
};

// Big-endian, leading zeros ignored; -1 (a untouched) past 1040 significant bytes.
[[nodiscard]] int qz_bn_from_bytes(qz_bn *a, const uint8_t *be, size_t len);
int qz_bn_bits(const qz_bn *a);
size_t qz_bn_bytes(const qz_bn *a);
// Exactly len bytes, zero-filled on the left; a longer value keeps its low bytes.
void qz_bn_to_bytes(const qz_bn *a, uint8_t *be, size_t len);
int qz_bn_cmp(const qz_bn *a, const qz_bn *b);
int qz_bn_is_zero(const qz_bn *a);
void qz_bn_set_u32(qz_bn *a, uint32_t x);
void qz_bn_sub_u32(qz_bn *a, uint32_t x); // caller guarantees a >= x
// r = b^e mod m; -1 (r unchanged) when m is zero or even, b >= m, or scratch
// is short. r may be any of the inputs. Time depends on m and e's bit length
// only, never on the bits of b or e.
[[nodiscard]] int qz_bn_modexp(qz_bn *r, const qz_bn *b, const qz_bn *e, const qz_bn *m);

// RSASSA-PKCS1-v1_5 with SHA-512 (hash_alg 512) or SHA-256 (anything else).
// sign writes k = byte length of n (256..1024) bytes and returns k, or -1.
int qz_rsa_sign(const uint8_t *n, size_t nlen, const uint8_t *d, size_t dlen, int hash_alg,
                const uint8_t *msg, size_t mlen, uint8_t *sig);
// 0 for a valid signature of at most k bytes (leading zeros may be omitted),
// -1 otherwise, including S >= N, E = 0 and moduli outside 256..1024 bytes.
int qz_rsa_verify(const uint8_t *n, size_t nlen, const uint8_t *e, size_t elen, int hash_alg,
                  const uint8_t *msg, size_t mlen, const uint8_t *sig, size_t slen);

// ---- SHA-3 and SHAKE (crypto_sha3.cpp) -------------------------------------

// One sponge over Keccak-f[1600] serves all four functions; lanes are
// little-endian byte strings. rate is the block in bytes (136 for SHA3-256
// and SHAKE256, 72 for SHA3-512, 168 for SHAKE128), pos the byte position
// in the current block.
struct qz_sha3_ctx {
    uint64_t a[25];
    size_t rate;
    size_t pos;
    uint8_t dsuffix;  // domain bits and the first pad bit: 0x06 SHA-3, 0x1f SHAKE
    int squeezing;    // set once the input is padded
};

// SHA3-256 (digest_len 32) or SHA3-512 (64; any other value means 32). Same
// use as SHA-256: init, any updates, one final that writes digest_len bytes
// and wipes the context.
void qz_sha3_init(qz_sha3_ctx *c, size_t digest_len);
void qz_sha3_update(qz_sha3_ctx *c, const void *data, size_t n);
void qz_sha3_final(qz_sha3_ctx *c, uint8_t *out);
void qz_sha3_256(const void *data, size_t n, uint8_t out[32]);
void qz_sha3_512(const void *data, size_t n, uint8_t out[64]);

// SHAKE: any absorbs, then any squeezes of any sizes (the output does not
// depend on how it is split); the first squeeze ends the input, and no absorb
// may follow it. The caller wipes the context when done.
void qz_shake128_init(qz_sha3_ctx *c);
void qz_shake256_init(qz_sha3_ctx *c);
void qz_shake_absorb(qz_sha3_ctx *c, const void *data, size_t n);
void qz_shake_squeeze(qz_sha3_ctx *c, uint8_t *out, size_t n);
void qz_shake_wipe(qz_sha3_ctx *c);

// ---- ML-KEM-768 (crypto_mlkem.cpp) -----------------------------------------

// The internal, deterministic forms: the caller draws d, z and m from
// qz_random. The server only encapsulates; key generation and decapsulation
// serve the test client. No heap; the secret temporaries are wiped. Time
// depends on no secret (only rejection sampling from the public key's seed
// varies).
constexpr size_t QZ_MLKEM768_EK = 1184;  // encapsulation key
constexpr size_t QZ_MLKEM768_DK = 2400;  // decapsulation key
constexpr size_t QZ_MLKEM768_CT = 1088;  // ciphertext
constexpr size_t QZ_MLKEM768_SS = 32;    // shared secret

void qz_mlkem768_keygen(const uint8_t d[32], const uint8_t z[32], uint8_t ek[QZ_MLKEM768_EK],
                        uint8_t dk[QZ_MLKEM768_DK]);
// 0 when len is 1184 and every 12-bit coefficient of the key is below q;
// else -1.
[[nodiscard]] int qz_mlkem768_check_ek(const uint8_t *ek, size_t len);
// Checks ek first: -1 for a key refused by qz_mlkem768_check_ek, with ct and
// ss zeroed; 0 with the ciphertext and the shared secret written.
[[nodiscard]] int qz_mlkem768_encaps(const uint8_t ek[QZ_MLKEM768_EK], const uint8_t m[32],
                                     uint8_t ct[QZ_MLKEM768_CT], uint8_t ss[QZ_MLKEM768_SS]);
// Always writes ss: the shared secret, or for a ciphertext that does not
// re-encrypt under dk the implicit-rejection secret J(z || ct).
void qz_mlkem768_decaps(const uint8_t dk[QZ_MLKEM768_DK], const uint8_t ct[QZ_MLKEM768_CT],
                        uint8_t ss[QZ_MLKEM768_SS]);

// ---- sntrup761 (crypto_sntrup.cpp) -----------------------------------------

// Streamlined NTRU Prime with p = 761, q = 4591, w = 286, in the third-round
// encodings. The server only encapsulates; key generation and decapsulation
// serve the test client. No heap; the secret temporaries are wiped. Time
// depends on no secret (only whether a random candidate g was invertible,
// which discards it). Public keys are not checked: any 1158 bytes decode to
// a polynomial, as the encoding defines.
constexpr size_t QZ_SNTRUP761_PK = 1158; // public key
constexpr size_t QZ_SNTRUP761_SK = 1763; // secret key (holds the public key)
constexpr size_t QZ_SNTRUP761_CT = 1039; // ciphertext
constexpr size_t QZ_SNTRUP761_SS = 32;   // shared secret

// Where randomness comes from: n bytes into buf, 0 or -1. The product passes
// qz_random; tests pass a fixed stream. Requests are whole: 3044 bytes (761
// little-endian 32-bit words) per random polynomial, 191 bytes for the
// key's rejection value rho. Keygen asks for g's words (again when a g is not
// invertible), f's words, then rho; encaps asks once, for r's words.
using qz_sntrup761_random_fn = int (*)(void *buf, size_t n);

// 0 with the key pair written; -1 (pk and sk zeroed) when the source fails
// or 32 candidates in a row are not invertible.
[[nodiscard]] int qz_sntrup761_keygen(uint8_t pk[QZ_SNTRUP761_PK], uint8_t sk[QZ_SNTRUP761_SK],
                                      qz_sntrup761_random_fn rnd);
// 0 with the ciphertext and the shared secret written; -1 (ct and ss zeroed)
// when the source fails.
[[nodiscard]] int qz_sntrup761_encaps(const uint8_t pk[QZ_SNTRUP761_PK],
                                      uint8_t ct[QZ_SNTRUP761_CT], uint8_t ss[QZ_SNTRUP761_SS],
                                      qz_sntrup761_random_fn rnd);
// Always writes ss: the shared secret, or for a ciphertext that does not
// re-encrypt under sk the rejection key Hash0(Hash3(rho) || ct).
void qz_sntrup761_decaps(const uint8_t sk[QZ_SNTRUP761_SK], const uint8_t ct[QZ_SNTRUP761_CT],
                         uint8_t ss[QZ_SNTRUP761_SS]);
