// conn_auth — the "ssh-userauth" service. For now every request is answered
// with a failure that lists the methods the server will accept; logins
// arrive together with the account checks.
#include "conn.h"

namespace {

constexpr const char AUTH_METHODS[] = "publickey,password";

} // namespace

int handle_userauth(conn *c, rbuf *r)
{
    (void)r;
    if (c->authed)
        return 0; // requests after a login get no answer at all
    wbuf w;
    wb_init(&w, 64);
    wb_u8(&w, MSG_USERAUTH_FAILURE);
    wb_cstr(&w, AUTH_METHODS);
    wb_u8(&w, 0); // partial success: FALSE
    send_payload(c, &w);
    wb_free(&w);
    return c->dead ? -1 : 0;
}
