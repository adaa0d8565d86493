// The capturing log sink of the tests, the fuzz targets and the Wireshark
// tools. While a LogCapture lives it is the library's printf sink and the
// log level is the one it was made with; on destruction the standard sink
// and ORRIM_LOG_LEVEL_NONE come back. The sink is process-wide, so only one
// LogCapture may live at a time.
//
// Every message is counted and, unless the capture keeps counts only, kept
// as the text the library printed. Each call is checked for the shape the
// library promises: the format "%s" and a text that is one tagged line,
// "[name] ...\n". A call of another shape is misuse (see misuse.h): recorded
// in calls_with_other_format() or malformed_lines(), or fatal. Texts of
// other formats are still formatted and kept, so a test can show them.

#pragma once

#include <orrim.h>

#include <string>
#include <vector>

#include "support/misuse.h"

namespace orrim_test {

class LogCapture {
public:
    enum class Keep {
        lines,  // every text, for lines(), messages() and contains()
        count,  // counts only, for runs that log without end
    };

    explicit LogCapture(int level = ORRIM_LOG_LEVEL_DEBUG, OnMisuse on_misuse = OnMisuse::record,
                        Keep keep = Keep::lines);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // The texts as printed, newline included.
    const std::vector<std::string> &lines() const;
    // The texts without the "[name] " that opens them and the newline that
    // ends them: what the message says.
    std::vector<std::string> messages() const;
    bool contains(const std::string &line) const;
    // Whether any text holds `text` anywhere.
    bool mentions(const std::string &text) const;
    // Messages since construction or the last clear().
    int count() const;
    void clear();

    // Calls, process-wide, whose format was not "%s".
    static int calls_with_other_format();
    // Texts, process-wide, that were not one tagged line.
    static int malformed_lines();
};

}  // namespace orrim_test
