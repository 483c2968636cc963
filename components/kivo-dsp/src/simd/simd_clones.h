#pragma once
// KIVO_AVX2_CLONES builds a function for AVX2 as well as for the baseline and picks the copy when
// the program loads (GCC's target_clones: an ifunc whose resolver the loader runs before main).
// ThreadSanitizer's runtime is not set up yet when the loader runs those resolvers, and every
// program would die before main; a ThreadSanitizer build (KIVO_NO_TARGET_CLONES) keeps the
// baseline copy only. So does a clang build (the fuzz tree, built to find faults rather than for
// speed): clang refuses to clone a function that its file has already called, as a member
// function defined after its callers is.
#if defined(KIVO_NO_TARGET_CLONES) || defined(__clang__)
#define KIVO_AVX2_CLONES
#else
#define KIVO_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#endif
