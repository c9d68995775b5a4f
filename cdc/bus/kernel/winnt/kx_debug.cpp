// Log helpers: power-state names and the descriptor and property dumps.
#include "kx_driver.h"

PCSTR power_state_name(WDF_POWER_DEVICE_STATE state) {
    // Indexed by WDF_POWER_DEVICE_STATE.
    static const PCSTR names[] = {
        "WdfPowerDeviceInvalid",               // 0
        "WdfPowerDeviceD0",                    // 1
        "WdfPowerDeviceD1",                    // 2
        "WdfPowerDeviceD2",                    // 3
        "WdfPowerDeviceD3",                    // 4
        "WdfPowerDeviceD3Final",               // 5
        "WdfPowerDevicePrepareForHibernation", // 6
        "PowerDeviceMaximum",                  // 7
    };
    ULONG index = (ULONG)state;
    return index < sizeof(names) / sizeof(names[0]) ? names[index] : "UnKnown Device Power State";
}

VOID usb_interface_dump(PUSB_INTERFACE_DESCRIPTOR ifc) {
    KX_LOG(KX_LOG_INFO,
           "  interface: ifc num %x, alt %x, eps %x, class %x, sub class %x, protocol %x, ii %x\n",
           (ULONG)ifc->bInterfaceNumber, (ULONG)ifc->bAlternateSetting, (ULONG)ifc->bNumEndpoints,
           (ULONG)ifc->bInterfaceClass, (ULONG)ifc->bInterfaceSubClass,
           (ULONG)ifc->bInterfaceProtocol, (ULONG)ifc->iInterface);
}

// Queries one string property and prints it with the given format; the memory object goes
// right after.
static NTSTATUS usb_device_property_dump(WDFDEVICE device, DEVICE_REGISTRY_PROPERTY property,
                                         PCSTR format) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDFMEMORY memory = NULL;
    NTSTATUS status;

    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = device;
    status = WdfDeviceAllocAndQueryProperty(device, property, NonPagedPool, &attributes, &memory);
    if (!NT_SUCCESS(status))
        return status;
    KX_LOG(KX_LOG_INFO, format, (PCWSTR)WdfMemoryGetBuffer(memory, NULL));
    WdfObjectDelete(memory);
    return STATUS_SUCCESS;
}

NTSTATUS usb_device_properties_dump(WDFDEVICE device) {
    NTSTATUS status;

    status = usb_device_property_dump(device, DevicePropertyPhysicalDeviceObjectName,
                                      "    device name: %ws\n");
    if (!NT_SUCCESS(status))
        return status;
    // A multi-string: only its first string prints.
    status = usb_device_property_dump(device, DevicePropertyHardwareID, "    hardware id: %ws\n");
    if (!NT_SUCCESS(status))
        return status;
    status = usb_device_property_dump(device, DevicePropertyDeviceDescription,
                                      "    device description: %ws\n");
    if (!NT_SUCCESS(status))
        return status;
    return STATUS_SUCCESS;
}
