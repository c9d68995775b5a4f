// Power transitions of a USB device.
#include "kx_driver.h"

// Not built yet: the power callbacks come with the device-start work.
NTSTATUS usb_evt_device_d0_entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState) {
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(PreviousState);
    KX_LOG(KX_LOG_ERROR, "%s: not built yet\n", "usb_evt_device_d0_entry");
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS usb_evt_device_d0_exit(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState) {
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(TargetState);
    KX_LOG(KX_LOG_ERROR, "%s: not built yet\n", "usb_evt_device_d0_exit");
    return STATUS_NOT_IMPLEMENTED;
}
