// keys — host keys in the OpenSSH private-key file format, public-key blobs,
// authorized-key lines, signatures, fingerprints and Base64.
//
// No shared state: host keys are loaded once per server start, before any
// connection exists, and only read afterwards. Loaders write a one-line
// reason into the caller's err buffer; the blob and signature operations
// report failure by their result only. Key files are read only when they are
// regular files of at most KEY_FILE_MAX bytes, and an existing file is never
// overwritten.
#pragma once

#include "buf.h"

#include <cstddef>
#include <cstdint>

constexpr size_t KEY_BLOB_MAX = 1100;
constexpr size_t KEY_FILE_MAX = 65536;     // largest private-key file read
constexpr size_t KEY_RSA_MIN_BYTES = 256;  // modulus magnitude: 2041..2048 bits
constexpr size_t KEY_RSA_MAX_BYTES = 1024; // 8185..8192 bits
constexpr size_t KEY_ED25519_BLOB_LEN = 51;
constexpr size_t KEY_FINGERPRINT_LEN = 50; // "SHA256:" + 43 Base64 characters

// The largest RSA blob: "ssh-rsa", a 1025-byte mpint n and a small e.
static_assert(4 + 7 + 4 + 1 + KEY_RSA_MAX_BYTES + 4 + 4 < KEY_BLOB_MAX,
              "a 32-bit exponent with the largest modulus must fit a blob");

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

// 0 with k holding the Ed25519 key of the file at path, creating the file
// (mode 0600, never over an existing one) when there is none; -1 with a
// reason in err. After a failure k is unusable: release it with key_free.
int key_load_or_create_ed25519(const char *path, hostkey *k, char *err, size_t ec);
// 0 with k holding the RSA key of the file at path; -1 with k emptied and a
// reason in err.
int key_load_rsa(const char *path, hostkey *k, char *err, size_t ec);
// Wipes the secret parts, frees the RSA buffers and zeroes the record; safe
// on an empty record.
void key_free(hostkey *k);
// "SHA256:" and the unpadded Base64 of SHA-256(blob), cut to cap - 1.
void key_fingerprint(const uint8_t *blob, size_t n, char *out, size_t cap);
// Text length written (NUL-terminated), or -1 when cap is too small.
int b64_encode(const uint8_t *in, size_t n, char *out, size_t cap, int pad);
// Skips blanks and line ends, stops at the first '='; byte count or -1.
int b64_decode(const char *in, size_t n, uint8_t *out, size_t cap);

// 0 with out filled from a "ssh-ed25519 ..." or "ssh-rsa ..." line (RSA of
// 2048..8192 bits); -1 otherwise (out->blob may have been overwritten).
int key_parse_authorized(const char *line, authkey *out);
// Appends the signature blob (string alg, string signature) to sb; -1 when
// the key/algorithm pair is refused or signing fails, sb then unchanged.
int key_sign(const hostkey *k, const char *alg, const uint8_t *m, size_t mlen, wbuf *sb);
// 0 when sigblob is a valid alg signature over m by the key in blob.
int key_verify(const uint8_t *blob, size_t bloblen, const char *alg, const uint8_t *sigblob,
               size_t siglen, const uint8_t *m, size_t mlen);
// 1 when d parses as an Ed25519 or an RSA private-key body, else 0.
int key_test_parse(const uint8_t *d, size_t n);

// ---- internal, reachable for tests and fuzz targets ----------------------

// The Base64 body between the OpenSSH armour markers of the NUL-terminated
// txt, decoded into out; byte count or -1.
int openssh_unarmor(const char *txt, uint8_t *out, size_t cap);
// Parses an unencrypted openssh-key-v1 body holding one key of type want
// ("ssh-ed25519" or "ssh-rsa") into k; 0, or -1 with a reason in err. An RSA
// failure may leave heap buffers in k: the caller releases it with key_free.
int openssh_parse(const uint8_t *d, size_t n, const char *want, hostkey *k, char *err, size_t ec);
