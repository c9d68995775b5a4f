// Device models behind the lab's profiles: what a CDC ACM port, an ECM or EEM network function,
// an OBEX function, an ICCD reader, a DFU interface or a vendor serial adapter answers on its
// endpoints.
//
// Every model builds on the loopback (loopback.h): what arrives on a bulk OUT endpoint is
// framed into messages by short packets and comes back on the paired bulk IN endpoint, so a
// missing zero-length packet shows as two messages merged. On top of that a model keeps a queue
// of notifications for its interrupt IN endpoint (sent in packets of wMaxPacketSize, the last
// one possibly full: an interrupt transfer ends on its length, no zero-length packet follows),
// and answers the class requests its function defines.
//
// Scripts for tests: everything the loopback offers (queue IN data, stall the next packet, NAK
// while held, drop the connection at the Nth packet) plus delay_next (NAK the next N tokens of
// an endpoint, then answer: each host poll or endpoint_ready is one token), and scripted control
// answers (ControlScript: a fixed answer, a stall, no answer at all, or any of them late, on a
// clock the model is given). A replayed device's model is a plain ModelBehavior: it stalls every
// class and vendor request unless a test scripts one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "loopback.h"

namespace usbsim {

namespace cdc {
// CDC 1.2, 6.3: notification codes.
inline constexpr uint8_t kNetworkConnection = 0x00;
inline constexpr uint8_t kSerialState = 0x20;
inline constexpr uint8_t kConnectionSpeedChange = 0x2A;
inline constexpr uint8_t kResponseAvailable = 0x01;
// CDC PSTN 1.2, 6.5.4: SERIAL_STATE bits.
inline constexpr uint16_t kStateDcd = 0x0001; // bRxCarrier
inline constexpr uint16_t kStateDsr = 0x0002; // bTxCarrier
inline constexpr uint16_t kStateBreak = 0x0004;
inline constexpr uint16_t kStateRing = 0x0008;
// CDC PSTN 1.2, 6.5.3: SET_CONTROL_LINE_STATE bits.
inline constexpr uint16_t kLineDtr = 0x0001;
inline constexpr uint16_t kLineRts = 0x0002;
// CDC 1.2, 6.2: requests every communication interface may answer.
inline constexpr uint8_t kSendEncapsulatedCommand = 0x00;
inline constexpr uint8_t kGetEncapsulatedResponse = 0x01;
// CDC PSTN 1.2, 6.3: line coding requests.
inline constexpr uint8_t kSetLineCoding = 0x20;
inline constexpr uint8_t kGetLineCoding = 0x21;
inline constexpr uint8_t kSetControlLineState = 0x22;
inline constexpr uint8_t kSendBreak = 0x23;
// CDC ECM 1.2, 6.2.
inline constexpr uint8_t kSetEthernetMulticastFilters = 0x40;
inline constexpr uint8_t kSetEthernetPowerManagementPatternFilter = 0x41;
inline constexpr uint8_t kGetEthernetPowerManagementPatternFilter = 0x42;
inline constexpr uint8_t kSetEthernetPacketFilter = 0x43;
inline constexpr uint8_t kGetEthernetStatistic = 0x44;
// CDC 1.2, 5.2.3: the Ethernet networking functional descriptor's subtype.
inline constexpr uint8_t kEthernetNetworkingSubtype = 0x0F;

// A notification message: the 8-byte header (bmRequestType 0xA1), then its data.
Bytes notification(uint8_t code, uint16_t value, uint16_t interface,
                   std::span<const uint8_t> data = {});
Bytes serial_state(uint16_t interface, uint16_t bits);
Bytes response_available(uint16_t interface);
Bytes network_connection(uint16_t interface, bool connected);
Bytes connection_speed_change(uint16_t interface, uint32_t down_bps, uint32_t up_bps);
} // namespace cdc

namespace dfu {
// DFU 1.1, 3 and 6.1: the run-time requests and the application states.
inline constexpr uint8_t kDetach = 0;
inline constexpr uint8_t kGetStatus = 3;
inline constexpr uint8_t kGetState = 5;
inline constexpr uint8_t kAppIdle = 0;
inline constexpr uint8_t kAppDetach = 1;
} // namespace dfu

namespace iccd {
// CCID 1.1, 5.3: the class request a reader on bulk endpoints answers.
inline constexpr uint8_t kAbort = 0x01;
// ICCD 1.0, 6.3: the class requests of the control-transfer versions (bInterfaceProtocol 1 is
// version A, 2 version B).
inline constexpr uint8_t kIccPowerOn = 0x62;
inline constexpr uint8_t kIccPowerOff = 0x63;
inline constexpr uint8_t kXfrBlock = 0x65;
inline constexpr uint8_t kDataBlock = 0x6F;
inline constexpr uint8_t kGetIccStatus = 0xA0;
// GET_ICC_STATUS's status byte for version A, as the model reports it.
inline constexpr uint8_t kStatusActive = 0x00;   // present, powered
inline constexpr uint8_t kStatusInactive = 0x01; // present, not powered
inline constexpr uint8_t kStatusAbsent = 0x02;
// The answer to reset the model's card gives after ICC_POWER_ON.
inline constexpr uint8_t kAtr[] = {0x3B, 0x02, 0x14, 0x50};
} // namespace iccd

// A scripted answer to control requests, checked before the model's own answers. A request
// matches on bmRequestType and bRequest, and on wValue and wIndex when they are set.
struct ControlScript {
    enum class Kind : uint8_t {
        Model,    // the model's own answer (useful with a delay)
        Answer,   // IN: `data` (cut to wLength); OUT: the data stage is taken
        Stall,    // the request is refused
        NoAnswer, // the request stays pending until the host cancels it or the device goes
    };
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    std::optional<uint16_t> wValue;
    std::optional<uint16_t> wIndex;
    Kind kind = Kind::Answer;
    Bytes data;
    // Answer (or stall) only once this many ticks of the model's clock have passed since the
    // request arrived (ModelBehavior::advance delivers it). 0: at once.
    int64_t delay = 0;
    bool once = false; // removed after its first match

    static ControlScript answer(uint8_t request_type, uint8_t request, Bytes data = {}) {
        return make(request_type, request, Kind::Answer, std::move(data));
    }
    static ControlScript stall(uint8_t request_type, uint8_t request) {
        return make(request_type, request, Kind::Stall);
    }
    static ControlScript no_answer(uint8_t request_type, uint8_t request) {
        return make(request_type, request, Kind::NoAnswer);
    }
    static ControlScript model(uint8_t request_type, uint8_t request) {
        return make(request_type, request, Kind::Model);
    }
    ControlScript value(uint16_t v) && {
        wValue = v;
        return std::move(*this);
    }
    ControlScript index(uint16_t i) && {
        wIndex = i;
        return std::move(*this);
    }
    ControlScript after(int64_t ticks) && {
        delay = ticks;
        return std::move(*this);
    }
    ControlScript only_once() && {
        once = true;
        return std::move(*this);
    }

  private:
    static ControlScript make(uint8_t request_type, uint8_t request, Kind kind, Bytes data = {}) {
        ControlScript s;
        s.bmRequestType = request_type;
        s.bRequest = request;
        s.kind = kind;
        s.data = std::move(data);
        return s;
    }
};

// The loopback plus notifications on demand and the scripted delay. The base of every model.
class ModelBehavior : public LoopbackBehavior {
  public:
    // Queues a notification for the first interrupt IN endpoint of the current settings and
    // runs it. False when the settings have none (the message is dropped).
    bool notify(Bytes message);
    // Notifications the host has read whole, and those still queued.
    size_t notifications_sent() const;
    size_t notifications_queued() const;
    // The next n tokens on the endpoint are NAKed; then it answers again.
    void delay_next(uint8_t endpoint, size_t n);
    // The interrupt IN endpoint notifications go to (0: none in the current settings), and
    // the interface that has it.
    uint8_t notify_endpoint() const;
    uint8_t notify_interface() const;

    // ---- Control requests ------------------------------------------------------------------
    // Scripted answers, checked in the order they were added; they replace the model's own.
    void script_control(ControlScript script);
    void clear_control_scripts();
    // The clock a delayed answer counts on (100-ns ticks); without one the model's time is
    // only what advance() is told.
    void set_time_source(TimeSource source);
    // Delivers a delayed answer whose time has come (`now` in the clock's ticks). True when it
    // finished the parked transfer.
    bool advance(int64_t now);
    // True while a delayed answer waits.
    bool answer_waiting() const;
    // Every class and vendor setup packet the model was asked, in order.
    std::vector<SetupPacket> control_requests() const;

    // Scripts first, then answer_control().
    ControlResult control(Device& device, const SetupPacket& setup, std::span<uint8_t> data) final;

    PacketResult out_packet(Device& device, uint8_t endpoint,
                            std::span<const uint8_t> packet) override;
    PacketResult in_packet(Device& device, uint8_t endpoint, std::span<uint8_t> packet) override;
    void on_configuration_changed(Device& device, uint8_t value) override;
    void on_interface_changed(Device& device, uint8_t interface, uint8_t alt) override;
    void on_connection_changed(Device& device, bool connected) override;

  protected:
    // Called after the settings changed, with no lock held.
    virtual void settings_changed(Device&, int /*interface: -1 for a configuration*/,
                                  uint8_t /*alt*/) {}
    // The model's own answer to a class or vendor request (see DeviceBehavior::control). The
    // default stalls, as a device without class requests does.
    virtual ControlResult answer_control(Device& device, const SetupPacket& setup,
                                         std::span<uint8_t> data);

  private:
    struct LateAnswer {
        int64_t due = 0;
        ControlResult result;
        Bytes in_data;
    };
    bool delayed(uint8_t endpoint);
    void learn_notify_endpoint(Device& device);

    mutable std::mutex mutex_;
    Device* device_ = nullptr;
    uint8_t notify_ep_ = 0;
    uint8_t notify_if_ = 0;
    std::vector<ControlScript> scripts_;
    std::vector<SetupPacket> requests_;
    TimeSource time_ = nullptr;
    std::optional<LateAnswer> late_;
    std::vector<Bytes> notes_; // waiting notifications, front first
    size_t note_offset_ = 0;   // bytes of the front one already sent
    size_t sent_ = 0;
    std::map<uint8_t, size_t> delay_;
};

// CDC ACM and vendor serial adapters: the data interface loops back; SERIAL_STATE on demand.
// Class requests to the interface that has the notification endpoint (CDC PSTN 1.2, 6.3):
// SET_LINE_CODING keeps the 7 bytes (a coding no UART has is stalled) and GET_LINE_CODING
// returns them; SET_CONTROL_LINE_STATE keeps DTR and RTS, and a change of DTR raises
// SERIAL_STATE with DCD and DSR following it, as a modem answers; SEND_BREAK keeps the break's
// duration; SEND_ENCAPSULATED_COMMAND keeps the command and raises RESPONSE_AVAILABLE, and
// GET_ENCAPSULATED_RESPONSE returns the command as its response (nothing when none waits).
// A device whose configuration has a vendor-specific interface also answers vendor request
// kVendorEcho to the device: OUT keeps the data stage, IN returns what was kept.
class SerialModel : public ModelBehavior {
  public:
    static constexpr uint8_t kVendorEcho = 0x01;

    // Queues SERIAL_STATE with these bits for the communication interface.
    bool send_serial_state(uint16_t bits);
    // The last line coding the host set (7 bytes) and control line state.
    Bytes line_coding() const;
    uint16_t control_line_state() const;
    // The last SEND_BREAK's wValue (ms; 0xFFFF: until the next one; 0: none).
    uint16_t break_duration() const;
    size_t breaks() const;
    // The last encapsulated command the host sent.
    Bytes encapsulated_command() const;

  protected:
    ControlResult answer_control(Device& device, const SetupPacket& setup,
                                 std::span<uint8_t> data) override;

  private:
    ControlResult vendor_locked(Device& device, const SetupPacket& setup, std::span<uint8_t> data);

    mutable std::mutex mutex_;
    Bytes coding_{0x80, 0x25, 0x00, 0x00, 0x00, 0x00, 0x08}; // 9600 8N1
    uint16_t line_state_ = 0;
    uint16_t break_ = 0;
    size_t breaks_ = 0;
    Bytes command_;
    bool response_ready_ = false;
    Bytes echo_;
};

// CDC ECM: frames echoed on the data interface's alternate setting 1; NETWORK_CONNECTION
// (connected) and CONNECTION_SPEED_CHANGE follow when the host selects setting 1 of the data
// interface. Class requests to the communication interface (CDC ECM 1.2, 6.2), sized by the
// Ethernet networking functional descriptor: SET_ETHERNET_PACKET_FILTER keeps the filter;
// SET_ETHERNET_MULTICAST_FILTERS keeps up to wNumberMCFilters addresses (stalled when the
// device has none, for more than it has, or when wLength is not 6 per address); the power
// management pattern filters exist when bNumberPowerFilters is not 0: SET keeps a pattern
// (mask size, mask, pattern), GET answers whether one is active (2 bytes); a filter number out
// of range is stalled. GET_ETHERNET_STATISTIC is stalled (the model keeps no statistics).
class EcmModel : public ModelBehavior {
  public:
    EcmModel(uint8_t comm_interface, uint8_t data_interface, uint32_t bps)
        : comm_(comm_interface), data_(data_interface), bps_(bps) {}
    uint16_t packet_filter() const;
    std::vector<Bytes> multicast_filters() const;
    // The pattern filter stored under this number (empty: none).
    Bytes power_filter(uint16_t number) const;

  protected:
    ControlResult answer_control(Device& device, const SetupPacket& setup,
                                 std::span<uint8_t> data) override;
    void settings_changed(Device& device, int interface, uint8_t alt) override;

  private:
    const uint8_t comm_, data_;
    const uint32_t bps_;
    mutable std::mutex mutex_;
    uint16_t packet_filter_ = 0;
    std::vector<Bytes> multicast_;
    std::map<uint16_t, Bytes> power_filters_;
};

// CDC EEM: every bulk OUT message (a run of EEM packets) is echoed; messages whose EEM packet
// headers do not add up to the message's length are counted as malformed, and still echoed.
class EemModel : public ModelBehavior {
  public:
    size_t malformed() const;
    PacketResult out_packet(Device& device, uint8_t endpoint,
                            std::span<const uint8_t> packet) override;

  private:
    mutable std::mutex mutex_;
    std::map<uint8_t, Bytes> partial_;
    std::map<uint8_t, uint16_t> max_;
    size_t malformed_ = 0;
};

// ICCD: bulk messages echoed (the reader answers each block in kind); card insertion and
// removal on demand as RDR_to_PC_NotifySlotChange (0x50) on the interrupt endpoint. Class
// requests to the smart-card interface follow its bInterfaceProtocol: on bulk endpoints
// (protocol 0) only ABORT for slot 0; with control transfers (1: version A, 2: version B)
// ICC_POWER_ON powers the card (its ATR is the next DATA_BLOCK), ICC_POWER_OFF, XFR_BLOCK keeps
// a command APDU whose response (the APDU with status 90 00 appended) is the next DATA_BLOCK,
// GET_ICC_STATUS reports the card's state. Version B's DATA_BLOCK starts with bResponseType
// 00h (the response is complete). Without a card, ICC_POWER_ON and XFR_BLOCK are stalled.
class IccdModel : public ModelBehavior {
  public:
    bool card_present(bool present);
    bool powered() const;

  protected:
    ControlResult answer_control(Device& device, const SetupPacket& setup,
                                 std::span<uint8_t> data) override;

  private:
    mutable std::mutex mutex_;
    bool present_ = true;
    bool powered_ = false;
    Bytes response_; // what the next DATA_BLOCK returns
};

// DFU in run-time mode: no endpoints; DFU_GETSTATUS, DFU_GETSTATE and DFU_DETACH answered as an
// application does (DFU 1.1, 6.1): DFU_DETACH in appIDLE moves to appDETACH (the device waits
// for the host's reset to enter its DFU mode; a reset brings the model back to appIDLE, as it
// has no DFU mode to enumerate in); in appDETACH it is stalled. Every other request stalls.
class DfuModel : public ModelBehavior {
  public:
    size_t detaches() const;
    uint8_t state() const;

  protected:
    ControlResult answer_control(Device& device, const SetupPacket& setup,
                                 std::span<uint8_t> data) override;
    void settings_changed(Device& device, int interface, uint8_t alt) override;

  private:
    mutable std::mutex mutex_;
    size_t detaches_ = 0;
    uint8_t state_ = dfu::kAppIdle;
};

} // namespace usbsim
