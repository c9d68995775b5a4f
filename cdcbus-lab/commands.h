// The lab's commands, callable from main and from tests.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cdcbus-lab/profiles.h"
#include "cdcbus-lab/session.h"

namespace lab {

struct DemoOptions {
    std::vector<std::string> registry_files;
    std::optional<uint32_t> log_level;
};

// The device and the session of a command that plugs one device.
struct DeviceOptions {
    std::optional<std::string> descriptors; // a Linux sysfs `descriptors` file
    std::optional<std::string> profile;     // a built-in profile (default "acm")
    std::optional<std::string> serial;
    std::string port = "1-1";
    std::string speed = "full";
    bool remote_wake = false;
    std::vector<std::string> registry_files;
    std::optional<uint32_t> log_level;
    // Control-device mode: "UseControlDevice" = 1 as if a registry file set it.
    bool control_device = false;
};

// Checks the device options (one source at most, the speed's name, the port's path): the
// speed, or nothing after saying why on `err`.
std::optional<usbsim::Speed> check_device_options(const DeviceOptions& o, std::ostream& err);
// Imports the registry files into the session and sets the driver's DebugLevel; false after
// saying why on `err` when a file is refused.
bool prepare_session(Session& session, const std::vector<std::string>& registry_files,
                     std::optional<uint32_t> log_level, std::ostream& err);
// The device the options describe (its descriptors and model); nothing after saying why.
std::optional<LoadedDevice> load_device(const DeviceOptions& o, usbsim::Speed speed,
                                        std::ostream& err);

struct EnumerateOptions : DeviceOptions {
    bool json = false;
};

struct IoOptions : DeviceOptions {
    uint64_t bytes = 1u << 20;
    uint64_t size = 4096;
    bool size_given = false; // without --size a network child uses its maximum segment size
    bool json = false;
    // Control-device mode: unplug the device after this many writes while the port stays open,
    // then (replug) plug it back once the unplug was handled, at another port when other_port.
    std::optional<uint64_t> unplug_after;
    bool replug = false;
    bool other_port = false;
};

// What one loopback run measured and found.
struct IoResult {
    std::string child, client;
    uint64_t bytes_out = 0, bytes_in = 0, mismatches = 0, writes = 0, reads = 0;
    uint64_t zlps_out = 0, packets = 0, notifications = 0;
    double seconds = 0, mb_per_s = 0, transfers_per_s = 0, wire_seconds = 0;
    // Control-device mode with an unplug: calls the bus refused while the child was detached,
    // whether the open child was bound again, and whether its instance path stayed the same.
    bool unplugged = false;
    uint64_t detached_calls = 0;
    bool rebound = false;
    bool instance_path_kept = false;
    std::vector<std::string> failures; // the checks that failed
    std::string bad_input;             // a size the function cannot carry
    std::string error;                 // the device could not be plugged
};

// The run itself, in a session that has the driver loaded: plugs the device, runs the loopback
// through its first data child and closes the channel (the session's teardown removes it).
IoResult run_io_session(const IoOptions& options, usbsim::Speed speed, LoadedDevice loaded,
                        std::ostream& progress, bool show_progress);

// `cdcbus-lab io`. Exit: 0 every check held, 1 a check failed, 2 bad input, 3 verifier
// violation or leak.
int run_io(const IoOptions& options, std::ostream& out, std::ostream& err);

// Plugs one device, starts it and its children (a probe client driver binds to each child),
// prints the tree, the bus's view and the debug log (or one JSON document), then removes
// everything and checks for leaks. Exit: 0 ran, 2 bad input, 3 verifier violation or leak.
int run_enumerate(const EnumerateOptions& options, std::ostream& out, std::ostream& err);

// The lab's main job on the built-in default (an ACM device that advertises remote wake, with
// an IdleTimeout): binds the serial client, writes and reads back a pattern (one packet, two
// packets, a large transfer), receives SERIAL_STATE, idles into selective suspend and wakes,
// unplugs with I/O outstanding and prints a summary after the driver's log. Exit: 0 when every
// check held, 1 when one failed, 2 bad input, 3 verifier violation or leak.
int run_demo(const DemoOptions& options, std::ostream& out, std::ostream& err);

} // namespace lab
