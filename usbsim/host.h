// The virtual host controller of one bus: its ports by path, the devices plugged into them and
// the addresses it gave them, and the traits the layer above needs for each node.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device.h"
#include "identity.h"
#include "result.h"

namespace usbsim {

// What the layer above reports for a node: power and wake from the bmAttributes of the
// configuration the node sees (bits 6 and 5 of the one at index 0), speed from the port.
struct PortTraits {
    bool self_powered = false;
    bool remote_wake_capable = false;
    bool high_speed = false;
};
PortTraits traits_of(const DescriptorSet& set, Speed speed);

struct PortInfo {
    PortPath path;
    std::shared_ptr<Device> device;
    Speed speed = Speed::Full;
    uint8_t address = 0;
};

// Thread-safe. Plugs and unplugs are serialized; lookups may run while a device's hooks run,
// but a hook must not plug or unplug on the controller that is calling it.
class HostController {
  public:
    explicit HostController(uint8_t bus = 1) : bus_(bus) {}

    uint8_t bus() const { return bus_; }

    // Attaches the device at the port, resets it and gives it an address (1..127, handed out
    // round robin so a new device does not reuse the address a removed one just had). Refused
    // for a malformed path, a path of another bus, an occupied port, a port below a device
    // that is not a hub (or a non-hub above occupied ports), a device already attached, or
    // when all 127 addresses are taken.
    Result<uint8_t> plug(std::string_view path, std::shared_ptr<Device> device, Speed speed);

    // Detaches the device at the port and everything plugged below it; returns what was
    // removed, deepest first (the order the system removes the nodes in).
    Result<std::vector<PortInfo>> unplug(std::string_view path);

    std::optional<PortInfo> port(std::string_view path) const;
    std::shared_ptr<Device> device_at(std::string_view path) const;
    std::vector<PortInfo> ports() const; // ordered by path
    Result<PortTraits> traits(std::string_view path) const;

  private:
    struct Key {
        std::vector<uint8_t> ports;
        bool operator<(const Key& o) const { return ports < o.ports; }
    };
    Result<PortPath> parse_path(std::string_view path) const;

    const uint8_t bus_;
    std::mutex topology_mutex_;      // serializes plug and unplug, held across device calls
    mutable std::mutex ports_mutex_; // guards the fields below, never held across calls out
    std::map<Key, PortInfo> ports_;
    uint8_t next_address_ = 1;
};

} // namespace usbsim
