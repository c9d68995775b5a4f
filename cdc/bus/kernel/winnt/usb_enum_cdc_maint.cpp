// Pipe maintenance and wake services of the bus interface: the settings getters, the reset of
// both data pipes, the abort of the reads on the data-in pipe, and the wake-up of a device in
// selective suspend. A child whose USB device is gone gets a "not connected" answer and no
// device context is touched for it.
#include "usb_enum_cdc_internal.h"

NTSTATUS kx_get_idle_timeout(PVOID Context, PULONG idle_timeout) {
    PDEVICE_CONTEXT ctx = usb_child_device_context(Context);
    if (ctx == NULL) {
        if (idle_timeout != NULL)
            *idle_timeout = 0;
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    if (idle_timeout != NULL)
        *idle_timeout = ctx->idle_timeout;
    return STATUS_SUCCESS;
}

BOOLEAN kx_is_ext_ctrl_enabled(PVOID Context) {
    PDEVICE_CONTEXT ctx = usb_child_device_context(Context);
    return ctx != NULL && ctx->ext_ctrl_enabled ? TRUE : FALSE;
}

ULONG kx_ui_number_get(PVOID Context) {
    return cdc_get_device_context(static_cast<WDFDEVICE>(Context))->ui_number;
}

BOOLEAN kx_is_zlp_enabled(PVOID Context) {
    PDEVICE_CONTEXT ctx = usb_child_device_context(Context);
    return ctx != NULL && ctx->zlp_enabled != 0 ? TRUE : FALSE;
}

BOOLEAN kx_is_idle(PVOID Context) {
    PDEVICE_CONTEXT ctx = usb_child_device_context(Context);
    return ctx != NULL && ReadNoFence(&ctx->in_low_power) != 0 ? TRUE : FALSE;
}

NTSTATUS usb_kx_device_wakeup_sync(PVOID Context, BOOLEAN reset_in_pipe) {
    UNREFERENCED_PARAMETER(Context);
    KX_LOG(KX_LOG_TRACE, "%s: entered, reset_in_pipe %ld\n", "usb_kx_device_wakeup_sync",
           static_cast<LONG>(reset_in_pipe));
    return STATUS_SUCCESS;
}

NTSTATUS usb_device_wakeup(WDFDEVICE child, BOOLEAN sync, BOOLEAN reset_in_pipe) {
    KX_IRQL_REQUIRES_PASSIVE();
    static const char name[] = "usb_device_wakeup";
    WDFDEVICE usb_device = cdc_get_device_context(child)->usb_device;
    NTSTATUS status = STATUS_SUCCESS;

    UNREFERENCED_PARAMETER(sync); // the wake-up always waits
    if (usb_device == NULL) {
        KX_LOG(KX_LOG_ERROR, "%s: the USB device is disconnected\n", name);
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    PDEVICE_CONTEXT ctx = usb_get_device_context(usb_device);

    // One wake-up per device at a time; later callers do not wait for it.
    if (InterlockedCompareExchange(&ctx->wakeup_in_progress, 1, 0) != 0)
        return STATUS_SUCCESS;

    if (ctx->idle_timeout != 0) {
        status = WdfDeviceStopIdle(usb_device, TRUE);
        if (!NT_SUCCESS(status)) {
            KX_LOG(KX_LOG_ERROR, "%s: %ws  %sBlocking WdfDeviceStopIdle failed, status %lx\n", name,
                   ctx->usb_id_record.hwid, "", status);
        } else if (ctx->idle_timeout != 0) {
            // Woken: the device may idle again.
            WdfDeviceResumeIdle(usb_device);
        }
    }
    KX_LOG(KX_LOG_TRACE, "<--->%ws IdleTimeout=%d %s %s status=%lx TID=0x%p [%s():%d]\n",
           ctx->usb_id_record.hwid, ctx->idle_timeout, "sync", reset_in_pipe ? "reset_in_pipe" : "",
           status, KeGetCurrentThread(), name, __LINE__);

    InterlockedExchange(&ctx->wakeup_in_progress, 0);
    return status;
}

NTSTATUS usb_device_reset_pipe(WDFUSBPIPE pipe, BOOLEAN synchronous) {
    KX_IRQL_REQUIRES_PASSIVE();
    static const char name[] = "usb_device_reset_pipe";
    NTSTATUS status;

    KX_LOG(KX_LOG_TRACE, "%s: entered\n", name);
    if (!synchronous) {
        KX_LOG(KX_LOG_TRACE, "%s: Not supported yet\n", name);
        return STATUS_SUCCESS;
    }
    if (pipe == NULL)
        return STATUS_SUCCESS;
    status = WdfUsbTargetPipeResetSynchronously(pipe, WDF_NO_HANDLE, NULL);
    if (!NT_SUCCESS(status))
        KX_LOG(KX_LOG_ERROR, "%s: WdfUsbTargetPipeResetSynchronously failed %lx\n", name, status);
    return status;
}

NTSTATUS usb_kx_clear_data(PVOID Context) {
    KX_IRQL_REQUIRES_PASSIVE();
    static const char name[] = "usb_kx_clear_data";
    WDFDEVICE child = static_cast<WDFDEVICE>(Context);
    NTSTATUS status = STATUS_SUCCESS;

    KX_LOG(KX_LOG_TRACE, "%s: entered\n", name);
    PDEVICE_CONTEXT ctx = usb_child_device_context(Context);
    if (ctx == NULL) {
        KX_LOG(KX_LOG_ERROR, "%s: the USB device is disconnected\n", name);
        return STATUS_DEVICE_NOT_CONNECTED;
    }

    if (InterlockedCompareExchange(&ctx->clear_in_progress, 1, 0) != 0) {
        KX_LOG(KX_LOG_DETAIL, "%s: Clear pipes already in progress\n", name);
        return STATUS_SUCCESS;
    }

    // The resets are tried whatever the wake-up returned.
    if (ReadNoFence(&ctx->in_low_power) != 0)
        (void)usb_device_wakeup(child, TRUE, FALSE);

    if (ctx->pipe_data_in != NULL) {
        KX_LOG(KX_LOG_TRACE, "%s: Reseting pipe 0x%lx\n", name, ctx->data_in_ep);
        status = usb_device_reset_pipe(ctx->pipe_data_in, TRUE);
        if (!NT_SUCCESS(status)) {
            KX_LOG(KX_LOG_ERROR, "%s: Failed reseting pipe 0x%lx\n", name, ctx->data_in_ep);
            goto done;
        }
    }
    if (ctx->pipe_data_out != NULL) {
        KX_LOG(KX_LOG_TRACE, "%s: Reseting pipe 0x%lx\n", name, ctx->data_out_ep);
        status = usb_device_reset_pipe(ctx->pipe_data_out, TRUE);
        if (!NT_SUCCESS(status))
            KX_LOG(KX_LOG_ERROR, "%s: Failed reseting pipe 0x%lx\n", name, ctx->data_out_ep);
    }

done:
    InterlockedExchange(&ctx->clear_in_progress, 0);
    return status;
}

NTSTATUS usb_kx_abort_reads(PVOID Context) {
    KX_IRQL_REQUIRES_PASSIVE();
    static const char name[] = "usb_kx_abort_reads";
    static const char step[] = "usb_device_in_pipes";
    NTSTATUS status;

    PDEVICE_CONTEXT ctx = usb_child_device_context(Context);
    if (ctx == NULL) {
        KX_LOG(KX_LOG_ERROR, "%s: the USB device is disconnected\n", name);
        return STATUS_DEVICE_NOT_CONNECTED;
    }

    KX_LOG(KX_LOG_TRACE, "--> %ws TID=0x%p (%s():%d)\n", ctx->usb_id_record.hwid,
           KeGetCurrentThread(), name, __LINE__);
    if (ctx->pipe_data_in != NULL) {
        KX_LOG(KX_LOG_TRACE, "ABORT pipe=%p TID=0x%p (%s():%d)\n", ctx->pipe_data_in,
               KeGetCurrentThread(), step, __LINE__);
        status = WdfUsbTargetPipeAbortSynchronously(ctx->pipe_data_in, WDF_NO_HANDLE, NULL);
    } else {
        status = STATUS_SUCCESS;
        KX_LOG(KX_LOG_TRACE, "NO IN PIPE TID=0x%p (%s():%d)\n", KeGetCurrentThread(), step,
               __LINE__);
    }
    KX_LOG(KX_LOG_TRACE, "<--->%ws IdleTimeout=%d status=%lx TID=0x%p (%s():%d)\n",
           ctx->usb_id_record.hwid, ctx->idle_timeout, status, KeGetCurrentThread(), step,
           __LINE__);
    KX_LOG(KX_LOG_TRACE, "<--- %ws TID=0x%p (%s():%d)\n", ctx->usb_id_record.hwid,
           KeGetCurrentThread(), name, __LINE__);
    return status;
}
