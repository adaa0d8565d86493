// A capturing log sink for tests: while a LogCapture lives, every message
// the library prints is kept as one string, and the log level is the one
// the capture was made with.

#pragma once

#include <orrim.h>

#include <algorithm>
#include <cstdarg>
#include <string>
#include <vector>

namespace orrim_test {

class LogCapture {
public:
    explicit LogCapture(int level = ORRIM_LOG_LEVEL_DEBUG) {
        messages().clear();
        orrim_log_level(level);
        orrim_set_printf_function(&LogCapture::sink);
    }
    ~LogCapture() {
        orrim_set_printf_function(nullptr);
        orrim_log_level(ORRIM_LOG_LEVEL_NONE);
        messages().clear();
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    const std::vector<std::string> &lines() const { return messages(); }
    void clear() { messages().clear(); }
    bool contains(const std::string &line) const {
        return std::find(messages().begin(), messages().end(), line) != messages().end();
    }
    // The formats the sink was called with; the library always passes "%s".
    static int calls_with_other_format() { return other_formats(); }

private:
    static std::vector<std::string> &messages() {
        static std::vector<std::string> stored;
        return stored;
    }
    static int &other_formats() {
        static int count = 0;
        return count;
    }
    static int sink(const char *format, ...) {
        if (std::string(format) != "%s") {
            ++other_formats();
        }
        va_list arguments;
        va_start(arguments, format);
        const char *text = va_arg(arguments, const char *);
        va_end(arguments);
        messages().emplace_back(text);
        return 0;
    }
};

}  // namespace orrim_test
