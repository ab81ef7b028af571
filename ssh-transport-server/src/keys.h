// keys — host keys in the OpenSSH private-key file format, public-key blobs,
// authorized-key lines, signatures, fingerprints and Base64.
//
// No shared state: host keys are loaded once per server start, before any
// connection exists, and only read afterwards. Loaders write a one-line
// reason into the caller's err buffer; the blob and signature operations
// report failure by their result only.
#pragma once

#include "buf.h"

#include <cstddef>
#include <cstdint>

constexpr size_t KEY_BLOB_MAX = 1100;

enum : int { KEY_NONE = 0, KEY_ED25519 = 1, KEY_RSA = 2 };

struct hostkey {
    int type;              // KEY_NONE, KEY_ED25519, KEY_RSA
    uint8_t ed_pub[32];
    uint8_t ed_sec[64];    // seed || public key
    uint8_t *rsa_n;        // heap copies, big-endian magnitudes
    uint8_t *rsa_e;
    uint8_t *rsa_d;
    size_t rsa_nlen;
    size_t rsa_elen;
    size_t rsa_dlen;
    uint8_t blob[KEY_BLOB_MAX];
    size_t bloblen;
};

struct authkey {
    uint8_t blob[KEY_BLOB_MAX];
    size_t bloblen;        // 1..1100
    int type;              // KEY_ED25519 or KEY_RSA
};

int key_load_or_create_ed25519(const char *path, hostkey *k, char *err, size_t ec);
int key_load_rsa(const char *path, hostkey *k, char *err, size_t ec);
void key_free(hostkey *k);
void key_fingerprint(const uint8_t *blob, size_t n, char *out, size_t cap);
int b64_encode(const uint8_t *in, size_t n, char *out, size_t cap, int pad);
int b64_decode(const char *in, size_t n, uint8_t *out, size_t cap);

int key_parse_authorized(const char *line, authkey *out);
int key_sign(const hostkey *k, const char *alg, const uint8_t *m, size_t mlen, wbuf *sb);
int key_verify(const uint8_t *blob, size_t bloblen, const char *alg, const uint8_t *sigblob,
               size_t siglen, const uint8_t *m, size_t mlen);
int key_test_parse(const uint8_t *d, size_t n);
