/* Counts the calls to malloc (operator new included) of a whole process and
 * prints the count on standard error at exit.  Preloaded by
 * scripts/bench-pipeline.sh to show what a frame costs in allocations:
 *   cc -O2 -shared -fPIC bench/malloc_count.c -o malloc_count.so
 *   LD_PRELOAD=./malloc_count.so PROGRAM ... */
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);

static atomic_long calls;

void *malloc(size_t size) {
    atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
    return __libc_malloc(size);
}

__attribute__((destructor)) static void report(void) {
    char line[64];
    const int n = snprintf(line, sizeof line, "mallocs %ld\n", (long)atomic_load(&calls));
    if (n > 0)
        (void)!write(2, line, (size_t)n);
}
