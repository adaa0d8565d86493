// The impaired link of a run: the shared link simulator (see
// tests/support/link_simulator.h), both directions set from the command line.
#pragma once

#include "support/link_simulator.h"

#include <string>
#include <vector>

namespace soak {

struct Options;

using orrim_test::expected_loss_percent;
using orrim_test::LinkDirection;
using orrim_test::LinkSettings;
using orrim_test::LinkTally;
using orrim_test::SimulatedLink;

// The settings of each direction.
LinkSettings link_settings_from(const Options &options);

// What the settings do to the library's figures that the run cannot tell
// from a fault: one line each, to print before the run; empty when none.
std::vector<std::string> window_warnings(const Options &options);

}  // namespace soak
