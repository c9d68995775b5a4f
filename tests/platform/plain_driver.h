// A driver that only creates a device object for each node it is given: the smallest driver the
// platform tests load to get framework devices (and their USB targets) to work on.
#pragma once

#include "lab_image.h"
#include "wdf.h"

namespace platform_test {

inline NTSTATUS plain_device_add(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDFDEVICE device = nullptr;
    return WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
}

inline NTSTATUS plain_driver_entry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, plain_device_add);
    return WdfDriverCreate(driver, path, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

// The plain driver's image under a service name of the test's own.
constexpr LAB_DRIVER_IMAGE plain_driver_image(PCSTR service) {
    return LAB_DRIVER_IMAGE{plain_driver_entry, nullptr, service};
}

} // namespace platform_test
