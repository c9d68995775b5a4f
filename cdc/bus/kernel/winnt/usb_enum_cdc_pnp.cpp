// Hardware preparation and release of a USB device.
#include "kx_driver.h"

// Not built yet: the start of a USB device comes with the device-start work.
NTSTATUS usb_evt_device_prepare_hardware(WDFDEVICE Device, WDFCMRESLIST ResourcesRaw,
                                         WDFCMRESLIST ResourcesTranslated) {
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(ResourcesRaw);
    UNREFERENCED_PARAMETER(ResourcesTranslated);
    KX_LOG(KX_LOG_ERROR, "%s: not built yet\n", "usb_evt_device_prepare_hardware");
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS usb_evt_device_release_hardware(WDFDEVICE Device, WDFCMRESLIST ResourcesTranslated) {
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(ResourcesTranslated);
    KX_LOG(KX_LOG_ERROR, "%s: not built yet\n", "usb_evt_device_release_hardware");
    return STATUS_NOT_IMPLEMENTED;
}
