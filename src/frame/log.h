// Internal logging helpers: the level test that every message makes before
// anything is formatted.

#pragma once

#include <orrim.h>

namespace orrim::detail {

extern int log_level;

inline bool log_enabled(int level) { return level <= log_level; }

}  // namespace orrim::detail

// Logs only when the level is enabled, so that disabled messages do not even
// evaluate their arguments' formatting call.
#define ORRIM_LOG(level, ...)                      \
    do {                                           \
        if (::orrim::detail::log_enabled(level)) { \
            orrim_printf((level), __VA_ARGS__);    \
        }                                          \
    } while (0)
