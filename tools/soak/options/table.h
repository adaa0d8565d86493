// The table of orrim-soak's options: one row per option, which parsing,
// --help, the JSON echo and the two-process hand-over all read
// (options.cpp). Its rows are in table.cpp.

#pragma once

#include <string>
#include <variant>
#include <vector>

#include "options/options.h"

namespace soak::option_rows {

// The sections of --help, in its order, and their titles.
enum class Group { run, two_process, clients, messages, link, load, library };
constexpr const char *kGroupTitles[] = {
    "Run:",
    "Two processes (the link settings below are off unless given; the load and\n"
    "library settings are the --connect side's, and the listener takes them):",
    "Many peers (the link settings below are off unless given):",
    "Messages:",
    "Link (each direction):",
    "Load:",
    "Library settings:",
};

// What an option's value sets: a flag, a number, a whole number, the seed,
// a file name, or a two-process mode with its address; --help sets nothing.
struct Help {};
using Field = std::variant<bool Options::*, double Options::*, int Options::*, int64_t Options::*,
                           uint64_t Options::*, std::string Options::*, Mode, Help>;

// Roles in a run with another process (bits).
constexpr unsigned kLink = 1;  // a link impairment: off in a two-process or load run unless given
constexpr unsigned kPeer = 2;  // the --connect side's choice, which the listener takes

struct OptionRow {
    const char *name;
    const char *value;  // in the help; null for an option that takes none
    Group group;
    std::string help;  // its lines; '%' stands for the default
    Field field;
    double low = 0;  // the range of a number or a whole number
    double high = 0;
    const char *json = nullptr;  // the key of the JSON echo; null: not echoed
    unsigned roles = 0;
    bool Options::*given = nullptr;  // set once the option is given
};

// Every option, in the order of --help.
const std::vector<OptionRow> &option_table();

}  // namespace soak::option_rows
