// Transfers on the virtual bus: one submission on an endpoint (control, bulk or interrupt), what
// a device model answers for each packet, and the wire trace a host controller keeps of every
// submission, packet and completion.
//
// A Transfer is owned by its submitter and carries usbsim's queue links, so submitting, running
// and completing one allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "descriptors.h"

namespace usbsim {

enum class RequestType : uint8_t { Standard = 0, Class = 1, Vendor = 2, Reserved = 3 };
enum class Recipient : uint8_t { Device = 0, Interface = 1, Endpoint = 2, Other = 3 };

// The 8-byte setup packet (USB 2.0, 9.3).
struct SetupPacket {
    static constexpr size_t kSize = 8;
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;

    static SetupPacket parse(std::span<const uint8_t, kSize> bytes);
    std::array<uint8_t, kSize> bytes() const;

    bool is_in() const { return (bmRequestType & 0x80) != 0; }
    RequestType type() const { return static_cast<RequestType>((bmRequestType >> 5) & 3); }
    // Recipient codes 4..31 are reserved and read as Other.
    Recipient recipient() const {
        const uint8_t r = bmRequestType & 0x1F;
        return r <= 3 ? static_cast<Recipient>(r) : Recipient::Other;
    }
};

enum class TransferStatus : uint8_t {
    Pending,    // queued on its endpoint (NAKed so far), not finished
    Completed,  // finished: IN ended on a short packet or a full buffer; OUT all packets taken
    Stalled,    // the endpoint (or the control request) answered STALL, or the endpoint is
                // not in the device's current settings
    Cancelled,  // cancelled by the host: cancel(), abort_endpoint(), reset_endpoint(), a
                // configuration or setting change that removed the endpoint, a bus reset
    DeviceGone, // the device was disconnected (outstanding ones, and submissions afterwards)
    Babble,     // IN: the device sent a packet larger than what was left of the buffer
};
inline constexpr size_t kTransferStatusCount = 6;
const char* transfer_status_name(TransferStatus s);

class Device;
struct Transfer;

// Called exactly once per submission when the transfer finishes, on the thread that finished it
// (the submitter's when it finishes inside submit(); a model's, a test's or the canceller's
// later), with no usbsim lock held. It must not block. It may submit the same Transfer again
// (or another one): usbsim no longer touches the finished submission once `done` is called, and
// a resubmission on the endpoint whose queue is running is queued and run by that same runner
// after `done` returns, so the stack does not grow.
using TransferDone = void (*)(Transfer& transfer, void* context);

// One submission. The submitter owns the storage; it must stay alive until `done` has been
// called, and must not be submitted again before that.
struct Transfer {
    // Set by the submitter before submit():
    uint8_t endpoint = 0; // bEndpointAddress (direction bit included); 0 for control
    EndpointType type = EndpointType::Bulk;
    SetupPacket setup{};       // control only; the data stage is `buffer`, cut to wLength
    std::span<uint8_t> buffer; // IN: room to fill; OUT: the data (size 0: a zero-length packet)
    TransferDone done = nullptr;
    void* context = nullptr;
    // Filled by usbsim:
    TransferStatus status = TransferStatus::Pending;
    size_t actual = 0; // bytes moved (data stage for control)

    // ---- usbsim's own bookkeeping (set at submit; not for the submitter) ---------------------
    Transfer* next_ = nullptr; // endpoint queue links
    Transfer* prev_ = nullptr;
    Device* owner_ = nullptr; // the device whose queue holds it; null when not queued
    uint64_t id_ = 0;         // sequence number of its Submit record, pairs the two records
    uint32_t packets_ = 0;    // packets ACKed so far
    uint8_t address_ = 0;     // the device address it was sent to
    // A finish asked for while a model hook runs on it; the runner applies it on return.
    TransferStatus forced_ = TransferStatus::Pending;
    size_t* tally_ = nullptr;                   // counts a forced cancellation for abort_endpoint()
    const Bytes* configuration_view_ = nullptr; // a function's answer to GET_DESCRIPTOR(config)
    bool parked_ = false;                       // control: the device gave no answer yet
};

// What a model answers for one packet.
struct PacketResult {
    enum class Kind : uint8_t { Ack, Nak, Stall };
    Kind kind = Kind::Nak;
    size_t length = 0; // IN: bytes written into the packet buffer

    static PacketResult ack(size_t n = 0) { return {Kind::Ack, n}; }
    static PacketResult nak() { return {Kind::Nak, 0}; }
    static PacketResult stall() { return {Kind::Stall, 0}; }
    bool operator==(const PacketResult&) const = default;
};

// ---- Wire trace -----------------------------------------------------------------------------

// A clock for timestamps, in 100-ns ticks. usbsim has no clock of its own.
using TimeSource = int64_t (*)();

// One record of the trace: a submission, or its completion.
struct WireRecord {
    enum class Kind : uint8_t { Submit, Complete };
    Kind kind = Kind::Submit;
    uint64_t sequence = 0;    // per bus, from 1, in the order records were made
    uint64_t transfer_id = 0; // the Submit record's sequence, on both records of a transfer
    int64_t timestamp = 0;    // from the time source; 0 without one
    uint8_t bus = 0;
    uint8_t address = 0;
    uint8_t endpoint = 0; // bEndpointAddress; 0x80 for a control IN request, 0 for OUT
    EndpointType type = EndpointType::Control;
    bool in = false;
    uint8_t interval = 0;   // bInterval of an interrupt endpoint, else 0
    uint32_t requested = 0; // buffer size (control: the data stage asked for)
    uint32_t actual = 0;    // Complete: bytes moved
    TransferStatus status = TransferStatus::Pending; // Complete: how it ended
    bool has_setup = false;
    std::array<uint8_t, SetupPacket::kSize> setup{};
};

// Counts per (device address, endpoint address). Control IN and OUT requests both count at
// endpoint 0. Bytes, packets and zero-length packets are what crossed the wire (ACKed data
// packets); `status` counts completions by TransferStatus.
struct EndpointTotals {
    uint64_t submits = 0;
    uint64_t bytes = 0;
    uint64_t packets = 0;
    uint64_t zero_length_packets = 0;
    uint64_t naks = 0;
    std::array<uint64_t, kTransferStatusCount> status{};
    uint64_t count(TransferStatus s) const { return status[static_cast<size_t>(s)]; }
};

// Receives every record as it is made, with the data that crossed the wire with it (the OUT data
// on a Submit, the IN data on a Complete; the setup packet is in the record). Called
// synchronously on the recording thread while the trace's and the device's locks are held, so
// it must not call into usbsim; the data span is valid only during the call.
class WireSink {
  public:
    virtual ~WireSink() = default;
    virtual void on_record(const WireRecord& record, std::span<const uint8_t> data) = 0;
};

// The trace of one bus. Thread-safe. Records go to the attached sink (all of them) and to a
// bounded ring of recent ones (with a prefix of their data); totals are kept per endpoint.
class WireTrace {
  public:
    static constexpr size_t kDataPrefix = 32; // data bytes kept with a record in the ring
    struct Entry {
        WireRecord record;
        std::array<uint8_t, kDataPrefix> data{}; // the first `kept` bytes of the record's data
        uint32_t kept = 0;
        uint32_t length = 0; // the data's whole length
        std::span<const uint8_t> prefix() const { return std::span(data).first(kept); }
    };

    explicit WireTrace(uint8_t bus = 1, size_t ring_capacity = 256);

    uint8_t bus() const { return bus_; }
    void set_time_source(TimeSource source);
    // Replaces the ring (preallocated at this capacity) and empties it. Capacity 0 keeps none.
    void set_ring_capacity(size_t capacity);
    // One sink at a time; null detaches. The sink must outlive its attachment.
    void attach_sink(WireSink* sink);

    // The ring's records, oldest first (a copy: for tests and inspection).
    std::vector<Entry> recent() const;
    EndpointTotals totals(uint8_t address, uint8_t endpoint) const;
    uint64_t record_count() const; // every record made, ring or not

    // ---- Recording (the devices of the bus call these) ----------------------------------------
    // Stamps the record with sequence and time, updates the totals, then keeps and streams it.
    // Returns the sequence number.
    uint64_t record(WireRecord& record, std::span<const uint8_t> data);
    void count_packet(uint8_t address, uint8_t endpoint, size_t length);
    void count_nak(uint8_t address, uint8_t endpoint);

  private:
    EndpointTotals& totals_locked(uint8_t address, uint8_t endpoint);

    const uint8_t bus_;
    mutable std::mutex mutex_;
    TimeSource time_ = nullptr;
    WireSink* sink_ = nullptr;
    std::vector<Entry> ring_; // preallocated; `ring_next_` is the slot written next
    size_t ring_next_ = 0;
    size_t ring_size_ = 0;
    uint64_t sequence_ = 0;
    std::map<uint16_t, EndpointTotals> totals_; // key: address << 8 | endpoint
};

} // namespace usbsim
