// What the engine asks its owner for beyond the plain hooks: the random
// source for the crypto calls that take a plain function (a connection runs
// on one thread, so the thread says whose it is), and the host keys.
#include "conn.h"

namespace {

thread_local const conn *drawing_for = nullptr;

int draw(void *p, size_t n)
{
    const conn *c = drawing_for;
    return c != nullptr ? c->env.random(c->env.ud, p, n) : -1;
}

} // namespace

conn_random_plain conn_random_fn(const conn *c)
{
    drawing_for = c;
    return draw;
}

const hostkey *conn_host_key(const conn *c, int rsa)
{
    return c->env.host_key(c->env.ud, rsa);
}
