// The probe: a child function driver that binds to any child of the bus, obtains the bus
// interface with the bus version string, records what it got, and gives its reference back
// when its child goes.
#pragma once

#include <string>

namespace lab {

inline constexpr const char* kProbeDriverName = "probe";

// What the probe saw on one child; kept in the child's function reports as
// "interface: obtained" / "interface: refused 0x........" and "interface: released".
void register_probe_driver();

} // namespace lab
