// Plain loops that the compiler vectorises are compiled again for AVX2 and
// AVX-512 on x86-64, and the widest the processor runs is picked at load
// time.  Elsewhere they are compiled once.
#pragma once

// Not under ThreadSanitizer: the clones' resolver runs while the library is
// relocated, before the sanitizer's run time is set up, and its instrumented
// code crashes the process at load.
#if defined(__x86_64__) && defined(__GNUC__) && defined(__ELF__) && !defined(__SANITIZE_THREAD__)
#define VEDRANO_WIDE_LOOPS                                                                         \
    __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#define VEDRANO_INLINE_LOOP __attribute__((always_inline)) inline
#else
#define VEDRANO_WIDE_LOOPS
#define VEDRANO_INLINE_LOOP inline
#endif
