// crypto_sodium — the facade over libsodium: the few primitives the engine
// takes from it (wiping, ChaCha20, Poly1305, X25519, Ed25519, SHA-512) and
// the password hashing of the user table (Argon2id). This is the only module
// that includes <sodium.h>; everything else includes this header. No state,
// no allocation; every function is reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

// Opaque SHA-512 state, large enough for the backend's context (checked in
// the .cpp). The engine embeds it in 256-byte storage (qz_hash_ctx).
struct crypto_sha512_ctx {
    alignas(8) uint8_t opaque[208];
};

// Zeroes size bytes with a store the compiler may not remove.
void crypto_wipe(void *secret, size_t size);

// ChaCha20 with a 64-bit nonce and a 64-bit block counter starting at ctr.
// plain_text NULL yields the raw keystream. cipher_text may equal plain_text.
// Returns the next block counter: ctr + ceil(text_size / 64).
uint64_t crypto_chacha20_djb(uint8_t *cipher_text, const uint8_t *plain_text,
                             size_t text_size, const uint8_t key[32],
                             const uint8_t nonce[8], uint64_t ctr);

// One-shot Poly1305 with a one-time 32-byte key.
void crypto_poly1305(uint8_t mac[16], const uint8_t *message, size_t message_size,
                     const uint8_t key[32]);

// X25519: the raw shared secret (all zero for a low-order point; the caller
// checks) and the public key of a secret scalar. Scalars are clamped.
void crypto_x25519(uint8_t raw_shared_secret[32], const uint8_t your_secret_key[32],
                   const uint8_t their_public_key[32]);
void crypto_x25519_public_key(uint8_t public_key[32], const uint8_t secret_key[32]);

// Ed25519 (SHA-512). The secret key is seed || public key; key_pair wipes
// the seed. check returns 0 for a valid signature, -1 otherwise.
void crypto_ed25519_key_pair(uint8_t secret_key[64], uint8_t public_key[32], uint8_t seed[32]);
void crypto_ed25519_sign(uint8_t signature[64], const uint8_t secret_key[64],
                         const uint8_t *message, size_t message_size);
int crypto_ed25519_check(const uint8_t signature[64], const uint8_t public_key[32],
                         const uint8_t *message, size_t message_size);

// SHA-512, one-shot and incremental. final wipes the context.
void crypto_sha512(uint8_t hash[64], const uint8_t *message, size_t message_size);
void crypto_sha512_init(crypto_sha512_ctx *ctx);
void crypto_sha512_update(crypto_sha512_ctx *ctx, const uint8_t *message, size_t message_size);
void crypto_sha512_final(crypto_sha512_ctx *ctx, uint8_t hash[64]);

// ---- password hashing (Argon2id) -----------------------------------------
// The user table stores only these strings, never a password. Limits: one
// verification costs about 15 ms and 16 MiB on a current x86-64 core (a
// phone is some 2-3 times slower); enough to make guessing from a stolen
// table expensive, small enough that the back-off delays still dominate the
// reply time. The server runs at most two at once (server_pwcheck.h).
constexpr size_t QZ_PWHASH_STRBYTES = 128;              // NUL-terminated string
constexpr unsigned long long QZ_PWHASH_OPSLIMIT = 2;    // passes over memory
constexpr size_t QZ_PWHASH_MEMLIMIT = 16u * 1024 * 1024; // bytes

// Hashes pass[0..len) with a fresh random salt into out as an Argon2id
// string ("$argon2id$..."), zero-padded to the full width. 0, or -1 with out
// all zero (out of memory).
[[nodiscard]] int qz_pwhash_str(char out[QZ_PWHASH_STRBYTES], const char *pass, size_t len);
// 0 when pass[0..len) matches hash; -1 on a mismatch or a malformed hash
// (one that is not NUL-terminated within its width included). pass may be
// NULL only when len is 0.
[[nodiscard]] int qz_pwhash_verify(const char hash[QZ_PWHASH_STRBYTES], const char *pass,
                                   size_t len);
