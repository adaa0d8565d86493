// The contenders of the race, in the order of the table, and whether each
// can run on this machine.

#include <cstdlib>
#include <fstream>

#include "race.h"

namespace orrim_race {

namespace {

constexpr const char *kCongestionList = "/proc/sys/net/ipv4/tcp_available_congestion_control";

bool congestion_listed(const char *name) {
    std::ifstream file(kCongestionList);
    std::string word;
    while (file >> word) {
        if (word == name) {
            return true;
        }
    }
    return false;
}

}  // namespace

const std::vector<contender> &contenders() {
    static const std::vector<contender> all = {
        {"orrim", "orrim, defaults", contender_kind::orrim, 0, nullptr, "#1f77b4"},
        {"orrim-low-latency", "orrim, redundant_copies 3", contender_kind::orrim, 3, nullptr,
         "#17becf"},
        {"enet", "ENet, reliable", contender_kind::enet, 0, nullptr, "#2ca02c"},
        {"tcp-bbr", "TCP_NODELAY, bbr", contender_kind::tcp, 0, "bbr", "#d62728"},
        {"tcp-cubic", "TCP_NODELAY, cubic", contender_kind::tcp, 0, "cubic", "#ff7f0e"},
    };
    return all;
}

bool contender_available(const contender &who, std::string *why) {
    if (who.kind == contender_kind::enet) {
#ifdef ORRIM_RACE_HAVE_ENET
        return true;
#else
        *why = "ENet was not found when this program was built (Debian: libenet-dev)";
        return false;
#endif
    }
    if (who.kind != contender_kind::tcp || congestion_listed(who.congestion)) {
        return true;
    }
    // The module may be there but not loaded (bbr usually is a module).
    const std::string load = std::string("modprobe tcp_") + who.congestion + " 2>/dev/null";
    if (std::system(load.c_str()) == 0 && congestion_listed(who.congestion)) {
        return true;
    }
    *why = std::string("congestion control ") + who.congestion + " is not available (" +
           kCongestionList + ")";
    return false;
}

}  // namespace orrim_race
