#include "models.h"

#include <algorithm>

namespace usbsim {

namespace cdc {

Bytes notification(uint8_t code, uint16_t value, uint16_t interface,
                   std::span<const uint8_t> data) {
    const auto length = static_cast<uint16_t>(data.size());
    Bytes m{0xA1,
            code,
            static_cast<uint8_t>(value),
            static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(interface),
            static_cast<uint8_t>(interface >> 8),
            static_cast<uint8_t>(length),
            static_cast<uint8_t>(length >> 8)};
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

Bytes serial_state(uint16_t interface, uint16_t bits) {
    const uint8_t data[2] = {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8)};
    return notification(kSerialState, 0, interface, data);
}

Bytes network_connection(uint16_t interface, bool connected) {
    return notification(kNetworkConnection, connected ? 1 : 0, interface);
}

Bytes connection_speed_change(uint16_t interface, uint32_t down_bps, uint32_t up_bps) {
    uint8_t data[8];
    for (int i = 0; i < 4; ++i) {
        data[i] = static_cast<uint8_t>(down_bps >> (8 * i));
        data[4 + i] = static_cast<uint8_t>(up_bps >> (8 * i));
    }
    return notification(kConnectionSpeedChange, 0, interface, data);
}

} // namespace cdc

// ---- ModelBehavior ----------------------------------------------------------------------------

bool ModelBehavior::notify(Bytes message) {
    Device* device = nullptr;
    uint8_t ep = 0;
    {
        std::lock_guard lock(mutex_);
        if (notify_ep_ == 0)
            return false;
        notes_.push_back(std::move(message));
        device = device_;
        ep = notify_ep_;
    }
    if (device != nullptr)
        device->endpoint_ready(ep);
    return true;
}

size_t ModelBehavior::notifications_sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

size_t ModelBehavior::notifications_queued() const {
    std::lock_guard lock(mutex_);
    return notes_.size();
}

void ModelBehavior::delay_next(uint8_t endpoint, size_t n) {
    std::lock_guard lock(mutex_);
    delay_[endpoint] = n;
}

uint8_t ModelBehavior::notify_endpoint() const {
    std::lock_guard lock(mutex_);
    return notify_ep_;
}

bool ModelBehavior::delayed(uint8_t endpoint) {
    std::lock_guard lock(mutex_);
    auto it = delay_.find(endpoint);
    if (it == delay_.end() || it->second == 0)
        return false;
    --it->second;
    return true;
}

PacketResult ModelBehavior::out_packet(Device& device, uint8_t endpoint,
                                       std::span<const uint8_t> packet) {
    if (delayed(endpoint))
        return PacketResult::nak();
    return LoopbackBehavior::out_packet(device, endpoint, packet);
}

PacketResult ModelBehavior::in_packet(Device& device, uint8_t endpoint, std::span<uint8_t> packet) {
    if (delayed(endpoint))
        return PacketResult::nak();
    bool is_notify = false;
    {
        std::lock_guard lock(mutex_);
        is_notify = endpoint == notify_ep_;
    }
    if (!is_notify)
        return LoopbackBehavior::in_packet(device, endpoint, packet);
    if (auto r = scripted(device, endpoint))
        return *r;
    {
        std::lock_guard lock(mutex_);
        if (notes_.empty())
            return PacketResult::nak();
        const Bytes& m = notes_.front();
        const size_t n = std::min(packet.size(), m.size() - note_offset_);
        std::copy_n(m.begin() + static_cast<std::ptrdiff_t>(note_offset_), n, packet.begin());
        note_offset_ += n;
        if (note_offset_ == m.size()) {
            // An interrupt message ends on its own length: no zero-length packet after a full
            // last packet (the host's buffer holds a whole notification).
            notes_.erase(notes_.begin());
            note_offset_ = 0;
            ++sent_;
        }
        return PacketResult::ack(n);
    }
}

void ModelBehavior::learn_notify_endpoint(Device& device) {
    uint8_t ep = 0;
    if (const Configuration* c = device.current_configuration()) {
        for (const Interface& i : c->interfaces) {
            const auto alt = device.alt_setting(i.number);
            const AltSetting* a = alt ? c->find_alt(i.number, *alt) : nullptr;
            if (a == nullptr)
                continue;
            for (const Endpoint& e : a->endpoints) {
                if (ep == 0 && e.type() == EndpointType::Interrupt && e.is_in())
                    ep = e.bEndpointAddress;
            }
        }
    }
    std::lock_guard lock(mutex_);
    if (ep != notify_ep_)
        notes_.clear(); // the endpoint went: what was queued for it is lost
    notify_ep_ = ep;
    note_offset_ = 0; // a half-sent message starts again
}

void ModelBehavior::on_configuration_changed(Device& device, uint8_t value) {
    LoopbackBehavior::on_configuration_changed(device, value);
    learn_notify_endpoint(device);
    settings_changed(device, -1, value);
}

void ModelBehavior::on_interface_changed(Device& device, uint8_t interface, uint8_t alt) {
    LoopbackBehavior::on_interface_changed(device, interface, alt);
    learn_notify_endpoint(device);
    settings_changed(device, interface, alt);
}

void ModelBehavior::on_connection_changed(Device& device, bool connected) {
    LoopbackBehavior::on_connection_changed(device, connected);
    std::lock_guard lock(mutex_);
    device_ = connected ? &device : nullptr;
    note_offset_ = 0;
}

// ---- SerialModel ------------------------------------------------------------------------------

bool SerialModel::send_serial_state(uint16_t bits) {
    return notify(cdc::serial_state(0, bits));
}

Bytes SerialModel::line_coding() const {
    std::lock_guard lock(mutex_);
    return coding_;
}

uint16_t SerialModel::control_line_state() const {
    std::lock_guard lock(mutex_);
    return line_state_;
}

ControlResult SerialModel::control(Device&, const SetupPacket& setup, std::span<uint8_t> data) {
    if (setup.type() != RequestType::Class || setup.recipient() != Recipient::Interface)
        return ControlResult::stall();
    std::lock_guard lock(mutex_);
    switch (setup.bRequest) {
        case cdc::kSetLineCoding:
            if (data.size() < 7)
                return ControlResult::stall();
            coding_.assign(data.begin(), data.begin() + 7);
            return ControlResult::ack(7);
        case cdc::kGetLineCoding: {
            const size_t n = std::min(data.size(), coding_.size());
            std::copy_n(coding_.begin(), n, data.begin());
            return ControlResult::ack(n);
        }
        case cdc::kSetControlLineState:
            line_state_ = setup.wValue;
            return ControlResult::ack();
        case cdc::kSendBreak:
            return ControlResult::ack();
        default:
            return ControlResult::stall();
    }
}

// ---- EcmModel ---------------------------------------------------------------------------------

ControlResult EcmModel::control(Device&, const SetupPacket& setup, std::span<uint8_t>) {
    if (setup.type() == RequestType::Class && setup.bRequest == cdc::kSetEthernetPacketFilter)
        return ControlResult::ack();
    return ControlResult::stall();
}

void EcmModel::settings_changed(Device&, int interface, uint8_t alt) {
    // CDC ECM 1.2, 3.3: the function reports its link once the host has enabled the data
    // interface (setting 1); setting 0 takes the link down without a message.
    if (interface == data_ && alt == 1) {
        (void)notify(cdc::network_connection(comm_, true));
        (void)notify(cdc::connection_speed_change(comm_, bps_, bps_));
    }
}

// ---- EemModel ---------------------------------------------------------------------------------

namespace {

// CDC EEM 1.0, 5.1: a run of EEM packets, each with a 2-byte little-endian header. Bit 15 clear:
// a data packet whose bits 13..0 give the length that follows (frame and CRC). Bit 15 set: a
// command; the echo and echo-response commands (bits 13..11 of 0 or 1) carry bits 10..0 bytes.
bool eem_well_formed(std::span<const uint8_t> m) {
    size_t i = 0;
    while (i < m.size()) {
        if (m.size() - i < 2)
            return false;
        const uint16_t h = static_cast<uint16_t>(m[i] | (m[i + 1] << 8));
        i += 2;
        size_t length = 0;
        if ((h & 0x8000) == 0)
            length = h & 0x3FFF;
        else if (((h >> 11) & 7) <= 1)
            length = h & 0x07FF;
        if (m.size() - i < length)
            return false;
        i += length;
    }
    return true;
}

} // namespace

size_t EemModel::malformed() const {
    std::lock_guard lock(mutex_);
    return malformed_;
}

PacketResult EemModel::out_packet(Device& device, uint8_t endpoint,
                                  std::span<const uint8_t> packet) {
    const PacketResult r = ModelBehavior::out_packet(device, endpoint, packet);
    if (r.kind != PacketResult::Kind::Ack)
        return r;
    uint16_t max = 0;
    if (const Configuration* c = device.current_configuration())
        for (const Interface& i : c->interfaces)
            for (const AltSetting& a : i.alt_settings)
                for (const Endpoint& e : a.endpoints)
                    if (e.bEndpointAddress == endpoint)
                        max = e.max_packet_bytes();
    std::lock_guard lock(mutex_);
    Bytes& m = partial_[endpoint];
    m.insert(m.end(), packet.begin(), packet.end());
    if (max == 0 || packet.size() < max) {
        if (!eem_well_formed(m))
            ++malformed_;
        m.clear();
    }
    return r;
}

// ---- IccdModel --------------------------------------------------------------------------------

bool IccdModel::card_present(bool present) {
    // CCID 1.1, 6.3.1: bmSlotICCState for slot 0: bit 0 present, bit 1 changed.
    return notify(Bytes{0x50, static_cast<uint8_t>(present ? 0x03 : 0x02)});
}

// ---- DfuModel ---------------------------------------------------------------------------------

size_t DfuModel::detaches() const {
    std::lock_guard lock(mutex_);
    return detaches_;
}

ControlResult DfuModel::control(Device&, const SetupPacket& setup, std::span<uint8_t> data) {
    if (setup.type() != RequestType::Class || setup.recipient() != Recipient::Interface)
        return ControlResult::stall();
    switch (setup.bRequest) {
        case 0: { // DFU_DETACH
            std::lock_guard lock(mutex_);
            ++detaches_;
            return ControlResult::ack();
        }
        case 3: { // DFU_GETSTATUS: OK, no poll time-out, appIDLE, no string
            const uint8_t status[6] = {0, 0, 0, 0, 0, 0};
            const size_t n = std::min(data.size(), sizeof status);
            std::copy_n(status, n, data.begin());
            return ControlResult::ack(n);
        }
        case 5: // DFU_GETSTATE: appIDLE
            if (data.empty())
                return ControlResult::stall();
            data[0] = 0;
            return ControlResult::ack(1);
        default:
            return ControlResult::stall();
    }
}

} // namespace usbsim
