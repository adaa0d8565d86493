// Output files of the soak tool, opened and written with stdio.
#pragma once

#include <cstdio>
#include <string>

namespace soak {

// Closes a file that was written to. A failed write or close gives false and
// "cannot write <path>" in `error`.
inline bool close_written_file(std::FILE *file, const std::string &path, std::string &error) {
    const bool written = std::ferror(file) == 0;
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace soak
