// The configuration descriptor copy of a USB device, configuration selection by interface
// descriptors, and the bounded descriptor walker they use.
#include "usb_enum_cdc.h"

// ---------------------------------------------------------------------------------------------
// Descriptor walker
// ---------------------------------------------------------------------------------------------
VOID usb_descriptor_walker_init(usb_descriptor_walker* walker, const VOID* data, ULONG length) {
    walker->data = static_cast<const UCHAR*>(data);
    walker->length = data != NULL ? length : 0;
    walker->offset = 0;
}

PUSB_COMMON_DESCRIPTOR usb_descriptor_walker_next(usb_descriptor_walker* walker) {
    ULONG remaining;
    ULONG length;
    PUSB_COMMON_DESCRIPTOR descriptor;

    if (walker->offset >= walker->length)
        return NULL;
    remaining = walker->length - walker->offset;
    // bLength and bDescriptorType must both be inside the data.
    if (remaining < sizeof(USB_COMMON_DESCRIPTOR)) {
        walker->offset = walker->length;
        return NULL;
    }
    length = walker->data[walker->offset];
    // bLength 0 or 1 cannot hold its own header; a descriptor running past the end is cut.
    // Either way the rest of the data is not trusted.
    if (length < sizeof(USB_COMMON_DESCRIPTOR) || length > remaining) {
        walker->offset = walker->length;
        return NULL;
    }
    descriptor = (PUSB_COMMON_DESCRIPTOR)(walker->data + walker->offset);
    walker->offset += length;
    return descriptor;
}

ULONG usb_config_descriptor_walk_length(const USB_CONFIGURATION_DESCRIPTOR* config,
                                        ULONG allocated) {
    ULONG total;

    if (config == NULL || allocated < offsetof(USB_CONFIGURATION_DESCRIPTOR, bNumInterfaces))
        return 0;
    total = config->wTotalLength;
    return total < allocated ? total : allocated;
}

// ---------------------------------------------------------------------------------------------
// Configuration descriptor copy
// ---------------------------------------------------------------------------------------------
// Creates a new copy buffer for a configuration of `size` bytes, parented to usb_target, and
// points config_descriptor at it. The buffer is zeroed, so bytes a short transfer leaves
// unwritten read as bLength 0 and end every walk; it is never shorter than the 9-byte header,
// so readers of the header stay inside it whatever size the device reported.
static NTSTATUS usb_config_copy_create(PDEVICE_CONTEXT ctx, ULONG size, PULONG allocated) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDFMEMORY memory = NULL;
    PVOID buffer = NULL;
    size_t buffer_size =
        size < sizeof(USB_CONFIGURATION_DESCRIPTOR) ? sizeof(USB_CONFIGURATION_DESCRIPTOR) : size;
    NTSTATUS status;

    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = ctx->usb_target;
    status = WdfMemoryCreate(&attributes, NonPagedPool, KX_POOL_TAG, buffer_size, &memory, &buffer);
    if (!NT_SUCCESS(status))
        return status;
    RtlZeroMemory(buffer, buffer_size);
    ctx->config_descriptor = (PUSB_CONFIGURATION_DESCRIPTOR)buffer;
    if (allocated != NULL)
        *allocated = (ULONG)buffer_size;
    return STATUS_SUCCESS;
}

// Keeps the copy's wTotalLength within the bytes allocated for it, so that every later reader
// (the selection, the descriptor walks, the copy handed to a child) sees one size that the
// buffer really holds, whatever the device's header claimed.
static VOID usb_config_copy_bound(PDEVICE_CONTEXT ctx, ULONG allocated) {
    if (ctx->config_descriptor->wTotalLength > allocated)
        ctx->config_descriptor->wTotalLength = (USHORT)allocated;
}

NTSTATUS usb_get_configuration_descriptor_default(WDFDEVICE device) {
    static const char name[] = "usb_get_configuration_descriptor_default";
    PDEVICE_CONTEXT ctx = usb_get_device_context(device);
    USHORT size = 0;
    NTSTATUS status;

    status = WdfUsbTargetDeviceRetrieveConfigDescriptor(ctx->usb_target, NULL, &size);
    if (status != STATUS_SUCCESS && status != STATUS_BUFFER_TOO_SMALL)
        return status;
    if (size == 0) {
        KX_LOG(KX_LOG_ERROR, "%s: failed to retrieve size\n", name);
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }

    ULONG allocated = 0;
    status = usb_config_copy_create(ctx, size, &allocated);
    if (!NT_SUCCESS(status))
        return status;

    status =
        WdfUsbTargetDeviceRetrieveConfigDescriptor(ctx->usb_target, ctx->config_descriptor, &size);
    usb_config_copy_bound(ctx, allocated);
    return status;
}

// Sends GET_DESCRIPTOR(configuration index) for `length` bytes into `buffer` on the default
// control pipe.
static NTSTATUS usb_config_descriptor_request(PDEVICE_CONTEXT ctx, UCHAR configuration,
                                              PVOID buffer, USHORT length) {
    WDF_USB_CONTROL_SETUP_PACKET setup;
    WDF_MEMORY_DESCRIPTOR memory;
    // The descriptor index is the configuration number minus 1: number 0 asks for index 255.
    UCHAR index = (UCHAR)(configuration - 1);

    WDF_USB_CONTROL_SETUP_PACKET_INIT(
        &setup, BmRequestDeviceToHost, BmRequestToDevice, USB_REQUEST_GET_DESCRIPTOR,
        (USHORT)((USB_CONFIGURATION_DESCRIPTOR_TYPE << 8) | index), 0);
    setup.Packet.wLength = length;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&memory, buffer, length);
    return WdfUsbTargetDeviceSendControlTransferSynchronously(
        ctx->usb_target, WDF_NO_HANDLE, WDF_NO_SEND_OPTIONS, &setup, &memory, NULL);
}

// usb_get_configuration_descriptor, also telling the caller how many bytes the new copy has.
static NTSTATUS usb_get_configuration_descriptor_sized(WDFDEVICE device, UCHAR configuration,
                                                       PULONG allocated) {
    static const char name[] = "usb_get_configuration_descriptor";
    PDEVICE_CONTEXT ctx = usb_get_device_context(device);
    USB_CONFIGURATION_DESCRIPTOR header;
    USHORT total_length;
    ULONG copy_size = 0;
    NTSTATUS status;

    KX_LOG(KX_LOG_TRACE, "%s: entered, configuration %x\n", name, (ULONG)configuration);

    RtlZeroMemory(&header, sizeof(header));
    status = usb_config_descriptor_request(ctx, configuration, &header, sizeof(header));
    if (!NT_SUCCESS(status))
        goto done;

    total_length = header.wTotalLength;
    if (total_length == 0) {
        KX_LOG(KX_LOG_ERROR, "%s: failed to retrieve size\n", name);
        status = STATUS_DEVICE_CONFIGURATION_ERROR;
        goto done;
    }

    status = usb_config_copy_create(ctx, total_length, &copy_size);
    if (!NT_SUCCESS(status))
        goto done;

    status =
        usb_config_descriptor_request(ctx, configuration, ctx->config_descriptor, total_length);
    // Printed whatever the transfer returned: the copy is at least the 9-byte header.
    KX_LOG(KX_LOG_TRACE, "%s: wTotalLength %x, bNumInterfaces %x, bConfigurationValue %x\n", name,
           (ULONG)ctx->config_descriptor->wTotalLength,
           (ULONG)ctx->config_descriptor->bNumInterfaces,
           (ULONG)ctx->config_descriptor->bConfigurationValue);
    // The second answer's header may claim more than the first one did: from here on the copy
    // says what it holds.
    usb_config_copy_bound(ctx, copy_size);
    if (allocated != NULL)
        *allocated = copy_size;

done:
    if (!NT_SUCCESS(status))
        KX_LOG(KX_LOG_ERROR, "%s: failed, status %lx\n", name, status);
    return status;
}

NTSTATUS usb_get_configuration_descriptor(WDFDEVICE device, UCHAR configuration) {
    return usb_get_configuration_descriptor_sized(device, configuration, NULL);
}

// ---------------------------------------------------------------------------------------------
// Configuration selection by interface descriptors
// ---------------------------------------------------------------------------------------------
NTSTATUS usb_select_configuration(WDFDEVICE device, UCHAR configuration, ULONG data_interface,
                                  ULONG comm_interface) {
    static const char name[] = "usb_select_configuration";
    PDEVICE_CONTEXT ctx = usb_get_device_context(device);
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    usb_descriptor_walker walker;
    PUSB_COMMON_DESCRIPTOR descriptor;
    PUSB_INTERFACE_DESCRIPTOR* interfaces = NULL;
    WDFMEMORY interfaces_memory = NULL;
    ULONG allocated = 0;
    ULONG count = 0;
    ULONG found = 0;
    NTSTATUS status;

    KX_LOG(KX_LOG_TRACE, "%s: %x\n", name, (ULONG)configuration);

    status = usb_get_configuration_descriptor_sized(device, configuration, &allocated);
    if (!NT_SUCCESS(status))
        return STATUS_DEVICE_CONFIGURATION_ERROR;

    if (data_interface != USB_KX_NONE)
        count++;
    if (comm_interface != USB_KX_NONE && comm_interface != data_interface)
        count++;
    if (count == 0) {
        KX_LOG(KX_LOG_ERROR, "%s: config error num_interface_desc %x\n", name, count);
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }

    status = WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPool, KX_POOL_TAG,
                             count * sizeof(PUSB_INTERFACE_DESCRIPTOR), &interfaces_memory,
                             (PVOID*)&interfaces);
    if (!NT_SUCCESS(status))
        return status;

    // Every descriptor of the copy, the configuration descriptor first, up to and including
    // one that ends exactly at wTotalLength.
    usb_descriptor_walker_init(
        &walker, ctx->config_descriptor,
        usb_config_descriptor_walk_length(ctx->config_descriptor, allocated));
    while (found < count && (descriptor = usb_descriptor_walker_next(&walker)) != NULL) {
        PUSB_INTERFACE_DESCRIPTOR ifc;
        // An interface descriptor shorter than its 9 bytes is not one the selection can use.
        if (descriptor->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE ||
            descriptor->bLength < sizeof(USB_INTERFACE_DESCRIPTOR))
            continue;
        ifc = (PUSB_INTERFACE_DESCRIPTOR)descriptor;
        if ((ULONG)ifc->bInterfaceNumber == data_interface ||
            (ULONG)ifc->bInterfaceNumber == comm_interface)
            interfaces[found++] = ifc;
    }

    if (found < count) {
        KX_LOG(KX_LOG_ERROR, "%s: descriptors number expected %x, found %x\n", name, count, found);
        status = STATUS_DEVICE_CONFIGURATION_ERROR;
        goto done;
    }

    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_INTERFACES_DESCRIPTORS(&params, ctx->config_descriptor,
                                                                    interfaces, count);
    status = WdfUsbTargetDeviceSelectConfig(ctx->usb_target, WDF_NO_OBJECT_ATTRIBUTES, &params);
    if (!NT_SUCCESS(status))
        KX_LOG(KX_LOG_ERROR,
               "%s: WdfUsbTargetDeviceSelectConfig failed %lx. Bad USB config descriptor\n", name,
               status);
    else
        KX_LOG(KX_LOG_TRACE, "%s: ok\n", name);

done:
    WdfObjectDelete(interfaces_memory);
    return status;
}
