#include "loopback.h"

#include <algorithm>

namespace usbsim {

void LoopbackBehavior::pair(uint8_t out_endpoint, uint8_t in_endpoint) {
    std::lock_guard lock(mutex_);
    pairs_[out_endpoint] = in_endpoint;
}

void LoopbackBehavior::queue_in(uint8_t in_endpoint, Bytes message) {
    Device* device = nullptr;
    {
        std::lock_guard lock(mutex_);
        in_[in_endpoint].messages.push_back(std::move(message));
        device = device_;
    }
    if (device != nullptr)
        device->endpoint_ready(in_endpoint);
}

void LoopbackBehavior::stall_next(uint8_t endpoint) {
    std::lock_guard lock(mutex_);
    stall_[endpoint] = true;
}

void LoopbackBehavior::hold(uint8_t endpoint, bool on) {
    Device* device = nullptr;
    {
        std::lock_guard lock(mutex_);
        held_[endpoint] = on;
        device = device_;
    }
    if (!on && device != nullptr)
        device->endpoint_ready(endpoint);
}

void LoopbackBehavior::drop_connection_at(size_t n) {
    std::lock_guard lock(mutex_);
    drop_at_ = n == 0 ? 0 : packets_ + n;
}

size_t LoopbackBehavior::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

size_t LoopbackBehavior::packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
}

size_t LoopbackBehavior::queued(uint8_t in_endpoint) const {
    std::lock_guard lock(mutex_);
    auto it = in_.find(in_endpoint);
    return it == in_.end() ? 0 : it->second.size();
}

Bytes LoopbackBehavior::take_spare_locked() {
    if (spare_.empty())
        return {};
    Bytes b = std::move(spare_.back());
    spare_.pop_back();
    return b;
}

LoopbackBehavior::Script LoopbackBehavior::script_locked(uint8_t endpoint) {
    ++packets_;
    if (drop_at_ != 0 && packets_ == drop_at_) {
        drop_at_ = 0;
        return Script::Drop;
    }
    if (auto it = stall_.find(endpoint); it != stall_.end() && it->second) {
        it->second = false;
        return Script::Stall;
    }
    if (auto it = held_.find(endpoint); it != held_.end() && it->second)
        return Script::Nak;
    return Script::Answer;
}

std::optional<PacketResult> LoopbackBehavior::scripted(Device& device, uint8_t endpoint) {
    Script script;
    {
        std::lock_guard lock(mutex_);
        script = script_locked(endpoint);
    }
    switch (script) {
        case Script::Nak:
            return PacketResult::nak();
        case Script::Stall:
            return PacketResult::stall();
        case Script::Drop:
            // The cable is pulled while the packet is on the wire (outside the model's lock:
            // the device calls on_connection_changed).
            device.disconnect();
            return PacketResult::nak();
        case Script::Answer:
            break;
    }
    return std::nullopt;
}

PacketResult LoopbackBehavior::out_packet(Device& device, uint8_t endpoint,
                                          std::span<const uint8_t> packet) {
    if (auto r = scripted(device, endpoint))
        return *r;
    uint8_t ready = 0; // the IN endpoint a finished message went to
    {
        std::lock_guard lock(mutex_);
        Bytes& message = partial_[endpoint];
        message.insert(message.end(), packet.begin(), packet.end());
        const auto maxp = max_packet_.find(endpoint);
        if (maxp == max_packet_.end() || packet.size() < maxp->second) {
            // A short packet or a ZLP ends the message.
            if (auto p = pairs_.find(endpoint); p != pairs_.end())
                ready = p->second;
            else if (auto f = found_pairs_.find(endpoint); f != found_pairs_.end())
                ready = f->second;
            ++messages_;
            if (ready != 0) {
                in_[ready].messages.push_back(std::move(message));
                message = take_spare_locked();
            }
            message.clear();
        }
    }
    if (ready != 0)
        device.endpoint_ready(ready); // the IN side may have a transfer waiting
    return PacketResult::ack();
}

PacketResult LoopbackBehavior::in_packet(Device& device, uint8_t endpoint,
                                         std::span<uint8_t> packet) {
    if (auto r = scripted(device, endpoint))
        return *r;
    std::lock_guard lock(mutex_);
    InQueue& q = in_[endpoint];
    if (q.empty())
        return PacketResult::nak();
    if (q.zlp_pending) {
        q.zlp_pending = false;
        q.offset = 0;
        q.pop_front(spare_);
        return PacketResult::ack(0);
    }
    const Bytes& m = q.front();
    const size_t n = std::min(packet.size(), m.size() - q.offset);
    std::copy_n(m.begin() + static_cast<std::ptrdiff_t>(q.offset), n, packet.begin());
    q.offset += n;
    if (n < packet.size()) {
        q.offset = 0;
        q.pop_front(spare_);
    } else if (q.offset == m.size()) {
        q.zlp_pending = true; // a full last packet: a ZLP ends the message
    }
    return PacketResult::ack(n);
}

void LoopbackBehavior::learn_endpoints(Device& device) {
    std::map<uint8_t, uint8_t> found;
    std::map<uint8_t, uint16_t> sizes;
    if (const Configuration* c = device.current_configuration()) {
        for (const Interface& i : c->interfaces) {
            const auto alt = device.alt_setting(i.number);
            const AltSetting* a = alt ? c->find_alt(i.number, *alt) : nullptr;
            if (a == nullptr)
                continue;
            uint8_t out = 0, in = 0;
            for (const Endpoint& e : a->endpoints) {
                sizes[e.bEndpointAddress] = e.max_packet_bytes();
                if (e.type() != EndpointType::Bulk)
                    continue;
                if (e.is_in() && in == 0)
                    in = e.bEndpointAddress;
                if (!e.is_in() && out == 0)
                    out = e.bEndpointAddress;
            }
            if (out != 0 && in != 0)
                found[out] = in;
        }
    }
    std::lock_guard lock(mutex_);
    found_pairs_ = std::move(found);
    max_packet_ = std::move(sizes);
    partial_.clear();
    // The endpoints restarted: half-collected OUT messages are dropped, a half-sent IN message
    // is sent again from its start; whole queued messages stay.
    for (auto& [ep, q] : in_) {
        q.offset = 0;
        q.zlp_pending = false;
    }
}

void LoopbackBehavior::on_configuration_changed(Device& device, uint8_t) {
    learn_endpoints(device);
}

void LoopbackBehavior::on_interface_changed(Device& device, uint8_t, uint8_t) {
    learn_endpoints(device);
}

void LoopbackBehavior::on_connection_changed(Device& device, bool connected) {
    std::lock_guard lock(mutex_);
    device_ = connected ? &device : nullptr;
    partial_.clear();
}

} // namespace usbsim
