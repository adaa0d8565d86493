// Collects the library's log messages, so that a program can compare what a
// reader refused with what the dissector says. Messages lose the "[name] "
// that begins them and the newline that ends them.
#pragma once

#include <orrim.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace capture {

inline std::vector<std::string> &logged() {
    static std::vector<std::string> lines;
    return lines;
}

inline int collect_log(const char *format, ...) {
    char text[4096];
    va_list arguments;
    va_start(arguments, format);
    const int written = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    std::string line = text;
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    if (!line.empty() && line.front() == '[') {
        const size_t end = line.find("] ");
        if (end != std::string::npos) {
            line.erase(0, end + 2);
        }
    }
    logged().push_back(line);
    return written;
}

// Routes every library message at every level into logged().
inline void start_collecting() {
    orrim_set_printf_function(&collect_log);
    orrim_log_level(ORRIM_LOG_LEVEL_DEBUG);
    logged().clear();
}

}  // namespace capture
