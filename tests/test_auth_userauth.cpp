// User authentication against the user table, in memory: counted and
// uncounted failures with the address's back-off, the sixth counted failure,
// password, Ed25519 and RSA logins (client keys made and used by libcrypto
// for RSA), guest login, malformed requests, the lock-out, and that no
// password survives in a log line or a buffer.
#include "conn.h"
#include "keys.h"
#include "server.h"
#include "support/ssh_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

using namespace qzt;

namespace {

// Rows below also offer this password for bob and for an unknown user, so a refusal there comes
// from the user and not from a password that belongs to nobody.
const std::string ALICE_PW = "correct horse battery";

// A type of 0 means not made yet, so the first call generates the key and later calls return the
// same object. The make_users table, the blobs in requests and the signatures therefore agree for
// the whole run.
user_key &ed_key()
{
    static user_key k;
    if (k.type == 0)
        user_key::make_ed25519(k);
    return k;
}

user_key &rsa_key()
{
    static user_key k;
    if (k.type == 0)
        user_key::make_rsa(k);
    return k;
}

// make_users does not register this key, so its signatures verify but belong to no user in the
// table.
user_key &stranger_key()
{
    static user_key k;
    if (k.type == 0)
        user_key::make_ed25519(k);
    return k;
}

// alice: password and both keys; bob: a key only.
void make_users()
{
    // A failed ASSERT returns from this helper before done is set, so the next test that calls it
    // starts again from an emptied table.
    static bool done = false;
    if (done)
        return;
    ASSERT_EQ(ed_key().type, KEY_ED25519);
    ASSERT_EQ(rsa_key().type, KEY_RSA);
    ASSERT_EQ(stranger_key().type, KEY_ED25519);
    qzsshs_clear_users();
    ASSERT_EQ(qzsshs_add_user_password("alice", ALICE_PW.c_str()), 0);
    ASSERT_EQ(qzsshs_add_user_key("alice", ed_key().line.c_str()), 0) << qzsshs_last_error();
    ASSERT_EQ(qzsshs_add_user_key("alice", rsa_key().line.c_str()), 0) << qzsshs_last_error();
    // bob shares alice's Ed25519 key but has neither her RSA key nor a password. The rows "user
    // without a password" and "key of another user" depend on that.
    ASSERT_EQ(qzsshs_add_user_key("bob", ed_key().line.c_str()), 0);
    done = true;
}

// A connection that has reached the "ssh-userauth" service.
struct ua {
    // m has to be declared before cl: members are constructed in this order, and cl's constructor
    // takes *m.t.
    mem_conn m;
    ssh_client cl;
    explicit ua(const char *ip) : m(ip), cl(*m.t) {}
    bool ready() { return cl.handshake() && cl.request_userauth(); }
};

// Builds the fields that the requests share: user, service, method. That is already complete for
// "none"; for other methods the caller wraps the result in from() and appends the rest.
bytes req(const std::string &user, const std::string &method)
{
    return msg(MSG_USERAUTH_REQUEST).str(user).str(std::string("ssh-connection")).str(method).b;
}

// A null sig makes a query: the flag is false and the message ends after the blob. Otherwise the
// flag is true and the signature comes last. Flag and signature cannot disagree here, so the
// "signature missing" row builds its message by hand.
bytes pk_req(const std::string &user, const std::string &alg, const bytes &blob, const bytes *sig)
{
    msg m(MSG_USERAUTH_REQUEST);
    m.str(user).str(std::string("ssh-connection")).str(std::string("publickey")).boolean(sig != nullptr).str(alg).str(blob);
    if (sig != nullptr)
        m.str(*sig);
    return m.b;
}

// A request built on top of another one's bytes.
msg from(const bytes &b)
{
    msg m;
    m.b = b;
    return m;
}

// The exact bytes expected for a refusal, so a comparison also checks that the method list and the
// final zero byte are the same whatever the reason for the failure.
bytes failure_reply()
{
    return msg(MSG_USERAUTH_FAILURE).str(std::string("publickey,password")).u8(0).b;
}

std::string disconnect_of(ssh_client &cl, uint32_t *code)
{
    std::string text;
    if (!parse_disconnect(cl.reply, code, &text) && !cl.expect_disconnect(code, &text))
        return "<none>";
    return text;
}

// Compares raw bytes, so zero bytes in the buffer do not stop the search. The last start tried is
// n minus the needle's size: with n = 10 and a needle of 4, starts 0 to 6. A null buffer holds
// nothing.
bool holds(const uint8_t *p, size_t n, const std::string &needle)
{
    if (p == nullptr || needle.size() > n)
        return false;
    for (size_t i = 0; i + needle.size() <= n; i++)
        if (std::memcmp(p + i, needle.data(), needle.size()) == 0)
            return true;
    return false;
}

} // namespace

TEST(AuthCounting, WrongPasswordsAreDelayedAndTheSixthEndsTheConnection)
{
    make_users();
    clear_ip_failures();
    ua u("10.50.0.1");
    ASSERT_TRUE(u.ready()) << u.cl.last_error;
    // Indexed by the failures already counted: the first wrong password is answered at once, the
    // second after 100 ms, and the wait doubles from there.
    const int backoff_ms[] = {0, 100, 200, 400, 800};
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        // Attempts that are never counted, however often they come.
        EXPECT_EQ(u.cl.auth_none("alice"), MSG_USERAUTH_FAILURE);
        EXPECT_EQ(u.cl.auth_send(req("alice", "keyboard-interactive"), 5000), MSG_USERAUTH_FAILURE);
        EXPECT_EQ(u.cl.auth_pk_query("alice", "ssh-ed25519", stranger_key().blob), MSG_USERAUTH_FAILURE);
        // The three attempts above have left the count where the previous round put it, so the
        // wrong password below is the only thing that moves it.
        EXPECT_EQ(u.m.c->auth_fails, i);
        const uint64_t t0 = u.m.now_ms;
        // Sent without waiting for the answer, unlike auth_password, so the checks below can look
        // at the connection while the reply is still held back.
        ASSERT_TRUE(u.cl.send_payload(from(req("alice", "password")).boolean(false).str("wrong-" + std::to_string(i)).b));
        if (backoff_ms[i] > 0) {
            EXPECT_EQ(u.m.c->out.len, 0u) << "the answer waits out the address's back-off";
            EXPECT_EQ(conn_next_deadline(u.m.c), t0 + backoff_ms[i]);
            // For i = 2 the clock stops at 199 of 200 ms and a tick must send nothing. The last
            // millisecond passes inside recv_msg, and the check after it requires exactly 200 in
            // total.
            u.m.advance(backoff_ms[i] - 1);
            conn_tick(u.m.c);
            EXPECT_EQ(u.m.c->out.len, 0u) << "one millisecond early";
        }
        ASSERT_EQ(u.cl.recv_msg(u.cl.reply), RC_OK);
        EXPECT_EQ(u.cl.reply[0], MSG_USERAUTH_FAILURE);
        EXPECT_EQ(u.m.now_ms - t0, (uint64_t)backoff_ms[i]) << "the reply waits out the address's back-off";
        EXPECT_EQ(u.cl.reply, failure_reply());
        EXPECT_EQ(u.m.c->auth_fails, i + 1);
    }
    EXPECT_EQ(ring_count("auth fail 10.50.0.1 user=alice method=password"), 5);
    // The sixth counted failure: no failure reply, the connection ends.
    EXPECT_EQ(u.cl.auth_password("alice", "wrong-5"), 0);
    uint32_t code = 0;
    EXPECT_EQ(disconnect_of(u.cl, &code), "too many authentication failures");
    EXPECT_EQ(code, 14u);
    EXPECT_EQ(u.m.c->dead, 1);
    // The line shows user=- although alice was tried, because this connection never logged in.
    EXPECT_TRUE(ring_has("disconnect 10.50.0.1 user=- reason=14: too many authentication failures"));
}

TEST(AuthCounting, EachKindOfFailureIsCountedOrNotAndLoggedOrNot)
{
    make_users();
    const bytes &eb = ed_key().blob;
    const bytes &rb = rsa_key().blob;
    struct row {
        const char *name;
        // A function rather than ready bytes: a signature covers the session identifier, which is
        // known only after the handshake of the row's own connection.
        std::function<bytes(const bytes &sid)> request;
        bool counted;
        const char *log; // after "auth fail <ip> ", or nullptr for no auth line at all
    } rows[] = {
        {"password of 257 characters", [](const bytes &) {
             return msg(MSG_USERAUTH_REQUEST).str(std::string("alice")).str(std::string("ssh-connection"))
                 .str(std::string("password")).boolean(false).str(std::string(257, 'p')).b; },
         true, nullptr},
        {"password change request", [](const bytes &) {
             // The current password is the right one, so the refusal is due to the change flag
             // alone.
             return msg(MSG_USERAUTH_REQUEST).str(std::string("alice")).str(std::string("ssh-connection"))
                 .str(std::string("password")).boolean(true).str(ALICE_PW).str(std::string("new")).b; },
         true, nullptr},
        {"password missing", [](const bytes &) { return from(req("alice", "password")).boolean(false).b; }, true, nullptr},
        {"user without a password", [](const bytes &) {
             return from(req("bob", "password")).boolean(false).str(ALICE_PW).b; },
         true, "user=bob method=password"},
        {"unknown user", [](const bytes &) {
             return from(req("nobody", "password")).boolean(false).str(ALICE_PW).b; },
         true, "user=nobody method=password"},
        {"ssh-rsa signature", [&](const bytes &sid) {
             // The signature is made with a key registered for alice over the right data; what
             // gets it refused is the algorithm name.
             bytes sig = rsa_key().sign("ssh-rsa", pk_signed_data(sid, "alice", "ssh-rsa", rb));
             return pk_req("alice", "ssh-rsa", rb, &sig); },
         true, "user=alice method=publickey alg=ssh-rsa (not accepted)"},
        {"ed25519 blob with an RSA algorithm", [&](const bytes &) { return pk_req("alice", "rsa-sha2-256", eb, nullptr); },
         true, "user=alice method=publickey alg=rsa-sha2-256 (not accepted)"},
        {"unknown key, signed", [&](const bytes &sid) {
             // The unknown key is offered twice: signed here, where the failure counts, and as a
             // bare query in the next row, where it is logged but not counted.
             const user_key &k = stranger_key();
             bytes sig = k.sign("ssh-ed25519", pk_signed_data(sid, "alice", "ssh-ed25519", k.blob));
             return pk_req("alice", "ssh-ed25519", k.blob, &sig); },
         true, "user=alice method=publickey (unknown key)"},
        {"unknown key, query", [&](const bytes &) { return pk_req("alice", "ssh-ed25519", stranger_key().blob, nullptr); },
         false, "user=alice method=publickey (unknown key)"},
        {"key of another user", [&](const bytes &) { return pk_req("bob", "rsa-sha2-512", rb, nullptr); },
         false, "user=bob method=publickey (unknown key)"},
        {"signature by another key", [&](const bytes &sid) {
             // The blob is alice's registered key and the signed data is right, so the lookup
             // succeeds and the refusal has to come from verifying the signature.
             bytes sig = stranger_key().sign("ssh-ed25519", pk_signed_data(sid, "alice", "ssh-ed25519", eb));
             return pk_req("alice", "ssh-ed25519", eb, &sig); },
         true, "user=alice method=publickey (bad signature)"},
        {"signature over another user name", [&](const bytes &sid) {
             // Here the key is right and only the signed user name differs. bob holds this key
             // too, so a signature meant for his login must not open alice's.
             bytes sig = ed_key().sign("ssh-ed25519", pk_signed_data(sid, "bob", "ssh-ed25519", eb));
             return pk_req("alice", "ssh-ed25519", eb, &sig); },
         true, "user=alice method=publickey (bad signature)"},
        {"signature missing", [&](const bytes &) {
             return from(req("alice", "publickey")).boolean(true).str(std::string("ssh-ed25519")).str(eb).b; },
         true, nullptr},
        {"blob over 1100 bytes", [&](const bytes &) { return pk_req("alice", "ssh-ed25519", bytes(1101, 1), nullptr); },
         true, nullptr},
        {"algorithm of 32 characters", [&](const bytes &) { return pk_req("alice", std::string(32, 'a'), eb, nullptr); },
         true, nullptr},
        {"hostbased", [](const bytes &) { return req("alice", "hostbased"); }, false, nullptr},
    };
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        clear_ip_failures(); // one counted failure each: no back-off
        // Each row gets its own address and connection, so the count starts at 0 and the log
        // search finds only this row's lines.
        const std::string ip = "10.51.0." + std::to_string(++n);
        ua u(ip.c_str());
        ASSERT_TRUE(u.ready()) << u.cl.last_error;
        ASSERT_EQ(u.cl.auth_send(r.request(u.cl.session_id), 5000), MSG_USERAUTH_FAILURE);
        EXPECT_EQ(u.cl.reply, failure_reply());
        EXPECT_EQ(u.m.c->auth_fails, r.counted ? 1 : 0);
        EXPECT_EQ(u.m.c->authed, 0);
        if (r.log != nullptr)
            EXPECT_TRUE(ring_has("auth fail " + ip + " " + r.log));
        else
            EXPECT_EQ(ring_count(" " + ip + " "), 0) << "no log line for this kind";
    }
}

TEST(AuthLogin, PublicKeyQueryThenSignedLoginForEachAlgorithm)
{
    make_users();
    clear_ip_failures();
    // A re-key before the login changes the exchange hash but not the session
    // identifier, which is what the signature covers.
    struct row {
        user_key &k;
        const char *alg;
        bool rekey_first;
    } rows[] = {{ed_key(), "ssh-ed25519", false}, {rsa_key(), "rsa-sha2-256", false},
                {rsa_key(), "rsa-sha2-512", false}, {ed_key(), "ssh-ed25519", true},
                {rsa_key(), "rsa-sha2-256", true}};
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.alg) + (r.rekey_first ? " after a re-key" : ""));
        const std::string ip = "10.52.0." + std::to_string(++n);
        ua u(ip.c_str());
        ASSERT_TRUE(u.ready()) << u.cl.last_error;
        // ssh-rsa is absent from the list, in line with the row above that has it refused.
        EXPECT_EQ(u.cl.server_sig_algs, "ssh-ed25519,rsa-sha2-512,rsa-sha2-256");
        if (r.rekey_first) {
            ASSERT_TRUE(u.cl.rekey()) << u.cl.last_error;
            // The handshake was the first key exchange and the re-key is the second.
            ASSERT_EQ(u.m.c->kex_count, 2);
            // If the two were equal, the re-key rows would pass even with a signature checked
            // against the wrong one.
            ASSERT_NE(u.cl.H, u.cl.session_id);
        }
        ASSERT_EQ(u.cl.auth_pk_query("alice", r.alg, r.k.blob), MSG_USERAUTH_PK_OK);
        EXPECT_EQ(u.cl.reply, msg(MSG_USERAUTH_PK_OK).str(std::string(r.alg)).str(r.k.blob).b);
        // An accepted query only says that the key would do; the login needs the signed request
        // that follows.
        EXPECT_EQ(u.m.c->authed, 0);
        ASSERT_EQ(u.cl.auth_pk_signed("alice", r.k, r.alg), MSG_USERAUTH_SUCCESS);
        EXPECT_EQ(u.cl.reply, bytes{MSG_USERAUTH_SUCCESS});
        EXPECT_EQ(u.m.c->authed, 1);
        EXPECT_STREQ(u.m.c->user, "alice");
        EXPECT_EQ(u.m.c->auth_fails, 0);
        EXPECT_TRUE(ring_has("auth ok " + ip + " user=alice method=publickey"));
    }
}

TEST(AuthLogin, GuestLoginOnlyWhenSwitchedOnAndOnlyForTheTwoNames)
{
    clear_ip_failures();
    struct row {
        int guest;
        const char *user;
        bool ok;
    } rows[] = {
        {1, "anonymous", true}, {1, "guest", true},  {1, "Anonymous", false},
        {1, "alice", false},    {0, "guest", false}, {0, "anonymous", false},
    };
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.user) + (r.guest ? " guest on" : " guest off"));
        // The switch is global and not part of a connection, so it is set for each row and turned
        // off again after the loop.
        qzsshs_set_guest(r.guest);
        const std::string ip = "10.55.0." + std::to_string(++n);
        ua u(ip.c_str());
        ASSERT_TRUE(u.ready()) << u.cl.last_error;
        EXPECT_EQ(u.cl.auth_none(r.user), r.ok ? MSG_USERAUTH_SUCCESS : MSG_USERAUTH_FAILURE);
        EXPECT_EQ(u.m.c->authed, r.ok ? 1 : 0);
        EXPECT_EQ(u.m.c->auth_fails, 0);
        if (r.ok) {
            // Both accepted names end up as the one user "guest", in the connection and in the
            // log.
            EXPECT_STREQ(u.m.c->user, "guest");
            EXPECT_TRUE(ring_has("auth ok " + ip + " user=guest method=none"));
        } else {
            EXPECT_EQ(ring_count(" " + ip + " "), 0);
        }
    }
    qzsshs_set_guest(0);
}

TEST(AuthRequest, UnreadableRequestsEndTheConnection)
{
    struct row {
        const char *name;
        bytes request;
        uint32_t code;
        const char *text;
    } rows[] = {
        {"user of 65 characters", req(std::string(65, 'u'), "none"), 2, "bad USERAUTH_REQUEST"},
        {"method of 32 characters", req("alice", std::string(32, 'm')), 2, "bad USERAUTH_REQUEST"},
        {"service of 32 characters",
         msg(MSG_USERAUTH_REQUEST).str(std::string("alice")).str(std::string(32, 's')).str(std::string("none")).b, 2,
         "bad USERAUTH_REQUEST"},
        {"no method", msg(MSG_USERAUTH_REQUEST).str(std::string("alice")).str(std::string("ssh-connection")).b, 2,
         "bad USERAUTH_REQUEST"},
        {"NUL in the user name", req(std::string("ali\0ce", 6), "none"), 2, "bad USERAUTH_REQUEST"},
        {"another service",
         msg(MSG_USERAUTH_REQUEST).str(std::string("alice")).str(std::string("ssh-userauth")).str(std::string("none")).b,
         7, "unknown service"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The rows can share an address: these requests are not counted as failures, so no
        // back-off builds up between them.
        ua u("10.56.0.1");
        ASSERT_TRUE(u.ready()) << u.cl.last_error;
        EXPECT_EQ(u.cl.auth_send(r.request, 5000), 0);
        uint32_t code = 0;
        EXPECT_EQ(disconnect_of(u.cl, &code), r.text);
        EXPECT_EQ(code, r.code);
        EXPECT_EQ(u.m.c->auth_fails, 0);
    }
    // A name of exactly 64 characters is read (and is simply unknown).
    ua u("10.56.0.2");
    ASSERT_TRUE(u.ready()) << u.cl.last_error;
    // One character less than the first row, and the request gets an ordinary failure reply
    // instead of a disconnect.
    EXPECT_EQ(u.cl.auth_none(std::string(64, 'u')), MSG_USERAUTH_FAILURE);
}

TEST(AuthLockout, LockedOutAddressIsRefusedEvenWithTheRightPassword)
{
    make_users();
    clear_ip_failures();
    ua u("10.53.0.1");
    ASSERT_TRUE(u.ready()) << u.cl.last_error;
    // The failures are noted on the address record directly, so the connection's own count stays
    // at 0 and its limit on failures does not end the test early.
    for (int i = 0; i < 30; i++)
        ip_note_fail(u.m.c->addr);
    ASSERT_NE(ip_locked(u.m.c->addr), 0);
    EXPECT_EQ(u.cl.auth_password("alice", ALICE_PW), MSG_USERAUTH_FAILURE);
    EXPECT_EQ(u.m.c->authed, 0);
    EXPECT_EQ(u.m.c->auth_fails, 1) << "a refusal by lock-out is counted";
    EXPECT_TRUE(ring_has("auth refused 10.53.0.1: address locked out"));
    EXPECT_EQ(ring_count("auth fail 10.53.0.1"), 0) << "no credential was examined";
    // Once the record is gone, the same connection logs in.
    clear_ip_failures();
    // The connection still carries the one failure from the refusal; that alone does not prevent a
    // login.
    EXPECT_EQ(u.cl.auth_password("alice", ALICE_PW), MSG_USERAUTH_SUCCESS);
    clear_ip_failures();
}

TEST(AuthSecrets, PasswordLoginLeavesNoPasswordInLogsOrBuffers)
{
    make_users();
    clear_ip_failures();
    const std::string wrong = "Tr0ub4dor&3-wrong";
    ua u("10.54.0.1");
    ASSERT_TRUE(u.ready()) << u.cl.last_error;
    ASSERT_EQ(u.cl.auth_password("alice", wrong), MSG_USERAUTH_FAILURE);
    // An unknown user is tried as well, so that the password of a name missing from the table is
    // also covered by the searches below.
    ASSERT_EQ(u.cl.auth_password("nobody", wrong), MSG_USERAUTH_FAILURE);
    ASSERT_EQ(u.cl.auth_password("alice", ALICE_PW), MSG_USERAUTH_SUCCESS);
    EXPECT_STREQ(u.m.c->user, "alice");
    EXPECT_TRUE(ring_has("auth ok 10.54.0.1 user=alice method=password"));
    // After success a request gets no answer at all, not even to a wrong password.
    ASSERT_TRUE(u.cl.send_payload(from(req("alice", "password")).boolean(false).str(wrong).b));
    bytes p;
    // Neither a reply nor a disconnect is waiting, and the count below stays at the two failures
    // from before the login.
    EXPECT_EQ(u.cl.recv_packet(p, 0), RC_TIMEOUT);
    EXPECT_EQ(u.m.c->auth_fails, 2);
    for (int i = 0; i < qzsshs_log_count(); i++) {
        const std::string line = qzsshs_log_line(i);
        EXPECT_EQ(line.find(wrong), std::string::npos) << line;
        EXPECT_EQ(line.find(ALICE_PW), std::string::npos) << line;
    }
    // The decrypted packets have left the input buffer wiped.
    EXPECT_FALSE(holds(u.m.c->in.p, u.m.c->in.cap, wrong));
    // The search runs to the capacity and not to the current length, because consumed bytes could
    // still lie beyond the length.
    EXPECT_FALSE(holds(u.m.c->in.p, u.m.c->in.cap, ALICE_PW));
    clear_ip_failures();
}

TEST(AuthSecrets, PasswordCheckWipesTheOfferedPasswordWhateverTheOutcome)
{
    make_users();
    clear_ip_failures();
    for (const std::string &pw : {ALICE_PW, std::string("not it")}) {
        SCOPED_TRACE(pw);
        // No handshake is needed, since auth_password is called directly. A new connection for
        // each password starts with authed at 0.
        mem_conn m("10.57.0.1");
        char buf[AUTH_PASS_CAP];
        // The filler makes the bytes behind the password non-zero. "not it" with its terminator
        // takes 7 bytes, so a wipe of just those would leave 0x55 in the rest and fail the
        // comparison.
        std::memset(buf, 0x55, sizeof buf);
        std::memcpy(buf, pw.c_str(), pw.size() + 1);
        // The result is 0 for the right and the wrong password alike; the outcome shows in authed.
        EXPECT_EQ(auth_password(m.c, "alice", "alice", buf, pw.size(), sizeof buf), 0);
        EXPECT_EQ(m.c->authed, pw == ALICE_PW ? 1 : 0);
        const char zero[AUTH_PASS_CAP] = {};
        EXPECT_EQ(std::memcmp(buf, zero, sizeof buf), 0) << "the whole buffer is wiped";
    }
    clear_ip_failures();
}
