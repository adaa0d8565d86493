// The network path through tools/netns/path.sh. The script's down is
// called on every way out: the destructor, an error, and a fatal signal
// (through the argument vector kept for it, so that the handler needs no
// allocation).

#include "path.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace orrim_race {

namespace {

// An absolute path, since execv in down_from_signal does no PATH search.
constexpr const char *kShell = "/bin/bash";

// What down_from_signal runs: bash SCRIPT down NAME.
char g_signal_script[4096];
char g_signal_name[256];
// Set once both buffers are filled. There is one set for the process, so the latest up decides
// what a signal removes.
volatile sig_atomic_t g_signal_armed = 0;

// Makes one literal shell word: it's becomes 'it'\''s', each inner quote closing the string,
// adding an escaped quote and reopening it.
std::string quoted(const std::string &word) {
    std::string text = "'";
    for (char c : word) {
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return text + "'";
}

// Returns the raw status of std::system, which is 0 only when the script ran and exited with 0.
int run_script(const std::string &arguments) {
    const std::string command = std::string(kShell) + " " + arguments;
    return std::system(command.c_str());
}

}  // namespace

netns_path::netns_path(std::string script, std::string name)
    : script_(std::move(script)), name_(std::move(name)) {}

bool netns_path::up(int delay_ms, int loss_percent) {
    down();
    std::snprintf(g_signal_script, sizeof g_signal_script, "%s", script_.c_str());
    std::snprintf(g_signal_name, sizeof g_signal_name, "%s", name_.c_str());
    g_signal_armed = 1;
    // Set before the script runs, so that down() after a failed or half-finished build does not
    // return early.
    is_up_ = true;
    const std::string arguments =
        quoted(script_) + " up " + quoted(name_) + " --delay " + std::to_string(delay_ms) +
        " --loss " + std::to_string(loss_percent) + " --loss-protocols udp,tcp --static-neighbours";
    if (run_script(arguments) != 0) {
        std::fprintf(stderr, "orrim_race: %s up failed\n", script_.c_str());
        down();
        return false;
    }
    return true;
}

void netns_path::down() {
    if (!is_up_) {
        return;
    }
    // The flags are cleared only afterwards, so a signal during the removal still finds the
    // handler armed.
    run_script(quoted(script_) + " down " + quoted(name_));
    is_up_ = false;
    g_signal_armed = 0;
}

bool netns_path::counters(path_counters *total) const {
    *total = path_counters{};
    for (const char *side : {"a", "b"}) {
        const std::string command = std::string(kShell) + " " + quoted(script_) + " counters " +
                                    quoted(name_) + " " + side + " --bytes";
        FILE *pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) {
            return false;
        }
        unsigned long long seen = 0;
        unsigned long long dropped = 0;
        unsigned long long seen_bytes = 0;
        // Read to check that the line has four fields, but not added up: seen_bytes already
        // includes the dropped ones.
        unsigned long long dropped_bytes = 0;
        const int fields =
            std::fscanf(pipe, "%llu %llu %llu %llu", &seen, &dropped, &seen_bytes, &dropped_bytes);
        // pclose comes first in the condition, so the child is reaped even when the fields are
        // wrong.
        if (pclose(pipe) != 0 || fields != 4) {
            return false;
        }
        total->seen_packets += seen;
        total->dropped_packets += dropped;
        total->seen_bytes += seen_bytes;
    }
    return true;
}

std::string netns_path::namespace_file(char side) const {
    return "/run/netns/" + name_ + "-" + side;
}

void netns_path::down_from_signal() {
    if (g_signal_armed == 0) {
        return;
    }
    // Disarmed before the fork, so that a second signal does not start another removal.
    g_signal_armed = 0;
    const pid_t child = fork();
    if (child == 0) {
        char shell[] = "bash";
        char down_word[] = "down";
        char *arguments[] = {shell, g_signal_script, down_word, g_signal_name, nullptr};
        execv(kShell, arguments);
        // _exit skips the exit handlers and stdio buffers copied from the parent.
        _exit(127);
    }
    if (child > 0) {
        int status = 0;
        // Waits so that the removal has ended before the handler returns.
        waitpid(child, &status, 0);
    }
}

}  // namespace orrim_race
