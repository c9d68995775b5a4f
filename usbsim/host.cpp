#include "host.h"

#include <algorithm>
#include <array>
#include <set>

namespace usbsim {

namespace {
constexpr uint8_t kHubClass = 0x09;
}

PortTraits traits_of(const DescriptorSet& set, Speed speed) {
    PortTraits t;
    if (!set.configurations.empty()) {
        t.self_powered = set.configurations[0].self_powered();
        t.remote_wake_capable = set.configurations[0].remote_wakeup();
    }
    t.high_speed = speed == Speed::High;
    return t;
}

std::vector<std::string> host_warnings(const DescriptorSet&, Speed) { return {}; }

HostController::~HostController() = default;

Result<PortPath> HostController::parse_path(std::string_view text) const {
    auto p = PortPath::parse(text);
    if (!p)
        return p;
    if (p->bus != bus_)
        return Result<PortPath>::failure("port " + p->str() + " is not on bus " +
                                         std::to_string(bus_));
    return p;
}

Result<uint8_t> HostController::plug(std::string_view text, std::shared_ptr<Device> device,
                                     Speed speed) {
    auto path = parse_path(text);
    if (!path)
        return Result<uint8_t>::failure(path.reason());
    if (!device)
        return Result<uint8_t>::failure("no device to plug at " + path->str());
    const std::string where = path->str();
    const bool is_hub = device->descriptors().device.bDeviceClass == kHubClass;

    std::lock_guard topology(topology_mutex_);
    uint8_t address = 0;
    {
        std::lock_guard lock(ports_mutex_);
        if (auto it = ports_.find(Key{path->ports}); it != ports_.end())
            return Result<uint8_t>::failure("port " + where + " is occupied (address " +
                                            std::to_string(it->second.address) + ")");
        for (const auto& [key, info] : ports_) {
            if (path->is_below(info.path) &&
                info.device->descriptors().device.bDeviceClass != kHubClass)
                return Result<uint8_t>::failure("port " + where + " is below " + info.path.str() +
                                                ", which is not a hub");
            if (!is_hub && info.path.is_below(*path))
                return Result<uint8_t>::failure("a device that is not a hub cannot go to " + where +
                                                ", which has " + info.path.str() + " below it");
        }
        std::set<uint8_t> used;
        for (const auto& [key, info] : ports_)
            used.insert(info.address);
        for (unsigned tries = 0; tries < 127 && address == 0; ++tries) {
            const uint8_t candidate = next_address_;
            next_address_ = static_cast<uint8_t>(next_address_ % 127 + 1);
            if (!used.count(candidate))
                address = candidate;
        }
        if (address == 0)
            return Result<uint8_t>::failure("bus " + std::to_string(bus_) +
                                            " has no free address for " + where);
    }
    if (!device->connect(speed))
        return Result<uint8_t>::failure("the device for " + where +
                                        " is already plugged into a port");
    std::array<uint8_t, 0> none{};
    const SetupPacket set_address{0x00, request::kSetAddress, address, 0, 0};
    if (!device->control(set_address, none).acked()) {
        device->disconnect();
        return Result<uint8_t>::failure("the device at " + where + " refused SET_ADDRESS " +
                                        std::to_string(address));
    }
    std::lock_guard lock(ports_mutex_);
    ports_[Key{path->ports}] = PortInfo{*path, std::move(device), speed, address};
    return address;
}

Result<std::vector<PortInfo>> HostController::unplug(std::string_view text) {
    auto path = parse_path(text);
    if (!path)
        return Result<std::vector<PortInfo>>::failure(path.reason());
    std::lock_guard topology(topology_mutex_);
    std::vector<PortInfo> removed;
    {
        std::lock_guard lock(ports_mutex_);
        auto it = ports_.find(Key{path->ports});
        if (it == ports_.end())
            return Result<std::vector<PortInfo>>::failure("no device at port " + path->str());
        for (auto i = ports_.begin(); i != ports_.end();) {
            if (i == it || i->second.path.is_below(*path)) {
                removed.push_back(std::move(i->second));
                i = ports_.erase(i);
            } else {
                ++i;
            }
        }
    }
    std::stable_sort(removed.begin(), removed.end(), [](const PortInfo& a, const PortInfo& b) {
        return a.path.ports.size() > b.path.ports.size();
    });
    for (const PortInfo& p : removed)
        p.device->disconnect();
    return removed;
}

std::optional<PortInfo> HostController::port(std::string_view text) const {
    auto path = PortPath::parse(text);
    if (!path || path->bus != bus_)
        return std::nullopt;
    std::lock_guard lock(ports_mutex_);
    auto it = ports_.find(Key{path->ports});
    if (it == ports_.end())
        return std::nullopt;
    return it->second;
}

std::shared_ptr<Device> HostController::device_at(std::string_view path) const {
    auto p = port(path);
    return p ? p->device : nullptr;
}

std::vector<PortInfo> HostController::ports() const {
    std::lock_guard lock(ports_mutex_);
    std::vector<PortInfo> out;
    for (const auto& [key, info] : ports_)
        out.push_back(info);
    return out;
}

Result<PortTraits> HostController::traits(std::string_view text) const {
    auto path = parse_path(text);
    if (!path)
        return Result<PortTraits>::failure(path.reason());
    auto p = port(text);
    if (!p)
        return Result<PortTraits>::failure("no device at port " + path->str());
    return traits_of(p->device->descriptors(), p->speed);
}

} // namespace usbsim
