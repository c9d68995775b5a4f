// The split of a composite device into functions, as the system's generic parent driver does
// it: a device of class 0x00 or 0xEF/0x02/0x01 (interface associations) with exactly one
// configuration and more than one interface gets one function node per interface association
// and one per interface no association covers. Every other device is one node, which sees the
// configuration at index 0.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "descriptors.h"

namespace usbsim {

struct Function {
    // The lowest interface number of the function: the nn of its "&MI_nn".
    uint8_t first_interface = 0;
    std::vector<uint8_t> interfaces; // ascending
    std::optional<InterfaceAssociation> association;
    // The configuration this function's node sees: the device's header with bNumInterfaces
    // and wTotalLength recomputed, then the function's association, interface, endpoint and
    // class descriptors in their original order.
    Bytes configuration;
};

// Counts the interfaces present in the configuration (distinct bInterfaceNumber values), not
// bNumInterfaces: the two agree on any device that passes validation.
bool is_composite(const DescriptorSet& set);

// The functions ordered by first interface; empty when the device is one node. An
// association claims the present interfaces of its range that no earlier association
// claimed; one that claims none makes no function.
std::vector<Function> split_functions(const DescriptorSet& set);

// The configuration a node sees: the function's view, or for a whole device the one at index
// 0 (null when it has none).
const Bytes* node_configuration(const DescriptorSet& set, const Function* function);

} // namespace usbsim
