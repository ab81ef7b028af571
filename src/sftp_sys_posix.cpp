// sftp_sys_posix — POSIX implementation of the host filesystem layer.
#include "sftp_sys_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace {

sys_st from_stat(const struct stat &sb)
{
    sys_st st{};
    st.size = static_cast<int64_t>(sb.st_size);
    st.mtime = static_cast<int64_t>(sb.st_mtime);
    st.mode = static_cast<uint32_t>(sb.st_mode);
    st.nlink = static_cast<uint32_t>(sb.st_nlink);
    if (S_ISDIR(sb.st_mode))
        st.kind = SYS_DIR;
    else if (S_ISLNK(sb.st_mode))
        st.kind = SYS_LINK;
    else if (S_ISREG(sb.st_mode))
        st.kind = SYS_FILE;
    else
        st.kind = SYS_OTHER;
    return st;
}

// Name of the file inside the private host-key folder.
constexpr const char TEMP_LEAF[] = "/hostkey";
constexpr const char TEMP_DIR_NAME[] = "qzsftps-hk-";

// Month abbreviations of listing times, independent of any locale.
constexpr const char *MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

} // namespace

int sys_stat(const char *path, sys_st *st)
{
    struct stat sb;
    if (stat(path, &sb) != 0)
        return -1;
    *st = from_stat(sb);
    return 0;
}

int sys_lstat(const char *path, sys_st *st)
{
    struct stat sb;
    if (lstat(path, &sb) != 0)
        return -1;
    *st = from_stat(sb);
    return 0;
}

int sys_statvfs(const char *path, sys_vfs *v)
{
    struct statvfs sb;
    if (statvfs(path, &sb) != 0)
        return -1;
    *v = sys_vfs{};
    v->bsize = static_cast<uint64_t>(sb.f_bsize);
    v->frsize = static_cast<uint64_t>(sb.f_frsize);
    v->blocks = static_cast<uint64_t>(sb.f_blocks);
    v->bfree = static_cast<uint64_t>(sb.f_bfree);
    v->bavail = static_cast<uint64_t>(sb.f_bavail);
    v->files = static_cast<uint64_t>(sb.f_files);
    v->ffree = static_cast<uint64_t>(sb.f_ffree);
    v->favail = static_cast<uint64_t>(sb.f_favail);
    v->fsid = static_cast<uint64_t>(sb.f_fsid);
    v->flag = ((sb.f_flag & ST_RDONLY) ? SYS_VFS_RDONLY : 0) | ((sb.f_flag & ST_NOSUID) ? SYS_VFS_NOSUID : 0);
    v->namemax = static_cast<uint64_t>(sb.f_namemax);
    return 0;
}

int sys_realpath(const char *path, char *out, size_t cap)
{
    // realpath writes up to PATH_MAX bytes; the scratch must be at least that.
    static_assert(SYS_PATH_MAX >= PATH_MAX, "realpath scratch too small");
    char scratch[SYS_PATH_MAX];
    if (realpath(path, scratch) == nullptr)
        return -1;
    size_t len = strlen(scratch);
    if (len + 1 > cap) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(out, scratch, len + 1);
    return 0;
}

int sys_readlink(const char *path, char *out, size_t cap)
{
    if (cap < 2) {
        errno = EINVAL;
        return -1;
    }
    ssize_t got = readlink(path, out, cap - 1);
    if (got <= 0)
        return -1;
    out[got] = '\0';
    return 0;
}

sys_dir *sys_opendir(const char *path)
{
    DIR *d = opendir(path);
    if (d == nullptr)
        return nullptr;
    sys_dir *h = new (std::nothrow) sys_dir{d};
    if (h == nullptr) {
        closedir(d);
        errno = ENOMEM;
    }
    return h;
}

int sys_readdir(sys_dir *d, char *name, size_t cap)
{
    for (;;) {
        errno = 0;
        struct dirent *e = readdir(d->d);
        if (e == nullptr)
            return errno != 0 ? -1 : 0;
        const char *n = e->d_name;
        if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0)
            continue;
        size_t len = strlen(n);
        if (len >= cap)
            continue;
        memcpy(name, n, len + 1);
        return 1;
    }
}

void sys_closedir(sys_dir *d)
{
    if (d == nullptr)
        return;
    closedir(d->d);
    delete d;
}

sys_file *sys_open_read(const char *path)
{
    // O_NONBLOCK: opening a named pipe must never wait for a writer (the
    // object may have been swapped after the caller's stat). It is cleared
    // again once the object is known to be a regular file.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    struct stat sb;
    if (fstat(fd, &sb) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return nullptr;
    }
    if (!S_ISREG(sb.st_mode)) {
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return nullptr;
    }
    sys_file *f = new (std::nothrow) sys_file{};
    if (f == nullptr) {
        close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    f->fd = fd;
    f->st = from_stat(sb);
    f->size = f->st.size;
    return f;
}

sys_file *sys_file_adopt(int fd)
{
    struct stat sb;
    if (fd < 0 || fstat(fd, &sb) != 0) {
        errno = EBADF;  // nothing of ours to close
        return nullptr;
    }
    int err = 0;
    const int fl = fcntl(fd, F_GETFL);
    const bool stream = S_ISFIFO(sb.st_mode) || S_ISSOCK(sb.st_mode);
    if (fl < 0)
        err = errno;
    else if ((fl & O_ACCMODE) != O_RDONLY && (fl & O_ACCMODE) != O_RDWR)
        err = EACCES;
    else if (S_ISDIR(sb.st_mode))
        err = EISDIR;
    else if (!S_ISREG(sb.st_mode) && !stream)
        err = EINVAL;
    else if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
             (stream && fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0))
        err = errno;
    sys_file *f = err == 0 ? new (std::nothrow) sys_file{} : nullptr;
    if (f == nullptr) {
        close(fd);
        errno = err != 0 ? err : ENOMEM;
        return nullptr;
    }
    f->fd = fd;
    f->st = from_stat(sb);
    f->stream = stream ? 1 : 0;
    f->size = stream ? 0 : f->st.size;
    return f;
}

int64_t sys_read_stream(sys_file *f, void *buf, size_t n, int wait_ms)
{
    auto *p = static_cast<uint8_t *>(buf);
    size_t got = 0;
    while (got < n) {
        const ssize_t k = read(f->fd, p + got, n - got);
        if (k > 0) {
            got += static_cast<size_t>(k);
            continue;
        }
        if (k == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        struct pollfd pfd = {f->fd, POLLIN, 0};
        const int r = poll(&pfd, 1, wait_ms);
        if (r == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (r < 0 && errno != EINTR)
            return -1;
    }
    return static_cast<int64_t>(got);
}

int sys_fstat(const sys_file *f, sys_st *st)
{
    struct stat sb;
    if (fstat(f->fd, &sb) != 0)
        return -1;
    *st = from_stat(sb);
    return 0;
}

int64_t sys_pread(sys_file *f, void *buf, size_t n, int64_t off)
{
    for (;;) {
        ssize_t got = pread(f->fd, buf, n, static_cast<off_t>(off));
        if (got >= 0 || errno != EINTR)
            return static_cast<int64_t>(got);
    }
}

int64_t sys_fsize(const sys_file *f)
{
    return f->size;
}

sys_st sys_fattrs(const sys_file *f)
{
    return f->st;
}

void sys_file_close(sys_file *f)
{
    if (f == nullptr)
        return;
    close(f->fd);
    delete f;
}

void sys_fmt_time(int64_t t, int old, char *out, size_t cap)
{
    if (cap == 0)
        return;
    out[0] = '\0';
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    if (static_cast<int64_t>(tt) != t || gmtime_r(&tt, &tmv) == nullptr)
        return;
    if (tmv.tm_mon < 0 || tmv.tm_mon >= 12)
        return;
    // Formatted here rather than by strftime: the month names stay English
    // whatever locale the host application sets, process-wide or per thread.
    const char *mon = MONTHS[tmv.tm_mon];
    int k = old ? snprintf(out, cap, "%s %2d  %lld", mon, tmv.tm_mday,
                           static_cast<long long>(tmv.tm_year) + 1900)
                : snprintf(out, cap, "%s %2d %02d:%02d", mon, tmv.tm_mday, tmv.tm_hour, tmv.tm_min);
    if (k < 0 || static_cast<size_t>(k) >= cap)
        out[0] = '\0';
}

int sys_tempname(char *out, size_t cap)
{
    // Android apps have no /tmp: the host points TMPDIR at its cache folder.
    const char *base = getenv("TMPDIR");
    if (base == nullptr || base[0] == '\0')
        base = "/tmp";
    size_t blen = strlen(base);
    while (blen > 1 && base[blen - 1] == '/')
        blen--;
    char dir[SYS_PATH_MAX];
    int k = snprintf(dir, sizeof dir, "%.*s/%sXXXXXX", static_cast<int>(blen), base,
                     TEMP_DIR_NAME);
    if (k < 0 || static_cast<size_t>(k) >= sizeof dir)
        return -1;
    // The folder must fit together with the leaf before anything is created.
    if (static_cast<size_t>(k) + sizeof TEMP_LEAF > cap)
        return -1;
    // mkdtemp makes the folder with mode 0700 and fails if the name exists,
    // so the key file name inside it is ours alone.
    if (mkdtemp(dir) == nullptr)
        return -1;
    snprintf(out, cap, "%s%s", dir, TEMP_LEAF);
    return 0;
}

int sys_remove_temp(const char *path)
{
    if (path == nullptr)
        return -1;
    const char *slash = strrchr(path, '/');
    if (slash == nullptr || strcmp(slash, TEMP_LEAF) != 0)
        return -1;
    char dir[SYS_PATH_MAX];
    size_t dlen = static_cast<size_t>(slash - path);
    if (dlen == 0 || dlen >= sizeof dir)
        return -1;
    memcpy(dir, path, dlen);
    dir[dlen] = '\0';
    // Only a folder this layer made is removed.
    const char *leaf = strrchr(dir, '/');
    leaf = leaf != nullptr ? leaf + 1 : dir;
    if (strncmp(leaf, TEMP_DIR_NAME, sizeof TEMP_DIR_NAME - 1) != 0)
        return -1;
    if (unlink(path) != 0 && errno != ENOENT)
        return -1;
    return rmdir(dir) == 0 ? 0 : -1;
}
