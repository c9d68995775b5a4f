// `cdcbus-lab enumerate`: plug one device, let the driver start it and its children, show
// what happened, then remove everything and check for leaks.
#include <fstream>
#include <sstream>

#include "cdcbus-lab/clients/probe.h"
#include "cdcbus-lab/commands.h"
#include "cdcbus-lab/profiles.h"
#include "cdcbus-lab/report.h"
#include "platform/format.h"
#include "platform/function_driver.h"
#include "platform/usb_bus.h"

namespace lab {
namespace {

using nlohmann::json;

json strings_json(const std::vector<std::u16string>& v) {
    json out = json::array();
    for (const auto& s : v)
        out.push_back(platform::utf16_to_utf8(s));
    return out;
}

json child_json(platform::DevNode& child) {
    const platform::NodeFacts& s = child.facts();
    json c;
    c["device_id"] = platform::utf16_to_utf8(s.enumerator + u"\\" + s.device_id);
    c["hardware_ids"] = strings_json(s.hardware_ids);
    c["compatible_ids"] = strings_json(s.compatible_ids);
    // The instance ID the bus driver assigned, and the path the system made of it.
    c["instance_id"] = platform::utf16_to_utf8(s.bus_instance_id);
    c["instance_path"] = child.instance_path();
    const platform::DevNode::Text* text = child.default_text();
    c["description"] = text ? json(platform::utf16_to_utf8(text->description)) : json(nullptr);
    c["location"] = text ? json(platform::utf16_to_utf8(text->location)) : json(nullptr);
    c["locale"] = child.default_locale;
    platform::DeviceObject* d = child.device;
    c["address"] = d && d->pnp_caps_set ? json(d->pnp_caps.Address) : json(nullptr);
    c["ui_number"] = d && d->pnp_caps_set ? json(d->pnp_caps.UINumber) : json(nullptr);
    c["device_type"] = d ? json(d->device_type()) : json(nullptr);
    c["state"] = platform::node_state_name(child.current_state());
    std::string client = child.function_driver();
    c["client"] = client.empty() ? json(nullptr) : json(client);
    // Obtained means the probe's query succeeded, as its status says.
    std::optional<NTSTATUS> query = probe_query_status(child.function_reports());
    c["interface_status"] = query ? json(hex_status(*query)) : json(nullptr);
    c["interface_obtained"] = query.has_value() && NT_SUCCESS(*query);
    c["client_reports"] = child.function_reports();
    return c;
}

json node_json(platform::DevNode& node) {
    json n;
    n["instance_path"] = node.instance_path();
    n["hardware_id"] = platform::utf16_to_utf8(node.facts().device_id);
    platform::DeviceObject* d = node.device;
    std::u16string link =
        d && !d->interfaces.empty() ? d->interfaces.front().link : std::u16string();
    n["interface_link"] = link.empty() ? json(nullptr) : json(platform::utf16_to_utf8(link));
    n["started"] = node.current_state() == platform::NodeState::Started;
    n["status"] = hex_status(NT_SUCCESS(node.add_status) ? node.start_status : node.add_status);
    n["state"] = platform::node_state_name(node.current_state());
    DEVICE_CONTEXT* ctx = nullptr;
    if (d != nullptr)
        ctx = static_cast<DEVICE_CONTEXT*>(d->context(WDF_GET_CONTEXT_TYPE_INFO(DEVICE_CONTEXT)));
    n["bus"] = ctx ? bus_json(*ctx) : json(nullptr);
    json children = json::array();
    for (platform::DevNode* child : node.child_nodes())
        children.push_back(child_json(*child));
    n["children"] = children;
    if (const platform::UsbNodeData* usb = platform::usb_node_data(node))
        n["usb"] = {
            {"port", usb->port},
            {"speed", usbsim::speed_name(usb->speed)},
            {"validation", usb->validation.ok() ? json("ok") : json(usb->validation.reason())}};
    return n;
}

std::string value_or(const json& j, const char* key) {
    if (!j.contains(key) || j[key].is_null())
        return "-";
    return j[key].is_string() ? j[key].get<std::string>() : j[key].dump();
}

void print_human(std::ostream& out, const json& doc) {
    for (const json& n : doc["nodes"]) {
        out << n["instance_path"].get<std::string>() << "  [" << n["state"].get<std::string>()
            << ", status " << n["status"].get<std::string>() << "]\n";
        out << "  hardware id    " << value_or(n, "hardware_id") << "\n";
        out << "  interface link " << value_or(n, "interface_link") << "\n";
        if (n.contains("usb"))
            out << "  port " << n["usb"]["port"].get<std::string>() << ", "
                << n["usb"]["speed"].get<std::string>() << " speed, descriptors "
                << n["usb"]["validation"].get<std::string>() << "\n";
        if (!n["bus"].is_null()) {
            out << "  bus view:\n";
            for (auto it = n["bus"].begin(); it != n["bus"].end(); ++it)
                out << "    " << it.key() << " = " << it.value().dump() << "\n";
        }
        for (const json& c : n["children"]) {
            out << "  child " << value_or(c, "device_id") << "  [" << value_or(c, "state") << "]\n";
            out << "    hardware ids   " << c["hardware_ids"].dump() << "\n";
            out << "    compatible ids " << c["compatible_ids"].dump() << "\n";
            out << "    instance id    " << value_or(c, "instance_id") << "\n";
            out << "    instance path  " << value_or(c, "instance_path") << "\n";
            out << "    description    " << value_or(c, "description") << "\n";
            out << "    location       " << value_or(c, "location") << " (locale "
                << value_or(c, "locale") << ")\n";
            out << "    address " << value_or(c, "address") << ", ui number "
                << value_or(c, "ui_number") << ", device type " << value_or(c, "device_type")
                << "\n";
            out << "    client " << value_or(c, "client") << ", interface obtained "
                << value_or(c, "interface_obtained") << "\n";
        }
    }
    const json& t = doc["teardown"];
    out << "teardown: live objects " << t["live_objects"].dump() << ", verifier violations "
        << t["verifier_violations"].size() << ", warnings " << t["verifier_warnings"].size()
        << "\n";
    for (const json& v : t["verifier_violations"])
        out << "  " << v.get<std::string>() << "\n";
    for (const json& w : t["verifier_warnings"])
        out << "  warning " << w.get<std::string>() << "\n";
    if (!doc["usb_notes"].empty()) {
        out << "usb stack notes:\n";
        for (const json& note : doc["usb_notes"])
            out << "  " << note.get<std::string>() << "\n";
    }
    out << "---- debug log ----\n";
    for (const json& line : doc["log"])
        out << line.get<std::string>();
}

} // namespace

int run_enumerate(const EnumerateOptions& options, std::ostream& out, std::ostream& err) {
    const std::optional<usbsim::Speed> speed = check_device_options(options, err);
    if (!speed)
        return kExitBadInput;

    Session session(Session::Clock::RealTime);
    if (!prepare_session(session, options.registry_files, options.log_level, err))
        return kExitBadInput;
    if (options.control_device)
        session.use_control_device();
    // The probe only obtains the interface: the device is plugged without a model.
    std::optional<LoadedDevice> loaded = load_device(options, *speed, err);
    if (!loaded)
        return kExitBadInput;
    register_probe_driver();
    if (!options.json)
        platform::log_set_echo({}); // the log is printed after the tree

    json doc;
    doc["nodes"] = json::array();
    NTSTATUS entry = session.load_driver();
    doc["driver_entry"] = hex_status(entry);
    if (NT_SUCCESS(entry)) {
        auto device = std::make_shared<usbsim::Device>(std::move(loaded->set));
        platform::UsbPlugResult plugged =
            platform::plug_usb_device(device, platform::UsbPlugOptions{options.port, *speed});
        if (!plugged.error.empty()) {
            err << "cdcbus-lab: cannot plug the device: " << plugged.error << "\n";
            return kExitBadInput;
        }
        platform::PnpManager& pnp = platform::PnpManager::instance();
        for (platform::DevNode* node : plugged.nodes)
            if (NT_SUCCESS(node->add_status))
                (void)pnp.start_node(node);
        pnp.drain();
        // In control-device mode the children of every USB device are under the control device.
        if (platform::DevNode* control = session.control_device()) {
            doc["nodes"].push_back(node_json(*control));
            doc["nodes"].back()["bus"] = nullptr; // its device context stays zeroed
        }
        for (platform::DevNode* node : plugged.nodes)
            doc["nodes"].push_back(node_json(*node));
    }
    doc["usb_notes"] = platform::usb_notes();

    Teardown t = session.teardown();
    const json teardown = teardown_json(t);
    const json& violations = teardown["verifier_violations"];
    doc["teardown"] = teardown;
    doc["log"] = platform::log_lines();

    if (options.json)
        out << doc.dump(2) << "\n";
    else
        print_human(out, doc);
    return violations.empty() ? kExitOk : kExitVerifier;
}

} // namespace lab
