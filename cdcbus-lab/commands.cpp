// What the lab's commands share: the options of the device they plug and the session set-up.
#include "cdcbus-lab/commands.h"

#include "platform/format.h"
#include "usbsim/identity.h"

namespace lab {

std::optional<usbsim::Speed> check_device_options(const DeviceOptions& o, std::ostream& err) {
    if (o.descriptors && o.profile) {
        err << "cdcbus-lab: give either --descriptors or --profile, not both\n";
        return std::nullopt;
    }
    usbsim::Speed speed = usbsim::Speed::Full;
    if (o.speed == "high") {
        speed = usbsim::Speed::High;
    } else if (o.speed != "full") {
        err << "cdcbus-lab: --speed must be full or high, not '" << o.speed << "'\n";
        return std::nullopt;
    }
    if (auto path = usbsim::PortPath::parse(o.port); !path) {
        err << "cdcbus-lab: bad --port '" << o.port << "': " << path.reason() << "\n";
        return std::nullopt;
    }
    return speed;
}

bool prepare_session(Session& session, const std::vector<std::string>& registry_files,
                     std::optional<uint32_t> log_level, std::ostream& err) {
    for (const std::string& file : registry_files) {
        if (usbsim::Status imported = session.import_registry(file); !imported) {
            err << "cdcbus-lab: " << imported.reason() << "\n";
            return false;
        }
    }
    if (log_level)
        session.set_debug_level(*log_level);
    // In control-device mode (a registry file or --control-device turns it on) the commands run
    // with the control device's node added.
    session.set_plug_control_device(true);
    return true;
}

std::optional<LoadedDevice> load_device(const DeviceOptions& o, usbsim::Speed speed,
                                        std::ostream& err) {
    DeviceSource source;
    source.descriptors = o.descriptors;
    source.profile = o.profile;
    if (o.serial)
        source.options.serial = platform::utf8_to_utf16(*o.serial);
    source.options.remote_wake = o.remote_wake;
    source.options.speed = speed;
    auto loaded = load_device(source);
    if (!loaded) {
        err << "cdcbus-lab: " << loaded.reason() << "\n";
        return std::nullopt;
    }
    return std::move(loaded).value();
}

} // namespace lab
