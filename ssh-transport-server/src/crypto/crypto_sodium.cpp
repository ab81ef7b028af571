/*
 * Backs the engine's primitives and the user table's password hashing with libsodium calls. Entry
 * points that can come first run ensure_init; the SHA-512 update and final steps don't, because
 * the init step before them already has. Nothing is kept between calls except what the caller
 * holds: the block counter returned by the ChaCha20 function, or the SHA-512 context, which must
 * go through init, any updates, then final.
 */
#include "crypto_sodium.h"

#include <sodium.h>

#include <cstring>
#include <new>

namespace {

static_assert(sizeof(crypto_hash_sha512_state) <= sizeof(crypto_sha512_ctx::opaque),
              "SHA-512 state does not fit the facade's context");
// The state is constructed in place inside opaque, so a stricter alignment than the context's
// would make every access through state_of undefined.
static_assert(alignof(crypto_hash_sha512_state) <= alignof(crypto_sha512_ctx));

crypto_hash_sha512_state *state_of(crypto_sha512_ctx *ctx)
{
    // Valid only after crypto_sha512_init has constructed a state in these bytes.
    return reinterpret_cast<crypto_hash_sha512_state *>(ctx->opaque);
}

// libsodium must be initialised once before its first use: sodium_init also
// picks the fastest implementation of each primitive for this processor.
// It is thread-safe and idempotent, so a function-local static suffices.
void ensure_init()
{
    static const int once = sodium_init();
    (void)once;
}

} // namespace

void crypto_wipe(void *secret, size_t size)
{
    if (secret != nullptr && size != 0)
        sodium_memzero(secret, size);
}

uint64_t crypto_chacha20_djb(uint8_t *cipher_text, const uint8_t *plain_text,
                             size_t text_size, const uint8_t key[32],
                             const uint8_t nonce[8], uint64_t ctr)
{
    ensure_init();
    if (text_size != 0) {
        // XORing the keystream onto zeros leaves the keystream itself, so the output buffer is
        // cleared and then encrypted in place.
        if (plain_text == nullptr) {
            std::memset(cipher_text, 0, text_size);
            plain_text = cipher_text;
        }
        crypto_stream_chacha20_xor_ic(cipher_text, plain_text, text_size, nonce, ctr, key);
    }
    // A partial block uses up a whole counter value: 130 bytes from ctr 5 give 5 + 2 + 1 = 8. A
    // message can be continued with the returned counter only if the earlier piece was a multiple
    // of 64 bytes.
    return ctr + text_size / 64 + (text_size % 64 != 0 ? 1 : 0);
}

void crypto_poly1305(uint8_t mac[16], const uint8_t *message, size_t message_size,
                     const uint8_t key[32])
{
    ensure_init();
    crypto_onetimeauth_poly1305(mac, message, message_size, key);
}

void crypto_x25519(uint8_t raw_shared_secret[32], const uint8_t your_secret_key[32],
                   const uint8_t their_public_key[32])
{
    ensure_init();
    // libsodium refuses an all-zero result with -1 but still writes it; the
    // engine makes that check itself.
    if (crypto_scalarmult_curve25519(raw_shared_secret, your_secret_key, their_public_key) != 0) {
        // nothing to do: the output already holds the all-zero result
    }
}

void crypto_x25519_public_key(uint8_t public_key[32], const uint8_t secret_key[32])
{
    ensure_init();
    if (crypto_scalarmult_curve25519_base(public_key, secret_key) != 0)
        crypto_wipe(public_key, 32); // cannot happen for a clamped scalar
}

void crypto_ed25519_key_pair(uint8_t secret_key[64], uint8_t public_key[32], uint8_t seed[32])
{
    ensure_init();
    uint8_t pk[32];
    crypto_sign_ed25519_seed_keypair(pk, secret_key, seed); // secret_key = seed || pk
    std::memcpy(public_key, pk, 32);
    // Must come after the derivation, which reads the seed. The seed must not overlap either
    // output, or this would erase it.
    crypto_wipe(seed, 32);
}

void crypto_ed25519_sign(uint8_t signature[64], const uint8_t secret_key[64],
                         const uint8_t *message, size_t message_size)
{
    ensure_init();
    crypto_sign_ed25519_detached(signature, nullptr, message, message_size, secret_key);
}

int crypto_ed25519_check(const uint8_t signature[64], const uint8_t public_key[32],
                         const uint8_t *message, size_t message_size)
{
    ensure_init();
    return crypto_sign_ed25519_verify_detached(signature, message, message_size, public_key) == 0
               ? 0
               : -1;
}

void crypto_sha512(uint8_t hash[64], const uint8_t *message, size_t message_size)
{
    ensure_init();
    crypto_hash_sha512(hash, message, message_size);
}

void crypto_sha512_init(crypto_sha512_ctx *ctx)
{
    ensure_init();
    crypto_hash_sha512_init(new (ctx->opaque) crypto_hash_sha512_state);
}

void crypto_sha512_update(crypto_sha512_ctx *ctx, const uint8_t *message, size_t message_size)
{
    crypto_hash_sha512_update(state_of(ctx), message, message_size);
}

void crypto_sha512_final(crypto_sha512_ctx *ctx, uint8_t hash[64])
{
    crypto_hash_sha512_final(state_of(ctx), hash);
    // A zeroed state is not a valid starting state, so the context needs init again before reuse.
    crypto_wipe(ctx, sizeof *ctx);
}

// libsodium writes its own fixed width into out, so a narrower buffer would overflow.
static_assert(QZ_PWHASH_STRBYTES == crypto_pwhash_argon2id_STRBYTES);
static_assert(QZ_PWHASH_OPSLIMIT >= crypto_pwhash_argon2id_OPSLIMIT_MIN);
static_assert(QZ_PWHASH_MEMLIMIT >= crypto_pwhash_argon2id_MEMLIMIT_MIN);

int qz_pwhash_str(char out[QZ_PWHASH_STRBYTES], const char *pass, size_t len)
{
    ensure_init();
    // Cleared before the argument check, so that the early return also leaves out all zero.
    std::memset(out, 0, QZ_PWHASH_STRBYTES);
    if (pass == nullptr && len != 0)
        return -1;
    if (crypto_pwhash_argon2id_str(out, pass != nullptr ? pass : "", len, QZ_PWHASH_OPSLIMIT,
                                   QZ_PWHASH_MEMLIMIT)
        != 0) {
        std::memset(out, 0, QZ_PWHASH_STRBYTES);
        return -1;
    }
    return 0;
}

int qz_pwhash_verify(const char hash[QZ_PWHASH_STRBYTES], const char *pass, size_t len)
{
    ensure_init();
    // The verifier reads hash as a C string; without a terminator within the width it would run
    // past the buffer.
    if ((pass == nullptr && len != 0) || std::memchr(hash, 0, QZ_PWHASH_STRBYTES) == nullptr)
        return -1;
    // The cost limits are read from the string itself, so hashes made under other limits still
    // verify.
    return crypto_pwhash_argon2id_str_verify(hash, pass != nullptr ? pass : "", len) == 0 ? 0 : -1;
}
