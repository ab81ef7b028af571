// sftp_error — the SFTP side's calls on its last-error text, the one
// qzsftps_last_error hands out (its lifetime: the top of qzsftps.h). The
// text and its lock belong to errtext (the engine's errtext.h), which keeps
// the engine's text beside it.
//
// A failure is recorded where it is decided; a success never clears the
// text.
#pragma once

#include "errtext.h"

#include <cstddef>

constexpr size_t QZ_ERR_CAP = ERR_TEXT_CAP;  // error text buffer, terminator included

// Formats the error text (cut to QZ_ERR_CAP - 1 characters).
void qz_set_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// qz_set_error, then returns code.
int qz_fail(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The error text as this thread's own copy (errtext.h): another thread
// failing meanwhile can neither tear it nor change it.
inline const char *qz_error() { return err_get(err_side::sftp); }
