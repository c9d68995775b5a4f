// Driver and device objects, device initialisation, device nodes and the plug-and-play
// manager that loads the driver and adds, starts and removes device nodes.
#pragma once

#include <any>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lab_image.h"
#include "object.h"
#include "wdf.h"

namespace platform {

class DevNode;
class DeviceObject;

class DriverObject final : public Object {
public:
    DriverObject(std::string service, const WDF_DRIVER_CONFIG& config)
        : Object(ObjectKind::Driver), service_(std::move(service)), config_(config) {}
    const std::string& service_name() const { return service_; }
    const WDF_DRIVER_CONFIG& config() const { return config_; }
    DRIVER_OBJECT* wdm() { return &wdm_; }

private:
    std::string service_;
    WDF_DRIVER_CONFIG config_;
    DRIVER_OBJECT wdm_{};
};

// What the plug-and-play manager knows of a device node before a driver is loaded on it.
struct NodeSpec {
    std::u16string enumerator;                  // "USB", "ROOT", ...
    std::u16string device_id;                   // the segment after the enumerator
    std::u16string instance_segment;            // "5&1a2b3c4d&0&2", a serial number, "0000"
    std::vector<std::u16string> hardware_ids;   // full IDs, most specific first
    std::vector<std::u16string> compatible_ids; // full IDs
    std::u16string description;                 // the device description property
    std::u16string pdo_name;                    // "\Device\USBPDO-3"; made up when empty
    std::any bus_data;                          // what the bus below knows (the USB device)
};

enum class NodeState { Created, Added, Started, Stopped, SurpriseRemoved, Removed, Failed };
const char* node_state_name(NodeState s);

class DevNode {
public:
    DevNode(uint64_t id, NodeSpec spec, DevNode* parent);
    uint64_t id() const { return id_; }
    const NodeSpec& spec() const { return spec_; }
    NodeSpec& spec() { return spec_; }
    DevNode* parent() const { return parent_; }
    // "USB\VID_2341&PID_0043\5&1a2b3c4d&0&2"
    std::u16string instance_path_w() const;
    std::string instance_path() const;
    // "\??\USB#VID_2341&PID_0043#5&1a2b3c4d&0&2#{c671678c-...}" (reference string appended
    // after a backslash when given)
    std::u16string interface_link(const GUID& guid, std::u16string_view reference) const;

    DeviceObject* device = nullptr; // the framework device object once added
    NodeState state = NodeState::Created;
    NTSTATUS add_status = STATUS_SUCCESS;
    NTSTATUS start_status = STATUS_SUCCESS;
    std::vector<std::unique_ptr<DevNode>> children; // nodes this node's driver enumerates

private:
    uint64_t id_;
    NodeSpec spec_;
    DevNode* parent_;
};

struct DeviceInterface {
    GUID guid;
    std::u16string reference;
    std::u16string link;
};

class DeviceObject final : public Object {
public:
    DeviceObject(DevNode& node, DriverObject* driver, const WDFDEVICE_INIT& init);
    DevNode& node() { return node_; }
    DriverObject* driver() { return driver_; }
    WDFDEVICE wdf() { return reinterpret_cast<WDFDEVICE>(handle()); }

    const WDF_PNPPOWER_EVENT_CALLBACKS& pnp_callbacks() const { return pnp_; }
    WDF_DEVICE_IO_TYPE io_type() const { return io_type_; }
    bool has_child_list_config() const { return has_child_list_config_; }
    const WDF_CHILD_LIST_CONFIG& child_list_config() const { return child_list_config_; }
    ULONG device_type() const { return device_type_; }

    std::mutex mutex; // guards the members below
    bool pnp_caps_set = false;
    WDF_DEVICE_PNP_CAPABILITIES pnp_caps{};
    bool power_caps_set = false;
    WDF_DEVICE_POWER_CAPABILITIES power_caps{};
    std::vector<DeviceInterface> interfaces;
    bool bus_info_set = false;
    PNP_BUS_INFORMATION bus_info{};

private:
    DevNode& node_;
    DriverObject* driver_;
    WDF_PNPPOWER_EVENT_CALLBACKS pnp_{};
    WDF_DEVICE_IO_TYPE io_type_ = WdfDeviceIoBuffered;
    bool has_child_list_config_ = false;
    WDF_CHILD_LIST_CONFIG child_list_config_{};
    ULONG device_type_ = FILE_DEVICE_UNKNOWN;
};

// The plug-and-play manager. One per process; reset() brings it back to "no driver loaded".
class PnpManager {
public:
    static PnpManager& instance();

    // Loads the image: its static data back to load-time values, a system driver object, the
    // service key, then DriverEntry at PASSIVE_LEVEL. A failure leaves no driver loaded.
    NTSTATUS load_driver(const LAB_DRIVER_IMAGE& image);
    DriverObject* driver() const { return driver_; }
    // Removes every node still present, then deletes the driver object (its cleanup runs).
    void unload_driver();

    // Creates a root node (no parent) and runs device add on it when a driver is loaded.
    DevNode* add_node(NodeSpec spec);
    NTSTATUS add_device(DevNode& node);
    // Removes the node: its device object and everything under it is deleted.
    void remove_node(DevNode* node);
    std::vector<DevNode*> nodes() const;
    DevNode* find_node(uint64_t id) const;

    void reset();

    // For WdfDriverCreate during DriverEntry: the system driver object being initialised, its
    // service name, and the framework driver object once created.
    DRIVER_OBJECT* pending_wdm() { return &pending_wdm_; }
    const std::string& pending_service() const { return pending_service_; }
    void attach_driver(DriverObject* driver);

private:
    DriverObject* driver_ = nullptr;
    DRIVER_OBJECT pending_wdm_{};
    std::string pending_service_;
    std::vector<std::unique_ptr<DevNode>> nodes_;
    uint64_t next_id_ = 1;
    unsigned next_pdo_ = 1;
    mutable std::recursive_mutex mutex_;
};

std::u16string guid_to_string(const GUID& g); // "{c671678c-82c1-43f3-d700-0049433e9a4b}"

} // namespace platform

// The framework's device-initialisation record, handed to device add and to child creation.
struct WDFDEVICE_INIT {
    platform::DevNode* node = nullptr;
    platform::DeviceObject* parent = nullptr; // the bus device of a child (PDO) init
    bool pdo = false;
    WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
    WDF_DEVICE_IO_TYPE io_type = WdfDeviceIoBuffered;
    ULONG device_type = FILE_DEVICE_UNKNOWN;
    bool has_child_list_config = false;
    WDF_CHILD_LIST_CONFIG child_list_config{};
    // Child (PDO) identity
    std::u16string device_id;
    std::vector<std::u16string> hardware_ids;
    std::vector<std::u16string> compatible_ids;
    std::u16string instance_id;
    struct Text {
        std::u16string description;
        std::u16string location;
        ULONG locale;
    };
    std::vector<Text> texts;
    ULONG default_locale = 0;
    bool default_locale_set = false;
};
