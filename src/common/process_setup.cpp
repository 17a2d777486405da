/*
 * Adjusts two process-wide resources, the open-file limit and glibc's malloc thresholds, through
 * POSIX rlimits and mallopt.
 */
#include "common/process_setup.h"

#include <malloc.h>
#include <sys/resource.h>

namespace tavori {

size_t raise_descriptor_limit() {
    rlimit lim{};
    // When the limit cannot be read, 1,024 is assumed.
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &raised);  // refused (an infinite hard limit): keep it
    }
    return descriptor_limit();
}

size_t descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
    // An infinite soft limit is reported as 2^20, that is 1,048,576.
    return lim.rlim_cur == RLIM_INFINITY ? static_cast<size_t>(1) << 20
                                         : static_cast<size_t>(lim.rlim_cur);
}

// Setting M_MMAP_THRESHOLD explicitly stops glibc from adjusting it on its own; the heap top is
// trimmed only above 64 MiB free.
void tune_allocator() {
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace tavori
