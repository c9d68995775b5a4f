// The bus interface as child function drivers see it: the interface GUID, the version string,
// and the callback forms the bus calls back through.
#pragma once

#include "ntkernel.h"

// {6bad27c6-c38b-4d4f-9a22-68c34e6487a0}
inline constexpr GUID GUID_CDC_BUS_INTERFACE = {
    0x6bad27c6, 0xc38b, 0x4d4f, {0x9a, 0x22, 0x68, 0xc3, 0x4e, 0x64, 0x87, 0xa0}};

// The bus version string; a child driver obtains the interface only with this exact text.
#define CDC_BUS_VERSION_STRING "2.1.5.52"
#define CDC_BUS_INTERFACE_VERSION 1

// Data and control completion: (context, status, bytes transferred).
typedef VOID (*CDC_COMPLETION_CALLBACK)(PVOID Context, NTSTATUS Status, ULONG Bytes);
// Notification: (context, buffer, bytes) with the interrupt endpoint's data, unparsed.
typedef VOID (*CDC_NOTIFY_CALLBACK)(PVOID Context, PVOID Buffer, ULONG Bytes);
// Message between the children of one USB device; STATUS_SUCCESS counts it as accepted.
typedef NTSTATUS (*CDC_CHILDREN_MSG_CALLBACK)(PVOID Context, PVOID Message);
// Data I/O control (control-device mode): start, stop, suspend, resume.
typedef VOID (*CDC_IO_CTRL_CALLBACK)(PVOID Context);
// Whether the child's device is open (non-zero) or closed (zero).
typedef BOOLEAN (*CDC_IS_OPEN_CALLBACK)(PVOID Context);
