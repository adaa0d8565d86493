// How a support fixture answers misuse by the code under test, such as a free
// of a block it never handed out or a log line of the wrong shape.
//
//   record  keep a count (and, where it says so, a description) for the
//           caller to check: tests turn it into an expectation, orrim-soak
//           into a verification failure.
//   abort   print "orrim test support: check failed: WHAT" to standard error
//           and abort at once: fuzz targets, whose input is then the finding.

#pragma once

namespace orrim_test {

enum class OnMisuse { record, abort };

// Under OnMisuse::abort prints `what` as above and aborts; else does nothing.
void report_misuse(OnMisuse policy, const char *what);

}  // namespace orrim_test
