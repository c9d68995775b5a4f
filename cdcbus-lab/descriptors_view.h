// `cdcbus-lab descriptors`: what the driver will do with a device, in one look. The descriptor
// tree decoded field by field (device, configurations, interface associations, interfaces and
// their settings, endpoints, CDC and DFU functional descriptors by name, strings), then how the
// host splits the device into function nodes, then what the driver made of each node when it
// ran on it (kind, interfaces, pipes, the children's IDs).
#pragma once

#include <ostream>
#include <string>

#include "cdcbus-lab/commands.h"
#include "usbsim/descriptors.h"

namespace lab {

// The decoded descriptor tree, one field a line, indented by nesting.
std::string describe_descriptors(const usbsim::DescriptorSet& set);

// The host's split: one block per node the device gets on this port (its interfaces, the
// association that grouped them, its instance path, hardware and compatible IDs).
std::string describe_functions(const usbsim::DescriptorSet& set, const std::string& port,
                               usbsim::Speed speed);

struct DescriptorsOptions : DeviceOptions {};

// Exit as enumerate: 0 ran, 2 bad input, 3 verifier violation or leak.
int run_descriptors(const DescriptorsOptions& options, std::ostream& out, std::ostream& err);

} // namespace lab
