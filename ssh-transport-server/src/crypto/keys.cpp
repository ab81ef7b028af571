// keys — host-key files, public-key blobs, authorized-key lines, signatures.
#include "keys.h"

#include "crypto.h"
#include "crypto_sodium.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char ARMOUR_BEGIN[] = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr char ARMOUR_END[] = "-----END OPENSSH PRIVATE KEY-----";
constexpr uint8_t OPENSSH_MAGIC[15] = {'o', 'p', 'e', 'n', 's', 's', 'h', '-',
                                       'k', 'e', 'y', '-', 'v', '1', 0};
constexpr size_t ARMOUR_LINE = 70;
constexpr size_t TEXT_FIELD = 64;   // cipher, KDF and key-type names: under 64 bytes
constexpr size_t SIG_NAME = 32;     // names read by key_verify: under 32 bytes
constexpr char HOSTKEY_COMMENT[] = "qzsshs-hostkey";
constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A parser's refusal: the reason into the caller's err[0..ec) when it gave
// one (cut to fit), and -1. Not a connection's end (conn_refuse).
#if defined(__GNUC__)
__attribute__((format(printf, 3, 4)))
#endif
int key_error(char *err, size_t ec, const char *fmt, ...)
{
    if (err != nullptr && ec > 0) {
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(err, ec, fmt, ap);
        va_end(ap);
    }
    return -1;
}

// Frees a heap block that held key material, wiping it first.
void wipe_free(void *p, size_t n)
{
    if (p != nullptr) {
        qz_wipe(p, n);
        std::free(p);
    }
}

int b64_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// ---- files ------------------------------------------------------------------

int open_for_reading(const char *path)
{
    // Non-blocking so that a FIFO or a terminal at the path cannot stall the
    // server start; regular files read the same either way.
    return open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// Reads the whole regular file at path, NUL-terminated, into a heap block the
// caller wipes and frees. 0; -1 when it cannot be opened or read (including
// anything but a regular file); -2 when it is larger than max.
int read_file(const char *path, char **out, size_t *len, size_t max)
{
    *out = nullptr;
    *len = 0;
    int fd = open_for_reading(path);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        close(fd);
        return -1;
    }
    if ((unsigned long long)st.st_size > max) {
        close(fd);
        return -2;
    }
    size_t size = (size_t)st.st_size;
    auto *buf = static_cast<char *>(std::malloc(size + 1));
    if (buf == nullptr) {
        close(fd);
        return -1;
    }
    size_t got = 0;
    while (got < size) {
        ssize_t r = read(fd, buf + got, size - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    close(fd);
    if (got != size) {
        wipe_free(buf, size + 1);
        return -1;
    }
    buf[size] = 0;
    *out = buf;
    *len = size;
    return 0;
}

// Rebuilds the public-key blob from ed_pub: string "ssh-ed25519", string pub.
void ed_blob(hostkey *k)
{
    uint8_t *b = k->blob;
    be32_store(b, 11);
    std::memcpy(b + 4, "ssh-ed25519", 11);
    be32_store(b + 15, 32);
    std::memcpy(b + 19, k->ed_pub, 32);
    k->bloblen = KEY_ED25519_BLOB_LEN;
}

// Writes k as a new unencrypted OpenSSH private-key file. 0; -1 when the file
// cannot be created or written; -2 when no check integer could be drawn. A
// file that already exists is left alone; a file this call created and could
// not complete is removed, so that a half-written key never blocks the next
// start.
int write_ed25519(const char *path, const hostkey *k)
{
    wbuf priv, body;
    wb_init(&priv, 4096);
    wb_init(&body, 4096);
    char *txt = nullptr;
    size_t tcap = 0;
    bool created = false;
    int rc = -1;

    uint32_t check = 0;
    if (qz_random(&check, sizeof check) != 0) {
        rc = -2;
    } else {
        wb_u32(&priv, check);
        wb_u32(&priv, check);
        wb_cstr(&priv, "ssh-ed25519");
        wb_str(&priv, k->ed_pub, 32);
        wb_str(&priv, k->ed_sec, 64);
        wb_cstr(&priv, HOSTKEY_COMMENT);
        for (uint8_t pad = 1; !priv.oom && priv.len % 8 != 0; pad++)
            wb_u8(&priv, pad);

        wb_put(&body, OPENSSH_MAGIC, sizeof OPENSSH_MAGIC);
        wb_cstr(&body, "none");
        wb_cstr(&body, "none");
        wb_str(&body, nullptr, 0);
        wb_u32(&body, 1);
        wb_str(&body, k->blob, k->bloblen);
        wb_str(&body, priv.p, priv.len);
        if (!priv.oom && !body.oom) {
            tcap = 2 * body.len + 16;
            txt = static_cast<char *>(std::malloc(tcap));
        }
    }
    int tl = txt != nullptr ? b64_encode(body.p, body.len, txt, tcap, 1) : -1;
    int fd = tl >= 0 ? open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600) : -1;
    if (fd >= 0) {
        created = true;
        FILE *f = fdopen(fd, "wb");
        if (f == nullptr) {
            close(fd);
        } else {
            // Our own stream buffer, so the encoded secret can be wiped after
            // the close instead of lingering in the C library's heap.
            char iobuf[1024];
            bool ok = setvbuf(f, iobuf, _IOFBF, sizeof iobuf) == 0;
            ok = ok && std::fputs(ARMOUR_BEGIN, f) >= 0 && std::fputc('\n', f) != EOF;
            for (size_t i = 0; ok && i < (size_t)tl; i += ARMOUR_LINE) {
                size_t n = (size_t)tl - i < ARMOUR_LINE ? (size_t)tl - i : ARMOUR_LINE;
                ok = std::fwrite(txt + i, 1, n, f) == n && std::fputc('\n', f) != EOF;
            }
            ok = ok && std::fputs(ARMOUR_END, f) >= 0 && std::fputc('\n', f) != EOF;
            ok = ok && std::ferror(f) == 0;
            if (std::fclose(f) != 0)
                ok = false;
            qz_wipe(iobuf, sizeof iobuf);
            if (ok)
                rc = 0;
        }
    }
    if (rc != 0 && created)
        unlink(path);
    wipe_free(txt, tcap);
    wb_free(&priv);
    wb_free(&body);
    return rc;
}

int parse_ed25519(rbuf *p, hostkey *k, char *err, size_t ec)
{
    size_t pl = 0, sl = 0;
    const uint8_t *pub = rb_str(p, &pl);
    if (pub == nullptr || pl != 32)
        return key_error(err, ec, "bad ed25519 public");
    const uint8_t *sec = rb_str(p, &sl);
    if (sec == nullptr || sl != 64)
        return key_error(err, ec, "bad ed25519 secret");
    std::memcpy(k->ed_pub, pub, 32);
    std::memcpy(k->ed_sec, sec, 64);
    k->type = KEY_ED25519;
    if (std::memcmp(k->ed_sec + 32, k->ed_pub, 32) != 0)
        return key_error(err, ec, "ed25519 secret/public mismatch");
    // The seed must also derive the public key: signing uses the seed, so a
    // damaged seed would load fine and then sign nothing a client accepts.
    uint8_t seed[32], dsec[64], dpub[32];
    std::memcpy(seed, k->ed_sec, 32);
    crypto_ed25519_key_pair(dsec, dpub, seed); // wipes seed
    bool same = std::memcmp(dpub, k->ed_pub, 32) == 0;
    qz_wipe(dsec, sizeof dsec);
    if (!same)
        return key_error(err, ec, "ed25519 secret/public mismatch");
    ed_blob(k);
    return 0;
}

int parse_rsa(rbuf *p, hostkey *k, char *err, size_t ec)
{
    size_t nl = 0, el = 0, dl = 0;
    const uint8_t *n = rb_mpint(p, &nl);
    const uint8_t *e = rb_mpint(p, &el);
    const uint8_t *d = rb_mpint(p, &dl);
    if (n == nullptr || e == nullptr || d == nullptr || p->err)
        return key_error(err, ec, "bad rsa key");
    if (nl < KEY_RSA_MIN_BYTES || nl > KEY_RSA_MAX_BYTES)
        return key_error(err, ec, "rsa key must be 2048..8192 bits");
    k->type = KEY_RSA;
    k->rsa_n = static_cast<uint8_t *>(std::malloc(nl));
    k->rsa_e = static_cast<uint8_t *>(std::malloc(el > 0 ? el : 1));
    k->rsa_d = static_cast<uint8_t *>(std::malloc(dl > 0 ? dl : 1));
    if (k->rsa_n == nullptr || k->rsa_e == nullptr || k->rsa_d == nullptr)
        return key_error(err, ec, "oom");
    std::memcpy(k->rsa_n, n, nl);
    if (el > 0)
        std::memcpy(k->rsa_e, e, el);
    if (dl > 0)
        std::memcpy(k->rsa_d, d, dl);
    k->rsa_nlen = nl;
    k->rsa_elen = el;
    k->rsa_dlen = dl;

    wbuf b;
    wb_init(&b, KEY_BLOB_MAX);
    wb_cstr(&b, "ssh-rsa");
    wb_mpint(&b, e, el);
    wb_mpint(&b, n, nl);
    int rc = 0;
    if (b.oom) {
        rc = key_error(err, ec, "rsa key too large");
    } else {
        std::memcpy(k->blob, b.p, b.len);
        k->bloblen = b.len;
    }
    wb_free(&b);
    return rc;
}

// Loads a key file into k through the armour and the parser. -1 without a
// message when the decode buffer cannot be allocated.
int load_text(const char *txt, size_t len, const char *want, const char *armour_msg, hostkey *k,
              char *err, size_t ec)
{
    auto *bin = static_cast<uint8_t *>(std::malloc(len + 1));
    if (bin == nullptr)
        return -1;
    int bl = openssh_unarmor(txt, bin, len + 1);
    int rc = bl < 0 ? key_error(err, ec, "%s", armour_msg)
                    : openssh_parse(bin, (size_t)bl, want, k, err, ec);
    wipe_free(bin, len + 1);
    return rc;
}

} // namespace

// ---- Base64 -------------------------------------------------------------------

int b64_encode(const uint8_t *in, size_t n, char *out, size_t cap, int pad)
{
    if (n > (size_t)INT_MAX / 4 * 3)
        return -1;
    size_t o = 0;
    for (size_t i = 0; i < n; i += 3) {
        size_t take = n - i < 3 ? n - i : 3;
        uint32_t v = (uint32_t)in[i] << 16;
        if (take > 1)
            v |= (uint32_t)in[i + 1] << 8;
        if (take > 2)
            v |= in[i + 2];
        // Room for the character and the NUL is checked at every position,
        // also at those an unpadded group leaves out.
        for (size_t j = 0; j < 4; j++) {
            if (o + 1 >= cap)
                return -1;
            if (j <= take)
                out[o++] = B64[(v >> (18 - 6 * j)) & 63];
            else if (pad)
                out[o++] = '=';
        }
    }
    if (o >= cap)
        return -1;
    out[o] = 0;
    return (int)o;
}

int b64_decode(const char *in, size_t n, uint8_t *out, size_t cap)
{
    if (cap > (size_t)INT_MAX)
        cap = (size_t)INT_MAX;
    uint32_t acc = 0;
    int bits = 0;
    size_t o = 0;
    for (size_t i = 0; i < n; i++) {
        auto c = (unsigned char)in[i];
        if (c == '\t' || c == '\n' || c == '\r' || c == ' ')
            continue;
        if (c == '=')
            break;
        int v = b64_value(c);
        if (v < 0)
            return -1;
        acc = acc << 6 | (uint32_t)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (o >= cap)
                return -1;
            out[o++] = (uint8_t)(acc >> bits);
        }
    }
    return (int)o;
}

// ---- private-key files ----------------------------------------------------------

int openssh_unarmor(const char *txt, uint8_t *out, size_t cap)
{
    const char *b = std::strstr(txt, ARMOUR_BEGIN);
    if (b == nullptr)
        return -1;
    b += sizeof ARMOUR_BEGIN - 1;
    const char *e = std::strstr(b, ARMOUR_END);
    if (e == nullptr)
        return -1;
    return b64_decode(b, (size_t)(e - b), out, cap);
}

int openssh_parse(const uint8_t *d, size_t n, const char *want, hostkey *k, char *err, size_t ec)
{
    rbuf r;
    rb_init(&r, d, n);
    const uint8_t *magic = rb_raw(&r, sizeof OPENSSH_MAGIC);
    if (magic == nullptr || std::memcmp(magic, OPENSSH_MAGIC, sizeof OPENSSH_MAGIC) != 0)
        return key_error(err, ec, "not an openssh-key-v1 file");
    // A failed read leaves the text empty, so a short body fails here too.
    char cipher[TEXT_FIELD], kdf[TEXT_FIELD];
    (void)rb_cstr(&r, cipher, sizeof cipher);
    if (std::strcmp(cipher, "none") != 0)
        return key_error(err, ec, "encrypted keys are not supported");
    (void)rb_cstr(&r, kdf, sizeof kdf);
    if (std::strcmp(kdf, "none") != 0)
        return key_error(err, ec, "encrypted keys are not supported");
    size_t skip = 0;
    (void)rb_str(&r, &skip); // KDF options
    if (rb_u32(&r) != 1)
        return key_error(err, ec, "exactly one key expected");
    (void)rb_str(&r, &skip); // public blob: rebuilt from the private part
    size_t privlen = 0;
    const uint8_t *priv = rb_str(&r, &privlen);
    if (priv == nullptr || r.err)
        return key_error(err, ec, "truncated key file");

    rbuf p;
    rb_init(&p, priv, privlen);
    uint32_t c1 = rb_u32(&p);
    uint32_t c2 = rb_u32(&p);
    if (c1 != c2)
        return key_error(err, ec, "check ints differ (encrypted or corrupt)");
    char type[TEXT_FIELD];
    (void)rb_cstr(&p, type, sizeof type);
    if (std::strcmp(type, want) != 0)
        return key_error(err, ec, "key type is not %s", want);
    if (std::strcmp(want, "ssh-ed25519") == 0)
        return parse_ed25519(&p, k, err, ec);
    if (std::strcmp(want, "ssh-rsa") == 0)
        return parse_rsa(&p, k, err, ec);
    return key_error(err, ec, "key type is not %s", want);
}

int key_load_or_create_ed25519(const char *path, hostkey *k, char *err, size_t ec)
{
    *k = hostkey{};
    if (path == nullptr || path[0] == 0)
        return key_error(err, ec, "cannot read host key %s", "(none)");
    char *txt = nullptr;
    size_t len = 0;
    int rr = read_file(path, &txt, &len, KEY_FILE_MAX);
    if (rr == 0) {
        int rc = load_text(txt, len, "ssh-ed25519", "not an OpenSSH private key", k, err, ec);
        wipe_free(txt, len + 1);
        return rc;
    }
    if (rr == -2)
        return key_error(err, ec, "host key file too large");
    // Something at the path that opens but could not be read is someone's
    // file: report it rather than create a key in its place.
    int probe = open_for_reading(path);
    if (probe >= 0) {
        close(probe);
        return key_error(err, ec, "cannot read host key %s", path);
    }

    uint8_t seed[32];
    if (qz_random(seed, sizeof seed) != 0) {
        qz_wipe(seed, sizeof seed);
        return key_error(err, ec, "no randomness");
    }
    crypto_ed25519_key_pair(k->ed_sec, k->ed_pub, seed); // wipes seed
    k->type = KEY_ED25519;
    ed_blob(k);
    int wr = write_ed25519(path, k);
    if (wr == 0)
        return 0;
    key_free(k); // a key that is not on disk is never used
    if (wr == -2)
        return key_error(err, ec, "no randomness");
    return key_error(err, ec, "cannot write host key %s", path);
}

int key_load_rsa(const char *path, hostkey *k, char *err, size_t ec)
{
    *k = hostkey{};
    char *txt = nullptr;
    size_t len = 0;
    if (path == nullptr || read_file(path, &txt, &len, KEY_FILE_MAX) != 0)
        return key_error(err, ec, "cannot read rsa key %s", path != nullptr ? path : "(none)");
    int rc = load_text(txt, len, "ssh-rsa", "rsa key must be OpenSSH format (ssh-keygen -t rsa)",
                       k, err, ec);
    wipe_free(txt, len + 1);
    if (rc != 0)
        key_free(k);
    return rc;
}

void key_free(hostkey *k)
{
    if (k == nullptr)
        return;
    wipe_free(k->rsa_d, k->rsa_dlen);
    std::free(k->rsa_n);
    std::free(k->rsa_e);
    qz_wipe(k, sizeof *k);
}

void key_fingerprint(const uint8_t *blob, size_t n, char *out, size_t cap)
{
    if (out == nullptr || cap == 0)
        return;
    uint8_t h[32];
    qz_sha256(blob, n, h);
    char b[48];
    if (b64_encode(h, sizeof h, b, sizeof b, 0) < 0)
        b[0] = 0;
    std::snprintf(out, cap, "SHA256:%s", b);
}

// ---- authorized keys and signatures -------------------------------------------

int key_parse_authorized(const char *line, authkey *out)
{
    if (line == nullptr || out == nullptr)
        return -1;
    const char *s = line;
    while (*s == ' ' || *s == '\t')
        s++;
    const char *t = s;
    while (*s != 0 && *s != ' ' && *s != '\t')
        s++;
    size_t tl = (size_t)(s - t);
    if (tl < 1 || tl >= TEXT_FIELD)
        return -1;
    char type[TEXT_FIELD];
    std::memcpy(type, t, tl);
    type[tl] = 0;
    int kt = std::strcmp(type, "ssh-ed25519") == 0 ? KEY_ED25519
             : std::strcmp(type, "ssh-rsa") == 0   ? KEY_RSA
                                                   : KEY_NONE;
    if (kt == KEY_NONE)
        return -1;
    while (*s == ' ' || *s == '\t')
        s++;
    const char *w = s;
    while (*s != 0 && *s != ' ' && *s != '\t' && *s != '\n' && *s != '\r')
        s++;
    if (s == w)
        return -1;
    int bl = b64_decode(w, (size_t)(s - w), out->blob, KEY_BLOB_MAX);
    if (bl < 1)
        return -1;
    out->bloblen = (size_t)bl;

    rbuf r;
    rb_init(&r, out->blob, out->bloblen);
    char bt[TEXT_FIELD];
    if (rb_cstr(&r, bt, sizeof bt) != 0 || std::strcmp(bt, type) != 0)
        return -1;
    if (kt == KEY_ED25519) {
        size_t pl = 0;
        if (rb_str(&r, &pl) == nullptr || pl != 32)
            return -1;
    } else {
        size_t el = 0, nl = 0;
        const uint8_t *e = rb_mpint(&r, &el);
        const uint8_t *n = rb_mpint(&r, &nl);
        if (e == nullptr || n == nullptr || nl < KEY_RSA_MIN_BYTES || nl > KEY_RSA_MAX_BYTES)
            return -1;
    }
    if (r.err || rb_left(&r) != 0)
        return -1;
    out->type = kt;
    return 0;
}

int key_sign(const hostkey *k, const char *alg, const uint8_t *m, size_t mlen, wbuf *sb)
{
    if (k == nullptr || alg == nullptr || sb == nullptr)
        return -1;
    uint8_t sig[KEY_RSA_MAX_BYTES];
    size_t sl = 0;
    if (k->type == KEY_RSA &&
        (std::strcmp(alg, "rsa-sha2-256") == 0 || std::strcmp(alg, "rsa-sha2-512") == 0)) {
        int hash_alg = std::strcmp(alg, "rsa-sha2-512") == 0 ? 512 : 256;
        if (k->rsa_n == nullptr || k->rsa_d == nullptr || k->rsa_nlen > sizeof sig)
            return -1;
        int r = qz_rsa_sign(k->rsa_n, k->rsa_nlen, k->rsa_d, k->rsa_dlen, hash_alg, m, mlen, sig);
        if (r <= 0 || (size_t)r > sizeof sig)
            return -1;
        sl = (size_t)r;
    } else if (k->type == KEY_ED25519 && std::strcmp(alg, "ssh-ed25519") == 0) {
        crypto_ed25519_sign(sig, k->ed_sec, m, mlen);
        sl = 64;
    } else {
        return -1;
    }
    wb_cstr(sb, alg);
    wb_str(sb, sig, sl);
    return 0;
}

int key_verify(const uint8_t *blob, size_t bloblen, const char *alg, const uint8_t *sigblob,
               size_t siglen, const uint8_t *m, size_t mlen)
{
    if (blob == nullptr || alg == nullptr || sigblob == nullptr)
        return -1;
    rbuf kb, sb;
    rb_init(&kb, blob, bloblen);
    rb_init(&sb, sigblob, siglen);
    char kt[SIG_NAME], sa[SIG_NAME];
    if (rb_cstr(&kb, kt, sizeof kt) != 0 || rb_cstr(&sb, sa, sizeof sa) != 0 ||
        std::strcmp(sa, alg) != 0)
        return -1;
    size_t sl = 0;
    const uint8_t *s = rb_str(&sb, &sl);
    if (s == nullptr || sb.err || rb_left(&sb) != 0)
        return -1;

    if (std::strcmp(kt, "ssh-ed25519") == 0 && std::strcmp(alg, "ssh-ed25519") == 0) {
        size_t pl = 0;
        const uint8_t *pk = rb_str(&kb, &pl);
        if (pk == nullptr || pl != 32 || sl != 64)
            return -1;
        return crypto_ed25519_check(s, pk, m, mlen) == 0 ? 0 : -1;
    }
    if (std::strcmp(kt, "ssh-rsa") != 0)
        return -1;
    int hash_alg;
    if (std::strcmp(alg, "rsa-sha2-512") == 0)
        hash_alg = 512;
    else if (std::strcmp(alg, "rsa-sha2-256") == 0)
        hash_alg = 256;
    else
        return -1;
    size_t el = 0, nl = 0;
    const uint8_t *e = rb_mpint(&kb, &el);
    const uint8_t *n = rb_mpint(&kb, &nl);
    if (e == nullptr || n == nullptr)
        return -1;
    return qz_rsa_verify(n, nl, e, el, hash_alg, m, mlen, s, sl) == 0 ? 0 : -1;
}

int key_test_parse(const uint8_t *d, size_t n)
{
    static const char *const types[] = {"ssh-ed25519", "ssh-rsa"};
    int ok = 0;
    for (const char *t : types) {
        hostkey k{};
        char err[128];
        if (openssh_parse(d, n, t, &k, err, sizeof err) == 0)
            ok = 1;
        key_free(&k);
    }
    return ok;
}
