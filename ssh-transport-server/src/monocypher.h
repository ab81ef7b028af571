// monocypher — the engine's facade over its external primitives.
//
// Offers exactly the Monocypher 4 functions the engine calls, with their
// signatures and behaviour, implemented on libsodium. This is the only module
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
