// server_table — the shape every configuration and admission call of the
// exported interface shares: arguments checked before G.mu is taken, the
// table changed under it, and the error text of a failure set only once the
// lock is gone (set_err takes a lock of its own).
#pragma once

#include "server.h"

#include <initializer_list>

// A failure code of a table operation with its error text.
struct table_err {
    int rc;
    const char *text;
};

// op() under G.mu: 0, or one of errs' codes, whose text becomes the error.
template <class F>
int table_op(F op, std::initializer_list<table_err> errs = {})
{
    int rc;
    {
        plat_lock lk(G.mu);
        rc = op();
    }
    for (const table_err &e : errs)
        if (e.rc == rc)
            set_err("%s", e.text);
    return rc;
}

// An argument refused before any lock: the error text, and rc.
inline int table_refuse(int rc, const char *text)
{
    set_err("%s", text);
    return rc;
}
