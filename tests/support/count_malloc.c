/* LD_PRELOAD counter for tests: counts the heap allocations of the process; SIGUSR2 writes
 * "allocations <n>" on standard error. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

static atomic_long allocations;

void* malloc(size_t n) {
    atomic_fetch_add(&allocations, 1);
    return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
    atomic_fetch_add(&allocations, 1);
    return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
    atomic_fetch_add(&allocations, 1);
    return __libc_realloc(p, n);
}
void* memalign(size_t a, size_t n) {
    atomic_fetch_add(&allocations, 1);
    return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) {
    return memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
    *out = memalign(a, n);
    return *out ? 0 : 12;
}

static void report(int sig) {
    (void)sig;
    char line[64];
    int k = snprintf(line, sizeof line, "allocations %ld\n", atomic_load(&allocations));
    if (write(2, line, (size_t)k) < 0) {
    }
}

__attribute__((constructor)) static void start(void) {
    signal(SIGUSR2, report);
}
