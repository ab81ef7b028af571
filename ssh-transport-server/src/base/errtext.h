// errtext — the library's last-error texts, one per side: the engine's
// (qzsshs_last_error, written by set_err) and the SFTP service's
// (qzsftps_last_error, written by qz_fail). Each is one text for the whole
// library, not per thread: the last writer wins.
//
// A reader gets its own thread's copy, taken under ERR_MU, so another
// thread's failure can neither tear it nor change it until that reader's
// next call for the same side. ERR_MU is a leaf: it is taken only to copy a
// formatted text in or out, and may be taken with any other lock held.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

constexpr size_t ERR_TEXT_CAP = 512;  // a text with its terminator; longer ones are cut

enum class err_side : uint8_t { engine, sftp };
constexpr int ERR_SIDES = 2;

// Formats a side's text (cut to ERR_TEXT_CAP - 1 characters).
void err_vset(err_side side, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
// A side's text as this thread's copy; valid until this thread's next call
// for the same side.
const char *err_get(err_side side);
