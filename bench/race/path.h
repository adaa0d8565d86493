// The race's network path, built and removed through tools/netns/path.sh:
// namespaces NAME-a and NAME-b, delay by wirefilter, loss and counters by
// nftables on each namespace's input hook, for UDP and TCP alike.

#ifndef ORRIM_RACE_PATH_H
#define ORRIM_RACE_PATH_H

#include <cstdint>
#include <string>

namespace orrim_race {

struct path_counters {
    uint64_t seen_packets = 0;
    uint64_t dropped_packets = 0;
    uint64_t seen_bytes = 0;  // IP bytes, the dropped ones included
};

class netns_path {
public:
    netns_path(std::string script, std::string name);
    ~netns_path() { down(); }
    netns_path(const netns_path &) = delete;
    netns_path &operator=(const netns_path &) = delete;

    // Builds the path; on failure removes what was made and returns false.
    bool up(int delay_ms, int loss_percent);
    // Removes everything up made; does nothing when the path is down.
    void down();
    // Both namespaces' counters added up; false when they cannot be read.
    bool counters(path_counters *total) const;
    // The file that setns takes for side 'a' or 'b'.
    std::string namespace_file(char side) const;
    // down() from a signal handler: only async-signal-safe calls.
    static void down_from_signal();

private:
    std::string script_;
    std::string name_;
    bool is_up_ = false;
};

}  // namespace orrim_race

#endif  // ORRIM_RACE_PATH_H
