// Driver and device objects, device initialisation, device properties and interfaces, and
// the plug-and-play manager's load, add and remove.
#include "device.h"

#include <cstring>

#include "core.h"
#include "format.h"
#include "platform.h"
#include "registry.h"

namespace platform {

const char* node_state_name(NodeState s) {
    switch (s) {
        case NodeState::Created: return "created";
        case NodeState::Added: return "added";
        case NodeState::Started: return "started";
        case NodeState::Stopped: return "stopped";
        case NodeState::SurpriseRemoved: return "surprise-removed";
        case NodeState::Removed: return "removed";
        case NodeState::Failed: return "failed";
    }
    return "?";
}

std::u16string guid_to_string(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return utf8_to_utf16(text);
}

DevNode::DevNode(uint64_t id, NodeSpec spec, DevNode* parent)
    : id_(id), spec_(std::move(spec)), parent_(parent) {}

std::u16string DevNode::instance_path_w() const {
    return spec_.enumerator + u"\\" + spec_.device_id + u"\\" + spec_.instance_segment;
}

std::string DevNode::instance_path() const { return utf16_to_utf8(instance_path_w()); }

std::u16string DevNode::interface_link(const GUID& guid, std::u16string_view reference) const {
    std::u16string link = u"\\??\\" + instance_path_w();
    for (size_t i = 4; i < link.size(); ++i)
        if (link[i] == u'\\')
            link[i] = u'#';
    link += u"#" + guid_to_string(guid);
    if (!reference.empty()) {
        link += u"\\";
        link += reference;
    }
    return link;
}

DeviceObject::DeviceObject(DevNode& node, DriverObject* driver, const WDFDEVICE_INIT& init)
    : Object(ObjectKind::Device), node_(node), driver_(driver), pnp_(init.pnp),
      io_type_(init.io_type), has_child_list_config_(init.has_child_list_config),
      child_list_config_(init.child_list_config), device_type_(init.device_type) {
    set_owner_id(node.id());
}

PnpManager& PnpManager::instance() {
    static PnpManager manager;
    return manager;
}

NTSTATUS PnpManager::load_driver(const LAB_DRIVER_IMAGE& image) {
    std::lock_guard lock(mutex_);
    if (driver_ != nullptr)
        unload_driver();
    if (image.LoadImage != nullptr)
        image.LoadImage();
    std::string service = image.ServiceName ? image.ServiceName : "driver";
    registry().create_key("HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + service);
    pending_service_ = service;
    std::u16string path =
        u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\" + utf8_to_utf16(service);
    pending_wdm_ = DRIVER_OBJECT{};
    UNICODE_STRING registry_path{};
    RtlInitUnicodeString(&registry_path, path.c_str());
    NTSTATUS status;
    {
        IrqlScope passive(PASSIVE_LEVEL);
        status = image.DriverEntry(&pending_wdm_, &registry_path);
    }
    if (!NT_SUCCESS(status) && driver_ != nullptr) {
        // A failed DriverEntry unloads: the framework driver object goes with its children.
        DriverObject* d = driver_;
        driver_ = nullptr;
        ObjectTree::instance().set_default_parent(nullptr);
        ObjectTree::instance().remove(d);
    }
    return status;
}

void PnpManager::unload_driver() {
    std::lock_guard lock(mutex_);
    while (!nodes_.empty())
        remove_node(nodes_.back().get());
    if (driver_ != nullptr) {
        DriverObject* d = driver_;
        driver_ = nullptr;
        ObjectTree::instance().set_default_parent(nullptr);
        IrqlScope passive(PASSIVE_LEVEL);
        ObjectTree::instance().remove(d);
    }
}

DevNode* PnpManager::add_node(NodeSpec spec) {
    std::lock_guard lock(mutex_);
    if (spec.pdo_name.empty()) {
        std::string name = spec.enumerator == u"USB" ? "\\Device\\USBPDO-" : "\\Device\\";
        char num[16];
        std::snprintf(num, sizeof num, spec.enumerator == u"USB" ? "%u" : "%08x", next_pdo_++);
        spec.pdo_name = utf8_to_utf16(name + num);
    }
    nodes_.push_back(std::make_unique<DevNode>(next_id_++, std::move(spec), nullptr));
    DevNode* node = nodes_.back().get();
    registry().create_key(device_hardware_key(node->instance_path()));
    if (driver_ != nullptr)
        add_device(*node);
    return node;
}

NTSTATUS PnpManager::add_device(DevNode& node) {
    std::lock_guard lock(mutex_);
    if (driver_ == nullptr || driver_->config().EvtDriverDeviceAdd == nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    WDFDEVICE_INIT init;
    init.node = &node;
    NTSTATUS status;
    {
        IrqlScope passive(PASSIVE_LEVEL);
        status = driver_->config().EvtDriverDeviceAdd(reinterpret_cast<WDFDRIVER>(driver_->handle()),
                                                      &init);
    }
    node.add_status = status;
    if (!NT_SUCCESS(status)) {
        // The framework abandons the node and deletes a device object created for it.
        if (node.device != nullptr) {
            DeviceObject* d = node.device;
            node.device = nullptr;
            IrqlScope passive(PASSIVE_LEVEL);
            ObjectTree::instance().remove(d);
        }
        node.state = NodeState::Failed;
        return status;
    }
    if (node.device == nullptr) {
        verifier_report("device", "EvtDriverDeviceAdd succeeded without creating a device object");
        node.state = NodeState::Failed;
        return STATUS_UNSUCCESSFUL;
    }
    node.state = NodeState::Added;
    return status;
}

void PnpManager::remove_node(DevNode* node) {
    std::lock_guard lock(mutex_);
    for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
        if (it->get() != node)
            continue;
        if (node->device != nullptr) {
            DeviceObject* d = node->device;
            node->device = nullptr;
            IrqlScope passive(PASSIVE_LEVEL);
            ObjectTree::instance().remove(d);
        }
        node->state = NodeState::Removed;
        nodes_.erase(it);
        return;
    }
}

std::vector<DevNode*> PnpManager::nodes() const {
    std::lock_guard lock(mutex_);
    std::vector<DevNode*> out;
    for (const auto& n : nodes_)
        out.push_back(n.get());
    return out;
}

DevNode* PnpManager::find_node(uint64_t id) const {
    std::lock_guard lock(mutex_);
    for (const auto& n : nodes_)
        if (n->id() == id)
            return n.get();
    return nullptr;
}

void PnpManager::reset() {
    std::lock_guard lock(mutex_);
    unload_driver();
    next_pdo_ = 1;
}

void PnpManager::attach_driver(DriverObject* driver) {
    driver_ = driver;
    ObjectTree::instance().set_default_parent(driver);
}

namespace {

// A property as the system stores it: REG_SZ or REG_MULTI_SZ in UTF-16 with terminators.
std::u16string property_value(const DevNode& node, DEVICE_REGISTRY_PROPERTY property, bool* found) {
    *found = true;
    auto multi = [](const std::vector<std::u16string>& ids) {
        std::u16string out;
        for (const auto& id : ids) {
            out += id;
            out.push_back(0);
        }
        out.push_back(0);
        return out;
    };
    const NodeSpec& s = node.spec();
    switch (property) {
        case DevicePropertyEnumeratorName: return s.enumerator + std::u16string(1, 0);
        case DevicePropertyDeviceDescription: return s.description + std::u16string(1, 0);
        case DevicePropertyPhysicalDeviceObjectName: return s.pdo_name + std::u16string(1, 0);
        case DevicePropertyHardwareID: return multi(s.hardware_ids);
        case DevicePropertyCompatibleIDs: return multi(s.compatible_ids);
        default: *found = false; return {};
    }
}

} // namespace
} // namespace platform

using namespace platform;

// ---- Driver -----------------------------------------------------------------------------------

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                         WDFDRIVER* Driver) {
    if (Driver != nullptr)
        *Driver = nullptr;
    if (auto f = fault_point("WdfDriverCreate"))
        return *f;
    if (!require_passive("WdfDriverCreate"))
        return STATUS_INVALID_DEVICE_STATE;
    PnpManager& pnp = PnpManager::instance();
    if (DriverObject == nullptr || RegistryPath == nullptr || DriverConfig == nullptr ||
        DriverObject != pnp.pending_wdm()) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!check_size("WdfDriverCreate", "WDF_DRIVER_CONFIG", DriverConfig->Size,
                    sizeof(WDF_DRIVER_CONFIG)))
        return STATUS_INFO_LENGTH_MISMATCH;
    if (pnp.driver() != nullptr) {
        verifier_report("driver", "WdfDriverCreate called twice");
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto object = std::make_unique<platform::DriverObject>(pnp.pending_service(), *DriverConfig);
    platform::DriverObject* raw = object.get();
    NTSTATUS status = ObjectTree::instance().insert(std::move(object), DriverAttributes, nullptr,
                                                    "WdfDriverCreate");
    if (!NT_SUCCESS(status))
        return status;
    pnp.attach_driver(raw);
    if (Driver != nullptr)
        *Driver = reinterpret_cast<WDFDRIVER>(raw->handle());
    return STATUS_SUCCESS;
}

WDFDRIVER WdfDeviceGetDriver(WDFDEVICE Device) {
    auto* d = as<DeviceObject>(Device, ObjectKind::Device, "WdfDeviceGetDriver");
    return d ? reinterpret_cast<WDFDRIVER>(d->driver()->handle()) : nullptr;
}

// ---- Device initialisation --------------------------------------------------------------------

NTSTATUS WdfFdoInitQueryProperty(PWDFDEVICE_INIT DeviceInit, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                 ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength) {
    if (auto f = fault_point("WdfFdoInitQueryProperty"))
        return *f;
    if (DeviceInit == nullptr || DeviceInit->node == nullptr || ResultLength == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (!require_passive("WdfFdoInitQueryProperty"))
        return STATUS_INVALID_DEVICE_STATE;
    bool found = false;
    std::u16string value = property_value(*DeviceInit->node, DeviceProperty, &found);
    if (!found)
        return STATUS_INVALID_PARAMETER;
    ULONG needed = static_cast<ULONG>(value.size() * sizeof(WCHAR));
    *ResultLength = needed;
    if (BufferLength < needed || PropertyBuffer == nullptr)
        return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(PropertyBuffer, value.data(), needed);
    return STATUS_SUCCESS;
}

VOID WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                            PWDF_PNPPOWER_EVENT_CALLBACKS PnpPowerEventCallbacks) {
    if (DeviceInit == nullptr || PnpPowerEventCallbacks == nullptr)
        return;
    if (!check_size("WdfDeviceInitSetPnpPowerEventCallbacks", "WDF_PNPPOWER_EVENT_CALLBACKS",
                    PnpPowerEventCallbacks->Size, sizeof(WDF_PNPPOWER_EVENT_CALLBACKS)))
        return;
    DeviceInit->pnp = *PnpPowerEventCallbacks;
}

VOID WdfDeviceInitSetIoType(PWDFDEVICE_INIT DeviceInit, WDF_DEVICE_IO_TYPE IoType) {
    if (DeviceInit != nullptr)
        DeviceInit->io_type = IoType;
}

VOID WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT DeviceInit, ULONG DeviceType) {
    if (DeviceInit != nullptr)
        DeviceInit->device_type = DeviceType;
}

VOID WdfFdoInitSetDefaultChildListConfig(PWDFDEVICE_INIT DeviceInit, PWDF_CHILD_LIST_CONFIG Config,
                                         PWDF_OBJECT_ATTRIBUTES) {
    if (DeviceInit == nullptr || Config == nullptr)
        return;
    if (DeviceInit->pdo) {
        verifier_report("device", "WdfFdoInitSetDefaultChildListConfig on a PDO init");
        return;
    }
    if (!check_size("WdfFdoInitSetDefaultChildListConfig", "WDF_CHILD_LIST_CONFIG", Config->Size,
                    sizeof(WDF_CHILD_LIST_CONFIG)))
        return;
    if (Config->IdentificationDescriptionSize < sizeof(WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER) ||
        Config->EvtChildListCreateDevice == nullptr) {
        verifier_report("device", "WdfFdoInitSetDefaultChildListConfig: bad configuration");
        return;
    }
    DeviceInit->has_child_list_config = true;
    DeviceInit->child_list_config = *Config;
}

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes,
                         WDFDEVICE* Device) {
    if (Device != nullptr)
        *Device = nullptr;
    if (auto f = fault_point("WdfDeviceCreate"))
        return *f;
    if (DeviceInit == nullptr || *DeviceInit == nullptr || Device == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (!require_passive("WdfDeviceCreate"))
        return STATUS_INVALID_DEVICE_STATE;
    WDFDEVICE_INIT& init = **DeviceInit;
    PnpManager& pnp = PnpManager::instance();
    if (init.node == nullptr || pnp.driver() == nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    if (init.node->device != nullptr) {
        verifier_report("device", "WdfDeviceCreate: the node already has a device object");
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto object = std::make_unique<DeviceObject>(*init.node, pnp.driver(), init);
    DeviceObject* raw = object.get();
    Object* parent = init.parent ? static_cast<Object*>(init.parent) : pnp.driver();
    if (DeviceAttributes != nullptr && DeviceAttributes->ParentObject != nullptr) {
        verifier_report("device", "WdfDeviceCreate: a device object's parent is set by the framework");
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status =
        ObjectTree::instance().insert(std::move(object), DeviceAttributes, parent, "WdfDeviceCreate");
    if (!NT_SUCCESS(status))
        return status;
    init.node->device = raw;
    *Device = raw->wdf();
    *DeviceInit = nullptr;
    return STATUS_SUCCESS;
}

VOID WdfDeviceSetPnpCapabilities(WDFDEVICE Device, PWDF_DEVICE_PNP_CAPABILITIES PnpCapabilities) {
    auto* d = as<DeviceObject>(Device, ObjectKind::Device, "WdfDeviceSetPnpCapabilities");
    if (d == nullptr || PnpCapabilities == nullptr)
        return;
    if (!check_size("WdfDeviceSetPnpCapabilities", "WDF_DEVICE_PNP_CAPABILITIES",
                    PnpCapabilities->Size, sizeof(WDF_DEVICE_PNP_CAPABILITIES)))
        return;
    std::lock_guard lock(d->mutex);
    d->pnp_caps = *PnpCapabilities;
    d->pnp_caps_set = true;
}

VOID WdfDeviceSetPowerCapabilities(WDFDEVICE Device,
                                   PWDF_DEVICE_POWER_CAPABILITIES PowerCapabilities) {
    auto* d = as<DeviceObject>(Device, ObjectKind::Device, "WdfDeviceSetPowerCapabilities");
    if (d == nullptr || PowerCapabilities == nullptr)
        return;
    if (!check_size("WdfDeviceSetPowerCapabilities", "WDF_DEVICE_POWER_CAPABILITIES",
                    PowerCapabilities->Size, sizeof(WDF_DEVICE_POWER_CAPABILITIES)))
        return;
    std::lock_guard lock(d->mutex);
    d->power_caps = *PowerCapabilities;
    d->power_caps_set = true;
}

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE Device, const GUID* InterfaceClassGUID,
                                        PCUNICODE_STRING ReferenceString) {
    if (auto f = fault_point("WdfDeviceCreateDeviceInterface"))
        return *f;
    auto* d = as<DeviceObject>(Device, ObjectKind::Device, "WdfDeviceCreateDeviceInterface");
    if (d == nullptr || InterfaceClassGUID == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (!require_passive("WdfDeviceCreateDeviceInterface"))
        return STATUS_INVALID_DEVICE_STATE;
    std::u16string reference;
    if (ReferenceString != nullptr && ReferenceString->Buffer != nullptr)
        reference.assign(ReferenceString->Buffer, ReferenceString->Length / sizeof(WCHAR));
    std::lock_guard lock(d->mutex);
    for (const DeviceInterface& i : d->interfaces)
        if (IsEqualGUID(i.guid, *InterfaceClassGUID) && i.reference == reference)
            return STATUS_OBJECT_NAME_COLLISION;
    d->interfaces.push_back(
        DeviceInterface{*InterfaceClassGUID, reference, d->node().interface_link(*InterfaceClassGUID, reference)});
    return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceRetrieveDeviceInterfaceString(WDFDEVICE Device, const GUID* InterfaceClassGUID,
                                                PCUNICODE_STRING ReferenceString,
                                                WDFSTRING String) {
    if (auto f = fault_point("WdfDeviceRetrieveDeviceInterfaceString"))
        return *f;
    auto* d = as<DeviceObject>(Device, ObjectKind::Device, "WdfDeviceRetrieveDeviceInterfaceString");
    auto* s = as<StringObject>(String, ObjectKind::String, "WdfDeviceRetrieveDeviceInterfaceString");
    if (d == nullptr || s == nullptr || InterfaceClassGUID == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (!require_passive("WdfDeviceRetrieveDeviceInterfaceString"))
        return STATUS_INVALID_DEVICE_STATE;
    std::u16string reference;
    if (ReferenceString != nullptr && ReferenceString->Buffer != nullptr)
        reference.assign(ReferenceString->Buffer, ReferenceString->Length / sizeof(WCHAR));
    std::lock_guard lock(d->mutex);
    for (const DeviceInterface& i : d->interfaces) {
        if (IsEqualGUID(i.guid, *InterfaceClassGUID) && i.reference == reference) {
            s->set(i.link);
            return STATUS_SUCCESS;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

VOID WdfDeviceSetBusInformationForChildren(WDFDEVICE Device, PPNP_BUS_INFORMATION BusInformation) {
    auto* d = as<DeviceObject>(Device, ObjectKind::Device, "WdfDeviceSetBusInformationForChildren");
    if (d == nullptr || BusInformation == nullptr)
        return;
    std::lock_guard lock(d->mutex);
    d->bus_info = *BusInformation;
    d->bus_info_set = true;
}

NTSTATUS WdfDeviceAllocAndQueryProperty(WDFDEVICE Device, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                        POOL_TYPE, PWDF_OBJECT_ATTRIBUTES PropertyMemoryAttributes,
                                        WDFMEMORY* PropertyMemory) {
    if (PropertyMemory != nullptr)
        *PropertyMemory = nullptr;
    if (auto f = fault_point("WdfDeviceAllocAndQueryProperty"))
        return *f;
    auto* d = as<DeviceObject>(Device, ObjectKind::Device, "WdfDeviceAllocAndQueryProperty");
    if (d == nullptr || PropertyMemory == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (!require_passive("WdfDeviceAllocAndQueryProperty"))
        return STATUS_INVALID_DEVICE_STATE;
    bool found = false;
    std::u16string value = property_value(d->node(), DeviceProperty, &found);
    if (!found)
        return STATUS_INVALID_PARAMETER;
    return create_memory_copy("WdfDeviceAllocAndQueryProperty", value.data(),
                              value.size() * sizeof(WCHAR), PropertyMemoryAttributes, d,
                              PropertyMemory);
}
