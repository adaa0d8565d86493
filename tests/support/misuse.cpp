/*
 * Ends the process on misuse under the abort policy; otherwise returns, leaving counting to
 * callers.
 */
#include "support/misuse.h"

#include <cstdio>
#include <cstdlib>

namespace orrim_test {

void report_misuse(OnMisuse policy, const char *what) {
    if (policy != OnMisuse::abort) {
        return;
    }
    std::fprintf(stderr, "orrim test support: check failed: %s\n", what);
    std::abort();
}

}  // namespace orrim_test
