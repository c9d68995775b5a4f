// The control device: one bus for every USB device of the driver.
#include "usb_enum_cdc_internal.h"

// Not built yet: control-device mode comes with its own work; until then a control device
// fails its start.
NTSTATUS ctrl_evt_dev_prepare_hardware(WDFDEVICE Device, WDFCMRESLIST ResourcesRaw,
                                       WDFCMRESLIST ResourcesTranslated) {
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(ResourcesRaw);
    UNREFERENCED_PARAMETER(ResourcesTranslated);
    KX_LOG(KX_LOG_ERROR, "%s: not built yet\n", "ctrl_evt_dev_prepare_hardware");
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS ctrl_evt_dev_release_hardware(WDFDEVICE Device, WDFCMRESLIST ResourcesTranslated) {
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(ResourcesTranslated);
    KX_LOG(KX_LOG_ERROR, "%s: not built yet\n", "ctrl_evt_dev_release_hardware");
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS ctrl_evt_device_d0_entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState) {
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(PreviousState);
    KX_LOG(KX_LOG_ERROR, "%s: not built yet\n", "ctrl_evt_device_d0_entry");
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS ctrl_evt_device_d0_exit(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState) {
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(TargetState);
    KX_LOG(KX_LOG_ERROR, "%s: not built yet\n", "ctrl_evt_device_d0_exit");
    return STATUS_NOT_IMPLEMENTED;
}

// Not built yet: the registry of USB devices comes with control-device mode. A USB device in
// that mode therefore fails its start, and its children are never created.
NTSTATUS ctrl_add_usb_device(WDFDEVICE usb_device) {
    UNREFERENCED_PARAMETER(usb_device);
    KX_LOG(KX_LOG_ERROR, "%s: not built yet\n", "ctrl_add_usb_device");
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS ctrl_remove_usb_device(WDFDEVICE usb_device) {
    UNREFERENCED_PARAMETER(usb_device);
    KX_LOG(KX_LOG_ERROR, "%s: not built yet\n", "ctrl_remove_usb_device");
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS ctrl_usb_device_d0_entry(WDFDEVICE usb_device, WDF_POWER_DEVICE_STATE previous_state) {
    UNREFERENCED_PARAMETER(usb_device);
    UNREFERENCED_PARAMETER(previous_state);
    KX_LOG(KX_LOG_ERROR, "%s: not built yet\n", "ctrl_usb_device_d0_entry");
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS ctrl_usb_device_d0_exit(WDFDEVICE usb_device, WDF_POWER_DEVICE_STATE target_state) {
    UNREFERENCED_PARAMETER(usb_device);
    UNREFERENCED_PARAMETER(target_state);
    KX_LOG(KX_LOG_ERROR, "%s: not built yet\n", "ctrl_usb_device_d0_exit");
    return STATUS_NOT_IMPLEMENTED;
}

// Not built yet: answers "not listed", so a child description in control-device mode is never
// made into a device.
BOOLEAN ctrl_usb_device_is_listed(WDFDEVICE usb_device) {
    KX_IRQL_REQUIRES_MAX(DISPATCH_LEVEL);
    UNREFERENCED_PARAMETER(usb_device);
    KX_LOG(KX_LOG_ERROR, "%s: not built yet\n", "ctrl_usb_device_is_listed");
    return FALSE;
}
