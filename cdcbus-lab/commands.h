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

struct EnumerateOptions {
    std::optional<std::string> descriptors; // a Linux sysfs `descriptors` file
    std::optional<std::string> profile;     // a built-in profile (default "acm")
    std::optional<std::string> serial;
    std::string port = "1-1";
    std::string speed = "full";
    bool remote_wake = false;
    std::vector<std::string> registry_files;
    std::optional<uint32_t> log_level;
    bool json = false;
};

// Plugs one device, starts it and its children (a probe client driver binds to each child),
// prints the tree, the bus's view and the debug log (or one JSON document), then removes
// everything and checks for leaks. Exit: 0 ran, 2 bad input, 3 verifier violation or leak.
int run_enumerate(const EnumerateOptions& options, std::ostream& out, std::ostream& err);

// Loads the driver, adds the built-in USB node, prints the driver's log verbatim, removes
// the node and unloads the driver. Returns an exit status.
int run_demo(const DemoOptions& options, std::ostream& out, std::ostream& err);

} // namespace lab
