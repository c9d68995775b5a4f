#include "cdcbus-lab/session.h"

#include "cdcbus-lab/reg_file.h"
#include "kx_driver.h"
#include "platform/object.h"
#include "platform/registry.h"
#include "platform/usb_bus.h"

namespace lab {

using platform::PnpManager;

Session::Session(Clock clock) {
    PnpManager::instance().reset();
    platform::reset_usb_bus();
    platform::reset_environment();
    if (clock == Clock::RealTime)
        platform::set_time_scale(1.0);
}

Session::~Session() {
    if (!torn_down_)
        teardown();
    platform::log_set_echo({});
}

usbsim::Status Session::import_registry(const std::string& path) {
    return import_reg_file(platform::registry(), path);
}

void Session::set_debug_level(uint32_t level) {
    // The service's Parameters path is built from a fixed valid name: the store cannot refuse it.
    (void)platform::registry().set_dword(platform::driver_parameters_key(KX_SERVICE_NAME),
                                         "DebugLevel", level);
}

NTSTATUS Session::load_driver() {
    return PnpManager::instance().load_driver(cdcbus_driver_image);
}

platform::DevNode* Session::add_node(platform::NodeFacts facts) {
    return PnpManager::instance().add_node(std::move(facts));
}

Teardown Session::teardown() {
    torn_down_ = true;
    PnpManager::instance().unload_driver();
    platform::reset_usb_bus();
    Teardown t;
    t.live_objects = platform::live_object_count();
    t.violations = platform::verifier_violations();
    return t;
}

platform::NodeFacts default_usb_node() {
    platform::NodeFacts facts;
    facts.enumerator = u"USB";
    facts.device_id = u"VID_2341&PID_0043";
    facts.instance_segment = u"5&1a2b3c4d&0&2";
    facts.hardware_ids = {u"USB\\VID_2341&PID_0043&REV_0001", u"USB\\VID_2341&PID_0043"};
    facts.compatible_ids = {u"USB\\Class_02&SubClass_02&Prot_01", u"USB\\Class_02&SubClass_02",
                            u"USB\\Class_02"};
    facts.description = u"Arduino Uno";
    return facts;
}

} // namespace lab
