#include "device.h"

#include <algorithm>

namespace usbsim {

namespace {

// The behaviour used when none is set: stalls every class and vendor request.
const std::shared_ptr<DeviceBehavior>& default_behavior() {
    static const auto b = std::make_shared<DeviceBehavior>();
    return b;
}

constexpr uint8_t kDeviceToHost = 0x80;

} // namespace

const char* speed_name(Speed s) {
    return s == Speed::High ? "high" : "full";
}

SetupPacket SetupPacket::parse(std::span<const uint8_t, kSize> b) {
    return {b[0], b[1], get_le16(b, 2), get_le16(b, 4), get_le16(b, 6)};
}

std::array<uint8_t, SetupPacket::kSize> SetupPacket::bytes() const {
    auto lo = [](uint16_t v) { return static_cast<uint8_t>(v & 0xFF); };
    auto hi = [](uint16_t v) { return static_cast<uint8_t>(v >> 8); };
    return {bmRequestType, bRequest,   lo(wValue),  hi(wValue),
            lo(wIndex),    hi(wIndex), lo(wLength), hi(wLength)};
}

// ---- DeviceBehavior defaults --------------------------------------------------------------------

ControlResult DeviceBehavior::control(Device&, const SetupPacket&, std::span<uint8_t>) {
    return ControlResult::stall();
}
void DeviceBehavior::on_configuration_changed(Device&, uint8_t) {}
void DeviceBehavior::on_interface_changed(Device&, uint8_t, uint8_t) {}
void DeviceBehavior::on_halt_changed(Device&, uint8_t, bool) {}
void DeviceBehavior::on_connection_changed(Device&, bool) {}
void DeviceBehavior::on_suspend_changed(Device&, bool) {}
PacketResult DeviceBehavior::out_packet(Device&, uint8_t, std::span<const uint8_t>) {
    return PacketResult::ack();
}
PacketResult DeviceBehavior::in_packet(Device&, uint8_t, std::span<uint8_t>) {
    return PacketResult::nak();
}

size_t copy_answer(std::span<const uint8_t> answer, const SetupPacket& setup,
                   std::span<uint8_t> data_stage) {
    const size_t n = std::min({answer.size(), size_t{setup.wLength}, data_stage.size()});
    std::copy_n(answer.begin(), n, data_stage.begin());
    return n;
}

// ---- Device -------------------------------------------------------------------------------------

Device::Device(DescriptorSet descriptors, std::shared_ptr<DeviceBehavior> behavior)
    : descriptors_(std::move(descriptors)),
      behavior_(behavior ? std::move(behavior) : default_behavior()) {
    if (!descriptors_.configurations.empty())
        self_powered_ = descriptors_.configurations[0].self_powered();
}

void Device::set_behavior(std::shared_ptr<DeviceBehavior> behavior) {
    std::lock_guard lock(mutex_);
    behavior_ = behavior ? std::move(behavior) : default_behavior();
}

ControlResult Device::control(const SetupPacket& setup, std::span<uint8_t> data_stage) {
    std::shared_ptr<DeviceBehavior> behavior;
    Notices notices;
    Finished finished;
    ControlResult result;
    {
        std::lock_guard lock(mutex_);
        if (!connected_)
            return ControlResult::no_answer();
        behavior = behavior_;
        switch (setup.type()) {
            case RequestType::Standard:
                result = standard_locked(setup, data_stage, notices, nullptr, finished);
                break;
            case RequestType::Class:
            case RequestType::Vendor:
                break; // answered below, without the lock
            case RequestType::Reserved:
                return ControlResult::stall();
        }
    }
    if (setup.type() == RequestType::Standard) {
        notify(behavior, notices);
        return result;
    }
    const auto data = data_stage.first(std::min(data_stage.size(), size_t{setup.wLength}));
    result = behavior->control(*this, setup, data);
    if (result.acked())
        result.actual = std::min(result.actual, data.size());
    else
        result.actual = 0;
    return result;
}

const Configuration* Device::config_locked() const {
    return configuration_ == 0 ? nullptr : descriptors_.find_configuration(configuration_);
}

bool Device::endpoint_exists_locked(uint8_t endpoint) const {
    if ((endpoint & 0x0F) == 0 && (endpoint & 0x70) == 0)
        return true; // endpoint 0, either direction
    const Configuration* c = config_locked();
    if (c == nullptr)
        return false;
    for (const auto& [number, alt] : alt_)
        if (const AltSetting* a = c->find_alt(number, alt); a && a->find_endpoint(endpoint))
            return true;
    return false;
}

void Device::reset_locked() {
    address_ = 0;
    configuration_ = 0;
    alt_.clear();
    halted_.clear();
    remote_wakeup_ = false; // cleared by a reset (USB 2.0, 9.1.1.5)
}

ControlResult Device::get_descriptor_locked(const SetupPacket& s, std::span<uint8_t> data,
                                            const Bytes*) const {
    const uint8_t type = static_cast<uint8_t>(s.wValue >> 8);
    const uint8_t index = static_cast<uint8_t>(s.wValue & 0xFF);
    switch (type) {
        case desc_type::kDevice:
            return ControlResult::ack(copy_answer(descriptors_.device_raw, s, data));
        case desc_type::kConfiguration:
            if (index >= descriptors_.configurations.size())
                return ControlResult::stall();
            return ControlResult::ack(copy_answer(descriptors_.configurations[index].raw, s, data));
        case desc_type::kString: {
            const auto d = descriptors_.strings.descriptor(index, s.wIndex);
            if (!d)
                return ControlResult::stall();
            return ControlResult::ack(copy_answer(*d, s, data));
        }
        default:
            // Device qualifier and other-speed configuration included: the model has no
            // other-speed data, so it answers as a device that only works at its own speed.
            return ControlResult::stall();
    }
}

ControlResult Device::standard_locked(const SetupPacket& s, std::span<uint8_t> data, Notices& out,
                                      const Bytes* configuration_view, Finished&) {
    const Recipient to = s.recipient();
    const uint8_t low = static_cast<uint8_t>(s.wValue & 0xFF);
    const Configuration* config = config_locked();
    const auto stall = ControlResult::stall();

    switch (s.bRequest) {
        case request::kGetStatus: {
            if (!s.is_in() || s.wValue != 0)
                return stall;
            uint8_t status[2] = {0, 0};
            if (to == Recipient::Device) {
                status[0] =
                    static_cast<uint8_t>((self_powered_ ? 1 : 0) | (remote_wakeup_ ? 2 : 0));
            } else if (to == Recipient::Interface) {
                if (config == nullptr || config->find_interface(s.wIndex & 0xFF) == nullptr ||
                    s.wIndex > 0xFF)
                    return stall;
            } else if (to == Recipient::Endpoint) {
                const auto ep = static_cast<uint8_t>(s.wIndex & 0xFF);
                if (s.wIndex > 0xFF || !endpoint_exists_locked(ep))
                    return stall;
                status[0] = halted_.count(ep) ? 1 : 0;
            } else {
                return stall;
            }
            return ControlResult::ack(copy_answer(status, s, data));
        }

        case request::kClearFeature:
        case request::kSetFeature: {
            const bool set = s.bRequest == request::kSetFeature;
            if (s.is_in() || s.wLength != 0)
                return stall;
            if (to == Recipient::Device && s.wValue == feature::kDeviceRemoteWakeup) {
                // A configuration that does not declare remote wakeup cannot arm it.
                const Configuration* c = config ? config
                                         : descriptors_.configurations.empty()
                                             ? nullptr
                                             : &descriptors_.configurations[0];
                if (set && (c == nullptr || !c->remote_wakeup()))
                    return stall;
                remote_wakeup_ = set;
                return ControlResult::ack();
            }
            if (to == Recipient::Endpoint && s.wValue == feature::kEndpointHalt) {
                const auto ep = static_cast<uint8_t>(s.wIndex & 0xFF);
                if (s.wIndex > 0xFF || !endpoint_exists_locked(ep))
                    return stall;
                if ((ep & 0x7F) == 0)
                    return set ? stall : ControlResult::ack(); // endpoint 0 is never halted
                const bool was = halted_.count(ep) != 0;
                if (set)
                    halted_.insert(ep);
                else
                    halted_.erase(ep);
                if (was != set)
                    out.push_back({Event::Halt, ep, 0, set});
                return ControlResult::ack();
            }
            return stall; // test mode, interface features, unknown selectors
        }

        case request::kSetAddress:
            if (to != Recipient::Device || s.is_in() || s.wValue > 127 || s.wIndex != 0 ||
                s.wLength != 0 || configuration_ != 0)
                return stall;
            address_ = static_cast<uint8_t>(s.wValue);
            return ControlResult::ack();

        case request::kGetDescriptor:
            if (s.bmRequestType != kDeviceToHost)
                return stall;
            return get_descriptor_locked(s, data, configuration_view);

        case request::kGetConfiguration: {
            if (s.bmRequestType != kDeviceToHost)
                return stall;
            const uint8_t value[1] = {configuration_};
            return ControlResult::ack(copy_answer(value, s, data));
        }

        case request::kSetConfiguration: {
            if (s.bmRequestType != 0x00 || s.wIndex != 0 || s.wLength != 0)
                return stall;
            const Configuration* next = nullptr;
            if (low != 0) {
                next = descriptors_.find_configuration(low);
                if (next == nullptr)
                    return stall;
            }
            // Even the same value resets alternate settings and halts (USB 2.0, 9.1.1.5).
            configuration_ = low;
            alt_.clear();
            halted_.clear();
            if (next != nullptr)
                for (const Interface& i : next->interfaces)
                    alt_[i.number] = 0;
            out.push_back({Event::Configuration, low, 0, false});
            return ControlResult::ack();
        }

        case request::kGetInterface: {
            if (s.bmRequestType != (kDeviceToHost | 0x01) || s.wValue != 0 || s.wIndex > 0xFF ||
                config == nullptr)
                return stall;
            auto it = alt_.find(static_cast<uint8_t>(s.wIndex));
            if (it == alt_.end())
                return stall;
            const uint8_t value[1] = {it->second};
            return ControlResult::ack(copy_answer(value, s, data));
        }

        case request::kSetInterface: {
            if (s.bmRequestType != 0x01 || s.wLength != 0 || s.wIndex > 0xFF || s.wValue > 0xFF ||
                config == nullptr)
                return stall;
            const auto number = static_cast<uint8_t>(s.wIndex);
            const Interface* ifc = config->find_interface(number);
            if (ifc == nullptr || ifc->find_alt(low) == nullptr)
                return stall;
            // The interface's endpoints restart un-halted, whichever setting they belong to.
            for (const AltSetting& a : ifc->alt_settings)
                for (const Endpoint& e : a.endpoints)
                    halted_.erase(e.bEndpointAddress);
            alt_[number] = low;
            out.push_back({Event::Interface, number, low, false});
            return ControlResult::ack();
        }

        default:
            return stall; // SET_DESCRIPTOR, SYNCH_FRAME and unknown requests
    }
}

void Device::notify(const std::shared_ptr<DeviceBehavior>& behavior, const Notices& notices) {
    for (const Notice& n : notices) {
        switch (n.event) {
            case Event::Configuration:
                behavior->on_configuration_changed(*this, n.a);
                break;
            case Event::Interface:
                behavior->on_interface_changed(*this, n.a, n.b);
                break;
            case Event::Halt:
                behavior->on_halt_changed(*this, n.a, n.flag);
                break;
            case Event::Connection:
                behavior->on_connection_changed(*this, n.flag);
                break;
            case Event::Suspend:
                behavior->on_suspend_changed(*this, n.flag);
                break;
        }
    }
}

uint8_t Device::address() const {
    std::lock_guard lock(mutex_);
    return address_;
}

uint8_t Device::configuration_value() const {
    std::lock_guard lock(mutex_);
    return configuration_;
}

const Configuration* Device::current_configuration() const {
    std::lock_guard lock(mutex_);
    return config_locked();
}

std::optional<uint8_t> Device::alt_setting(uint8_t interface) const {
    std::lock_guard lock(mutex_);
    auto it = alt_.find(interface);
    if (it == alt_.end())
        return std::nullopt;
    return it->second;
}

bool Device::halted(uint8_t endpoint) const {
    std::lock_guard lock(mutex_);
    return halted_.count(endpoint) != 0;
}

bool Device::remote_wakeup_enabled() const {
    std::lock_guard lock(mutex_);
    return remote_wakeup_;
}

bool Device::self_powered() const {
    std::lock_guard lock(mutex_);
    return self_powered_;
}

void Device::set_self_powered(bool on) {
    std::lock_guard lock(mutex_);
    self_powered_ = on;
}

Speed Device::speed() const {
    std::lock_guard lock(mutex_);
    return speed_;
}

bool Device::connected() const {
    std::lock_guard lock(mutex_);
    return connected_;
}

Status Device::set_halt(uint8_t endpoint, bool halted) {
    std::shared_ptr<DeviceBehavior> behavior;
    Notices notices;
    {
        std::lock_guard lock(mutex_);
        if ((endpoint & 0x7F) == 0 || !endpoint_exists_locked(endpoint))
            return Status::failure("endpoint " + std::to_string(endpoint) +
                                   " is not in the current alternate settings");
        behavior = behavior_;
        const bool was = halted_.count(endpoint) != 0;
        if (halted)
            halted_.insert(endpoint);
        else
            halted_.erase(endpoint);
        if (was != halted)
            notices.push_back({Event::Halt, endpoint, 0, halted});
    }
    notify(behavior, notices);
    return Status::success();
}

bool Device::connect(Speed speed) {
    std::shared_ptr<DeviceBehavior> behavior;
    {
        std::lock_guard lock(mutex_);
        if (connected_)
            return false;
        connected_ = true;
        speed_ = speed;
        reset_locked();
        behavior = behavior_;
    }
    notify(behavior, {{Event::Connection, 0, 0, true}});
    return true;
}

void Device::disconnect() {
    std::shared_ptr<DeviceBehavior> behavior;
    {
        std::lock_guard lock(mutex_);
        if (!connected_)
            return;
        connected_ = false;
        reset_locked();
        behavior = behavior_;
    }
    notify(behavior, {{Event::Connection, 0, 0, false}});
}

void Device::bus_reset() {
    std::lock_guard lock(mutex_);
    reset_locked();
}

void FunctionView::submit(Transfer& t) { device_->submit(t); }

// ---- Transfers (not built yet: every submission stalls) ---------------------------------------

Device::~Device() = default;

void Device::submit(Transfer& t) {
    t.status = TransferStatus::Stalled;
    t.actual = 0;
    if (t.done)
        t.done(t, t.context);
}
bool Device::cancel(Transfer&) { return false; }
size_t Device::abort_endpoint(uint8_t) { return 0; }
void Device::reset_endpoint(uint8_t) {}
void Device::endpoint_ready(uint8_t) {}
bool Device::finish_control(ControlResult) { return false; }
size_t Device::pending(uint8_t) const { return 0; }
bool Device::data_toggle(uint8_t) const { return false; }
bool Device::suspended() const { return false; }
void Device::suspend() {}
void Device::resume() {}
bool Device::request_remote_wakeup() { return false; }
void Device::set_wake_handler(WakeHandler, void*) {}
void Device::attach_trace(WireTrace*, uint8_t) {}

// ---- FunctionView -------------------------------------------------------------------------------

FunctionView::FunctionView(std::shared_ptr<Device> device, Function function)
    : device_(std::move(device)), function_(std::move(function)) {}

ControlResult FunctionView::control(const SetupPacket& setup, std::span<uint8_t> data_stage) {
    const bool config_request = setup.bmRequestType == kDeviceToHost &&
                                setup.bRequest == request::kGetDescriptor &&
                                (setup.wValue >> 8) == desc_type::kConfiguration;
    if (!config_request)
        return device_->control(setup, data_stage);
    if (!device_->connected())
        return ControlResult::no_answer();
    // The function's node sees a device with this one configuration.
    if ((setup.wValue & 0xFF) != 0)
        return ControlResult::stall();
    return ControlResult::ack(copy_answer(function_.configuration, setup, data_stage));
}

} // namespace usbsim
