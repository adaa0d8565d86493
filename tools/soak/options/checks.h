// The settings that are fine one by one but not together: sizes that no
// datagram could carry, and options that the run's mode cannot take.
#pragma once

#include <string>

namespace soak {

struct Options;

// What is wrong with the combination, in one line; empty when nothing is.
std::string check_combination(const Options &options);

}  // namespace soak
