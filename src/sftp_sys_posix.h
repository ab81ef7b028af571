// sftp_sys_posix — the SFTP service's only door to the host filesystem.
//
// A thin, stateless layer over POSIX: a portable stat record, file-system
// figures, canonical paths, link texts, folder listing without the dot
// entries, read-only regular-file access by absolute offset, the listing time
// format, views of the library's clocks and a private temporary name.
// Callable from any thread; a handle is used by one session at a time. Failures are -1 or NULL with errno left as the failing call set
// it; no half-made handle is ever left behind.
#pragma once

#include "plat.h"

#include <dirent.h>

#include <cstddef>
#include <cstdint>

constexpr int SYS_FILE = 1;   // regular file
constexpr int SYS_DIR = 2;    // directory
constexpr int SYS_LINK = 3;   // symbolic link (only sys_lstat reports it)
constexpr int SYS_OTHER = 4;  // device, pipe, socket
constexpr size_t SYS_PATH_MAX = 4096;  // host path buffers, terminator included

struct sys_st {
    int kind;        // SYS_*
    int64_t size;
    int64_t mtime;   // whole seconds since the epoch
    uint32_t mode;   // full st_mode: type and permission bits
    uint32_t nlink;  // low 32 bits of the link count
};

// The figures of a file system (statvfs), widened to 64 bits. flag holds
// SYS_VFS_* bits only, whatever the host's own values of ST_RDONLY/ST_NOSUID.
constexpr uint64_t SYS_VFS_RDONLY = 0x1;
constexpr uint64_t SYS_VFS_NOSUID = 0x2;
struct sys_vfs {
    uint64_t bsize, frsize;
    uint64_t blocks, bfree, bavail;  // in units of frsize
    uint64_t files, ffree, favail;
    uint64_t fsid;
    uint64_t flag;
    uint64_t namemax;
};

// An open file: a regular file read by offset, or a stream (a pipe or a
// socket handed over by the host) read in order. size and st are what the
// descriptor showed at open and are never re-read.
struct sys_file {
    int fd;
    int64_t size;
    sys_st st;
    int stream;  // 1: cannot seek; the descriptor is non-blocking
};

struct sys_dir {
    DIR *d;
};

// 0 with *st filled (following links), or -1.
[[nodiscard]] int sys_stat(const char *path, sys_st *st);
// As sys_stat, but a final symbolic link is described itself (SYS_LINK).
[[nodiscard]] int sys_lstat(const char *path, sys_st *st);
// 0 with *v filled for the file system that holds path (following links), or -1.
[[nodiscard]] int sys_statvfs(const char *path, sys_vfs *v);
// 0 with the canonical absolute path in out; -1 when it cannot be resolved or
// does not fit in cap bytes with its terminator.
[[nodiscard]] int sys_realpath(const char *path, char *out, size_t cap);
// 0 with the link text, NUL-terminated and cut to cap - 1 bytes; -1 when cap
// is below 2, the link cannot be read, or its text is empty.
[[nodiscard]] int sys_readlink(const char *path, char *out, size_t cap);

// A new folder stream or NULL (errno from the failed open stays available).
sys_dir *sys_opendir(const char *path);
// 1 with the next name (never "." or "..", never one of cap bytes or more),
// 0 at the end, -1 on a read error.
int sys_readdir(sys_dir *d, char *name, size_t cap);
void sys_closedir(sys_dir *d);  // NULL is ignored

// A regular file opened read-only (a final symbolic link is refused), or NULL.
sys_file *sys_open_read(const char *path);
// Takes over the descriptor fd, which must be open for reading on a regular
// file (read by offset) or a pipe or socket (a stream, made non-blocking);
// both are made close-on-exec. NULL when it is not, with errno set: EBADF
// (not open; nothing to close), EACCES (not open for reading), EISDIR or
// EINVAL (another kind); fd is then closed unless it was not open.
sys_file *sys_file_adopt(int fd);
// Bytes read at absolute offset off (0 at end of file), or -1; EINTR retried.
int64_t sys_pread(sys_file *f, void *buf, size_t n, int64_t off);
// Reads a stream until n bytes or its end: the count (below n only at the
// end), or -1 on an error or when no byte came for wait_ms (ETIMEDOUT).
int64_t sys_read_stream(sys_file *f, void *buf, size_t n, int wait_ms);
// 0 with the descriptor's current figures in *st, or -1.
[[nodiscard]] int sys_fstat(const sys_file *f, sys_st *st);
int64_t sys_fsize(const sys_file *f);         // the size recorded at open
sys_st sys_fattrs(const sys_file *f);         // the record made at open
void sys_file_close(sys_file *f);             // NULL is ignored

// The listing time of t in UTC: "Jan  2 03:04", or "Jan  2  1970" when old
// (English month names whatever the process's locale); "" when t cannot be
// broken down or the text does not fit in cap bytes.
void sys_fmt_time(int64_t t, int old, char *out, size_t cap);
// The SFTP side's views of the library's two clocks (plat.h): Unix seconds
// and milliseconds (listings, event times), and monotonic milliseconds (how
// long a file was open).
inline int64_t sys_unix_ms() { return plat_wall_ms(); }
inline int64_t sys_now() { return plat_wall_ms() / 1000; }
inline uint64_t sys_mono_ms() { return plat_now_ms(); }

// Makes a private folder "$TMPDIR/qzsftps-hk-XXXXXX" (TMPDIR unset or empty:
// /tmp) with mkdtemp and writes into out the name of a file inside it that
// does not exist yet, so nobody else can have planted a file under that name.
// 0, or -1 when no folder could be made or the name does not fit.
[[nodiscard]] int sys_tempname(char *out, size_t cap);
// Removes the file named by sys_tempname (a missing file is fine) and its
// private folder: 0 once the folder is gone, else -1.
int sys_remove_temp(const char *path);
