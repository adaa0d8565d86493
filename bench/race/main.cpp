// orrim_race: the latency race (docs/PERFORMANCE.md, "The latency race").
// For each loss it builds the path (tools/netns/path.sh: two namespaces,
// wirefilter's delay, nftables' loss for UDP and TCP), and runs each
// contender once: a child process whose two threads enter namespace b
// (the receiver) and namespace a (the sender) with setns, so that a crash
// costs one row and never the teardown. The child hands its record back
// through a pipe; the nftables counters before and after give the bytes
// on the wire. Writes race.md and race.svg to --out.
//
// Exit status: 0 every run delivered its messages at most once, in order
// and intact, and orrim's every one of them; 1 some run did not (the
// report says which); 2 bad options or an output directory that cannot be
// written; 3 the path could not be built; 77 skipped (not root, or a tool
// missing); 130 interrupted.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "path.h"
#include "race.h"
#include "report.h"

#ifndef ORRIM_RACE_PATH_SCRIPT
// Used only when the build doesn't define its own path. It is relative, so it resolves against the
// directory the race is started from; --path-script overrides either.
#define ORRIM_RACE_PATH_SCRIPT "tools/netns/path.sh"
#endif

namespace orrim_race {

namespace {

constexpr int kExitIncomplete = 1;
constexpr int kExitUsage = 2;
constexpr int kExitPath = 3;
// The exit status that Automake-style test drivers count as a skip rather than a failure.
constexpr int kExitSkipped = 77;
// 128 plus 2, the shell's convention for death by SIGINT; SIGTERM and SIGHUP end the race with it
// too.
constexpr int kExitInterrupted = 130;
constexpr double kQuickSeconds = 4;
constexpr uint16_t kFirstPort = 42000;
// After a run, for what is still on the wire to reach the counters.
constexpr int64_t kSettleNs = 300'000'000;
// Past the run's own limits, the parent's patience with a child.
constexpr double kChildSlackS = 30;

// Written by a signal handler and read by ordinary code, which is why it has this type. It is
// never cleared: once set, the run in progress is given up and no further one starts.
volatile sig_atomic_t g_interrupted = 0;

struct race_options {
    std::string out;
    race_settings settings;
    // The settings already hold a default duration, so this flag is what tells --quick whether the
    // user chose one.
    bool seconds_given = false;
    bool quick = false;
    bool help = false;
    // Words from --only; empty means that no contender is filtered out.
    std::vector<std::string> only;
    std::string path_script = ORRIM_RACE_PATH_SCRIPT;
};

// Accepts text only if strtod consumes all of it: "5x" leaves end on the x and fails, and empty
// text leaves end at the start. "nan" fails both range comparisons. *value is overwritten even
// when the result is false.
bool parse_number(const char *text, double low, double high, double *value) {
    char *end = nullptr;
    errno = 0;
    *value = std::strtod(text, &end);
    return errno == 0 && end != text && *end == '\0' && *value >= low && *value <= high;
}

// Goes through parse_number, so "1e2" is accepted as 100 while "2.5" is refused because the cast
// changes it. The range check runs first and keeps the cast within int. *value is untouched on
// failure.
bool parse_int(const char *text, int low, int high, int *value) {
    double number = 0;
    if (!parse_number(text, low, high, &number) || number != static_cast<int>(number)) {
        return false;
    }
    *value = static_cast<int>(number);
    return true;
}

// Treats the terminating null as one more comma, which is how the last word gets stored. Empty
// words are dropped: "0,,5," gives "0" and "5", and "," gives nothing, which the list options then
// reject.
std::vector<std::string> split(const char *text) {
    std::vector<std::string> words;
    std::string word;
    for (const char *c = text;; ++c) {
        if (*c == ',' || *c == '\0') {
            if (!word.empty()) {
                words.push_back(word);
            }
            word.clear();
            if (*c == '\0') {
                return words;
            }
        } else {
            word += *c;
        }
    }
}

// One row drives both the parser and the usage text, so a new option needs only a new row. apply
// receives null for a flag and returns false to reject a value; its lambdas capture nothing, as
// conversion to a plain function pointer requires.
struct option_row {
    const char *name;
    const char *value;  // null: a flag
    const char *help;
    bool (*apply)(race_options &options, const char *value);
};

constexpr option_row kOptions[] = {
    {"--out", "DIR", "where race.md and race.svg go, made if missing (required)",
     [](race_options &o, const char *v) {
         o.out = v;
         return true;
     }},
    {"--seconds", "S", "traffic per contender and loss (60)",
     [](race_options &o, const char *v) {
         o.seconds_given = true;
         return parse_number(v, 1, 3600, &o.settings.seconds);
     }},
    {"--quick", nullptr, "a smoke run, about a minute: 4 s a setting unless --seconds is given",
     [](race_options &o, const char *) {
         o.quick = true;
         return true;
     }},
    {"--only", "LIST",
     "contenders by name or name prefix, comma-separated: orrim, orrim-low-latency, enet, "
     "tcp-bbr, tcp-cubic (\"orrim\" takes both orrim rows, \"tcp\" both TCP rows)",
     [](race_options &o, const char *v) {
         o.only = split(v);
         return !o.only.empty();
     }},
    {"--loss", "LIST", "loss each way in %, comma-separated (0,5,20)",
     [](race_options &o, const char *v) {
         // Drops the default losses first, so "--loss 5" races at 5% alone, and a repeated --loss
         // replaces the earlier list.
         o.settings.losses.clear();
         for (const std::string &word : split(v)) {
             int loss = 0;
             if (!parse_int(word.c_str(), 0, 100, &loss)) {
                 return false;
             }
             o.settings.losses.push_back(loss);
         }
         return !o.settings.losses.empty();
     }},
    {"--delay", "MS", "one-way delay of the path (25)",
     [](race_options &o, const char *v) { return parse_int(v, 0, 10000, &o.settings.delay_ms); }},
    {"--tick-hz", "HZ", "orrim's ticks a second, both sides (100)",
     [](race_options &o, const char *v) { return parse_int(v, 1, 1000, &o.settings.tick_hz); }},
    {"--path-script", "FILE", "the path builder (" ORRIM_RACE_PATH_SCRIPT ")",
     [](race_options &o, const char *v) {
         o.path_script = v;
         return true;
     }},
    {"--help", nullptr, "this text",
     [](race_options &o, const char *) {
         o.help = true;
         return true;
     }},
};

void print_usage(FILE *to) {
    std::fprintf(to,
                 "usage: orrim_race --out DIR [options]   (as root)\n"
                 "The latency race: orrim, ENet and TCP over a path of two network namespaces,\n"
                 "delayed by wirefilter and lossy by nftables (docs/PERFORMANCE.md).\n\n");
    for (const option_row &option : kOptions) {
        const std::string head = std::string(option.name) +
                                 (option.value != nullptr ? std::string(" ") + option.value : "");
        std::fprintf(to, "  %-20s %s\n", head.c_str(), option.help);
    }
}

// Scans left to right and stops at the first error. An option that takes a value consumes the next
// argument whatever it looks like, so "--out --quick" names a directory "--quick".
bool parse_options(int argc, char **argv, race_options *options) {
    for (int i = 1; i < argc; ++i) {
        const option_row *found = nullptr;
        for (const option_row &option : kOptions) {
            if (std::strcmp(argv[i], option.name) == 0) {
                found = &option;
            }
        }
        if (found == nullptr) {
            std::fprintf(stderr, "orrim_race: unknown option %s\n", argv[i]);
            return false;
        }
        const char *value = nullptr;
        if (found->value != nullptr) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "orrim_race: %s needs %s\n", found->name, found->value);
                return false;
            }
            value = argv[++i];
        }
        // Flags always return true here, so value is not null when the message below prints it.
        if (!found->apply(*options, value)) {
            std::fprintf(stderr, "orrim_race: bad value for %s: %s\n", found->name, value);
            return false;
        }
    }
    // Settled after the loop so that order doesn't matter: "--quick --seconds 10" and "--seconds
    // 10 --quick" both give 10 seconds.
    if (options->quick && !options->seconds_given) {
        options->settings.seconds = kQuickSeconds;
    }
    // --help is excused from needing --out, since it ends before any output is written.
    if (!options->help && options->out.empty()) {
        std::fprintf(stderr, "orrim_race: --out DIR is required\n");
        return false;
    }
    return true;
}

bool selected(const contender &who, const std::vector<std::string> &only) {
    if (only.empty()) {
        return true;
    }
    const std::string name = who.name;
    return std::any_of(only.begin(), only.end(), [&name](const std::string &word) {
        // The hyphen limits prefixes to whole parts of a name: "tcp" matches "tcp-bbr" because
        // that starts with "tcp-", but "tc" matches neither TCP row.
        return name == word || name.rfind(word + "-", 0) == 0;
    });
}

// ---- one run, in a child process

// What the child writes to the pipe, followed by the latencies as floats.
struct record_head {
    int32_t small_sent;
    int32_t large_sent;
    int32_t large_refused;
    int32_t failed;
    uint64_t duplicates;
    uint64_t reorderings;
    uint64_t corrupt;
    double longest_gap_ms;
    uint32_t small_count;
    uint32_t large_count;
    char note[sizeof(run_shared::note)];
};

bool enter_namespace(const std::string &file) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // setns moves the calling thread alone, which lets the two sides of one process sit in
    // different namespaces. Sockets belong to the namespace they are created in, so this must come
    // before a side opens any. The descriptor isn't needed once the thread is inside.
    const bool entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return entered;
}

// The log decides the role: the receiver has one to record deliveries in, and a null log means the
// sender.
void run_side(const run_settings &settings, run_shared &shared, delivery_log *log) {
    switch (settings.who->kind) {
        case contender_kind::orrim:
            log != nullptr ? orrim_receive(settings, shared, *log) : orrim_send(settings, shared);
            return;
        case contender_kind::enet:
#ifdef ORRIM_RACE_HAVE_ENET
            log != nullptr ? enet_receive(settings, shared, *log) : enet_send(settings, shared);
#endif
            return;
        case contender_kind::tcp:
            log != nullptr ? tcp_receive(settings, shared, *log) : tcp_send(settings, shared);
            return;
    }
}

// A pipe may take only part of a large buffer, so this advances and writes the rest, blocking
// while the parent catches up. A write cut short by a signal is retried.
bool write_all(int fd, const void *data, size_t bytes) {
    const auto *at = static_cast<const uint8_t *>(data);
    while (bytes > 0) {
        const ssize_t written = write(fd, at, bytes);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        at += written;
        bytes -= static_cast<size_t>(written);
    }
    return true;
}

// Runs in the forked child. Both threads share the objects on this stack, so both must be joined
// before the function reads the results or returns.
void run_child(const run_settings &settings, const netns_path &path, int out) {
    run_shared shared;
    delivery_log log(&shared);
    // The run's outer time limit, on the clock that the parent's deadline also uses. The parent
    // adds kChildSlackS to the same sum, so a child that keeps to its limit has time left to send
    // its record.
    shared.stop_ns =
        clock_now_ns() +
        static_cast<int64_t>((settings.seconds + kStartS + 2 * kConnectS + kDrainS) * kNsPerS);
    auto side = [&](char which, delivery_log *side_log) {
        // Done inside the thread itself, because the switch affects no other thread. If it fails,
        // this side reports and returns without running, and the other side still has to end by
        // itself.
        if (!enter_namespace(path.namespace_file(which))) {
            shared.report(std::string("cannot enter namespace ") + path.namespace_file(which) +
                              ": " + std::strerror(errno),
                          true);
            return;
        }
        run_side(settings, shared, side_log);
    };
    std::thread receiver(side, 'b', &log);
    std::thread sender(side, 'a', nullptr);
    sender.join();
    receiver.join();
    // Both threads have ended, so the log and counters can be read without further
    // synchronization.
    record_head head{};
    head.small_sent = shared.small_sent;
    head.large_sent = shared.large_sent;
    head.large_refused = shared.large_refused ? 1 : 0;
    head.failed = shared.failed ? 1 : 0;
    head.duplicates = log.duplicates;
    head.reorderings = log.reorderings;
    head.corrupt = log.corrupt;
    head.longest_gap_ms = log.longest_small_gap_ms;
    head.small_count = static_cast<uint32_t>(log.small_latency_ms.size());
    head.large_count = static_cast<uint32_t>(log.large_latency_ms.size());
    std::memcpy(head.note, shared.note, sizeof head.note);
    // The order here must match read_record: head, small latencies, large latencies. If the child
    // dies partway, the parent meets the end of the pipe and discards the run's record.
    write_all(out, &head, sizeof head);
    write_all(out, log.small_latency_ms.data(), log.small_latency_ms.size() * sizeof(float));
    write_all(out, log.large_latency_ms.data(), log.large_latency_ms.size() * sizeof(float));
}

// ---- the parent's side of a run

// Reads exactly `bytes`; false at the end of the pipe, past the deadline
// or on an interruption.
bool read_all(int fd, void *data, size_t bytes, int64_t deadline_ns) {
    auto *at = static_cast<uint8_t *>(data);
    while (bytes > 0) {
        // Checked before each wait, so a child that trickles data can't stretch the deadline.
        // Asking for zero bytes skips the loop and succeeds, which covers a run with no latencies
        // of one kind.
        if (g_interrupted != 0 || clock_now_ns() >= deadline_ns) {
            return false;
        }
        pollfd entry{fd, POLLIN, 0};
        // Waits at most 200 ms at a time, so an interruption or a passed deadline is noticed soon
        // even if the child sends nothing. A timeout and an interrupted poll both go back to the
        // checks above.
        if (poll(&entry, 1, 200) <= 0) {
            continue;
        }
        const ssize_t got = read(fd, at, bytes);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero means that every write end is closed: the child has exited before sending
        // everything that was asked for.
        if (got <= 0) {
            return false;
        }
        at += got;
        bytes -= static_cast<size_t>(got);
    }
    return true;
}

// The head comes first because its counts size the two vectors that the later reads fill. The
// latencies are sorted afterwards, so the outcome no longer holds them in order of arrival.
bool read_record(int fd, int64_t deadline_ns, run_outcome *outcome) {
    record_head head{};
    if (!read_all(fd, &head, sizeof head, deadline_ns)) {
        return false;
    }
    outcome->small_ms.resize(head.small_count);
    outcome->large_ms.resize(head.large_count);
    if (!read_all(fd, outcome->small_ms.data(), head.small_count * sizeof(float), deadline_ns) ||
        !read_all(fd, outcome->large_ms.data(), head.large_count * sizeof(float), deadline_ns)) {
        return false;
    }
    std::sort(outcome->small_ms.begin(), outcome->small_ms.end());
    std::sort(outcome->large_ms.begin(), outcome->large_ms.end());
    outcome->small_sent = head.small_sent;
    outcome->large_sent = head.large_sent;
    outcome->large_refused = head.large_refused != 0;
    outcome->failed = head.failed != 0;
    outcome->duplicates = head.duplicates;
    outcome->reorderings = head.reorderings;
    outcome->corrupt = head.corrupt;
    outcome->longest_gap_ms = head.longest_gap_ms;
    // Guarantees a terminator before the array is converted to a string, whatever the child copied
    // into it.
    head.note[sizeof head.note - 1] = '\0';
    outcome->note = head.note;
    return true;
}

// A forked child inherits the parent's handlers. With on_fatal still in place, a crashing
// contender would take down the path that the parent is still using, and an interrupt would only
// set the child's own copy of the flag.
void reset_signals() {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGSEGV, SIGABRT, SIGBUS, SIGFPE}) {
        std::signal(signal_number, SIG_DFL);
    }
}

// Runs the child and reads its record; false when it must be given up.
bool run_in_child(const run_settings &settings, const netns_path &path, run_outcome *outcome) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        outcome->note = "cannot make a pipe";
        return false;
    }
    // Taken before the fork so that the child can compare it with getppid. If the parent dies
    // before prctl takes effect, no death signal will come, but the child has a new parent by then
    // and exits.
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        reset_signals();
        // A run outlives no crash of the race that started it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(1);
        }
        close(ends[0]);
        run_child(settings, path, ends[1]);
        // _exit skips exit handlers and doesn't flush the stdio buffers copied from the parent,
        // whose text would otherwise be printed twice.
        _exit(0);
    }
    // The parent must drop its copy of the write end, or read_all would never see the end of the
    // pipe after a child's death and would wait out the full deadline.
    close(ends[1]);
    if (child < 0) {
        close(ends[0]);
        outcome->note = "cannot fork";
        return false;
    }
    const int64_t deadline =
        clock_now_ns() +
        static_cast<int64_t>((settings.seconds + kStartS + 2 * kConnectS + kDrainS + kChildSlackS) *
                             kNsPerS);
    const bool read = read_record(ends[0], deadline, outcome);
    close(ends[0]);
    if (!read) {
        // Comes before waitpid, which would otherwise block on a child that hangs. If the child is
        // already dead it is still unreaped, so its pid can't belong to another process and its
        // own exit status is kept.
        kill(child, SIGKILL);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Interruption is tested first because the SIGKILL above would otherwise be shown as the
    // child's own death by signal.
    if (!read) {
        outcome->note = g_interrupted != 0 ? "interrupted"
                        : WIFSIGNALED(status) != 0
                            ? "the run's process died of signal " + std::to_string(WTERMSIG(status))
                            : "the run's process sent no record in time";
    }
    return read;
}

// Returns a row whatever happens: an unavailable contender is marked skipped and a lost child is
// marked failed. The run uses two ports, port and port + 1.
run_outcome race_one(const contender &who, int loss, const race_options &options,
                     const netns_path &path, uint16_t port) {
    run_outcome outcome;
    outcome.who = &who;
    outcome.loss_percent = loss;
    std::string why;
    if (!contender_available(who, &why)) {
        outcome.skipped = true;
        outcome.note = why;
        return outcome;
    }
    const run_settings settings{&who, options.settings.seconds, options.settings.tick_hz, port,
                                static_cast<uint16_t>(port + 1)};
    // The counters are not reset between runs, so the run's traffic is the difference between two
    // readings. If either reading fails, the traffic fields keep their initial values.
    path_counters before;
    const bool counted = path.counters(&before);
    if (!run_in_child(settings, path, &outcome)) {
        outcome.failed = true;
    }
    clock_sleep_until_ns(clock_now_ns() + kSettleNs);
    path_counters after;
    if (counted && path.counters(&after)) {
        outcome.wire_bytes = after.seen_bytes - before.seen_bytes;
        outcome.seen_packets = after.seen_packets - before.seen_packets;
        outcome.dropped_packets = after.dropped_packets - before.dropped_packets;
    }
    // Appended to any earlier note with "; ", so the reason for a failure stays in front of the
    // count it led to.
    if (outcome.missing() > 0) {
        outcome.note += (outcome.note.empty() ? "" : "; ") + std::to_string(outcome.missing()) +
                        " messages not delivered by the end of the run";
    }
    return outcome;
}

// No contender may deliver a message twice, out of order or damaged; orrim
// must also deliver every one. What ENet and TCP leave undelivered, or a
// connection they drop, is their result, which the report shows.
bool passed(const run_outcome &run) {
    if (run.duplicates != 0 || run.reorderings != 0 || run.corrupt != 0) {
        return false;
    }
    // A skipped run passes for any contender. A failed run counts against orrim alone: if ENet
    // drops its connection the race can still exit with 0.
    return run.skipped || run.who->kind != contender_kind::orrim ||
           (!run.failed && run.missing() == 0);
}

// Only sets the flag, leaving teardown and the report to ordinary code, where calls that are not
// allowed in a signal handler can be made.
void on_interrupt(int) { g_interrupted = 1; }

// Removes the path first, since the process won't return to normal code, then restores the default
// action and raises the signal again so that the exit status shows the real cause.
void on_fatal(int signal_number) {
    netns_path::down_from_signal();
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

void install_signals() {
    // The empty braces leave sa_flags at zero, so SA_RESTART is off and an interrupted system call
    // fails with EINTR. The loops around read and waitpid expect that.
    struct sigaction interrupt {};
    interrupt.sa_handler = on_interrupt;
    sigemptyset(&interrupt.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal_number, &interrupt, nullptr);
    }
    for (int signal_number : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE}) {
        std::signal(signal_number, on_fatal);
    }
}

// Why the race cannot run here, or empty.
std::string missing_prerequisite(const race_options &options) {
    if (geteuid() != 0) {
        return "builds network namespaces, tap devices and nftables rules, which needs root";
    }
    for (const char *tool : {"ip", "nft", "vde_switch", "wirefilter"}) {
        const std::string probe = std::string("command -v ") + tool + " >/dev/null 2>&1";
        if (std::system(probe.c_str()) != 0) {
            return std::string(tool) + " is missing (tools/ci/install_dependencies.sh installs it)";
        }
    }
    if (access(options.path_script.c_str(), R_OK) != 0) {
        return "cannot read " + options.path_script + " (--path-script)";
    }
    return {};
}

bool write_file(const std::filesystem::path &file, const std::string &text) {
    std::ofstream out(file);
    out << text;
    return static_cast<bool>(out);
}

// Builds the path once for each loss and races the selected contenders over it one after another,
// so they don't compete for the link. Results collect in runs, and both output files are written
// from them at the end.
int race(const race_options &options) {
    std::error_code error;
    std::filesystem::create_directories(options.out, error);
    const std::filesystem::path table = std::filesystem::path(options.out) / "race.md";
    const std::filesystem::path chart = std::filesystem::path(options.out) / "race.svg";
    // Tries the output before any time is spent racing, and empties an earlier race.md. An error
    // from create_directories needs no check of its own, because a directory that is still missing
    // makes this fail.
    if (!write_file(table, "")) {
        std::fprintf(stderr, "orrim_race: cannot write %s\n", table.c_str());
        return kExitUsage;
    }
    // Installed before the path exists, so a signal during its construction already meets these
    // handlers.
    install_signals();
    // The process id in the name keeps two races on one machine from sharing a path name.
    netns_path path(options.path_script, "orrimrace" + std::to_string(getpid()));
    std::vector<run_outcome> runs;
    uint16_t port = kFirstPort;
    for (int loss : options.settings.losses) {
        if (g_interrupted != 0) {
            break;
        }
        if (!path.up(options.settings.delay_ms, loss)) {
            return kExitPath;
        }
        for (const contender &who : contenders()) {
            // Interruption skips the remaining contenders rather than returning, so path.down()
            // below is still reached.
            if (!selected(who, options.only) || g_interrupted != 0) {
                continue;
            }
            runs.push_back(race_one(who, loss, options, path, port));
            // Each run gets a fresh pair, 42000 and 42001, then 42002 and 42003, so leftovers of
            // one run, such as a TCP connection in TIME_WAIT, don't meet the next. A skipped
            // contender uses up a pair too.
            port = static_cast<uint16_t>(port + 2);
            std::printf("%s\n", outcome_line(runs.back()).c_str());
            // Shows each result as it comes even when stdout is a file or a pipe, where it would
            // otherwise sit in the buffer.
            std::fflush(stdout);
        }
        path.down();
    }
    // Also reached after an interruption, so the runs made so far are still reported.
    const std::string markdown = report_markdown(options.settings, runs);
    if (!write_file(table, markdown) || !write_file(chart, report_svg(options.settings, runs))) {
        std::fprintf(stderr, "orrim_race: cannot write to %s\n", options.out.c_str());
        return kExitUsage;
    }
    std::printf("\n%s\nwrote %s and %s\n", markdown.c_str(), table.c_str(), chart.c_str());
    // Takes precedence over the verdict on the runs: an interrupted race returns 130 even if some
    // run did not pass.
    if (g_interrupted != 0) {
        return kExitInterrupted;
    }
    return std::all_of(runs.begin(), runs.end(), passed) ? 0 : kExitIncomplete;
}

}  // namespace

}  // namespace orrim_race

int main(int argc, char **argv) {
    using namespace orrim_race;
    race_options options;
    if (!parse_options(argc, argv, &options)) {
        print_usage(stderr);
        return kExitUsage;
    }
    // Answered before the prerequisites are checked, so the help text needs neither root nor the
    // tools.
    if (options.help) {
        print_usage(stdout);
        return 0;
    }
    const std::string missing = missing_prerequisite(options);
    if (!missing.empty()) {
        std::printf("orrim_race: skipped: %s\n", missing.c_str());
        return kExitSkipped;
    }
    return race(options);
}
