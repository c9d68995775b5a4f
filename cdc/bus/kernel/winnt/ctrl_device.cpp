// The control device: one bus for every USB device of the driver.
#include "kx_driver.h"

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
