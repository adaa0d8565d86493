// What the run tells its user: the live status lines, the final report on
// stdout, and the same report as JSON and as an SVG chart.
#pragma once

#include "record/record.h"

#include <cstdio>
#include <string>

namespace soak {

struct Options;
struct RunRecord;
struct Sample;

struct Verdict {
    bool ok = true;
    std::string reason;  // one line, empty when ok
};

// The measured figures set beside the configured ones.
struct Summary {
    double configured_loss_percent = 0;        // long-run datagram loss of the settings
    double link_loss_percent[2] = {};          // datagrams the link dropped, per direction
    double library_loss_percent[2] = {};       // the endpoint's packet_loss at the end
    double library_mean_loss_percent[2] = {};  // its mean over the samples once the window is full
    double library_rtt_ms[2] = {};             // the endpoint's rtt_avg at the end
    double expected_payload_loss_percent[2] = {};  // from the payload size mix
    double payload_loss_percent[2] = {};           // payloads that never reached the peer
    double configured_rtt_ms = 0;                  // twice the one-way latency
    double tick_ms = 0;
    double ack_rtt_ms[2] = {};  // mean of send-to-ack times the tool saw
};

Summary summarize(const Options &options, const RunRecord &record);
Verdict judge(const Options &options, const RunRecord &record);

// The live status lines, one a second: both sides', or in a two-process run
// the local side's alone.
class StatusPrinter {
public:
    StatusPrinter(bool redraw, int only_side) : redraw_(redraw), only_side_(only_side) {}
    void print(const Sample &sample);

private:
    bool redraw_;
    int only_side_;  // -1: both
    bool drawn_ = false;
};

// Each side's messages by channel (a MessageTally each, a column each
// under `names`, after labels `label_width` wide): the library's counts,
// the deliveries the peer's records show, and the time from queueing to
// delivery.
void print_message_table(std::FILE *out, const MessageTally (&sides)[2],
                         const char *const (&names)[2], int label_width = 30);

void print_report(std::FILE *out, const Options &options, const RunRecord &record,
                  const Summary &summary, const Verdict &verdict);

// Both return false, with `error` set, when the file cannot be written.
bool write_json(const std::string &path, const Options &options, const RunRecord &record,
                const Summary &summary, const Verdict &verdict, std::string &error);
bool write_svg(const std::string &path, const Options &options, const RunRecord &record,
               const Summary &summary, std::string &error);

}  // namespace soak
