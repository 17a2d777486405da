/* LD_PRELOAD fault for tests: every read(2) of the file named by TAVORI_EIO_PATH (an
 * absolute path as the program opens it) fails with EIO, as a failing disk would. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define MAX_FD 65536
static atomic_bool failing[MAX_FD];

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);

static int noted(int fd, const char* path) {
    const char* target = getenv("TAVORI_EIO_PATH");
    if (fd >= 0 && fd < MAX_FD)
        atomic_store(&failing[fd], target && path && strcmp(path, target) == 0);
    return fd;
}

/* The mode argument exists only with O_CREAT or O_TMPFILE. The macro's arguments are names
 * (a parameter, a new variable), never expressions. */
/* NOLINTBEGIN(bugprone-macro-parentheses) */
#define MODE_ARG(flags, mode)              \
    mode_t mode = 0;                       \
    if ((flags) & (O_CREAT | O_TMPFILE)) { \
        va_list ap;                        \
        va_start(ap, flags);               \
        mode = va_arg(ap, mode_t);         \
        va_end(ap);                        \
    }
/* NOLINTEND(bugprone-macro-parentheses) */

int open(const char* path, int flags, ...) {
    MODE_ARG(flags, mode);
    return noted(((open_fn)dlsym(RTLD_NEXT, "open"))(path, flags, mode), path);
}

int open64(const char* path, int flags, ...) {
    MODE_ARG(flags, mode);
    return noted(((open_fn)dlsym(RTLD_NEXT, "open64"))(path, flags, mode), path);
}

int openat(int dir, const char* path, int flags, ...) {
    MODE_ARG(flags, mode);
    return noted(((openat_fn)dlsym(RTLD_NEXT, "openat"))(dir, path, flags, mode), path);
}

int openat64(int dir, const char* path, int flags, ...) {
    MODE_ARG(flags, mode);
    return noted(((openat_fn)dlsym(RTLD_NEXT, "openat64"))(dir, path, flags, mode), path);
}

ssize_t read(int fd, void* buf, size_t n) {
    static ssize_t (*real)(int, void*, size_t);
    if (!real) real = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    if (fd >= 0 && fd < MAX_FD && atomic_load(&failing[fd])) {
        errno = EIO;
        return -1;
    }
    return real(fd, buf, n);
}
