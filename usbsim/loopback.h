// A loopback device model: what arrives on a bulk OUT endpoint comes back on the bulk IN
// endpoint of the same interface (or a configured pair), message by message.
//
// Messages are framed by short packets, as on the wire: OUT packets collect into a message
// until a short packet or a zero-length packet ends it; the message is queued on the paired IN
// endpoint, which answers IN tokens from its queue and ends each message with a short packet,
// or with a zero-length packet when the message is a multiple of wMaxPacketSize. So a sender
// that leaves out a needed ZLP shows up as two messages merged into one.
//
// Tests script it: queue IN data, stall an endpoint, NAK for a while (hold), drop the
// connection at the Nth packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>
#include <map>
#include <mutex>
#include <optional>

#include "device.h"

namespace usbsim {

class LoopbackBehavior : public DeviceBehavior {
  public:
    // Loops the OUT endpoint back to the IN endpoint; replaces the pairing found from the
    // descriptors (the first bulk OUT and bulk IN endpoint of each interface's setting).
    void pair(uint8_t out_endpoint, uint8_t in_endpoint);
    // Queues a message for the IN endpoint as if it had looped back, and runs the endpoint.
    void queue_in(uint8_t in_endpoint, Bytes message);
    // The endpoint answers its next packet with STALL (which halts it).
    void stall_next(uint8_t endpoint);
    // While held the endpoint NAKs every packet; releasing it runs the endpoint again.
    void hold(uint8_t endpoint, bool on);
    // The Nth packet from now (1: the next one, counting every OUT and IN packet the model is
    // asked for) is not answered: the device disconnects instead. 0 disarms.
    void drop_connection_at(size_t n);

    // Messages the model has looped (ended OUT messages), and packets it was asked for.
    size_t messages() const;
    size_t packets() const;
    // Messages and bytes waiting on an IN endpoint.
    size_t queued(uint8_t in_endpoint) const;

    PacketResult out_packet(Device& device, uint8_t endpoint,
                            std::span<const uint8_t> packet) override;
    PacketResult in_packet(Device& device, uint8_t endpoint, std::span<uint8_t> packet) override;
    void on_configuration_changed(Device& device, uint8_t value) override;
    void on_interface_changed(Device& device, uint8_t interface, uint8_t alt) override;
    void on_connection_changed(Device& device, bool connected) override;

  protected:
    // The scripted answer for this packet, if any (a drop disconnects the device); counts the
    // packet. Models that answer an endpoint themselves call it first.
    std::optional<PacketResult> scripted(Device& device, uint8_t endpoint);

  private:
    // Messages waiting on an IN endpoint. A vector with a head index rather than a deque, and
    // sent messages' buffers recycled through `spare_`, so a steady loopback allocates nothing.
    struct InQueue {
        std::vector<Bytes> messages;
        size_t head = 0;          // index of the front message
        size_t offset = 0;        // bytes of the front message already sent
        bool zlp_pending = false; // the front message was sent whole in full packets

        bool empty() const { return head == messages.size(); }
        size_t size() const { return messages.size() - head; }
        const Bytes& front() const { return messages[head]; }
        // Gives the front message's buffer to `spare` and drops it.
        void pop_front(std::vector<Bytes>& spare) {
            spare.push_back(std::move(messages[head]));
            spare.back().clear();
            if (++head == messages.size()) {
                messages.clear();
                head = 0;
            }
        }
    };
    // A buffer for the next message: a recycled one when there is one.
    Bytes take_spare_locked();
    enum class Script : uint8_t { Answer, Nak, Stall, Drop };
    // What the scripts say about this packet (consumes a one-shot stall or the drop count).
    Script script_locked(uint8_t endpoint);
    void learn_endpoints(Device& device);

    mutable std::mutex mutex_;
    Device* device_ = nullptr;               // the device while connected
    std::map<uint8_t, uint8_t> pairs_;       // OUT endpoint -> IN endpoint (configured)
    std::map<uint8_t, uint8_t> found_pairs_; // from the current settings
    std::map<uint8_t, uint16_t> max_packet_; // endpoint -> wMaxPacketSize
    std::map<uint8_t, Bytes> partial_;       // OUT endpoint -> message so far
    std::map<uint8_t, InQueue> in_;          // IN endpoint -> queue
    std::vector<Bytes> spare_;               // emptied message buffers, kept for reuse
    std::map<uint8_t, bool> held_;
    std::map<uint8_t, bool> stall_;
    size_t drop_at_ = 0;
    size_t messages_ = 0;
    size_t packets_ = 0;
};

} // namespace usbsim
