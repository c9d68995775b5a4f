// The lab's commands, callable from main and from tests.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cdcbus-lab/session.h"

namespace lab {

struct DemoOptions {
    std::vector<std::string> registry_files;
    std::optional<uint32_t> log_level;
};

// Loads the driver, adds the built-in USB node, prints the driver's log verbatim, removes
// the node and unloads the driver. Returns an exit status.
int run_demo(const DemoOptions& options, std::ostream& out, std::ostream& err);

} // namespace lab
