// The child list of a bus device: identification descriptions, plug-in, scan and removal.
#include "kx_driver.h"

volatile LONG child_ui_num_counter = 0;

// Not built yet: the child list comes with the children work.
VOID usb_evt_scan_for_children(WDFCHILDLIST ChildList) {
    UNREFERENCED_PARAMETER(ChildList);
    KX_LOG(KX_LOG_ERROR, "%s: not built yet\n", "usb_evt_scan_for_children");
}
