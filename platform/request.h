// Framework requests and I/O targets.
//
// A request goes Idle -> Formatted -> Sent -> Completed; reuse brings it back to Idle. While
// formatted it holds a reference on what it was formatted for (the target and the memory
// object), so neither goes away under it; reuse, a new format and destruction release them.
// Sending belongs to the data path: the send-side entries (begin_send, complete) are here so
// that it only has to drive them.
//
// An I/O target is any object that requests can be sent to: a USB pipe, the USB device
// object, or a plain I/O target. The handle of a pipe or of a USB device object is its I/O
// target handle, as in the framework.
#pragma once

#include <mutex>
#include <source_location>

#include "core.h"
#include "object.h"
#include "wdfusb.h"

// The memory descriptor list of the lab: one contiguous buffer. Only the platform makes them
// (a formatted request's IRP points at its own); the driver treats them as opaque.
struct _MDL {
    PVOID StartVa;
    ULONG ByteCount;
};

namespace platform {

class IoTarget {
  public:
    virtual ~IoTarget() = default;
    virtual Object& target_object() = 0;
    // False once the target takes no more requests (a pipe of a replaced setting).
    virtual bool accepts_requests() const = 0;
};

// Resolves an I/O target handle: a pipe, a USB device object or a plain I/O target. Anything
// else, and a target that was deleted, is a verifier violation and answers null.
IoTarget* resolve_io_target(WDFIOTARGET handle, const char* api,
                            std::source_location loc = std::source_location::current());

enum class RequestState : uint8_t { Idle, Formatted, Sent, Completed };
const char* request_state_name(RequestState s);

enum class RequestFormat : uint8_t { None, PipeRead, PipeWrite, ControlTransfer };

// What a request was formatted for. The target and the memory object are referenced by the
// request while it holds them.
struct FormattedIo {
    RequestFormat kind = RequestFormat::None;
    Object* target = nullptr;       // the pipe or the USB device object
    MemoryObject* memory = nullptr; // null for a transfer without a memory object
    void* buffer = nullptr;         // start of the transfer within the memory
    size_t offset = 0;              // of buffer within the memory
    size_t length = 0;
    WDF_USB_CONTROL_SETUP_PACKET setup{};
};

class RequestObject final : public Object {
  public:
    // The creation target (may be null) is where the request is meant to go; it is not kept
    // alive by the request (the framework does not either), so it is only compared, never
    // dereferenced once it may have gone.
    explicit RequestObject(Object* io_target);
    ~RequestObject() override;
    // Deleting a request that is sent and not completed is a driver bug: reported.
    void on_delete() override;

    WDFREQUEST wdf() { return reinterpret_cast<WDFREQUEST>(handle()); }
    Object* io_target() const { return io_target_; }
    RequestState state() const;
    NTSTATUS status() const;
    IRP* irp() { return &irp_; }

    // Records a format (taking references on io.target and io.memory) and releases the
    // previous one. Refused, with a verifier report, while the request is sent.
    NTSTATUS format(const FormattedIo& io, const char* api,
                    std::source_location loc = std::source_location::current());
    FormattedIo formatted() const;

    // WdfRequestReuse: back to Idle with the given status. Refused, with a verifier report,
    // while the request is sent.
    NTSTATUS reuse(const WDF_REQUEST_REUSE_PARAMS& params, const char* api,
                   std::source_location loc = std::source_location::current());

    void set_completion_routine(PFN_WDF_REQUEST_COMPLETION_ROUTINE routine, WDFCONTEXT context);
    WDF_REQUEST_COMPLETION_PARAMS completion_params() const;

    // ---- The send side ----------------------------------------------------------------------
    // Marks the request sent to `target`. False (and a verifier report) when it is already
    // outstanding.
    bool begin_send(Object* target, const char* api,
                    std::source_location loc = std::source_location::current());
    // Completes a sent request: status, information and USB status recorded, completion
    // parameters filled, then the completion routine (if one is set) called without any lock
    // held, with the context set for this send. Completing a request that is not outstanding
    // is a verifier violation and does nothing.
    void complete(NTSTATUS status, ULONG_PTR information, USBD_STATUS usbd_status = 0);
    // A send that never went out: the request keeps its state and reports this status.
    void refuse_send(NTSTATUS status);
    // The same as complete() for a synchronous send, which returns to its caller instead of calling
    // a completion routine.
    void complete_synchronously(NTSTATUS status, ULONG_PTR information,
                                USBD_STATUS usbd_status = 0);

  private:
    bool finish_locked(NTSTATUS status, ULONG_PTR information, USBD_STATUS usbd_status);
    void release_format_locked(FormattedIo& out);
    static void release(const FormattedIo& io);

    Object* const io_target_;
    mutable std::mutex mutex_;
    RequestState state_ = RequestState::Idle;
    NTSTATUS status_ = STATUS_SUCCESS;
    FormattedIo format_;
    MDL mdl_{};
    IRP irp_{};
    Object* sent_to_ = nullptr;
    PFN_WDF_REQUEST_COMPLETION_ROUTINE routine_ = nullptr;
    WDFCONTEXT routine_context_ = nullptr;
    WDF_REQUEST_COMPLETION_PARAMS params_{};
    WDF_USB_REQUEST_COMPLETION_PARAMS usb_params_{};
};

// Resolves a request handle; a deleted request is reported like a stale handle.
RequestObject* as_request(WDFREQUEST handle, const char* api,
                          std::source_location loc = std::source_location::current());

} // namespace platform
