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
// an endpoint, then answer: each host poll or endpoint_ready is one token).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "loopback.h"

namespace usbsim {

namespace cdc {
// CDC 1.2, 6.3: notification codes.
inline constexpr uint8_t kNetworkConnection = 0x00;
inline constexpr uint8_t kSerialState = 0x20;
inline constexpr uint8_t kConnectionSpeedChange = 0x2A;
// CDC PSTN 1.2, 6.5.4: SERIAL_STATE bits.
inline constexpr uint16_t kStateDcd = 0x0001;
inline constexpr uint16_t kStateDsr = 0x0002;
inline constexpr uint16_t kStateRing = 0x0008;
// CDC PSTN 1.2, 6.3: line coding requests.
inline constexpr uint8_t kSetLineCoding = 0x20;
inline constexpr uint8_t kGetLineCoding = 0x21;
inline constexpr uint8_t kSetControlLineState = 0x22;
inline constexpr uint8_t kSendBreak = 0x23;
// CDC ECM 1.2, 6.2.
inline constexpr uint8_t kSetEthernetPacketFilter = 0x43;

// A notification message: the 8-byte header (bmRequestType 0xA1), then its data.
Bytes notification(uint8_t code, uint16_t value, uint16_t interface,
                   std::span<const uint8_t> data = {});
Bytes serial_state(uint16_t interface, uint16_t bits);
Bytes network_connection(uint16_t interface, bool connected);
Bytes connection_speed_change(uint16_t interface, uint32_t down_bps, uint32_t up_bps);
} // namespace cdc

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
    // The interrupt IN endpoint notifications go to (0: none in the current settings).
    uint8_t notify_endpoint() const;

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

  private:
    bool delayed(uint8_t endpoint);
    void learn_notify_endpoint(Device& device);

    mutable std::mutex mutex_;
    Device* device_ = nullptr;
    uint8_t notify_ep_ = 0;
    std::vector<Bytes> notes_; // waiting notifications, front first
    size_t note_offset_ = 0;   // bytes of the front one already sent
    size_t sent_ = 0;
    std::map<uint8_t, size_t> delay_;
};

// CDC ACM and vendor serial adapters: the data interface loops back; SERIAL_STATE on demand;
// SET/GET_LINE_CODING, SET_CONTROL_LINE_STATE and SEND_BREAK are acknowledged.
class SerialModel : public ModelBehavior {
  public:
    // Queues SERIAL_STATE with these bits for the communication interface.
    bool send_serial_state(uint16_t bits);
    // The last line coding the host set (7 bytes) and control line state.
    Bytes line_coding() const;
    uint16_t control_line_state() const;

    ControlResult control(Device& device, const SetupPacket& setup,
                          std::span<uint8_t> data) override;

  private:
    mutable std::mutex mutex_;
    Bytes coding_{0x80, 0x25, 0x00, 0x00, 0x00, 0x00, 0x08}; // 9600 8N1
    uint16_t line_state_ = 0;
};

// CDC ECM: frames echoed on the data interface's alternate setting 1; NETWORK_CONNECTION
// (connected) and CONNECTION_SPEED_CHANGE follow when the host selects setting 1 of the data
// interface. SET_ETHERNET_PACKET_FILTER is acknowledged.
class EcmModel : public ModelBehavior {
  public:
    EcmModel(uint8_t comm_interface, uint8_t data_interface, uint32_t bps)
        : comm_(comm_interface), data_(data_interface), bps_(bps) {}
    ControlResult control(Device& device, const SetupPacket& setup,
                          std::span<uint8_t> data) override;

  protected:
    void settings_changed(Device& device, int interface, uint8_t alt) override;

  private:
    const uint8_t comm_, data_;
    const uint32_t bps_;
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
// removal on demand as RDR_to_PC_NotifySlotChange (0x50) on the interrupt endpoint.
class IccdModel : public ModelBehavior {
  public:
    bool card_present(bool present);
};

// DFU in run-time mode: no endpoints; DFU_GETSTATUS, DFU_GETSTATE and DFU_DETACH answered as an
// application in appIDLE does (DFU 1.1, 6.1).
class DfuModel : public ModelBehavior {
  public:
    size_t detaches() const;
    ControlResult control(Device& device, const SetupPacket& setup,
                          std::span<uint8_t> data) override;

  private:
    mutable std::mutex mutex_;
    size_t detaches_ = 0;
};

} // namespace usbsim
