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

Bytes response_available(uint16_t interface) {
    return notification(kResponseAvailable, 0, interface);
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

uint8_t ModelBehavior::notify_interface() const {
    std::lock_guard lock(mutex_);
    return notify_if_;
}

void ModelBehavior::script_control(ControlScript script) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
}

void ModelBehavior::clear_control_scripts() {
    std::lock_guard lock(mutex_);
    scripts_.clear();
}

void ModelBehavior::set_time_source(TimeSource source) {
    std::lock_guard lock(mutex_);
    time_ = source;
}

bool ModelBehavior::answer_waiting() const {
    std::lock_guard lock(mutex_);
    return late_.has_value();
}

std::vector<SetupPacket> ModelBehavior::control_requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool ModelBehavior::advance(int64_t now) {
    LateAnswer late;
    Device* device = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (!late_ || now < late_->due || device_ == nullptr)
            return false;
        late = std::move(*late_);
        late_.reset();
        device = device_;
    }
    // False when the host cancelled it meanwhile: the answer has no transfer left to end.
    return device->finish_control(late.result, late.in_data);
}

ControlResult ModelBehavior::answer_control(Device&, const SetupPacket&, std::span<uint8_t>) {
    return ControlResult::stall();
}

ControlResult ModelBehavior::control(Device& device, const SetupPacket& setup,
                                     std::span<uint8_t> data) {
    std::optional<ControlScript> script;
    int64_t now = 0;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(setup);
        // The default pipe runs one request at a time: a new one means the late answer's
        // transfer has ended (cancelled), so that answer is void.
        late_.reset();
        for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
            if (it->bmRequestType != setup.bmRequestType || it->bRequest != setup.bRequest ||
                (it->wValue && *it->wValue != setup.wValue) ||
                (it->wIndex && *it->wIndex != setup.wIndex))
                continue;
            script = *it;
            if (it->once)
                scripts_.erase(it);
            break;
        }
        now = time_ ? time_() : 0;
    }
    if (!script)
        return answer_control(device, setup, data);
    if (script->kind == ControlScript::Kind::NoAnswer)
        return ControlResult::no_answer();
    // A late answer is made in a copy of the data stage: nothing reaches the host's buffer
    // before the answer is delivered (the host may cancel meanwhile).
    const bool late_answer = script->delay > 0;
    Bytes scratch;
    if (late_answer)
        scratch.assign(data.begin(), data.end());
    const std::span<uint8_t> stage = late_answer ? std::span<uint8_t>(scratch) : data;
    ControlResult r;
    switch (script->kind) {
        case ControlScript::Kind::Stall:
            r = ControlResult::stall();
            break;
        case ControlScript::Kind::Model:
            r = answer_control(device, setup, stage);
            break;
        default:
            r = ControlResult::ack(setup.is_in() ? copy_answer(script->data, setup, stage)
                                                 : stage.size());
            break;
    }
    if (!late_answer || r.kind == ControlResult::Kind::NoAnswer)
        return r;
    LateAnswer late{now + script->delay, r, {}};
    if (r.acked() && setup.is_in())
        late.in_data.assign(scratch.begin(),
                            scratch.begin() + static_cast<std::ptrdiff_t>(r.actual));
    std::lock_guard lock(mutex_);
    late_ = std::move(late);
    return ControlResult::no_answer();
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
    uint8_t interface = 0;
    if (const Configuration* c = device.current_configuration()) {
        for (const Interface& i : c->interfaces) {
            const auto alt = device.alt_setting(i.number);
            const AltSetting* a = alt ? c->find_alt(i.number, *alt) : nullptr;
            if (a == nullptr)
                continue;
            for (const Endpoint& e : a->endpoints) {
                if (ep == 0 && e.type() == EndpointType::Interrupt && e.is_in()) {
                    ep = e.bEndpointAddress;
                    interface = i.number;
                }
            }
        }
    }
    std::lock_guard lock(mutex_);
    if (ep != notify_ep_)
        notes_.clear(); // the endpoint went: what was queued for it is lost
    notify_ep_ = ep;
    notify_if_ = interface;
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
    return notify(cdc::serial_state(notify_interface(), bits));
}

Bytes SerialModel::line_coding() const {
    std::lock_guard lock(mutex_);
    return coding_;
}

uint16_t SerialModel::control_line_state() const {
    std::lock_guard lock(mutex_);
    return line_state_;
}

uint16_t SerialModel::break_duration() const {
    std::lock_guard lock(mutex_);
    return break_;
}

size_t SerialModel::breaks() const {
    std::lock_guard lock(mutex_);
    return breaks_;
}

Bytes SerialModel::encapsulated_command() const {
    std::lock_guard lock(mutex_);
    return command_;
}

namespace {

// CDC PSTN 1.2, 6.3.11: the line coding a UART can take (stop bits 0..2, parity 0..4, data
// bits 5, 6, 7, 8 or 16, a rate other than 0).
bool line_coding_valid(std::span<const uint8_t> c) {
    const uint32_t rate = c[0] | c[1] << 8 | c[2] << 16 | static_cast<uint32_t>(c[3]) << 24;
    const uint8_t bits = c[6];
    return rate != 0 && c[4] <= 2 && c[5] <= 4 &&
           (bits == 5 || bits == 6 || bits == 7 || bits == 8 || bits == 16);
}

bool has_vendor_interface(const Device& device) {
    if (const Configuration* c = device.current_configuration())
        for (const Interface& i : c->interfaces)
            for (const AltSetting& a : i.alt_settings)
                if (a.bInterfaceClass == 0xFF)
                    return true;
    return false;
}

} // namespace

ControlResult SerialModel::vendor_locked(Device& device, const SetupPacket& setup,
                                         std::span<uint8_t> data) {
    if (setup.recipient() != Recipient::Device || setup.bRequest != kVendorEcho ||
        !has_vendor_interface(device))
        return ControlResult::stall();
    if (!setup.is_in()) {
        echo_.assign(data.begin(), data.end());
        return ControlResult::ack(data.size());
    }
    return ControlResult::ack(copy_answer(echo_, setup, data));
}

ControlResult SerialModel::answer_control(Device& device, const SetupPacket& setup,
                                          std::span<uint8_t> data) {
    const uint8_t comm = notify_interface();
    bool raise_state = false;
    bool raise_response = false;
    uint16_t state = 0;
    ControlResult r = ControlResult::stall();
    {
        std::lock_guard lock(mutex_);
        if (setup.type() == RequestType::Vendor)
            return vendor_locked(device, setup, data);
        if (setup.type() != RequestType::Class || setup.recipient() != Recipient::Interface ||
            (setup.wIndex & 0xFF) != comm)
            return ControlResult::stall();
        const bool in = setup.is_in();
        switch (setup.bRequest) {
            case cdc::kSetLineCoding:
                if (in || data.size() != 7 || !line_coding_valid(data))
                    break;
                coding_.assign(data.begin(), data.end());
                r = ControlResult::ack(7);
                break;
            case cdc::kGetLineCoding:
                if (!in)
                    break;
                r = ControlResult::ack(copy_answer(coding_, setup, data));
                break;
            case cdc::kSetControlLineState: {
                if (in || !data.empty())
                    break;
                const uint16_t lines = setup.wValue & (cdc::kLineDtr | cdc::kLineRts);
                raise_state = ((lines ^ line_state_) & cdc::kLineDtr) != 0;
                line_state_ = lines;
                state = (lines & cdc::kLineDtr) ? cdc::kStateDcd | cdc::kStateDsr : 0;
                r = ControlResult::ack();
                break;
            }
            case cdc::kSendBreak:
                if (in || !data.empty())
                    break;
                break_ = setup.wValue;
                ++breaks_;
                r = ControlResult::ack();
                break;
            case cdc::kSendEncapsulatedCommand:
                if (in)
                    break;
                command_.assign(data.begin(), data.end());
                response_ready_ = true;
                raise_response = true;
                r = ControlResult::ack(data.size());
                break;
            case cdc::kGetEncapsulatedResponse:
                if (!in)
                    break;
                // CDC 1.2, 6.2.2: with no response waiting the data stage is empty.
                r = ControlResult::ack(response_ready_ ? copy_answer(command_, setup, data) : 0);
                response_ready_ = false;
                break;
            default:
                break;
        }
    }
    if (raise_state)
        (void)notify(cdc::serial_state(comm, state)); // false: no notification endpoint
    if (raise_response)
        (void)notify(cdc::response_available(comm));
    return r;
}

// ---- EcmModel ---------------------------------------------------------------------------------

uint16_t EcmModel::packet_filter() const {
    std::lock_guard lock(mutex_);
    return packet_filter_;
}

std::vector<Bytes> EcmModel::multicast_filters() const {
    std::lock_guard lock(mutex_);
    return multicast_;
}

Bytes EcmModel::power_filter(uint16_t number) const {
    std::lock_guard lock(mutex_);
    auto it = power_filters_.find(number);
    return it == power_filters_.end() ? Bytes{} : it->second;
}

namespace {

// The Ethernet networking functional descriptor of the interface (CDC ECM 1.2, 5.4), or null.
const RawDescriptor* ethernet_descriptor(const Device& device, uint8_t interface) {
    const Configuration* c = device.current_configuration();
    const Interface* i = nullptr;
    if (c != nullptr)
        for (const Interface& k : c->interfaces)
            if (k.number == interface)
                i = &k;
    if (i == nullptr)
        return nullptr;
    for (const AltSetting& a : i->alt_settings)
        for (const RawDescriptor& d : a.class_descriptors)
            if (d.type() == desc_type::kCsInterface &&
                d.subtype() == cdc::kEthernetNetworkingSubtype && d.bytes.size() >= 13)
                return &d;
    return nullptr;
}

} // namespace

ControlResult EcmModel::answer_control(Device& device, const SetupPacket& setup,
                                       std::span<uint8_t> data) {
    if (setup.type() != RequestType::Class || setup.recipient() != Recipient::Interface ||
        (setup.wIndex & 0xFF) != comm_)
        return ControlResult::stall();
    const RawDescriptor* ether = ethernet_descriptor(device, comm_);
    // wNumberMCFilters bits 14..0 (bit 15 tells perfect filtering); bNumberPowerFilters.
    const size_t mc_filters = ether ? ((ether->bytes[10] | ether->bytes[11] << 8) & 0x7FFF) : 0;
    const size_t power_filters = ether ? ether->bytes[12] : 0;
    const bool in = setup.is_in();
    std::lock_guard lock(mutex_);
    switch (setup.bRequest) {
        case cdc::kSetEthernetPacketFilter:
            if (in || !data.empty())
                return ControlResult::stall();
            packet_filter_ = setup.wValue;
            return ControlResult::ack();
        case cdc::kSetEthernetMulticastFilters: {
            const size_t n = setup.wValue;
            if (in || mc_filters == 0 || n > mc_filters || data.size() != n * 6)
                return ControlResult::stall();
            multicast_.clear();
            for (size_t k = 0; k < n; ++k)
                multicast_.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(6 * k),
                                        data.begin() + static_cast<std::ptrdiff_t>(6 * k + 6));
            return ControlResult::ack(data.size());
        }
        case cdc::kSetEthernetPowerManagementPatternFilter: {
            // Mask size (2 bytes), the mask, then the pattern.
            if (in || setup.wValue >= power_filters || data.size() < 2)
                return ControlResult::stall();
            const size_t mask = data[0] | data[1] << 8;
            if (mask == 0 || data.size() < 2 + mask)
                return ControlResult::stall();
            power_filters_[setup.wValue] = Bytes(data.begin(), data.end());
            return ControlResult::ack(data.size());
        }
        case cdc::kGetEthernetPowerManagementPatternFilter: {
            if (!in || setup.wValue >= power_filters || setup.wLength != 2)
                return ControlResult::stall();
            const uint8_t active = power_filters_.count(setup.wValue) ? 1 : 0;
            const Bytes answer{active, 0};
            return ControlResult::ack(copy_answer(answer, setup, data));
        }
        default:
            return ControlResult::stall();
    }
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
    {
        std::lock_guard lock(mutex_);
        present_ = present;
        if (!present) {
            powered_ = false;
            response_.clear();
        }
    }
    // CCID 1.1, 6.3.1: bmSlotICCState for slot 0: bit 0 present, bit 1 changed.
    return notify(Bytes{0x50, static_cast<uint8_t>(present ? 0x03 : 0x02)});
}

bool IccdModel::powered() const {
    std::lock_guard lock(mutex_);
    return powered_;
}

ControlResult IccdModel::answer_control(Device& device, const SetupPacket& setup,
                                        std::span<uint8_t> data) {
    if (setup.type() != RequestType::Class || setup.recipient() != Recipient::Interface)
        return ControlResult::stall();
    // The smart-card interface (class 0x0B) the request names, and its protocol.
    const AltSetting* card = nullptr;
    if (const Configuration* c = device.current_configuration())
        for (const Interface& i : c->interfaces)
            if (i.number == (setup.wIndex & 0xFF) && !i.alt_settings.empty() &&
                i.alt_settings[0].bInterfaceClass == 0x0B)
                card = &i.alt_settings[0];
    if (card == nullptr)
        return ControlResult::stall();
    const uint8_t protocol = card->bInterfaceProtocol;
    const bool in = setup.is_in();
    std::lock_guard lock(mutex_);
    if (protocol == 0) {
        // CCID 1.1, 5.3.1: ABORT names slot 0 in wValue's low byte.
        if (setup.bRequest == iccd::kAbort && !in && data.empty() && (setup.wValue & 0xFF) == 0)
            return ControlResult::ack();
        return ControlResult::stall();
    }
    if (protocol > 2)
        return ControlResult::stall();
    switch (setup.bRequest) {
        case iccd::kIccPowerOn:
            if (in || !present_)
                return ControlResult::stall();
            powered_ = true;
            response_.assign(std::begin(iccd::kAtr), std::end(iccd::kAtr));
            return ControlResult::ack(data.size());
        case iccd::kIccPowerOff:
            if (in)
                return ControlResult::stall();
            powered_ = false;
            response_.clear();
            return ControlResult::ack(data.size());
        case iccd::kXfrBlock:
            if (in || !powered_)
                return ControlResult::stall();
            response_.assign(data.begin(), data.end());
            response_.push_back(0x90); // SW1 SW2: normal ending
            response_.push_back(0x00);
            return ControlResult::ack(data.size());
        case iccd::kDataBlock: {
            if (!in)
                return ControlResult::stall();
            Bytes answer;
            if (protocol == 2)
                answer.push_back(0x00); // bResponseType: the response is complete
            answer.insert(answer.end(), response_.begin(), response_.end());
            response_.clear();
            return ControlResult::ack(copy_answer(answer, setup, data));
        }
        case iccd::kGetIccStatus: {
            if (!in)
                return ControlResult::stall();
            const Bytes answer{!present_  ? iccd::kStatusAbsent
                               : powered_ ? iccd::kStatusActive
                                          : iccd::kStatusInactive};
            return ControlResult::ack(copy_answer(answer, setup, data));
        }
        default:
            return ControlResult::stall();
    }
}

// ---- DfuModel ---------------------------------------------------------------------------------

size_t DfuModel::detaches() const {
    std::lock_guard lock(mutex_);
    return detaches_;
}

uint8_t DfuModel::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void DfuModel::settings_changed(Device&, int interface, uint8_t alt) {
    // A bus reset (the configuration back to 0) ends appDETACH.
    if (interface == -1 && alt == 0) {
        std::lock_guard lock(mutex_);
        state_ = dfu::kAppIdle;
    }
}

ControlResult DfuModel::answer_control(Device&, const SetupPacket& setup, std::span<uint8_t> data) {
    if (setup.type() != RequestType::Class || setup.recipient() != Recipient::Interface)
        return ControlResult::stall();
    const bool in = setup.is_in();
    std::lock_guard lock(mutex_);
    switch (setup.bRequest) {
        case dfu::kDetach:
            if (in || !data.empty() || state_ != dfu::kAppIdle)
                return ControlResult::stall();
            ++detaches_;
            state_ = dfu::kAppDetach;
            return ControlResult::ack();
        case dfu::kGetStatus: {
            if (!in)
                return ControlResult::stall();
            // bStatus OK, bwPollTimeout 0, bState, iString 0.
            const Bytes status{0, 0, 0, 0, state_, 0};
            return ControlResult::ack(copy_answer(status, setup, data));
        }
        case dfu::kGetState: {
            if (!in)
                return ControlResult::stall();
            const Bytes state{state_};
            return ControlResult::ack(copy_answer(state, setup, data));
        }
        default:
            return ControlResult::stall();
    }
}

} // namespace usbsim
