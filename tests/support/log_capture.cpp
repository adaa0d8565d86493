/*
 * Passes each text from the installed sink into one process-wide state, which the LogCapture
 * methods read back; the object itself holds no data. The sink extracts the text, checks its
 * shape, then counts it and, when lines are kept, stores it. Clearing resets the lines and the
 * count but leaves the two misuse tallies running from one capture to the next.
 */
#include "support/log_capture.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace orrim_test {
namespace {

// The sink is a plain function, so the capture's state is the process's.
struct Captured {
    OnMisuse on_misuse = OnMisuse::record;
    LogCapture::Keep keep = LogCapture::Keep::lines;
    std::vector<std::string> lines;
    int count = 0;
    int other_formats = 0;
    int malformed = 0;
};

Captured &captured() {
    static Captured state;
    return state;
}

bool is_tagged_line(const std::string &text) {
    return text.size() >= 2 && text.front() == '[' && text.back() == '\n';
}

// Measures first, then prints. Each pass uses up its argument list, so measuring works on a copy
// and leaves the caller's for printing.
std::string formatted(const char *format, va_list arguments) {
    va_list measuring;
    va_copy(measuring, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    if (length <= 0) {
        return {};
    }
    // One byte more for the terminator that vsnprintf writes: a 5-character text is printed into 6
    // bytes, and pop_back returns it to 5.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, arguments);
    text.pop_back();
    return text;
}

int sink(const char *format, ...) {
    Captured &state = captured();
    va_list arguments;
    va_start(arguments, format);
    std::string text;
    if (std::strcmp(format, "%s") == 0) {
        text = va_arg(arguments, const char *);
    } else {
        // Counted before the report, which does not return under OnMisuse::abort.
        ++state.other_formats;
        report_misuse(state.on_misuse, "log sink called with a format other than \"%s\"");
        text = formatted(format, arguments);
    }
    va_end(arguments);
    // An empty text from formatted() fails here too, so one call can raise both tallies.
    if (!is_tagged_line(text)) {
        ++state.malformed;
        report_misuse(state.on_misuse, "log text is not one \"[name] ...\\n\" line");
    }
    ++state.count;
    // Taken before the move below gives the text away.
    const int length = static_cast<int>(text.size());
    if (state.keep == LogCapture::Keep::lines) {
        state.lines.push_back(std::move(text));
    }
    return length;
}

// "[net] up\n" becomes "up"; without a "] " the opening bracket stays.
std::string without_tag_and_newline(std::string line) {
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    if (!line.empty() && line.front() == '[') {
        const size_t end = line.find("] ");
        if (end != std::string::npos) {
            line.erase(0, end + 2);
        }
    }
    return line;
}

}  // namespace

LogCapture::LogCapture(int level, OnMisuse on_misuse, Keep keep) {
    Captured &state = captured();
    state.on_misuse = on_misuse;
    state.keep = keep;
    // Policy and storage are ready before the sink goes in, so the first message already falls
    // under them.
    clear();
    orrim_log_level(level);
    orrim_set_printf_function(&sink);
}

LogCapture::~LogCapture() {
    orrim_set_printf_function(nullptr);
    orrim_log_level(ORRIM_LOG_LEVEL_NONE);
    clear();
}

const std::vector<std::string> &LogCapture::lines() const { return captured().lines; }

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> texts;
    for (const std::string &line : captured().lines) {
        texts.push_back(without_tag_and_newline(line));
    }
    return texts;
}

bool LogCapture::contains(const std::string &line) const {
    const std::vector<std::string> &lines = captured().lines;
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool LogCapture::mentions(const std::string &text) const {
    const std::vector<std::string> &lines = captured().lines;
    return std::any_of(lines.begin(), lines.end(), [&text](const std::string &line) {
        return line.find(text) != std::string::npos;
    });
}

int LogCapture::count() const { return captured().count; }

void LogCapture::clear() {
    captured().lines.clear();
    captured().count = 0;
}

int LogCapture::calls_with_other_format() { return captured().other_formats; }

int LogCapture::malformed_lines() { return captured().malformed; }

}  // namespace orrim_test
