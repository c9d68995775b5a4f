// Child device creation and the bus interface published on every child.
#include "kx_driver.h"

// Not built yet: child creation comes with the children work.
NTSTATUS cdc_device_create(WDFCHILDLIST ChildList,
                           PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER IdentificationDescription,
                           PWDFDEVICE_INIT ChildInit) {
    UNREFERENCED_PARAMETER(ChildList);
    UNREFERENCED_PARAMETER(IdentificationDescription);
    UNREFERENCED_PARAMETER(ChildInit);
    KX_LOG(KX_LOG_ERROR, "%s: not built yet\n", "cdc_device_create");
    return STATUS_NOT_IMPLEMENTED;
}
