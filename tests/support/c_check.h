/* The check of the C test programs: a failed condition is printed with its
 * place and counted in `failures`; the program reports the count at the
 * end. For one translation unit per program. */

#ifndef ORRIM_TEST_C_CHECK_H
#define ORRIM_TEST_C_CHECK_H

#include <stdio.h>

static int failures = 0;

#define CHECK(condition)                                                         \
    do {                                                                         \
        if (!(condition)) {                                                      \
            printf("%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                          \
        }                                                                        \
    } while (0)

#endif /* ORRIM_TEST_C_CHECK_H */
