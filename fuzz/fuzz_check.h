// Checks for the fuzz targets: a failed check prints where and why and
// aborts, in libFuzzer builds and in the plain replay builds alike (assert
// would vanish under NDEBUG).

#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)
