// Process-wide state of the library: the log level, the two log sinks and
// the assertion hook, plus the version query, the default allocator pair and
// the bounded copy.

#include "frame/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orrim::detail {

int log_level = ORRIM_LOG_LEVEL_NONE;

}  // namespace orrim::detail

namespace {

orrim_printf_function_t log_sink = std::printf;

// The non-variadic sink; while set it takes every message in place of
// log_sink, so that a foreign caller's function never meets "..." at all.
orrim_log_function_t log_function = nullptr;
void *log_function_context = nullptr;

// The report must survive a process whose standard output is a pipe or a
// file, where stdio holds it in a buffer that the trap would discard.
void default_assert_handler(const char *condition, const char *function, const char *file,
                            int line) {
    std::printf("assert failed: ( %s ), function %s, file %s, line %d\n", condition, function, file,
                line);
    std::fflush(stdout);
    __builtin_trap();
}

}  // namespace

extern "C" {

ORRIM_API orrim_assert_function_t orrim_assert_function = default_assert_handler;

ORRIM_API int orrim_version_number(void) { return ORRIM_VERSION_NUMBER; }

ORRIM_API const char *orrim_version_string(void) { return ORRIM_VERSION_STRING; }

ORRIM_API int orrim_init(void) { return ORRIM_OK; }

ORRIM_API void orrim_term(void) {}

ORRIM_API void orrim_log_level(int level) { orrim::detail::log_level = level; }

ORRIM_API void orrim_set_printf_function(orrim_printf_function_t function) {
    log_sink = function != nullptr ? function : std::printf;
}

ORRIM_API void orrim_set_log_function(orrim_log_function_t function, void *context) {
    log_function = function;
    log_function_context = function != nullptr ? context : nullptr;
}

ORRIM_API void orrim_set_assert_function(orrim_assert_function_t function) {
    orrim_assert_function = function != nullptr ? function : default_assert_handler;
}

ORRIM_API void orrim_printf(int level, const char *format, ...) {
    if (!orrim::detail::log_enabled(level)) {
        return;
    }
    char text[ORRIM_LOG_BUFFER_BYTES];
    va_list arguments;
    va_start(arguments, format);
    // va_start above initialises the list; the analyser misses it.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (log_function != nullptr) {
        log_function(log_function_context, level, text);
        return;
    }
    log_sink("%s", text);
}

ORRIM_API void *orrim_default_allocate_function(void * /*allocator_context*/, uint64_t bytes) {
    return std::malloc(bytes);
}

ORRIM_API void orrim_default_free_function(void * /*allocator_context*/, void *pointer) {
    std::free(pointer);
}

ORRIM_API void orrim_copy_string(char *dest, const char *source, uint64_t dest_size) {
    if (dest_size == 0) {
        return;
    }
    std::memset(dest, 0, dest_size);
    for (uint64_t i = 0; i + 1 < dest_size && source[i] != '\0'; ++i) {
        dest[i] = source[i];
    }
}

}  // extern "C"
