// A main() for builds without libFuzzer: runs a fuzz target once on every
// file named on the command line or found in a directory named there (files
// whose names begin with '.' are skipped), each from an exactly sized heap
// copy, as libFuzzer would pass it. A path that does not exist fails the run,
// except one given after "--optional".

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

namespace fs = std::filesystem;

bool run_file(const fs::path &path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    const std::vector<char> contents((std::istreambuf_iterator<char>(file)),
                                     std::istreambuf_iterator<char>());
    // Exactly sized, so that a read past the end is a read outside the block.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[contents.size() == 0 ? 1 : contents.size()]);
    std::memcpy(copy.get(), contents.data(), contents.size());
    LLVMFuzzerTestOneInput(copy.get(), contents.size());
    return true;
}

bool hidden(const fs::path &path) { return path.filename().string().rfind('.', 0) == 0; }

}  // namespace

int main(int argc, char **argv) {
    int runs = 0;
    bool optional = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--optional") {
            optional = true;
            continue;
        }
        const fs::path path(argument);
        std::error_code error;
        if (!fs::exists(path, error)) {
            if (optional) {
                continue;
            }
            std::fprintf(stderr, "no such input: %s\n", argument.c_str());
            return 1;
        }
        std::vector<fs::path> files;
        if (fs::is_directory(path)) {
            for (const auto &entry : fs::directory_iterator(path)) {
                if (entry.is_regular_file() && !hidden(entry.path())) {
                    files.push_back(entry.path());
                }
            }
            std::sort(files.begin(), files.end());
        } else {
            files.push_back(path);
        }
        for (const fs::path &file : files) {
            if (!run_file(file)) {
                return 1;
            }
            ++runs;
        }
    }
    std::printf("%d inputs ran\n", runs);
    return runs > 0 ? 0 : 1;
}
