// The statistics update by its definition, for the tests and the fuzz
// targets alike. The library keeps running totals rather than reading every
// table at each update; this model reads them all, after each update: the
// older half of each packet buffer entry by entry, the RTT history in its
// two passes in double precision, and its own stored figures smoothed the
// way the library smooths its own.
//
// Packet loss and the three bandwidths must be the model's to the bit. The
// RTT minimum and maximum likewise; the average and the two jitter figures
// taken from it come from fixed-point sums of 1/4096 ms per sample, so they
// may stand off the exact figures by the rounding of each sample, 1/4096
// ms, plus a float's rounding; while the history holds a sample of 2^18 ms
// or more they come from float sums, within 1e-5 of the largest sample.
//
// The model's smoothing must round as the library's does, one operation at
// a time: every target that compiles statistics_model.cpp compiles it with
// -ffp-contract=off, so that no processor fuses it into a multiply-add.

#pragma once

#include <orrim.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orrim_test {

// A bandwidth window as the definition reads it: its bytes, and the times
// of its entries, of which the earliest and the latest make the span.
struct Span {
    uint64_t bytes = 0;
    std::vector<double> times;

    void add(double time, uint64_t packet_bytes);
    // The earliest starts from the largest float, the latest from 0.
    double earliest() const;
    double latest() const;
    bool has_rate() const;
    float kbps() const;
};

struct RttFigures {
    float min = 0, max = 0, avg = 0, jitter_avg = 0, jitter_max = 0, jitter_stddev = 0;
    double largest_sample = 0;
};

// The RTT figures of the endpoint's history, pass by pass, in double
// precision; its valid samples are those neither negative nor NaN.
RttFigures rtt_by_definition(const orrim_endpoint_t *endpoint);

// How far the endpoint's RTT figure `value` may stand off the exact one.
double rtt_tolerance(const RttFigures &exact, double value);

// The stored figures of one endpoint as the definition makes them, update
// after update. A fresh model belongs to a fresh endpoint; a reset keeps
// the stored figures, as the library does, and so keeps the model.
class StatisticsModel {
public:
    // Call right after each orrim_endpoint_update of the endpoint.
    void update(const orrim_endpoint_t *endpoint);

    float packet_loss = 0, sent_kbps = 0, received_kbps = 0, acked_kbps = 0;
    RttFigures rtt;
};

// Empty when the endpoint's stored figures agree with the model's: bit for
// bit where the figures are exact, within rtt_tolerance() for the RTT
// average and the figures taken from it. Otherwise the first disagreement:
// the figure's name, the endpoint's value and the model's.
std::string statistics_disagreement(const orrim_endpoint_t *endpoint, const StatisticsModel &model);

}  // namespace orrim_test
