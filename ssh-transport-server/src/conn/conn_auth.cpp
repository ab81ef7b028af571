// conn_auth — the "ssh-userauth" service (RFC 4252): "none" for the optional
// guest login, "password", and "publickey" with Ed25519 and RSA (SHA-256 or
// SHA-512, RFC 8332) keys, including the query answered with PK_OK.
//
// Counted failures grow the connection's count and the address's failure
// record (admission control, through the owner's hooks); the answer waits
// out the address's back-off, counted from the request's arrival, as a
// deadline (nothing sleeps: conn_tick sends it once the time has come, and
// input waits meanwhile), and the sixth ends the connection. A locked-out
// address is refused before any credential is looked at. The owner checks
// keys and passwords (conn_env: a password against its stored hash, in
// constant time; the check may wait its turn, within the login grace, and
// that wait is part of the back-off), and signatures are checked
// only once the offered blob matched an authorized key, so a stranger's key
// costs no big-number work. Passwords never reach a log line, and every
// buffer that held one is wiped.
#include "conn.h"
#include "keys.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char AUTH_METHODS[] = "publickey,password";
constexpr const char AUTH_SERVICE[] = "ssh-connection";
constexpr const char GUEST_USER[] = "guest";

int end_bad_request(conn *c)
{
    return conn_refuse(c, DC_PROTOCOL, "bad USERAUTH_REQUEST");
}

int method_none(conn *c, const char *user)
{
    if (conn_config(c).guest && (std::strcmp(user, "guest") == 0 || std::strcmp(user, "anonymous") == 0))
        auth_ok(c, GUEST_USER, "none");
    else
        auth_fail(c, 0);
    return c->dead ? -1 : 0;
}

int method_password(conn *c, rbuf *r, const char *user, const char *ulog)
{
    const int change = rb_bool(r);
    char pass[AUTH_PASS_CAP];
    const bool readable = rb_cstr(r, pass, sizeof pass) == 0 && !r->err;
    if (change || !readable) {
        qz_wipe(pass, sizeof pass);
        auth_fail(c, 1);
        return c->dead ? -1 : 0;
    }
    return auth_password(c, user, ulog, pass, std::strlen(pass), sizeof pass);
}

int method_publickey(conn *c, rbuf *r, const char *user, const char *ulog)
{
    const int has_sig = rb_bool(r);
    char alg[AUTH_NAME_CAP];
    if (rb_cstr(r, alg, sizeof alg) != 0 || r->err) {
        auth_fail(c, 1);
        return c->dead ? -1 : 0;
    }
    size_t bloblen = 0, siglen = 0;
    const uint8_t *blob = rb_str(r, &bloblen);
    const uint8_t *sig = has_sig ? rb_str(r, &siglen) : nullptr;
    if (blob == nullptr || (has_sig && sig == nullptr) || r->err || bloblen > KEY_BLOB_MAX) {
        auth_fail(c, 1);
        return c->dead ? -1 : 0;
    }
    if (!auth_alg_accepted(blob, bloblen, alg)) {
        char alog[AUTH_NAME_CAP];
        sanitize_log_token(alog, sizeof alog, alg);
        conn_log(c, QZSSHS_LOG_WARN, "auth fail %s user=%s method=publickey alg=%s (not accepted)", c->ip, ulog, alog);
        auth_fail(c, 1);
        return c->dead ? -1 : 0;
    }
    if (c->env.user_has_key(c->env.ud, user, blob, bloblen) != 1) {
        conn_log(c, QZSSHS_LOG_WARN, "auth fail %s user=%s method=publickey (unknown key)", c->ip, ulog);
        auth_fail(c, has_sig);
        return c->dead ? -1 : 0;
    }
    if (!has_sig) {
        wbuf w;
        wb_init(&w, KEY_BLOB_MAX + 64);
        wb_u8(&w, MSG_USERAUTH_PK_OK);
        wb_cstr(&w, alg);
        wb_str(&w, blob, bloblen);
        send_payload(c, &w);
        wb_free(&w);
        return c->dead ? -1 : 0;
    }
    wbuf data;
    wb_init(&data, 2 * KEY_BLOB_MAX + 256);
    auth_signed_data(c, user, alg, blob, bloblen, &data);
    const bool valid =
        !data.oom && key_verify(blob, bloblen, alg, sig, siglen, data.p, data.len) == 0;
    wb_free(&data);
    if (valid) {
        auth_ok(c, user, "publickey");
    } else {
        conn_log(c, QZSSHS_LOG_WARN, "auth fail %s user=%s method=publickey (bad signature)", c->ip, ulog);
        auth_fail(c, 1);
    }
    return c->dead ? -1 : 0;
}

} // namespace

void auth_ok(conn *c, const char *user, const char *method)
{
    std::snprintf(c->user, sizeof c->user, "%.64s", user);
    c->authed = 1;
    wbuf w;
    wb_init(&w, 16);
    wb_u8(&w, MSG_USERAUTH_SUCCESS);
    send_payload(c, &w);
    wb_free(&w);
    char ulog[AUTH_USER_CAP];
    sanitize_log_token(ulog, sizeof ulog, c->user);
    conn_log(c, QZSSHS_LOG_INFO, "auth ok %s user=%s method=%s", c->ip, ulog, method);
    c->env.note_auth(c->env.ud, c, AUTH_EV_OK, c->user, method);
}

void auth_fail(conn *c, int counted)
{
    bool final = false;
    if (counted) {
        if (c->auth_method != nullptr)
            c->env.note_auth(c->env.ud, c, AUTH_EV_FAILED, c->auth_user, c->auth_method);
        c->auth_fails++;
        const uint64_t now = conn_now(c);
        c->env.note_fail(c->env.ud, c->addr, now);
        final = c->auth_fails >= AUTH_MAX_FAILS;
        const int d = c->env.backoff_ms(c->env.ud, c->addr, now);
        // From the request's arrival: a password check that waited its turn
        // has served that much of the back-off already.
        const uint64_t until = c->auth_asked_ms + (uint64_t)(d > 0 ? d : 0);
        if (until > now) {
            // The answer waits; conn_tick gives it once the time has come.
            c->auth_wait_until = until;
            c->auth_wait_final = final;
            return;
        }
    }
    auth_answer(c, final);
}

void auth_answer(conn *c, int final)
{
    if (final) {
        conn_fail(c, DC_NOAUTH, "too many authentication failures");
        return;
    }
    wbuf w;
    wb_init(&w, 64);
    wb_u8(&w, MSG_USERAUTH_FAILURE);
    wb_cstr(&w, AUTH_METHODS);
    wb_u8(&w, 0); // partial success: FALSE
    send_payload(c, &w);
    wb_free(&w);
}

int auth_password(conn *c, const char *user, const char *ulog, char *pass, size_t n, size_t cap)
{
    // The check may wait its turn until the login grace runs out, not longer.
    const uint64_t grace = conn_grace_deadline(c);
    const uint64_t now = conn_now(c);
    const uint64_t left = grace == CONN_NO_DEADLINE ? CONN_NO_DEADLINE : grace > now ? grace - now : 0;
    int r = 0;
    if (n < cap)
        r = left > 0 ? c->env.password_ok(c->env.ud, c, user, pass, n, left) : -1;
    qz_wipe(pass, cap);
    if (r < 0) {
        // Not checked: no answer and no failure; the grace or the stop ends
        // the connection.
        conn_log(c, QZSSHS_LOG_WARN, "auth %s user=%s method=password not checked", c->ip, ulog);
    } else if (r == 1) {
        auth_ok(c, user, "password");
    } else {
        conn_log(c, QZSSHS_LOG_WARN, "auth fail %s user=%s method=password", c->ip, ulog);
        auth_fail(c, 1);
    }
    return c->dead ? -1 : 0;
}

int auth_alg_accepted(const uint8_t *blob, size_t bloblen, const char *alg)
{
    rbuf kb;
    rb_init(&kb, blob, bloblen);
    char kt[AUTH_NAME_CAP];
    if (rb_cstr(&kb, kt, sizeof kt) != 0)
        return 0;
    if (std::strcmp(kt, "ssh-ed25519") == 0)
        return std::strcmp(alg, "ssh-ed25519") == 0;
    if (std::strcmp(kt, "ssh-rsa") == 0)
        return std::strcmp(alg, "rsa-sha2-256") == 0 || std::strcmp(alg, "rsa-sha2-512") == 0;
    return 0;
}

void auth_signed_data(const conn *c, const char *user, const char *alg, const uint8_t *blob,
                      size_t bloblen, wbuf *w)
{
    wb_str(w, c->session_id, c->sidlen);
    wb_u8(w, MSG_USERAUTH_REQUEST);
    wb_cstr(w, user);
    wb_cstr(w, AUTH_SERVICE);
    wb_cstr(w, "publickey");
    wb_u8(w, 1);
    wb_cstr(w, alg);
    wb_str(w, blob, bloblen);
}

int handle_userauth(conn *c, rbuf *r)
{
    if (c->authed)
        return 0; // requests after a login get no answer at all
    c->auth_asked_ms = conn_now(c);
    char user[AUTH_USER_CAP], service[AUTH_NAME_CAP], method[AUTH_NAME_CAP];
    if (rb_cstr(r, user, sizeof user) != 0 || rb_cstr(r, service, sizeof service) != 0 ||
        rb_cstr(r, method, sizeof method) != 0)
        return end_bad_request(c);
    if (std::strcmp(service, AUTH_SERVICE) != 0)
        return conn_refuse(c, DC_SERVICE, "unknown service");
    char ulog[AUTH_USER_CAP];
    sanitize_log_token(ulog, sizeof ulog, user);
    if (c->env.locked(c->env.ud, c->addr, conn_now(c))) {
        conn_log(c, QZSSHS_LOG_WARN, "auth refused %s: address locked out", c->ip);
        c->env.note_auth(c->env.ud, c, AUTH_EV_LOCKED, nullptr, nullptr);
        auth_fail(c, 1);
        return c->dead ? -1 : 0;
    }
    if (std::strcmp(method, "none") == 0)
        return method_none(c, user);
    // A counted failure of these methods is told to the host with the
    // method's name and the offered user (never what was offered with it).
    int rc;
    c->auth_user = user;
    if (std::strcmp(method, "password") == 0) {
        c->auth_method = "password";
        rc = method_password(c, r, user, ulog);
    } else if (std::strcmp(method, "publickey") == 0) {
        c->auth_method = "publickey";
        rc = method_publickey(c, r, user, ulog);
    } else {
        auth_fail(c, 0); // keyboard-interactive, hostbased, anything else
        rc = c->dead ? -1 : 0;
    }
    c->auth_method = nullptr;
    c->auth_user = nullptr;
    return rc;
}
