// Pipe rules per function kind and the pipe and endpoint lookups.
#include "usb_enum_cdc.h"

// The direction code of a pipe or endpoint: 0 for a control pipe, else by bit 7 of its address.
static ULONG usb_pipe_direction(const WDF_USB_PIPE_INFORMATION* info) {
    if (info->PipeType == WdfUsbPipeTypeControl)
        return USB_KX_DIR_NONE;
    return USB_ENDPOINT_DIRECTION_IN(info->EndpointAddress) ? USB_KX_DIR_IN : USB_KX_DIR_OUT;
}

// The indented pipe line of the configured-pipe lookups.
static VOID usb_pipe_dump(const WDF_USB_PIPE_INFORMATION* info) {
    KX_LOG(KX_LOG_INFO,
           "  pipe: max packet size %x, ep addr %x, poll interval %x, alt %x, type %x, max xfer "
           "size %x\n",
           info->MaximumPacketSize, (ULONG)info->EndpointAddress, (ULONG)info->Interval,
           (ULONG)info->SettingIndex, (ULONG)info->PipeType, info->MaximumTransferSize);
}

WDFUSBPIPE usb_ifc_get_pipe(WDFUSBINTERFACE usb_interface, ULONG pipe_type, ULONG direction,
                            PULONG maxps, PULONG ep_address) {
    WDF_USB_PIPE_INFORMATION info;
    WDFUSBPIPE found = NULL;
    UCHAR count;

    if (usb_interface == NULL)
        return NULL;
    count = WdfUsbInterfaceGetNumConfiguredPipes(usb_interface);
    if (count == 0) {
        KX_LOG(KX_LOG_ERROR, "%s: no configured pipes\n", "usb_ifc_get_pipe");
        return NULL;
    }
    // Every match replaces the previous one: the highest index wins.
    for (UCHAR index = 0; index < count; index++) {
        WDFUSBPIPE pipe;
        WDF_USB_PIPE_INFORMATION_INIT(&info);
        pipe = WdfUsbInterfaceGetConfiguredPipe(usb_interface, index, &info);
        if (pipe == NULL || (ULONG)info.PipeType != pipe_type ||
            usb_pipe_direction(&info) != direction)
            continue;
        if (maxps != NULL)
            *maxps = info.MaximumPacketSize;
        if (ep_address != NULL)
            *ep_address = info.EndpointAddress;
        usb_pipe_dump(&info);
        // Reads of any length: a child's buffer need not be a multiple of the packet size.
        if (direction == USB_KX_DIR_IN)
            WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(pipe);
        found = pipe;
    }
    return found;
}

WDFUSBPIPE usb_ifc_get_pipe_by_address(WDFUSBINTERFACE usb_interface, ULONG ep_address,
                                       PULONG maxps) {
    WDF_USB_PIPE_INFORMATION info;
    UCHAR count;

    if (usb_interface == NULL)
        return NULL;
    count = WdfUsbInterfaceGetNumConfiguredPipes(usb_interface);
    for (UCHAR index = 0; index < count; index++) {
        WDFUSBPIPE pipe;
        WDF_USB_PIPE_INFORMATION_INIT(&info);
        pipe = WdfUsbInterfaceGetConfiguredPipe(usb_interface, index, &info);
        if (pipe == NULL || (ULONG)info.EndpointAddress != ep_address)
            continue;
        if (maxps != NULL)
            *maxps = info.MaximumPacketSize;
        usb_pipe_dump(&info);
        if (WdfUsbTargetPipeIsInEndpoint(pipe))
            WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(pipe);
        return pipe;
    }
    return NULL;
}

BOOLEAN usb_ifc_get_endpoint_maxps(WDFUSBINTERFACE usb_interface, UCHAR setting, ULONG ep_address,
                                   ULONG pipe_type, ULONG direction, PULONG maxps) {
    WDF_USB_PIPE_INFORMATION info;
    UCHAR count;

    if (usb_interface == NULL || setting >= WdfUsbInterfaceGetNumSettings(usb_interface))
        return FALSE;
    count = WdfUsbInterfaceGetNumEndpoints(usb_interface, setting);
    for (UCHAR index = 0; index < count; index++) {
        WDF_USB_PIPE_INFORMATION_INIT(&info);
        WdfUsbInterfaceGetEndpointInformation(usb_interface, setting, index, &info);
        BOOLEAN by_address = ep_address != USB_KX_NONE && ep_address == info.EndpointAddress;
        BOOLEAN by_kind = pipe_type != 0 && pipe_type == (ULONG)info.PipeType &&
                          direction != USB_KX_NO_DIRECTION &&
                          direction == usb_pipe_direction(&info);
        if (by_address || by_kind) {
            if (maxps != NULL)
                *maxps = info.MaximumPacketSize;
            return TRUE;
        }
    }
    return FALSE;
}

NTSTATUS usb_kx_get_data_pipes(PDEVICE_CONTEXT ctx, ULONG pipe_type) {
    // Both lookups run even when the first finds nothing.
    ctx->pipe_data_out = usb_ifc_get_pipe(ctx->usb_ifc_data, pipe_type, USB_KX_DIR_OUT,
                                          &ctx->data_out_maxps, &ctx->data_out_ep);
    ctx->pipe_data_in = usb_ifc_get_pipe(ctx->usb_ifc_data, pipe_type, USB_KX_DIR_IN,
                                         &ctx->data_in_maxps, &ctx->data_in_ep);
    if (ctx->pipe_data_out != NULL && ctx->pipe_data_in != NULL)
        return STATUS_SUCCESS;
    KX_LOG(KX_LOG_ERROR, "%s: no in/out pipes\n", "usb_kx_get_data_pipes");
    return STATUS_UNSUCCESSFUL;
}

// CDC communication class: ACM and EEM bind bulk pipes now; ECM and OBEX switch their data
// interface to alternate setting 1 when enabled and bind the pipes then.
static NTSTATUS usb_kx_configure_pipes_cdc(PDEVICE_CONTEXT ctx, UCHAR interface_subclass,
                                           PBOOLEAN has_notification, PBOOLEAN proprietary) {
    static const char name[] = "usb_kx_configure_pipes";

    switch (interface_subclass) {
        case USB_KX_SUBCLASS_ACM:
        case USB_KX_SUBCLASS_EEM:
            if (!NT_SUCCESS(usb_kx_get_data_pipes(ctx, WdfUsbPipeTypeBulk))) {
                KX_LOG(KX_LOG_ERROR, "%s: Error configuring in/out pipes\n", name);
                return STATUS_DEVICE_CONFIGURATION_ERROR;
            }
            ctx->alt_enable = 0;
            ctx->alt_disable = 0;
            *has_notification = interface_subclass == USB_KX_SUBCLASS_ACM;
            return STATUS_SUCCESS;
        case USB_KX_SUBCLASS_ECM:
        case USB_KX_SUBCLASS_OBEX:
            if (ctx->usb_ifc_data == NULL || WdfUsbInterfaceGetNumSettings(ctx->usb_ifc_data) < 2) {
                KX_LOG(KX_LOG_ERROR,
                       "%s: A CDC device (non-ACM) should have two alternate settings for the "
                       "data interface\n",
                       name);
                return STATUS_DEVICE_CONFIGURATION_ERROR;
            }
            ctx->alt_disable = 0;
            ctx->alt_enable = 1;
            *has_notification = interface_subclass == USB_KX_SUBCLASS_ECM;
            return STATUS_SUCCESS;
        default:
            *proprietary = TRUE;
            return STATUS_SUCCESS;
    }
}

// ICCD: protocol 0 moves data over bulk pipes of its one interface; protocols 1 and 2 move it
// over the control pipe and only notify over the interrupt pipe.
static NTSTATUS usb_kx_configure_pipes_iccd(PDEVICE_CONTEXT ctx, UCHAR interface_protocol,
                                            PBOOLEAN has_notification) {
    ctx->alt_enable = 0;
    ctx->alt_disable = 0;
    switch (interface_protocol) {
        case 0x00:
            ctx->usb_ifc_data = ctx->usb_ifc_comm;
            if (!NT_SUCCESS(usb_kx_get_data_pipes(ctx, WdfUsbPipeTypeBulk))) {
                KX_LOG(KX_LOG_ERROR, "%s: Data in/out pipes error!\n", "usb_kx_configure_pipes");
                return STATUS_DEVICE_CONFIGURATION_ERROR;
            }
            *has_notification = TRUE;
            return STATUS_SUCCESS;
        case 0x01:
        case 0x02:
            *has_notification = TRUE;
            return STATUS_SUCCESS;
        default:
            // The function starts without data and notification pipes.
            KX_LOG(KX_LOG_ERROR, "Unsupported protocol %x\n", (ULONG)interface_protocol);
            return STATUS_SUCCESS;
    }
}

NTSTATUS usb_kx_configure_pipes(PDEVICE_CONTEXT ctx, UCHAR interface_class,
                                UCHAR interface_subclass, UCHAR interface_protocol,
                                PBOOLEAN has_notification, PBOOLEAN proprietary) {
    *has_notification = FALSE;
    *proprietary = FALSE;

    if (interface_class == USB_KX_CLASS_CDC)
        return usb_kx_configure_pipes_cdc(ctx, interface_subclass, has_notification, proprietary);

    if (interface_class == USB_KX_CLASS_SMART_CARD && interface_subclass == USB_KX_SUBCLASS_ICCD)
        return usb_kx_configure_pipes_iccd(ctx, interface_protocol, has_notification);

    if (interface_class == USB_KX_CLASS_APP_SPECIFIC && interface_subclass == USB_KX_SUBCLASS_DFU) {
        // Firmware update runs over the control pipe only.
        ctx->alt_enable = 0;
        ctx->alt_disable = 0;
        return STATUS_SUCCESS;
    }

    // A smart-card class with another subclass, or any other class.
    *proprietary = TRUE;
    return STATUS_SUCCESS;
}
