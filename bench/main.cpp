// The benchmark driver: Google Benchmark's own flags, with every report
// passed through the ratio reporter so that each figure carries its ratio
// to the baseline measured beside it.

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "ratio_reporter.h"

namespace {

// Google Benchmark consumes its flags in Initialize, so the output file's
// format is looked up beforehand.
struct output_flags {
    bool has_file = false;
    std::string format = "json";
};

output_flags scan_output_flags(int argc, char **argv) {
    output_flags flags;
    const std::string out = "--benchmark_out=";
    const std::string format = "--benchmark_out_format=";
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind(out, 0) == 0 && argument.size() > out.size()) {
            flags.has_file = true;
        } else if (argument.rfind(format, 0) == 0) {
            flags.format = argument.substr(format.size());
        }
    }
    return flags;
}

// JSON unless the console format is asked for; the library's CSV reporter
// is deprecated.
std::unique_ptr<benchmark::BenchmarkReporter> file_reporter_for(const std::string &format) {
    if (format == "console") {
        return std::make_unique<benchmark::ConsoleReporter>(benchmark::ConsoleReporter::OO_None);
    }
    return std::make_unique<benchmark::JSONReporter>();
}

orrim_bench::ratio_reporter wrap(std::unique_ptr<benchmark::BenchmarkReporter> inner) {
    return orrim_bench::ratio_reporter(std::move(inner), orrim_bench::registered_comparisons(),
                                       orrim_bench::registered_per_items());
}

}  // namespace

int main(int argc, char **argv) {
    const output_flags flags = scan_output_flags(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    const auto options = isatty(STDOUT_FILENO) != 0 ? benchmark::ConsoleReporter::OO_Color
                                                    : benchmark::ConsoleReporter::OO_None;
    orrim_bench::ratio_reporter display =
        wrap(std::make_unique<benchmark::ConsoleReporter>(options));
    if (flags.has_file) {
        orrim_bench::ratio_reporter file = wrap(file_reporter_for(flags.format));
        benchmark::RunSpecifiedBenchmarks(&display, &file);
    } else {
        benchmark::RunSpecifiedBenchmarks(&display);
    }
    benchmark::Shutdown();
    return 0;
}
