// A preloaded library that records every file change a program makes under
// one folder, in the order the calls return, so a test can rebuild the states
// a power cut could leave (see CrashStates.h).
//
//   VESK_CRASH_WATCH      the folder (an absolute path without symbolic links)
//   VESK_CRASH_LOG        the log file, appended to
//   VESK_CRASH_DROP_SYNC  N: the N-th fsync/fdatasync under the folder does
//                         nothing and is not logged (a planted fault)
//
// Log records are one text line each, fields separated by tabs; a write's
// bytes follow its line:
//   C ino dir path mode     a regular file created    M ino dir path    a folder
//   N ino mode              an unnamed file (O_TMPFILE)
//   L ino dir path          a new name for ino        U ino dir path    a name removed
//   R ino dir1 dir2 flags from to                      a rename
//   W ino off len osync     then len bytes            T ino len osync   a truncation
//   F ino off len mode      fallocate                 S ino / D ino     fsync of a file / folder
//   Y ino                   fdatasync of a file       P ino mode        chmod of a file
//   A                       sync or syncfs            X what            a call the log cannot model
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static char gWatch[PATH_MAX];
static size_t gWatchLen;
static int gLog = -1;
static long gDropSync = -1;
static long gSyncs;
static pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;

#define REAL(name) ((__typeof__(&name))real_fn(#name))

static void* real_fn(const char* Name) {
    return dlsym(RTLD_NEXT, Name);
}

__attribute__((constructor)) static void recorder_init(void) {
    const char* w = getenv("VESK_CRASH_WATCH");
    const char* l = getenv("VESK_CRASH_LOG");
    const char* d = getenv("VESK_CRASH_DROP_SYNC");
    if (!w || !l || !*w || strlen(w) >= sizeof gWatch) return;
    strcpy(gWatch, w);
    gWatchLen = strlen(gWatch);
    while (gWatchLen > 1 && gWatch[gWatchLen - 1] == '/')
        gWatch[--gWatchLen] = '\0';
    gLog = (int)syscall(SYS_openat, AT_FDCWD, l, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (d && *d) gDropSync = atol(d);
}

static void log_raw(const void* Data, size_t Len) {
    const char* p = (const char*)Data;
    while (Len > 0) {
        const long n = syscall(SYS_write, gLog, p, Len);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        p += n;
        Len -= (size_t)n;
    }
}

static void log_line(const char* Fmt, ...) {
    char buf[3 * PATH_MAX];
    va_list ap;
    va_start(ap, Fmt);
    const int n = vsnprintf(buf, sizeof buf, Fmt, ap);
    va_end(ap);
    if (n > 0) log_raw(buf, (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1);
}

// The path relative to the watched folder ("" for the folder itself), or
// NULL when Abs lies outside it.
static const char* watched(const char* Abs) {
    if (gLog < 0 || strncmp(Abs, gWatch, gWatchLen) != 0) return NULL;
    if (Abs[gWatchLen] == '\0') return Abs + gWatchLen;
    if (Abs[gWatchLen] == '/') return Abs + gWatchLen + 1;
    return NULL;
}

// Folds "." and ".." and repeated slashes of an absolute path, in place.
static void normalise(char* Path) {
    char out[PATH_MAX];
    size_t o = 0;
    const char* p = Path;
    while (*p) {
        while (*p == '/')
            ++p;
        if (!*p) break;
        const char* e = strchr(p, '/');
        const size_t n = e ? (size_t)(e - p) : strlen(p);
        if (n == 1 && p[0] == '.') {
        } else if (n == 2 && p[0] == '.' && p[1] == '.') {
            while (o > 0 && out[o - 1] != '/')
                --o;
            if (o > 0) --o;
        } else if (o + 1 + n < sizeof out) {
            out[o++] = '/';
            memcpy(out + o, p, n);
            o += n;
        }
        p += n;
    }
    if (o == 0) out[o++] = '/';
    out[o] = '\0';
    strcpy(Path, out);
}

static int fd_path(int Fd, char* Out) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", Fd);
    const ssize_t n = readlink(link, Out, PATH_MAX - 1);
    if (n <= 0) return -1;
    Out[n] = '\0';
    return 0;
}

// The absolute path of Path taken from folder DirFd.
static int abs_path(int DirFd, const char* Path, char* Out) {
    if (!Path) return -1;
    if (Path[0] == '/') {
        if (strlen(Path) >= PATH_MAX) return -1;
        strcpy(Out, Path);
    } else {
        char base[PATH_MAX];
        if (DirFd == AT_FDCWD) {
            if (!getcwd(base, sizeof base)) return -1;
        } else if (fd_path(DirFd, base) != 0) {
            return -1;
        }
        const size_t b = strlen(base), n = strlen(Path);
        if (b + 1 + n >= PATH_MAX) return -1;
        memcpy(Out, base, b);
        Out[b] = '/';
        memcpy(Out + b + 1, Path, n + 1);
    }
    normalise(Out);
    return 0;
}

static unsigned long long parent_ino(const char* Abs) {
    char dir[PATH_MAX];
    strcpy(dir, Abs);
    char* slash = strrchr(dir, '/');
    if (!slash) return 0;
    if (slash == dir)
        slash[1] = '\0';
    else
        *slash = '\0';
    struct stat st;
    return stat(dir, &st) == 0 ? (unsigned long long)st.st_ino : 0;
}

// The inode of a watched descriptor, or 0 when it lies outside the folder.
static unsigned long long fd_ino(int Fd, int* IsDir) {
    char p[PATH_MAX];
    struct stat st;
    if (gLog < 0 || fd_path(Fd, p) != 0 || !watched(p) || fstat(Fd, &st) != 0) return 0;
    if (IsDir) *IsDir = S_ISDIR(st.st_mode);
    return (unsigned long long)st.st_ino;
}

static int fd_osync(int Fd) {
    const int fl = fcntl(Fd, F_GETFL);
    return fl >= 0 && (fl & (O_SYNC | O_DSYNC)) ? 1 : 0;
}

// The line and its bytes go out in one append: programs started by the
// recorded one (a hand-over to a new patcher) log into the same file.
static void log_write(unsigned long long Ino, int Fd, long long Off, const void* Data, size_t Len) {
    char head[128];
    const int n =
        snprintf(head, sizeof head, "W\t%llu\t%lld\t%zu\t%d\n", Ino, Off, Len, fd_osync(Fd));
    char* buf = malloc((size_t)n + Len);
    if (!buf) {
        log_line("X\tno memory for a write record\n");
        return;
    }
    memcpy(buf, head, (size_t)n);
    memcpy(buf + n, Data, Len);
    log_raw(buf, (size_t)n + Len);
    free(buf);
}

// Logs the bytes now at [Off, Off+Len) of Fd: for calls whose data the
// library does not see (copy_file_range, sendfile).
static void log_written_range(unsigned long long Ino, int Fd, long long Off, size_t Len) {
    char* buf = malloc(Len ? Len : 1);
    if (!buf) {
        log_line("X\tno memory for a copied range\n");
        return;
    }
    size_t got = 0;
    ssize_t (*pread_fn)(int, void*, size_t, off_t) = REAL(pread);
    while (got < Len) {
        const ssize_t n = pread_fn(Fd, buf + got, Len - got, (off_t)(Off + (long long)got));
        if (n <= 0) break;
        got += (size_t)n;
    }
    if (got == Len)
        log_write(Ino, Fd, Off, buf, Len);
    else
        log_line("X\tcopied range unreadable\n");
    free(buf);
}

// ------------------------------------------------------------ opening

static int do_open(int DirFd, const char* Path, int Flags, mode_t Mode, int Which) {
    char abs[PATH_MAX];
    int watchedPath = 0, existed = 1;
    pthread_mutex_lock(&gLock);
    if (gLog >= 0 && abs_path(DirFd, Path, abs) == 0 && watched(abs)) {
        watchedPath = 1;
        struct stat st;
        existed = stat(abs, &st) == 0;
    }
    int fd;
    switch (Which) {
    case 0:
        fd = REAL(open)(Path, Flags, Mode);
        break;
    case 1:
        fd = REAL(open64)(Path, Flags, Mode);
        break;
    case 2:
        fd = REAL(openat)(DirFd, Path, Flags, Mode);
        break;
    default:
        fd = REAL(openat64)(DirFd, Path, Flags, Mode);
        break;
    }
    const int err = errno;
    if (fd >= 0 && watchedPath) {
        struct stat st;
        if (fstat(fd, &st) == 0) {
            if ((Flags & O_TMPFILE) == O_TMPFILE) {
                log_line("N\t%llu\t%o\n", (unsigned long long)st.st_ino, st.st_mode & 07777);
            } else if (!existed && (Flags & O_CREAT)) {
                log_line("C\t%llu\t%llu\t%s\t%o\n", (unsigned long long)st.st_ino, parent_ino(abs),
                         watched(abs), st.st_mode & 07777);
            } else if (existed && (Flags & O_TRUNC) && (Flags & O_ACCMODE) != O_RDONLY &&
                       S_ISREG(st.st_mode)) {
                log_line("T\t%llu\t0\t%d\n", (unsigned long long)st.st_ino, fd_osync(fd));
            }
        }
    }
    pthread_mutex_unlock(&gLock);
    errno = err;
    return fd;
}

static mode_t take_mode(int Flags, va_list ap) {
    return (Flags & O_CREAT) || (Flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* Path, int Flags, ...) {
    va_list ap;
    va_start(ap, Flags);
    const mode_t m = take_mode(Flags, ap);
    va_end(ap);
    return do_open(AT_FDCWD, Path, Flags, m, 0);
}
int open64(const char* Path, int Flags, ...) {
    va_list ap;
    va_start(ap, Flags);
    const mode_t m = take_mode(Flags, ap);
    va_end(ap);
    return do_open(AT_FDCWD, Path, Flags, m, 1);
}
int openat(int DirFd, const char* Path, int Flags, ...) {
    va_list ap;
    va_start(ap, Flags);
    const mode_t m = take_mode(Flags, ap);
    va_end(ap);
    return do_open(DirFd, Path, Flags, m, 2);
}
int openat64(int DirFd, const char* Path, int Flags, ...) {
    va_list ap;
    va_start(ap, Flags);
    const mode_t m = take_mode(Flags, ap);
    va_end(ap);
    return do_open(DirFd, Path, Flags, m, 3);
}
int creat(const char* Path, mode_t Mode) {
    return do_open(AT_FDCWD, Path, O_CREAT | O_WRONLY | O_TRUNC, Mode, 0);
}
int creat64(const char* Path, mode_t Mode) {
    return do_open(AT_FDCWD, Path, O_CREAT | O_WRONLY | O_TRUNC, Mode, 1);
}

// mkstemp and its kin open inside the C library, past the calls above.
static int log_made_temp(int Fd) {
    if (Fd < 0) return Fd;
    const int err = errno;
    pthread_mutex_lock(&gLock);
    char p[PATH_MAX];
    struct stat st;
    if (gLog >= 0 && fd_path(Fd, p) == 0 && watched(p) && fstat(Fd, &st) == 0)
        log_line("C\t%llu\t%llu\t%s\t%o\n", (unsigned long long)st.st_ino, parent_ino(p),
                 watched(p), st.st_mode & 07777);
    pthread_mutex_unlock(&gLock);
    errno = err;
    return Fd;
}
int mkstemp(char* Template) {
    return log_made_temp(REAL(mkstemp)(Template));
}
int mkstemp64(char* Template) {
    return log_made_temp(REAL(mkstemp64)(Template));
}
int mkostemp(char* Template, int Flags) {
    return log_made_temp(REAL(mkostemp)(Template, Flags));
}
int mkostemp64(char* Template, int Flags) {
    return log_made_temp(REAL(mkostemp64)(Template, Flags));
}
int mkstemps(char* Template, int SuffixLen) {
    return log_made_temp(REAL(mkstemps)(Template, SuffixLen));
}
int mkostemps(char* Template, int SuffixLen, int Flags) {
    return log_made_temp(REAL(mkostemps)(Template, SuffixLen, Flags));
}

// ------------------------------------------------------------ writing

ssize_t write(int Fd, const void* Buf, size_t Count) {
    pthread_mutex_lock(&gLock);
    const unsigned long long ino = fd_ino(Fd, NULL);
    long long off = 0;
    if (ino) {
        const int fl = fcntl(Fd, F_GETFL);
        struct stat st;
        off = (fl >= 0 && (fl & O_APPEND) && fstat(Fd, &st) == 0)
                  ? (long long)st.st_size
                  : (long long)lseek(Fd, 0, SEEK_CUR);
    }
    const ssize_t n = REAL(write)(Fd, Buf, Count);
    const int err = errno;
    if (ino && n > 0) log_write(ino, Fd, off, Buf, (size_t)n);
    pthread_mutex_unlock(&gLock);
    errno = err;
    return n;
}

static ssize_t do_pwrite(int Fd, const void* Buf, size_t Count, off_t Off, int Is64) {
    pthread_mutex_lock(&gLock);
    const unsigned long long ino = fd_ino(Fd, NULL);
    const ssize_t n =
        Is64 ? REAL(pwrite64)(Fd, Buf, Count, Off) : REAL(pwrite)(Fd, Buf, Count, Off);
    const int err = errno;
    if (ino && n > 0) log_write(ino, Fd, (long long)Off, Buf, (size_t)n);
    pthread_mutex_unlock(&gLock);
    errno = err;
    return n;
}
ssize_t pwrite(int Fd, const void* Buf, size_t Count, off_t Off) {
    return do_pwrite(Fd, Buf, Count, Off, 0);
}
ssize_t pwrite64(int Fd, const void* Buf, size_t Count, off_t Off) {
    return do_pwrite(Fd, Buf, Count, Off, 1);
}

// Logs the first N bytes of an I/O vector as one write at Off.
static void log_iov(unsigned long long Ino, int Fd, long long Off, const struct iovec* Iov, int Cnt,
                    size_t N) {
    char* buf = malloc(N ? N : 1);
    if (!buf) {
        log_line("X\tno memory for a vector write\n");
        return;
    }
    size_t at = 0;
    for (int i = 0; i < Cnt && at < N; ++i) {
        const size_t take = Iov[i].iov_len < N - at ? Iov[i].iov_len : N - at;
        memcpy(buf + at, Iov[i].iov_base, take);
        at += take;
    }
    log_write(Ino, Fd, Off, buf, N);
    free(buf);
}

ssize_t writev(int Fd, const struct iovec* Iov, int Cnt) {
    pthread_mutex_lock(&gLock);
    const unsigned long long ino = fd_ino(Fd, NULL);
    const long long off = ino ? (long long)lseek(Fd, 0, SEEK_CUR) : 0;
    const ssize_t n = REAL(writev)(Fd, Iov, Cnt);
    const int err = errno;
    if (ino && n > 0) log_iov(ino, Fd, off, Iov, Cnt, (size_t)n);
    pthread_mutex_unlock(&gLock);
    errno = err;
    return n;
}

static ssize_t do_pwritev(int Fd, const struct iovec* Iov, int Cnt, off_t Off, int Flags,
                          int Which) {
    pthread_mutex_lock(&gLock);
    const unsigned long long ino = fd_ino(Fd, NULL);
    long long off = (long long)Off;
    if (ino && Off == -1) off = (long long)lseek(Fd, 0, SEEK_CUR);
    ssize_t n;
    switch (Which) {
    case 0:
        n = REAL(pwritev)(Fd, Iov, Cnt, Off);
        break;
    case 1:
        n = REAL(pwritev64)(Fd, Iov, Cnt, Off);
        break;
    case 2:
        n = REAL(pwritev2)(Fd, Iov, Cnt, Off, Flags);
        break;
    default:
        n = REAL(pwritev64v2)(Fd, Iov, Cnt, Off, Flags);
        break;
    }
    const int err = errno;
    if (ino && n > 0) log_iov(ino, Fd, off, Iov, Cnt, (size_t)n);
    if (ino && n > 0 && (Flags & (RWF_SYNC | RWF_DSYNC))) log_line("S\t%llu\n", ino);
    pthread_mutex_unlock(&gLock);
    errno = err;
    return n;
}
ssize_t pwritev(int Fd, const struct iovec* Iov, int Cnt, off_t Off) {
    return do_pwritev(Fd, Iov, Cnt, Off, 0, 0);
}
ssize_t pwritev64(int Fd, const struct iovec* Iov, int Cnt, off_t Off) {
    return do_pwritev(Fd, Iov, Cnt, Off, 0, 1);
}
ssize_t pwritev2(int Fd, const struct iovec* Iov, int Cnt, off_t Off, int Flags) {
    return do_pwritev(Fd, Iov, Cnt, Off, Flags, 2);
}
ssize_t pwritev64v2(int Fd, const struct iovec* Iov, int Cnt, off_t Off, int Flags) {
    return do_pwritev(Fd, Iov, Cnt, Off, Flags, 3);
}

ssize_t copy_file_range(int In, loff_t* InOff, int Out, loff_t* OutOff, size_t Len,
                        unsigned int Flags) {
    pthread_mutex_lock(&gLock);
    const unsigned long long ino = fd_ino(Out, NULL);
    const long long off = !ino     ? 0
                          : OutOff ? (long long)*OutOff
                                   : (long long)lseek(Out, 0, SEEK_CUR);
    const ssize_t n = REAL(copy_file_range)(In, InOff, Out, OutOff, Len, Flags);
    const int err = errno;
    if (ino && n > 0) log_written_range(ino, Out, off, (size_t)n);
    pthread_mutex_unlock(&gLock);
    errno = err;
    return n;
}

static ssize_t do_sendfile(int Out, int In, off_t* Off, size_t Count, int Is64) {
    pthread_mutex_lock(&gLock);
    const unsigned long long ino = fd_ino(Out, NULL);
    const long long off = ino ? (long long)lseek(Out, 0, SEEK_CUR) : 0;
    const ssize_t n =
        Is64 ? REAL(sendfile64)(Out, In, Off, Count) : REAL(sendfile)(Out, In, Off, Count);
    const int err = errno;
    if (ino && n > 0) log_written_range(ino, Out, off, (size_t)n);
    pthread_mutex_unlock(&gLock);
    errno = err;
    return n;
}
ssize_t sendfile(int Out, int In, off_t* Off, size_t Count) {
    return do_sendfile(Out, In, Off, Count, 0);
}
ssize_t sendfile64(int Out, int In, off_t* Off, size_t Count) {
    return do_sendfile(Out, In, Off, Count, 1);
}

static int do_ftruncate(int Fd, off_t Len, int Is64) {
    pthread_mutex_lock(&gLock);
    const unsigned long long ino = fd_ino(Fd, NULL);
    const int r = Is64 ? REAL(ftruncate64)(Fd, Len) : REAL(ftruncate)(Fd, Len);
    const int err = errno;
    if (ino && r == 0) log_line("T\t%llu\t%lld\t%d\n", ino, (long long)Len, fd_osync(Fd));
    pthread_mutex_unlock(&gLock);
    errno = err;
    return r;
}
int ftruncate(int Fd, off_t Len) {
    return do_ftruncate(Fd, Len, 0);
}
int ftruncate64(int Fd, off_t Len) {
    return do_ftruncate(Fd, Len, 1);
}

int truncate(const char* Path, off_t Len) {
    pthread_mutex_lock(&gLock);
    char abs[PATH_MAX];
    struct stat st;
    const int w =
        gLog >= 0 && abs_path(AT_FDCWD, Path, abs) == 0 && watched(abs) && stat(abs, &st) == 0;
    const int r = REAL(truncate)(Path, Len);
    const int err = errno;
    if (w && r == 0) log_line("T\t%llu\t%lld\t0\n", (unsigned long long)st.st_ino, (long long)Len);
    pthread_mutex_unlock(&gLock);
    errno = err;
    return r;
}

static int do_fallocate(int Fd, int Mode, off_t Off, off_t Len, int Which) {
    pthread_mutex_lock(&gLock);
    const unsigned long long ino = fd_ino(Fd, NULL);
    int r;
    switch (Which) {
    case 0:
        r = REAL(fallocate)(Fd, Mode, Off, Len);
        break;
    case 1:
        r = REAL(fallocate64)(Fd, Mode, Off, Len);
        break;
    case 2:
        r = REAL(posix_fallocate)(Fd, Off, Len);
        break;
    default:
        r = REAL(posix_fallocate64)(Fd, Off, Len);
        break;
    }
    const int err = errno;
    if (ino && r == 0)
        log_line("F\t%llu\t%lld\t%lld\t%d\n", ino, (long long)Off, (long long)Len, Mode);
    pthread_mutex_unlock(&gLock);
    errno = err;
    return r;
}
int fallocate(int Fd, int Mode, off_t Off, off_t Len) {
    return do_fallocate(Fd, Mode, Off, Len, 0);
}
int fallocate64(int Fd, int Mode, off_t Off, off_t Len) {
    return do_fallocate(Fd, Mode, Off, Len, 1);
}
int posix_fallocate(int Fd, off_t Off, off_t Len) {
    return do_fallocate(Fd, 0, Off, Len, 2);
}
int posix_fallocate64(int Fd, off_t Off, off_t Len) {
    return do_fallocate(Fd, 0, Off, Len, 3);
}

// ------------------------------------------------------------ durability

static int do_sync(int Fd, int Data) {
    pthread_mutex_lock(&gLock);
    int isDir = 0;
    const unsigned long long ino = fd_ino(Fd, &isDir);
    int r;
    if (ino && gDropSync > 0 && ++gSyncs == gDropSync) {
        r = 0; // the planted fault: this flush never happens
    } else {
        r = Data ? REAL(fdatasync)(Fd) : REAL(fsync)(Fd);
        // fdatasync of a file leaves its permissions to chance.
        if (ino && r == 0) log_line("%c\t%llu\n", isDir ? 'D' : Data ? 'Y' : 'S', ino);
    }
    const int err = errno;
    pthread_mutex_unlock(&gLock);
    errno = err;
    return r;
}
int fsync(int Fd) {
    return do_sync(Fd, 0);
}
int fdatasync(int Fd) {
    return do_sync(Fd, 1);
}

void sync(void) {
    pthread_mutex_lock(&gLock);
    REAL(sync)();
    if (gLog >= 0) log_line("A\n");
    pthread_mutex_unlock(&gLock);
}

int syncfs(int Fd) {
    pthread_mutex_lock(&gLock);
    const int r = REAL(syncfs)(Fd);
    const int err = errno;
    if (gLog >= 0 && r == 0) log_line("A\n");
    pthread_mutex_unlock(&gLock);
    errno = err;
    return r;
}

// ------------------------------------------------------------ permissions

static void log_mode(unsigned long long Ino, int IsDir, mode_t Mode) {
    if (Ino && !IsDir) log_line("P\t%llu\t%o\n", Ino, Mode & 07777);
}

int fchmod(int Fd, mode_t Mode) {
    pthread_mutex_lock(&gLock);
    int isDir = 0;
    const unsigned long long ino = fd_ino(Fd, &isDir);
    const int r = REAL(fchmod)(Fd, Mode);
    const int err = errno;
    if (r == 0) log_mode(ino, isDir, Mode);
    pthread_mutex_unlock(&gLock);
    errno = err;
    return r;
}

static int do_chmod(int DirFd, const char* Path, mode_t Mode, int Flags, int At) {
    pthread_mutex_lock(&gLock);
    char abs[PATH_MAX];
    const int w = gLog >= 0 && abs_path(DirFd, Path, abs) == 0 && watched(abs);
    const int r = At ? REAL(fchmodat)(DirFd, Path, Mode, Flags) : REAL(chmod)(Path, Mode);
    const int err = errno;
    struct stat st;
    if (w && r == 0 && lstat(abs, &st) == 0)
        log_mode((unsigned long long)st.st_ino, !S_ISREG(st.st_mode), Mode);
    pthread_mutex_unlock(&gLock);
    errno = err;
    return r;
}
int chmod(const char* Path, mode_t Mode) {
    return do_chmod(AT_FDCWD, Path, Mode, 0, 0);
}
int fchmodat(int DirFd, const char* Path, mode_t Mode, int Flags) {
    return do_chmod(DirFd, Path, Mode, Flags, 1);
}

// ------------------------------------------------------------ names

static int do_mkdir(int DirFd, const char* Path, mode_t Mode, int At) {
    pthread_mutex_lock(&gLock);
    char abs[PATH_MAX];
    const int w = gLog >= 0 && abs_path(DirFd, Path, abs) == 0 && watched(abs);
    const int r = At ? REAL(mkdirat)(DirFd, Path, Mode) : REAL(mkdir)(Path, Mode);
    const int err = errno;
    struct stat st;
    if (w && r == 0 && stat(abs, &st) == 0)
        log_line("M\t%llu\t%llu\t%s\n", (unsigned long long)st.st_ino, parent_ino(abs),
                 watched(abs));
    pthread_mutex_unlock(&gLock);
    errno = err;
    return r;
}
int mkdir(const char* Path, mode_t Mode) {
    return do_mkdir(AT_FDCWD, Path, Mode, 0);
}
int mkdirat(int DirFd, const char* Path, mode_t Mode) {
    return do_mkdir(DirFd, Path, Mode, 1);
}

static int do_unlink(int DirFd, const char* Path, int Flags, int Which) {
    pthread_mutex_lock(&gLock);
    char abs[PATH_MAX];
    struct stat st;
    const int w =
        gLog >= 0 && abs_path(DirFd, Path, abs) == 0 && watched(abs) && lstat(abs, &st) == 0;
    const unsigned long long dir = w ? parent_ino(abs) : 0;
    int r;
    switch (Which) {
    case 0:
        r = REAL(unlink)(Path);
        break;
    case 1:
        r = REAL(rmdir)(Path);
        break;
    default:
        r = REAL(unlinkat)(DirFd, Path, Flags);
        break;
    }
    const int err = errno;
    if (w && r == 0)
        log_line("U\t%llu\t%llu\t%s\n", (unsigned long long)st.st_ino, dir, watched(abs));
    pthread_mutex_unlock(&gLock);
    errno = err;
    return r;
}
int unlink(const char* Path) {
    return do_unlink(AT_FDCWD, Path, 0, 0);
}
int rmdir(const char* Path) {
    return do_unlink(AT_FDCWD, Path, AT_REMOVEDIR, 1);
}
int unlinkat(int DirFd, const char* Path, int Flags) {
    return do_unlink(DirFd, Path, Flags, 2);
}

static int do_link(int OldDir, const char* Old, int NewDir, const char* New, int Flags, int At) {
    pthread_mutex_lock(&gLock);
    char abs[PATH_MAX];
    const int w = gLog >= 0 && abs_path(NewDir, New, abs) == 0 && watched(abs);
    const int r = At ? REAL(linkat)(OldDir, Old, NewDir, New, Flags) : REAL(link)(Old, New);
    const int err = errno;
    struct stat st;
    if (w && r == 0 && lstat(abs, &st) == 0)
        log_line("L\t%llu\t%llu\t%s\n", (unsigned long long)st.st_ino, parent_ino(abs),
                 watched(abs));
    pthread_mutex_unlock(&gLock);
    errno = err;
    return r;
}
int link(const char* Old, const char* New) {
    return do_link(AT_FDCWD, Old, AT_FDCWD, New, 0, 0);
}
int linkat(int OldDir, const char* Old, int NewDir, const char* New, int Flags) {
    return do_link(OldDir, Old, NewDir, New, Flags, 1);
}

static int do_rename(int OldDir, const char* Old, int NewDir, const char* New, unsigned Flags,
                     int Which) {
    pthread_mutex_lock(&gLock);
    char from[PATH_MAX], to[PATH_MAX];
    struct stat st;
    int wFrom = 0, wTo = 0;
    if (gLog >= 0 && abs_path(OldDir, Old, from) == 0 && abs_path(NewDir, New, to) == 0) {
        wFrom = watched(from) != NULL && lstat(from, &st) == 0;
        wTo = watched(to) != NULL;
    }
    const unsigned long long d1 = wFrom ? parent_ino(from) : 0, d2 = wTo ? parent_ino(to) : 0;
    int r;
    switch (Which) {
    case 0:
        r = REAL(rename)(Old, New);
        break;
    case 1:
        r = REAL(renameat)(OldDir, Old, NewDir, New);
        break;
    default:
        r = REAL(renameat2)(OldDir, Old, NewDir, New, Flags);
        break;
    }
    const int err = errno;
    if (r == 0 && wFrom && wTo)
        log_line("R\t%llu\t%llu\t%llu\t%u\t%s\t%s\n", (unsigned long long)st.st_ino, d1, d2, Flags,
                 watched(from), watched(to));
    else if (r == 0 && (wFrom || wTo))
        log_line("X\trename across the watched folder's edge\n");
    pthread_mutex_unlock(&gLock);
    errno = err;
    return r;
}
int rename(const char* Old, const char* New) {
    return do_rename(AT_FDCWD, Old, AT_FDCWD, New, 0, 0);
}
int renameat(int OldDir, const char* Old, int NewDir, const char* New) {
    return do_rename(OldDir, Old, NewDir, New, 0, 1);
}
int renameat2(int OldDir, const char* Old, int NewDir, const char* New, unsigned int Flags) {
    return do_rename(OldDir, Old, NewDir, New, Flags, 2);
}
