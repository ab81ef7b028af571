// selftest — known-answer tests of every primitive the engine relies on:
// its own (SHA-256, HMAC, AES, GCM, modexp, SHA3-256, ML-KEM-768, the
// chacha20-poly1305 kernels the processor selects) and the facade's
// (SHA-512, X25519, Ed25519, ChaCha20, Poly1305).
//
// Every test runs even after a failure; each failure sets the last-error
// text, so the last failing test is the one named. A passing run changes
// nothing. Only local buffers: callable on any thread at any time.
#include "buf.h"
#include "crypto.h"
#include "server.h"

#include <cstdio>
#include <cstring>

namespace {

// Expected answers and binary inputs, as published.
constexpr const char *SHA256_ABC =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char *SHA512_ABC =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
    "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";
constexpr const char *HMAC_TC2 =
    "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
constexpr const char *AES_KEY = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char *AES_PT = "00112233445566778899aabbccddeeff";
constexpr const char *AES128_CT = "69c4e0d86a7b0430d8cdb78070b4c55a";
constexpr const char *AES256_CT = "8ea2b7ca516745bfeafc49904b496089";
constexpr const char *GCM_KEY = "feffe9928665731c6d6a8f9467308308";
constexpr const char *GCM_IV = "cafebabefacedbaddecaf888";
constexpr const char *GCM_PT =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
constexpr const char *GCM_CT =
    "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
    "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985";
constexpr const char *GCM_TAG = "4d5c2af327cd64a62cf35abd2ba6fab4";
constexpr const char *X25519_A_PRIV =
    "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr const char *X25519_B_PUB =
    "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
constexpr const char *X25519_K =
    "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
constexpr const char *ED_SEED =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char *ED_PUB =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr const char *ED_SIG =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555"
    "fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";
constexpr const char *CHACHA_BLOCK0 =
    "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
    "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586";
constexpr const char *POLY_KEY =
    "85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b";
constexpr const char *POLY_MSG = "Cryptographic Forum Research Group";
constexpr const char *POLY_TAG = "a8061dc1305136c6c22b8baf0c0127a9";
// draft-ietf-sshm-chacha20-poly1305, Appendix A: K_2 || K_1, sequence
// number 7, the packet in clear and on the wire (with its tag).
constexpr const char *CP_KEYS =
    "8bbff6855fc102338c373e73aac0c914f076a905b2444a32eecaffeae22becc5"
    "e9b7a7a5825a8249346ec1c28301cf394543fc7569887d76e168f37562ac0740";
constexpr const char *CP_PLAIN =
    "00000048065e00000000000000384c6f72656d20697073756d20646f6c6f7220"
    "73697420616d65742c20636f6e7365637465747572206164697069736963696e"
    "6720656c69744e43e804dc6c";
constexpr const char *CP_WIRE =
    "2c3ecce4a5bc05895bf07a7ba956b6c68829ac7c83b780b7000ecde745afc705"
    "bbc378ce03a280236b87b53bed5839662302b164b6286a48cd1e097138e3cb90"
    "9b8b2b829dd18d2a35ff82d995349e855bf02c298ef775f2d1a7e8b8";
constexpr const char *MODEXP_3_200 = "08221debd28e3482d638cb0c2ea5d889";
constexpr const char *SHA3_256_ABC =
    "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532";
constexpr const char *MLKEM_D = "82c4a361586b9715c2375a45fb85c32d04be7fe6e26acd820ec5d4080093afe1";
constexpr const char *MLKEM_Z = "8476013560151d986dc7834dcb57c75f845f8d7ee71558d0955f3f4feb723cf2";
constexpr const char *MLKEM_M = "e48f74ad416e99631003ded1478aec62a02c245d88ed7f2fae92aedf13ca03b3";
constexpr const char *MLKEM_K = "4f7cc64c040fc4e335a539691f4638caf8b1bf5da6455754afe699e41813801b";

// Decodes exactly n bytes of hex text into out; a table that is not hex
// leaves zeros, which no check accepts.
void unhex(const char *hex, uint8_t *out, size_t n)
{
    const int rc = hex_get(out, hex, n);
    (void)rc;
}

// True when got equals the n bytes that hex spells.
bool same(const uint8_t *got, const char *hex, size_t n)
{
    uint8_t want[64];
    if (n > sizeof want || std::strlen(hex) != 2 * n)
        return false;
    unhex(hex, want, n);
    return std::memcmp(got, want, n) == 0;
}

struct run {
    int failed = 0;
    void check(bool ok, const char *text)
    {
        if (!ok) {
            failed = 1;
            set_err("%s", text);
        }
    }
};

bool t_sha256()
{
    uint8_t d[32];
    qz_sha256("abc", 3, d);
    return same(d, SHA256_ABC, 32);
}

bool t_sha512()
{
    uint8_t d[64];
    qz_sha512("abc", 3, d);
    return same(d, SHA512_ABC, 64);
}

bool t_hmac()
{
    static constexpr char key[] = "Jefe";
    static constexpr char data[] = "what do ya want for nothing?";
    qz_hmac256_ctx h;
    uint8_t mac[32];
    qz_hmac256_init(&h, reinterpret_cast<const uint8_t *>(key), sizeof key - 1);
    qz_hmac256_update(&h, data, sizeof data - 1);
    qz_hmac256_final(&h, mac);
    return same(mac, HMAC_TC2, 32);
}

bool t_aes(int keybits, const char *ct)
{
    uint8_t key[32], pt[16], out[16];
    unhex(AES_KEY, key, (size_t)keybits / 8);
    unhex(AES_PT, pt, 16);
    qz_aes_ctx a;
    qz_aes_setkey(&a, key, keybits);
    qz_aes_encrypt(&a, pt, out);
    return same(out, ct, 16);
}

bool t_gcm()
{
    uint8_t key[16], iv[12], d[64], tag[16];
    unhex(GCM_KEY, key, 16);
    unhex(GCM_IV, iv, 12);
    unhex(GCM_PT, d, 64);
    qz_gcm_ctx g;
    qz_gcm_init(&g, key, 128, iv);
    qz_gcm_seal(&g, nullptr, 0, d, 64, tag);
    return same(d, GCM_CT, 64) && same(tag, GCM_TAG, 16);
}

bool t_x25519()
{
    uint8_t priv[32], pub[32], k[32];
    unhex(X25519_A_PRIV, priv, 32);
    unhex(X25519_B_PUB, pub, 32);
    crypto_x25519(k, priv, pub);
    return same(k, X25519_K, 32);
}

bool t_ed25519()
{
    uint8_t seed[32], sk[64], pk[32], sig[64];
    unhex(ED_SEED, seed, 32);
    crypto_ed25519_key_pair(sk, pk, seed); // wipes seed
    crypto_ed25519_sign(sig, sk, nullptr, 0);
    const bool pub_ok = same(pk, ED_PUB, 32);
    const bool sig_ok = same(sig, ED_SIG, 64);
    const bool check_ok = crypto_ed25519_check(sig, pk, nullptr, 0) == 0;
    return pub_ok && sig_ok && check_ok;
}

bool t_chacha20()
{
    uint8_t key[32] = {}, nonce[8] = {}, block[64] = {};
    crypto_chacha20_djb(block, block, sizeof block, key, nonce, 0);
    return same(block, CHACHA_BLOCK0, 64);
}

bool t_poly1305()
{
    uint8_t key[32], tag[16];
    unhex(POLY_KEY, key, 32);
    crypto_poly1305(tag, reinterpret_cast<const uint8_t *>(POLY_MSG), std::strlen(POLY_MSG), key);
    return same(tag, POLY_TAG, 16);
}

// chacha20-poly1305@openssh.com on the kernels the processor selects: the
// published packet, then a packet long enough for every vector path (whole
// batches, the lanes, a tail) against the construction built from the
// facade's ChaCha20 and Poly1305 (checked above); both open again, and a
// changed tag is refused.
bool t_chachapoly()
{
    constexpr size_t SHORT = 72, LONG = 4096 + 44;
    uint8_t keys[64], plain[4 + SHORT], wire[4 + SHORT + 16];
    unhex(CP_KEYS, keys, sizeof keys);
    unhex(CP_PLAIN, plain, sizeof plain);
    unhex(CP_WIRE, wire, sizeof wire);
    const uint8_t *k2 = keys, *k1 = keys + 32;
    uint8_t p[4 + SHORT + 16];
    std::memcpy(p, plain, 4 + SHORT);
    const qz_chachapoly_piece whole{p + 4, SHORT};
    qz_chachapoly_seal(k1, k2, 7, p, SHORT, &whole, 1);
    bool ok = std::memcmp(p, wire, sizeof wire) == 0 && qz_chachapoly_length(k1, 7, p) == SHORT &&
              qz_chachapoly_open(k1, k2, 7, p, SHORT, wire + 4 + SHORT) == 0 &&
              std::memcmp(p, plain, sizeof plain) == 0;

    uint8_t got[4 + LONG + 16], want[4 + LONG + 16];
    be32_store(got, (uint32_t)LONG);
    for (size_t i = 4; i < 4 + LONG; i++)
        got[i] = (uint8_t)(i * 7 + 1);
    std::memcpy(want, got, sizeof want);
    uint8_t nonce[8] = {0, 0, 0, 0, 0x80, 0, 0, 1}, pk[32] = {};
    crypto_chacha20_djb(pk, pk, 32, k2, nonce, 0);
    crypto_chacha20_djb(want, want, 4, k1, nonce, 0);
    crypto_chacha20_djb(want + 4, want + 4, LONG, k2, nonce, 1);
    crypto_poly1305(want + 4 + LONG, want, 4 + LONG, pk);
    qz_wipe(pk, sizeof pk);
    const qz_chachapoly_piece body{got + 4, LONG};
    qz_chachapoly_seal(k1, k2, 0x80000001, got, LONG, &body, 1);
    ok = ok && std::memcmp(got, want, sizeof want) == 0;
    want[4 + LONG] ^= 1;
    ok = ok && qz_chachapoly_open(k1, k2, 0x80000001, got, LONG, want + 4 + LONG) != 0;
    want[4 + LONG] ^= 1;
    ok = ok && qz_chachapoly_open(k1, k2, 0x80000001, got, LONG, want + 4 + LONG) == 0 &&
         be32_load(got) == LONG;
    for (size_t i = 4; i < 4 + LONG; i++)
        ok = ok && got[i] == (uint8_t)(i * 7 + 1);
    return ok;
}

bool t_modexp()
{
    uint8_t mb[16], out[16];
    mb[0] = 0x7f;
    std::memset(mb + 1, 0xff, 15);
    qz_bn b, e, m, r;
    qz_bn_set_u32(&b, 3);
    qz_bn_set_u32(&e, 200);
    if (qz_bn_from_bytes(&m, mb, sizeof mb) != 0 || qz_bn_modexp(&r, &b, &e, &m) != 0)
        return false;
    qz_bn_to_bytes(&r, out, sizeof out);
    return same(out, MODEXP_3_200, 16);
}

bool t_sha3()
{
    uint8_t d[32];
    qz_sha3_256("abc", 3, d);
    return same(d, SHA3_256_ABC, 32);
}

// Key pair, encapsulation and decapsulation from fixed seeds: the secret
// depends on every byte of the key (through its hash) and of the message.
bool t_mlkem()
{
    uint8_t d[32], z[32], m[32], ss[32], ss2[32];
    uint8_t ek[QZ_MLKEM768_EK], dk[QZ_MLKEM768_DK], ct[QZ_MLKEM768_CT];
    unhex(MLKEM_D, d, 32);
    unhex(MLKEM_Z, z, 32);
    unhex(MLKEM_M, m, 32);
    qz_mlkem768_keygen(d, z, ek, dk);
    if (qz_mlkem768_encaps(ek, m, ct, ss) != 0)
        return false;
    qz_mlkem768_decaps(dk, ct, ss2);
    return same(ss, MLKEM_K, 32) && same(ss2, MLKEM_K, 32);
}

} // namespace

extern "C" int qzsshs_selftest(void)
{
    run t;
    t.check(t_sha256(), "selftest: sha256");
    t.check(t_sha512(), "selftest: sha512");
    t.check(t_hmac(), "selftest: hmac");
    t.check(t_aes(128, AES128_CT), "selftest: aes128");
    t.check(t_aes(256, AES256_CT), "selftest: aes256");
    t.check(t_gcm(), "selftest: gcm");
    t.check(t_x25519(), "selftest: x25519");
    t.check(t_ed25519(), "selftest: ed25519");
    t.check(t_chacha20(), "selftest: chacha20");
    t.check(t_poly1305(), "selftest: poly1305");
    t.check(t_chachapoly(), "selftest: chacha20-poly1305 kernels");
    t.check(t_modexp(), "selftest: modexp");
    t.check(t_sha3(), "selftest: sha3-256");
    t.check(t_mlkem(), "selftest: mlkem768");
    return t.failed ? -7 : 0;
}
