/* LD_PRELOAD counter for tests: counts the heap allocations of the process; SIGUSR2 writes
 * "allocations <n>" on standard error. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdatomic.h>
#include <unistd.h>

/* glibc's own entry points: reserved names, but calling them is the point. */
extern void* __libc_malloc(size_t);           /* NOLINT(bugprone-reserved-identifier) */
extern void* __libc_calloc(size_t, size_t);   /* NOLINT(bugprone-reserved-identifier) */
extern void* __libc_realloc(void*, size_t);   /* NOLINT(bugprone-reserved-identifier) */
extern void* __libc_memalign(size_t, size_t); /* NOLINT(bugprone-reserved-identifier) */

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

/* Formats by hand: snprintf is not async-signal-safe. */
static void report(int sig) {
    (void)sig;
    static const char prefix[] = "allocations ";
    char line[64];
    char digits[24];
    long n = atomic_load(&allocations);
    int d = 0;
    do {
        digits[d++] = (char)('0' + n % 10);
        n /= 10;
    } while (n > 0 && d < (int)sizeof digits);
    size_t k = sizeof prefix - 1;
    for (size_t i = 0; i < k; ++i) line[i] = prefix[i];
    while (d > 0) line[k++] = digits[--d];
    line[k++] = '\n';
    if (write(2, line, k) < 0) {
    }
}

__attribute__((constructor)) static void start(void) {
    signal(SIGUSR2, report);
}
