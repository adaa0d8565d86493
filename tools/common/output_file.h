// Output files of the tools (reports, charts, captures), opened and written
// with stdio.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace orrim_tools {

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

// Whether a file can be written at `path`, found out before a run rather
// than after it: a file that did not exist is created and removed again.
// False, with "cannot write <path>: <reason>" in `error`, otherwise.
inline bool can_write_file(const std::string &path, std::string &error) {
    struct stat status {};
    const bool existed = stat(path.c_str(), &status) == 0;
    if (existed && S_ISDIR(status.st_mode)) {
        error = "cannot write " + path + ": it is a directory";
        return false;
    }
    std::FILE *file = std::fopen(path.c_str(), "a");
    if (file == nullptr) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    std::fclose(file);
    if (!existed) {
        unlink(path.c_str());
    }
    return true;
}

}  // namespace orrim_tools
