// sftp_error — the SFTP side's writers of its last-error text.
#include "sftp_error.h"

#include <cstdarg>

void qz_set_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    err_vset(err_side::sftp, fmt, ap);
    va_end(ap);
}

int qz_fail(int code, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    err_vset(err_side::sftp, fmt, ap);
    va_end(ap);
    return code;
}
