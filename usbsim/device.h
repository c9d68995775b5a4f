// A virtual USB device: its descriptors and strings, its USB 2.0 chapter 9 state, and the
// handler of its default control pipe (endpoint 0). Standard requests are answered from the
// model; class and vendor requests go to a replaceable DeviceBehavior.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "composite.h"
#include "descriptors.h"
#include "result.h"

namespace usbsim {

enum class Speed : uint8_t { Full, High };
const char* speed_name(Speed s);

namespace request {
inline constexpr uint8_t kGetStatus = 0;
inline constexpr uint8_t kClearFeature = 1;
inline constexpr uint8_t kSetFeature = 3;
inline constexpr uint8_t kSetAddress = 5;
inline constexpr uint8_t kGetDescriptor = 6;
inline constexpr uint8_t kSetDescriptor = 7;
inline constexpr uint8_t kGetConfiguration = 8;
inline constexpr uint8_t kSetConfiguration = 9;
inline constexpr uint8_t kGetInterface = 10;
inline constexpr uint8_t kSetInterface = 11;
inline constexpr uint8_t kSynchFrame = 12;
} // namespace request

namespace feature {
inline constexpr uint16_t kEndpointHalt = 0;
inline constexpr uint16_t kDeviceRemoteWakeup = 1;
} // namespace feature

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

// How the device ended a control transfer.
struct ControlResult {
    enum class Kind : uint8_t {
        Ack,      // status stage completed; `actual` data-stage bytes moved
        Stall,    // the device refused the request (request error)
        NoAnswer, // the device never completes it; the layer above times it out or cancels it
    };
    Kind kind = Kind::Stall;
    size_t actual = 0;

    static ControlResult ack(size_t n = 0) { return {Kind::Ack, n}; }
    static ControlResult stall() { return {Kind::Stall, 0}; }
    static ControlResult no_answer() { return {Kind::NoAnswer, 0}; }
    bool acked() const { return kind == Kind::Ack; }
    bool stalled() const { return kind == Kind::Stall; }
    bool operator==(const ControlResult&) const = default;
};

class Device;

// The part of a device that its descriptors do not tell: how it answers class and vendor
// requests and what it does when the host changes its state. Every hook is called without any
// lock of the device held, so a hook may call the device's accessors (and set_halt); it must
// not plug or unplug devices on the host controller that is plugging or unplugging this one.
//
// Endpoint data is the next step and not built yet. It will add here, with defaults that model
// a device with nothing to say (an IN endpoint that NAKs, an OUT endpoint that takes data):
//   - in_transfer(device, endpoint, buffer): answer a bulk or interrupt IN from a queue, or
//     pend until the behaviour has data;
//   - out_transfer(device, endpoint, data): an OUT sink;
//   - a completion handle so that a pended transfer (also a control transfer left with
//     NoAnswer) can be finished later;
// while halts come from set_halt() and disconnects from on_connection_changed below.
class DeviceBehavior {
  public:
    virtual ~DeviceBehavior() = default;

    // A class or vendor request. For an IN request `data` is the buffer to fill, for an OUT
    // request it holds the host's data; either way it is at most wLength bytes. Return
    // ControlResult::ack(bytes written or taken), stall() or no_answer(). The default stalls,
    // as a device without class requests does.
    virtual ControlResult control(Device& device, const SetupPacket& setup,
                                  std::span<uint8_t> data);

    // After SET_CONFIGURATION (value 0: back to the address state).
    virtual void on_configuration_changed(Device& device, uint8_t value);
    // After SET_INTERFACE.
    virtual void on_interface_changed(Device& device, uint8_t interface, uint8_t alt);
    // After an endpoint's halt bit changed (SET_FEATURE, CLEAR_FEATURE or set_halt).
    virtual void on_halt_changed(Device& device, uint8_t endpoint, bool halted);
    // After the device was plugged into a port (true) or unplugged (false).
    virtual void on_connection_changed(Device& device, bool connected);
};

// A default control pipe: a device, or one function of a composite device.
class ControlTarget {
  public:
    virtual ~ControlTarget() = default;
    // Runs one control transfer. For an IN request the answer is written to data_stage and
    // cut to wLength (and to the buffer's size); for an OUT request data_stage holds the data.
    virtual ControlResult control(const SetupPacket& setup, std::span<uint8_t> data_stage) = 0;
};

// Thread-safe: every member may be called from any thread.
class Device : public ControlTarget {
  public:
    explicit Device(DescriptorSet descriptors, std::shared_ptr<DeviceBehavior> behavior = {});

    // Fixed for the device's life, so read without a lock.
    const DescriptorSet& descriptors() const { return descriptors_; }

    // Replaces the behaviour; null restores the default (stall every class/vendor request).
    void set_behavior(std::shared_ptr<DeviceBehavior> behavior);

    ControlResult control(const SetupPacket& setup, std::span<uint8_t> data_stage) override;

    // ---- State ------------------------------------------------------------------------------
    uint8_t address() const;
    uint8_t configuration_value() const; // 0: not configured
    // The current configuration, null when not configured.
    const Configuration* current_configuration() const;
    // The current alternate setting of an interface of the current configuration.
    std::optional<uint8_t> alt_setting(uint8_t interface) const;
    bool halted(uint8_t endpoint) const;
    bool remote_wakeup_enabled() const;
    bool self_powered() const;
    void set_self_powered(bool on); // the power source GET_STATUS reports
    Speed speed() const;
    bool connected() const;

    // Halts or un-halts an endpoint from the device side (a protocol error in a model). Fails
    // for an endpoint the current alternate settings do not have, and for endpoint 0.
    Status set_halt(uint8_t endpoint, bool halted);

    // ---- Bus events (the host controller's side) ---------------------------------------------
    // Attaches the device at this speed and resets it to the default state (address 0, not
    // configured, remote wakeup disabled). False when it is already attached somewhere.
    bool connect(Speed speed);
    // Detaches it: the device stops answering (control transfers get NoAnswer).
    void disconnect();
    // A port reset: back to the default state, still attached.
    void bus_reset();

  private:
    enum class Event : uint8_t { Configuration, Interface, Halt, Connection };
    struct Notice {
        Event event;
        uint8_t a = 0, b = 0;
        bool flag = false;
    };
    using Notices = std::vector<Notice>;

    ControlResult standard_locked(const SetupPacket& s, std::span<uint8_t> data, Notices& out);
    ControlResult get_descriptor_locked(const SetupPacket& s, std::span<uint8_t> data) const;
    bool endpoint_exists_locked(uint8_t endpoint) const;
    const Configuration* config_locked() const;
    void reset_locked();
    void notify(const std::shared_ptr<DeviceBehavior>& behavior, const Notices& notices);

    const DescriptorSet descriptors_;

    mutable std::mutex mutex_;
    std::shared_ptr<DeviceBehavior> behavior_;
    uint8_t address_ = 0;
    uint8_t configuration_ = 0;
    std::map<uint8_t, uint8_t> alt_;
    std::set<uint8_t> halted_;
    bool remote_wakeup_ = false;
    bool self_powered_ = false;
    Speed speed_ = Speed::Full;
    bool connected_ = false;
};

// One function of a composite device, as its node sees the default control pipe: it answers
// GET_DESCRIPTOR(configuration) with the function's own configuration view and passes every
// other request to the device.
class FunctionView : public ControlTarget {
  public:
    FunctionView(std::shared_ptr<Device> device, Function function);

    ControlResult control(const SetupPacket& setup, std::span<uint8_t> data_stage) override;
    const Function& function() const { return function_; }
    Device& device() const { return *device_; }

  private:
    std::shared_ptr<Device> device_;
    Function function_;
};

// Copies an answer into the data stage, cut to wLength and to the buffer: the ACK's length.
size_t copy_answer(std::span<const uint8_t> answer, const SetupPacket& setup,
                   std::span<uint8_t> data_stage);

} // namespace usbsim
