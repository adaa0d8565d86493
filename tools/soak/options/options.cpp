/*
 * Turns command line text into Options, and Options back into help, report entries and settings
 * for a peer, all driven by the rows of one option table. parse_options lets getopt find the row,
 * and apply_option stores the value according to the type of the row's field. Once all options are
 * read, link impairments that were not asked for are cleared where the mode demands it, and
 * check_combination judges the result. peer_settings writes options as "--name=value" text, which
 * adopt_peer_settings reads through the same apply_option and checks. Row positions link the
 * table, getopt's ids and the list of given options.
 */
#include "options/options.h"

#include "options/checks.h"
#include "options/table.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <type_traits>

namespace soak {
namespace {

using namespace option_rows;

// getopt's ids of the table's rows: kFirstId + the row.
constexpr int kFirstId = 1000;

// Built from the table on the first call and kept for the whole run, since getopt_long reads the
// array on every step. The names are the table's own pointers, so the table has to live as long.
const std::vector<option> &getopt_options() {
    static const std::vector<option> options = [] {
        std::vector<option> all;
        const auto &table = option_table();
        for (size_t row = 0; row < table.size(); ++row) {
            const int id = kFirstId + static_cast<int>(row);
            all.push_back({table[row].name,
                           table[row].value != nullptr ? required_argument : no_argument, nullptr,
                           id});
        }
        // getopt_long takes no length; it stops at this all-zero entry.
        all.push_back({nullptr, 0, nullptr, 0});
        return all;
    }();
    return options;
}

// Plain decimal text only: strtod would also read "0x10", "inf" and "nan".
bool is_decimal_text(const char *text) {
    return text != nullptr && *text != '\0' &&
           std::strspn(text, "0123456789+-.eE") == std::strlen(text);
}

// Strict number parsing: the whole text must be the number, so that "5x" or
// "" is refused instead of read as 5 or 0.
bool parse_double(const char *text, double &out) {
    if (!is_decimal_text(text)) {
        return false;
    }
    // strtod sets errno on a range error but does not clear it on success, so a stale value would
    // make a good number fail.
    errno = 0;
    char *end = nullptr;
    out = std::strtod(text, &end);
    // The character filter lets "1-2" through, but strtod stops at the minus sign and leaves text
    // behind, so it is refused here. "1e999" is refused through errno.
    return errno == 0 && *end == '\0' && std::isfinite(out);
}

// `out` is written even when the result is false, so callers must test the result before they use
// the value.
bool parse_int64(const char *text, int64_t &out) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    out = value;
    return errno == 0 && *end == '\0';
}

bool parse_seed(const char *text, uint64_t &out) {
    // strtoull accepts a minus sign and negates in unsigned arithmetic: "-1" would become 2^64-1
    // without an error.
    if (text == nullptr || *text == '\0' || *text == '-') {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    out = std::strtoull(text, &end, 10);
    return errno == 0 && *end == '\0';
}

std::string range_error(const OptionRow &row, const char *text, const char *what) {
    std::ostringstream out;
    out << "--" << row.name << ": '" << (text ? text : "") << "' is not a " << what << " from ";
    if (std::holds_alternative<double Options::*>(row.field)) {
        out << row.low << " to " << row.high;
    } else {
        // The bounds are stored as doubles, which a stream prints with six digits: 1000000 would
        // appear as 1e+06. The cast shows whole numbers in full.
        out << static_cast<int64_t>(row.low) << " to " << static_cast<int64_t>(row.high);
    }
    return out.str();
}

bool is_port(const std::string &text) {
    // Five digits at most and nothing but digits: this keeps std::stoi from throwing, as 99999 is
    // the largest value it can meet.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != text.npos) {
        return false;
    }
    const int value = std::stoi(text);
    return value >= 1 && value <= 65535;
}

bool take_mode(const OptionRow &row, Mode mode, const char *text, Options &o, std::string &error) {
    const std::string name = std::string("--") + row.name;
    // The mode leaves `pair` only through this function, so any other value here means that
    // --listen or --connect came before, even if it was the same option.
    if (o.mode != Mode::pair) {
        error = name + ": one process runs one of --listen and --connect, once";
        return false;
    }
    if (text == nullptr || *text == '\0') {
        error = name + ": needs " + (mode == Mode::listen ? "[ADDRESS:]PORT" : "HOST:PORT");
        return false;
    }
    std::string host;
    std::string port;
    // Splitting only validates the text here; host and port are dropped and the whole text is kept
    // as the address. Mode and address change after success only.
    if (!split_host_port(text, mode == Mode::listen, host, port, error)) {
        return false;
    }
    o.mode = mode;
    o.address = text;
    return true;
}

// The visitor of apply_option, by the kind of field.
struct ApplyValue {
    const OptionRow &row;
    const char *text;
    Options &o;
    std::string &error;

    bool operator()(bool Options::*field) const {
        o.*field = true;
        return true;
    }
    bool operator()(double Options::*field) const {
        double value = 0;
        // Both bounds belong to the range. parse_double has already refused infinities and NaN, so
        // the comparisons are reliable.
        if (!parse_double(text, value) || value < row.low || value > row.high) {
            error = range_error(row, text, "number");
            return false;
        }
        o.*field = value;
        return true;
    }
    template <typename Whole>
    bool whole(Whole Options::*field) const {
        int64_t value = 0;
        // The range is tested in 64 bits before the value is narrowed. Narrowed to int first,
        // 4294967301 would turn into 5 and could pass. The row's bounds must therefore fit the
        // field's type.
        if (!parse_int64(text, value) || value < static_cast<int64_t>(row.low) ||
            value > static_cast<int64_t>(row.high)) {
            error = range_error(row, text, "whole number");
            return false;
        }
        o.*field = static_cast<Whole>(value);
        return true;
    }
    bool operator()(int Options::*field) const { return whole(field); }
    bool operator()(int64_t Options::*field) const { return whole(field); }
    bool operator()(uint64_t Options::*field) const {
        // The parser writes straight into the field, so a refused text can leave a partial value:
        // "12x" leaves 12.
        if (!parse_seed(text, o.*field)) {
            error = std::string("--") + row.name + ": expects a whole number from 0 to 2^64-1";
            return false;
        }
        return true;
    }
    bool operator()(std::string Options::*field) const {
        if (text == nullptr || *text == '\0') {
            error = std::string("--") + row.name + ": needs a file name";
            return false;
        }
        o.*field = text;
        return true;
    }
    bool operator()(Mode mode) const { return take_mode(row, mode, text, o, error); }
    // Nothing to store: parse_options answers a help row before it applies any value.
    bool operator()(Help) const { return true; }
};

// Sets the option's field from its value text; false, with `error`, when
// the text is not a value it accepts.
bool apply_option(const OptionRow &row, const char *text, Options &o, std::string &error) {
    // The flag is raised before the value is tested. After a failure `o` may thus be partly
    // changed, and a caller that needs the old options must pass a copy, as adopt_peer_settings
    // does.
    if (row.given != nullptr) {
        o.*row.given = true;
    }
    return std::visit(ApplyValue{row, text, o, error}, row.field);
}

// getopt names the failing option by its id in optopt: a known id means the
// option's value was missing, or given to an option that takes none.
std::string getopt_complaint(const char *text) {
    // getopt leaves 0 or a single character in optopt for an option it does not know, both below
    // kFirstId.
    if (optopt < kFirstId) {
        return std::string("unknown option '") + text + "' (see --help)";
    }
    const char *equals = std::strchr(text, '=');
    // With "--name=1" the message quotes only the part before the equals sign.
    if (equals != nullptr) {
        return "option '" + std::string(text, equals) + "' takes no value";
    }
    return std::string("option '") + text + "' needs a value";
}

// A run with another process measures the path between the processes: the
// tool adds only the impairments that were asked for.
void switch_link_off(Options &o, const std::vector<bool> &given) {
    // `given` runs parallel to the table. Rows marked kLink must hold a double field, because
    // std::get throws for any other kind.
    const auto &table = option_table();
    for (size_t row = 0; row < table.size(); ++row) {
        if ((table[row].roles & kLink) != 0 && !given[row]) {
            o.*std::get<double Options::*>(table[row].field) = 0;
        }
    }
}

// The default of an option's field, as --help shows it.
std::string default_text(const Field &field) {
    // A default-constructed Options is the source of the defaults, so the help follows when an
    // initial value changes.
    static const Options defaults;
    std::ostringstream out;
    std::visit(
        [&](const auto &member) {
            using Member = std::decay_t<decltype(member)>;
            // Mode and Help rows hold no member pointer and so have no default; they yield an
            // empty text.
            if constexpr (std::is_member_object_pointer_v<Member>) {
                out << defaults.*member;
            }
        },
        field);
    return out.str();
}

}  // namespace

// Accepts HOST:PORT and [IPV6]:PORT, and for a listener also a bare PORT. `host` and `port` may be
// written before a later test fails, so they count only when the result is true.
bool split_host_port(const std::string &text, bool listening, std::string &host, std::string &port,
                     std::string &error) {
    const std::string bad = std::string(listening ? "--listen" : "--connect") + ": '" + text + "' ";
    size_t port_at = 0;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == text.npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = bad + "is not [IPV6]:PORT";
            return false;
        }
        // For "[::1]:40000" the bracket closes at 4: the host is the 3 characters from 1, "::1",
        // and the port starts at 6.
        host = text.substr(1, close - 1);
        port_at = close + 2;
    } else {
        const size_t colon = text.find(':');
        if (colon == text.npos) {
            if (!listening) {
                error = bad + "is not HOST:PORT";
                return false;
            }
            // A bare port: the host is empty and port_at stays 0, so the whole text is tested as
            // the port.
            host.clear();
        } else if (text.find(':', colon + 1) != text.npos) {
            error = bad +
                    "has more than one ':'; an IPv6 address goes in brackets, as in "
                    "[::1]:40000";
            return false;
        } else {
            host = text.substr(0, colon);
            port_at = colon + 1;
        }
    }
    port = text.substr(port_at);
    if (!is_port(port)) {
        error = bad + "names no port from 1 to 65535";
        return false;
    }
    // ":40000" reaches this point with an empty host, which a listener may have but a connecting
    // side may not.
    if (!listening && host.empty()) {
        error = bad + "names no host";
        return false;
    }
    return true;
}

const char *mode_name(const Options &options) {
    switch (options.mode) {
        case Mode::listen:
            return "listen";
        case Mode::connect:
            return "connect";
        case Mode::pair:
            break;
    }
    return options.simulate ? "simulate" : "udp";
}

// Division rounded up: 2500 bytes in fragments of 1000 give 3499 / 1000 = 3. The fragment size
// must be above 0.
int fragments_for(int payload_bytes, int fragment_size) {
    return (payload_bytes + fragment_size - 1) / fragment_size;
}

// Side 0 is the client and side 1 the server. A result of 0 asks the kernel to choose.
int port_for(const Options &options, int side) {
    const int given = side == 0 ? options.client_port : options.server_port;
    const int capture_default = side == 0 ? kCaptureClientPort : kCaptureServerPort;
    if (options.simulate) {
        // A simulated run has no kernel to choose a port, so an explicit 0 gets the capture
        // default just like a port that was not given.
        return given > 0 ? given : capture_default;
    }
    if (given >= 0) {
        return given;
    }
    // A capture is decoded on the server's port without any setting.
    return side == 1 && !options.pcap_path.empty() ? kCaptureServerPort : 0;
}

// Fills `options` in place, so it should hold the defaults on entry. After an error it may hold
// the values read up to that point.
ParseResult parse_options(int argc, char **argv, Options &options) {
    opterr = 0;  // our own messages, on one line, with the offending text
    // getopt keeps its position in a global; the reset lets each call start at the first argument.
    optind = 1;
    const auto &table = option_table();
    std::vector<bool> given(table.size(), false);
    int id = 0;
    while ((id = getopt_long(argc, argv, "h", getopt_options().data(), nullptr)) != -1) {
        if (id == '?' || id == ':') {
            // getopt has already moved past the failing argument, so the text to quote is one
            // place back.
            return {ParseStatus::error, getopt_complaint(argv[optind - 1])};
        }
        const OptionRow *row =
            id >= kFirstId ? &table[static_cast<size_t>(id - kFirstId)] : nullptr;
        // The short -h has an id below kFirstId and so no row. Help ends the parse at once: an
        // error before it is still reported, while anything after it goes unread.
        if (row == nullptr || std::holds_alternative<Help>(row->field)) {
            return {ParseStatus::help, {}};
        }
        std::string error;
        if (!apply_option(*row, optarg, options, error)) {
            return {ParseStatus::error, error};
        }
        given[static_cast<size_t>(id - kFirstId)] = true;
    }
    // Waits for the end of the loop, because an impairment may be given before or after the option
    // that selects the mode. The clients of --clients get the same treatment as a run with another
    // process.
    if (options.mode != Mode::pair || options.clients > 0) {
        switch_link_off(options, given);
    }
    if (optind < argc) {
        return {ParseStatus::error, std::string("unexpected argument '") + argv[optind] + "'"};
    }
    // Last, so that the checks see final values whatever the order of the options.
    const std::string combination = check_combination(options);
    if (!combination.empty()) {
        return {ParseStatus::error, combination};
    }
    return {};
}

std::string help_text(const char *program) {
    std::ostringstream out;
    out << "Usage: " << program << " [options]\n"
        << "Runs two orrim endpoints, a client and a server, against each other through an\n"
           "impaired link and verifies every payload and acknowledgement. Exit status: 0\n"
           "verified, 1 verification failed, 2 bad options or unwritable output files,\n"
           "3 sockets unavailable, 4 peer lost or the closing exchange incomplete.\n\n";
    constexpr int kNameColumns = 22;
    // Two spaces, the name column and two more: continuation lines start at column 26, below the
    // help text of the first line.
    const std::string indent(2 + kNameColumns + 2, ' ');
    const Group *group = nullptr;
    for (const OptionRow &row : option_table()) {
        // A title is printed whenever the group changes, so rows of one group must stand together
        // in the table or its title appears again.
        if (group == nullptr || *group != row.group) {
            out << kGroupTitles[static_cast<int>(row.group)] << '\n';
            group = &row.group;
        }
        std::string name = std::string("--") + row.name;
        if (row.value != nullptr) {
            name += std::string(" ") + row.value;
        }
        // Pads short names to 22 columns; the max keeps resize from cutting longer ones.
        name.resize(std::max(name.size(), static_cast<size_t>(kNameColumns)), ' ');
        std::string help = row.help;
        const size_t mark = help.find('%');
        if (mark != std::string::npos) {
            // Only the first percent sign is replaced, by the default value.
            help.replace(mark, 1, default_text(row.field));
        }
        // The step lands on the last inserted space, past the newline just handled, so the search
        // cannot find it again.
        for (size_t at = 0; (at = help.find('\n', at)) != std::string::npos; at += indent.size()) {
            help.insert(at + 1, indent);
        }
        out << "  " << name << "  " << help << '\n';
    }
    return out.str();
}

// Reports the mode first and then the rows that have a JSON key, in table order.
void for_each_setting(const Options &o,
                      const std::function<void(const char *key, const SettingValue &)> &echo) {
    echo("mode", std::string(mode_name(o)));
    for (const OptionRow &row : option_table()) {
        if (row.json == nullptr) {
            continue;
        }
        struct Echo {
            const Options &o;
            SettingValue operator()(bool Options::*field) const { return o.*field; }
            SettingValue operator()(double Options::*field) const { return o.*field; }
            // A port that was not given is null: the kernel chose it, and
            // the transport names the one it chose.
            SettingValue operator()(int Options::*field) const {
                return o.*field < 0 ? SettingValue() : SettingValue(int64_t{o.*field});
            }
            SettingValue operator()(int64_t Options::*field) const { return o.*field; }
            // 64-bit seeds do not survive a double, which is all that many
            // JSON readers have for numbers.
            SettingValue operator()(uint64_t Options::*field) const {
                return std::to_string(o.*field);
            }
            // A file is echoed as whether it is written.
            SettingValue operator()(std::string Options::*field) const {
                return !(o.*field).empty();
            }
            SettingValue operator()(Mode) const { return o.address; }
            SettingValue operator()(Help) const { return {}; }
        };
        echo(row.json, std::visit(Echo{o}, row.field));
        if (row.given != nullptr) {
            // The key is a temporary string that dies after the call, so a callback that keeps it
            // must copy it.
            echo((std::string(row.name) + "_given").c_str(), o.*row.given);
        }
    }
}

// Produces the text that adopt_peer_settings takes on the other side. Rows that track whether they
// were given are sent only if they were. Kinds without a branch below, such as bool and string,
// leave the value empty and are skipped.
std::vector<std::string> peer_settings(const Options &options) {
    std::vector<std::string> settings;
    for (const OptionRow &row : option_table()) {
        if ((row.roles & kPeer) == 0 || (row.given != nullptr && !(options.*row.given))) {
            continue;
        }
        // The value as text that reads back to the same value (17 digits
        // for a double); none for --packets 0, no limit, which is no value
        // the option takes.
        std::string value;
        if (const auto *real = std::get_if<double Options::*>(&row.field)) {
            char text[40];
            // get_if returns a pointer to the member pointer: one star fetches it, and the other
            // belongs to the .* access.
            std::snprintf(text, sizeof text, "%.17g", options.**real);
            value = text;
        } else if (const auto *whole = std::get_if<int Options::*>(&row.field)) {
            value = std::to_string(options.**whole);
        } else if (const auto *wide = std::get_if<int64_t Options::*>(&row.field)) {
            value = options.**wide != 0 ? std::to_string(options.**wide) : std::string();
        } else if (const auto *seed = std::get_if<uint64_t Options::*>(&row.field)) {
            value = std::to_string(options.**seed);
        }
        if (!value.empty()) {
            settings.push_back(std::string("--") + row.name + "=" + value);
        }
    }
    return settings;
}

bool adopt_peer_settings(const std::vector<std::string> &settings, Options &options,
                         std::string &error) {
    // All changes go to a copy, so a refused setting leaves the caller's options untouched. The
    // limits are cleared first because peer_settings omits a zero packet count; otherwise this
    // side's own count would survive.
    Options adopted = options;
    adopted.duration_given = false;
    adopted.packets = 0;
    for (const std::string &setting : settings) {
        const size_t equals = setting.find('=');
        const OptionRow *row = nullptr;
        // rfind with position 0 tests the start of the text only. For "--seed=7" the equals sign
        // is at 6, the name is the 4 characters from 2, and the value starts at 7.
        if (setting.rfind("--", 0) == 0 && equals != setting.npos) {
            const std::string name = setting.substr(2, equals - 2);
            for (const OptionRow &candidate : option_table()) {
                // Rows without kPeer are not matched, so a peer cannot set other options through
                // this path.
                if ((candidate.roles & kPeer) != 0 && name == candidate.name) {
                    row = &candidate;
                }
            }
        }
        if (row == nullptr) {
            error = "unexpected setting '" + setting + "'";
            return false;
        }
        // Received values pass the same parsing and range tests as the command line.
        if (!apply_option(*row, setting.c_str() + equals + 1, adopted, error)) {
            return false;
        }
    }
    // Neither limit arrived, so the duration goes back to the default; the copy may still hold one
    // set on this side.
    if (!adopted.duration_given && adopted.packets == 0) {
        adopted.duration_s = Options().duration_s;
    }
    // Tests the peer's values together with the options that stay local, and leaves `error` empty
    // on success.
    error = check_combination(adopted);
    if (!error.empty()) {
        return false;
    }
    options = adopted;
    return true;
}

}  // namespace soak
