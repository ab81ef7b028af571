// errtext — the last-error texts and their per-thread copies.
#include "errtext.h"

#include "plat.h"

#include <cstdio>
#include <cstring>

namespace {

plat_mutex ERR_MU = PTHREAD_MUTEX_INITIALIZER; // guards s_text only
char s_text[ERR_SIDES][ERR_TEXT_CAP];

} // namespace

void err_vset(err_side side, const char *fmt, va_list ap)
{
    // Formatted before the lock: a leaf is held only for the copy.
    char t[ERR_TEXT_CAP];
    std::vsnprintf(t, sizeof t, fmt, ap);
    plat_lock lk(ERR_MU);
    std::memcpy(s_text[(int)side], t, sizeof t);
}

const char *err_get(err_side side)
{
    thread_local char copy[ERR_SIDES][ERR_TEXT_CAP];
    plat_lock lk(ERR_MU);
    std::memcpy(copy[(int)side], s_text[(int)side], ERR_TEXT_CAP);
    return copy[(int)side];
}
