#include "cdcbus-lab/commands.h"

#include <cstdio>

namespace lab {

int run_demo(const DemoOptions& options, std::ostream& out, std::ostream& err) {
    Session session(Session::Clock::RealTime);
    for (const std::string& file : options.registry_files) {
        if (usbsim::Status imported = session.import_registry(file); !imported) {
            err << "cdcbus-lab: " << imported.reason() << "\n";
            return kExitBadInput;
        }
    }
    if (options.log_level)
        session.set_debug_level(*options.log_level);

    platform::log_set_echo([&out](const std::string& line) { out << line << std::flush; });
    NTSTATUS status = session.load_driver();
    if (NT_SUCCESS(status)) {
        platform::DevNode* node = session.add_node(default_usb_node());
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(node->add_status));
        out << "-- lab: device add of " << node->instance_path() << " returned " << text << "\n";
    } else {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
        out << "-- lab: DriverEntry returned " << text << "\n";
    }
    Teardown t = session.teardown();
    platform::log_set_echo({});
    out << "-- lab: teardown: live objects " << t.live_objects << ", verifier violations "
        << t.violations.size() << "\n";
    if (!t.violations.empty()) {
        err << platform::format_violations(t.violations);
        return kExitVerifier;
    }
    return t.live_objects == 0 ? kExitOk : kExitVerifier;
}

} // namespace lab
