#pragma once
// KIVO_AVX2_CLONES builds a function for AVX2 as well as for the baseline and picks the copy when
// the program loads (GCC's target_clones: an ifunc whose resolver the loader runs before main).
// ThreadSanitizer's runtime is not set up yet when the loader runs those resolvers, and every
// program would die before main; a ThreadSanitizer build (KIVO_NO_TARGET_CLONES) keeps the
// baseline copy only.
#if defined(KIVO_NO_TARGET_CLONES)
#define KIVO_AVX2_CLONES
#else
#define KIVO_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#endif
