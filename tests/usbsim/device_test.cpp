// The device model and its default control pipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "usbsim/builder.h"
#include "usbsim/composite.h"
#include "usbsim/device.h"

namespace usbsim {
namespace {

// Configuration 1: ACM-like, remote wakeup; interface 1 has alt 0 (no endpoints) and alt 1.
Bytes config_one() {
    // 0xA0 sets the always-one bit 7 and bit 5, remote wakeup; bit 6 is clear, so the
    // configuration is bus powered. Order matters in the list: an endpoint belongs to the
    // interface descriptor before it, so 0x82 and 0x02 belong to interface 1 alternate 1 only.
    return config({.bConfigurationValue = 1, .bmAttributes = 0xA0},
                  {interface_desc(0, 0, 0x02, 0x02, 0x01, 1), cdc_header(), cdc_acm(2),
                   cdc_union(0, 1), endpoint(0x81, EndpointType::Interrupt, 16, 9),
                   interface_desc(1, 0, 0x0A, 0, 0, 0), interface_desc(1, 1, 0x0A, 0, 0, 2),
                   endpoint(0x82, EndpointType::Bulk, 512, 0),
                   endpoint(0x02, EndpointType::Bulk, 512, 0)});
}
// Configuration 2: self powered, no remote wakeup.
Bytes config_two() {
    // 0xC0 is bit 7 plus bit 6, self powered. Endpoint 0x83 appears in this configuration only, so
    // tests running in configuration 1 can use it as an endpoint that is not there.
    return config({.bConfigurationValue = 2, .bmAttributes = 0xC0},
                  {interface_desc(0, 0, 0xFF, 0, 0, 1), endpoint(0x83, EndpointType::Bulk, 64, 0)});
}

// The device descriptor names three strings but only 1 and 2 are filled in. Index 3 is left empty
// because StringsByIndexAndLanguage needs a declared string that is missing.
DescriptorSet two_config_set() {
    DescriptorSet s = DescriptorSet::from_bytes(
        device_desc(
            {.iManufacturer = 1, .iProduct = 2, .iSerialNumber = 3, .bNumConfigurations = 2}),
        {config_one(), config_two()});
    EXPECT_TRUE(s.strings.set(1, u"ACME"));
    EXPECT_TRUE(s.strings.set(2, u"Modem"));
    return s;
}

// wValue carries the descriptor type in its high byte and the index in its low byte: type 2 with
// index 1 becomes 0x0201.
SetupPacket get_descriptor(uint8_t type, uint8_t index, uint16_t lang, uint16_t length) {
    return {0x80, request::kGetDescriptor, static_cast<uint16_t>(type << 8 | index), lang, length};
}
// wLength is 0, so the request has no data stage. The caller supplies the whole bmRequestType,
// including the recipient bits.
SetupPacket out_request(uint8_t type, uint8_t req, uint16_t value, uint16_t index) {
    return {type, req, value, index, 0};
}
// The direction bit is not added here: type must already have bit 7 set, as 0x80, 0x81 and 0x82
// do.
SetupPacket in_request(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t len) {
    return {type, req, value, index, len};
}

// data holds only the bytes counted by result.actual, so comparing it with an expected value also
// checks the length.
struct Answer {
    ControlResult result;
    Bytes data;
};

// Runs an IN request with a buffer of wLength bytes; returns the result and the bytes moved.
Answer run(ControlTarget& t, const SetupPacket& s, size_t buffer = SIZE_MAX) {
    // SIZE_MAX means "as large as wLength"; any other value sets a buffer size that differs from
    // it. The 0xEE fill makes a byte that was counted but never written show up instead of passing
    // for a zero.
    Bytes buf(buffer == SIZE_MAX ? s.wLength : buffer, 0xEE);
    Answer a{t.control(s, buf), {}};
    // The min keeps the end iterator inside buf even if a target reports more bytes than the
    // buffer holds.
    a.data.assign(buf.begin(),
                  buf.begin() + static_cast<std::ptrdiff_t>(std::min(a.result.actual, buf.size())));
    return a;
}

// Passes an empty buffer, which fits requests whose wLength is 0. Requests with a data stage go
// through run instead.
ControlResult send(ControlTarget& t, const SetupPacket& s) {
    return t.control(s, {});
}

// Each test gets its own device, connected at high speed but with no address or configuration yet.
// Tests that need interfaces or endpoints must call configure first.
class ControlPipeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // No behaviour is passed, so class and vendor requests get the default answer, a stall.
        device = std::make_shared<Device>(two_config_set());
        ASSERT_TRUE(device->connect(Speed::High));
    }
    // Selects by bConfigurationValue, with 0 meaning unconfigured. A failed ASSERT here returns
    // from this helper only; the calling test keeps running with the failure recorded.
    void configure(uint8_t value) {
        ASSERT_TRUE(send(*device, out_request(0x00, request::kSetConfiguration, value, 0)).acked());
    }
    std::shared_ptr<Device> device;
};

TEST_F(ControlPipeTest, DeviceDescriptorIsCutToWLength) {
    // 64 is more than the descriptor's length, so the answer is the full descriptor and not 64
    // bytes.
    const Answer full = run(*device, get_descriptor(1, 0, 0, 64));
    ASSERT_TRUE(full.result.acked());
    EXPECT_EQ(full.data, device->descriptors().device_raw);
    // The host's first request during enumeration asks for 8 bytes only.
    const Answer first = run(*device, get_descriptor(1, 0, 0, 8));
    EXPECT_EQ(first.result, ControlResult::ack(8));
    EXPECT_EQ(first.data, truncated(device->descriptors().device_raw, 8));
    // A buffer shorter than wLength is never overrun.
    EXPECT_EQ(run(*device, get_descriptor(1, 0, 0, 18), 4).result, ControlResult::ack(4));
}

TEST_F(ControlPipeTest, ConfigurationByIndexHeaderFirstThenWhole) {
    const Answer header = run(*device, get_descriptor(2, 0, 0, 9));
    // Fatal on failure, because the next statement reads bytes 2 and 3 of the answer.
    ASSERT_EQ(header.result, ControlResult::ack(9));
    // wTotalLength sits at offsets 2 and 3, low byte first: bytes 0x2C 0x01 would give 0x012C, or
    // 300.
    const size_t total = header.data[2] | (header.data[3] << 8);
    EXPECT_EQ(total, config_one().size());
    // The second read uses the length learned from the first, the way a host fetches a
    // configuration whose size it does not know.
    EXPECT_EQ(run(*device, get_descriptor(2, 0, 0, static_cast<uint16_t>(total))).data,
              config_one());
    // Asking for more than there is returns what there is.
    EXPECT_EQ(run(*device, get_descriptor(2, 1, 0, 0xFFFF)).data, config_two());
    // The index is 0-based: a device with two configurations has no index 2.
    EXPECT_TRUE(run(*device, get_descriptor(2, 2, 0, 9)).result.stalled());
}

TEST_F(ControlPipeTest, StringsByIndexAndLanguage) {
    // Index 0 is the language list whatever wIndex says.
    EXPECT_EQ(run(*device, get_descriptor(3, 0, 0, 255)).data, (Bytes{4, 3, 0x09, 0x04}));
    // A string descriptor is a two-byte header plus UTF-16 units, so the five letters of "Modem"
    // take 2 + 5 * 2 = 12 bytes. That 12 is the length byte the probe below expects.
    EXPECT_EQ(run(*device, get_descriptor(3, 2, 0x0409, 255)).data, string_desc(u"Modem"));
    // The two-byte probe for the length.
    EXPECT_EQ(run(*device, get_descriptor(3, 2, 0x0409, 2)).data, (Bytes{12, 3}));
    // iSerialNumber is 3 but the device has no such string; language 0x0407 is not offered.
    EXPECT_TRUE(run(*device, get_descriptor(3, 3, 0x0409, 255)).result.stalled());
    // String 2 exists, as the reads above show, so this stall comes from the language alone.
    EXPECT_TRUE(run(*device, get_descriptor(3, 2, 0x0407, 255)).result.stalled());
}

TEST_F(ControlPipeTest, SetConfigurationSelectsByValueAndResetsInterfaceState) {
    EXPECT_EQ(device->configuration_value(), 0);
    // The request matches bConfigurationValue, not a 0-based index. The set has values 1 and 2, so
    // 3 stalls.
    EXPECT_TRUE(send(*device, out_request(0x00, request::kSetConfiguration, 3, 0)).stalled());
    configure(1);
    EXPECT_EQ(run(*device, in_request(0x80, request::kGetConfiguration, 0, 0, 1)).data, Bytes{1});
    // Fatal on failure, since the next line dereferences the pointer.
    ASSERT_NE(device->current_configuration(), nullptr);
    EXPECT_EQ(device->current_configuration()->bConfigurationValue, 1);
    // alt_setting yields an optional: 0 means the interface exists and is at its default, while
    // nullopt means there is no such interface.
    EXPECT_EQ(device->alt_setting(1), 0);

    ASSERT_TRUE(send(*device, out_request(0x01, request::kSetInterface, 1, 1)).acked());
    // This must follow the SET_INTERFACE above: 0x82 exists only in alternate 1, so halting it
    // earlier would stall.
    ASSERT_TRUE(send(*device, out_request(0x02, request::kSetFeature, feature::kEndpointHalt, 0x82))
                    .acked());
    // Setting the same configuration again still resets alternate settings and halts.
    configure(1);
    EXPECT_EQ(device->alt_setting(1), 0);
    EXPECT_FALSE(device->halted(0x82));

    // Goes straight from configuration 1 to 2 without passing through 0.
    configure(2);
    EXPECT_EQ(device->alt_setting(1), std::nullopt); // configuration 2 has no interface 1
    // Value 0 returns the device to the unconfigured state. GET_CONFIGURATION still answers there,
    // with a 0 byte, instead of stalling.
    configure(0);
    EXPECT_EQ(device->current_configuration(), nullptr);
    EXPECT_EQ(run(*device, in_request(0x80, request::kGetConfiguration, 0, 0, 1)).data, Bytes{0});
}

TEST_F(ControlPipeTest, SetInterfaceNeedsTheInterfaceAndAltInTheCurrentConfiguration) {
    // Not configured yet: there are no interfaces.
    EXPECT_TRUE(send(*device, out_request(0x01, request::kSetInterface, 0, 0)).stalled());
    configure(1);
    // SET_INTERFACE puts the alternate setting in wValue and the interface in wIndex, so this asks
    // for alternate 2 of interface 1.
    EXPECT_TRUE(
        send(*device, out_request(0x01, request::kSetInterface, 2, 1)).stalled()); // no alt 2
    EXPECT_TRUE(
        send(*device, out_request(0x01, request::kSetInterface, 0, 5)).stalled()); // no ifc 5
    ASSERT_TRUE(send(*device, out_request(0x01, request::kSetInterface, 1, 1)).acked());
    EXPECT_EQ(run(*device, in_request(0x81, request::kGetInterface, 0, 1, 1)).data, Bytes{1});
    EXPECT_EQ(device->alt_setting(1), 1);
    // A failed SET_INTERFACE leaves the setting alone.
    EXPECT_TRUE(send(*device, out_request(0x01, request::kSetInterface, 2, 1)).stalled());
    // The setting was moved to 1 beforehand so that a failed request falling back to the default 0
    // would be noticed.
    EXPECT_EQ(device->alt_setting(1), 1);
    EXPECT_TRUE(run(*device, in_request(0x81, request::kGetInterface, 0, 7, 1)).result.stalled());
}

TEST_F(ControlPipeTest, EndpointHaltFollowsTheCurrentAlternateSetting) {
    // Configuring puts interface 1 at alternate 0, which has no endpoints.
    configure(1);
    // 0x82 only exists in interface 1's alternate setting 1.
    EXPECT_TRUE(send(*device, out_request(0x02, request::kSetFeature, feature::kEndpointHalt, 0x82))
                    .stalled());
    ASSERT_TRUE(send(*device, out_request(0x01, request::kSetInterface, 1, 1)).acked());
    ASSERT_TRUE(send(*device, out_request(0x02, request::kSetFeature, feature::kEndpointHalt, 0x82))
                    .acked());
    EXPECT_TRUE(device->halted(0x82));
    // Endpoint status is two bytes, low byte first, with the halt flag in bit 0.
    EXPECT_EQ(run(*device, in_request(0x82, request::kGetStatus, 0, 0x82, 2)).data, (Bytes{1, 0}));
    // 0x02 shares its endpoint number with 0x82 but not its direction. Halts are kept by full
    // address, so one does not affect the other.
    EXPECT_EQ(run(*device, in_request(0x82, request::kGetStatus, 0, 0x02, 2)).data, (Bytes{0, 0}));
    ASSERT_TRUE(
        send(*device, out_request(0x02, request::kClearFeature, feature::kEndpointHalt, 0x82))
            .acked());
    EXPECT_FALSE(device->halted(0x82));

    // SET_INTERFACE restarts the interface's endpoints un-halted.
    ASSERT_TRUE(send(*device, out_request(0x02, request::kSetFeature, feature::kEndpointHalt, 0x02))
                    .acked());
    // Alternate 1 is already selected, so this shows that the halt is cleared even when the
    // setting does not change.
    ASSERT_TRUE(send(*device, out_request(0x01, request::kSetInterface, 1, 1)).acked());
    EXPECT_FALSE(device->halted(0x02));
    // Endpoint 0 has a status but cannot be halted by the host.
    EXPECT_EQ(run(*device, in_request(0x82, request::kGetStatus, 0, 0x80, 2)).data, (Bytes{0, 0}));
    EXPECT_TRUE(send(*device, out_request(0x02, request::kSetFeature, feature::kEndpointHalt, 0x00))
                    .stalled());
}

TEST_F(ControlPipeTest, DeviceStatusReportsPowerAndRemoteWakeup) {
    // Configuration index 0 is bus powered and can wake.
    EXPECT_EQ(run(*device, in_request(0x80, request::kGetStatus, 0, 0, 2)).data, (Bytes{0, 0}));
    // Accepted while configuration_value is still 0: until the host selects a configuration, the
    // one at index 0 decides whether wakeup can be armed.
    ASSERT_TRUE(
        send(*device, out_request(0x00, request::kSetFeature, feature::kDeviceRemoteWakeup, 0))
            .acked());
    EXPECT_TRUE(device->remote_wakeup_enabled());
    // Bit 0 of the status is self powered and bit 1 is remote wakeup, so both together read 1 + 2
    // = 3. The power bit follows this run-time switch, not the descriptor of configuration 1,
    // which is bus powered.
    device->set_self_powered(true);
    EXPECT_EQ(run(*device, in_request(0x80, request::kGetStatus, 0, 0, 2)).data, (Bytes{3, 0}));
    ASSERT_TRUE(
        send(*device, out_request(0x00, request::kClearFeature, feature::kDeviceRemoteWakeup, 0))
            .acked());
    // Clearing wakeup removes only bit 1, leaving 3 - 2 = 1.
    EXPECT_EQ(run(*device, in_request(0x80, request::kGetStatus, 0, 0, 2)).data, (Bytes{1, 0}));
    // Configuration 2 does not declare remote wakeup, so it cannot be armed.
    configure(2);
    EXPECT_TRUE(
        send(*device, out_request(0x00, request::kSetFeature, feature::kDeviceRemoteWakeup, 0))
            .stalled());
    // A reset clears remote wakeup.
    configure(1);
    // Wakeup is armed again, in a configuration that allows it, so the reset has something to
    // clear.
    ASSERT_TRUE(
        send(*device, out_request(0x00, request::kSetFeature, feature::kDeviceRemoteWakeup, 0))
            .acked());
    device->bus_reset();
    EXPECT_FALSE(device->remote_wakeup_enabled());
    EXPECT_EQ(device->configuration_value(), 0);
}

TEST(DeviceModel, SelfPoweredStartsFromConfigurationZero) {
    const Bytes self = config({.bmAttributes = 0xC0}, {interface_desc(0, 0, 0xFF, 0, 0, 0)});
    EXPECT_TRUE(Device(DescriptorSet::from_bytes(device_desc(), {self})).self_powered());
    // The second configuration of this set is self powered, but the initial state is taken from
    // index 0, which is bus powered.
    EXPECT_FALSE(Device(two_config_set()).self_powered());
}

// name becomes part of the test's name, so it must be unique in the list and use only characters
// googletest accepts there.
struct StallCase {
    const char* name;
    SetupPacket setup;
};

class StallTest : public ControlPipeTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StallTest, ConfiguredDeviceStalls) {
    configure(1);
    // The buffer is 64 bytes whatever wLength says, so lack of room cannot be the cause of a
    // stall.
    const Answer a = run(*device, GetParam().setup, 64);
    EXPECT_TRUE(a.result.stalled());
    EXPECT_EQ(a.result.actual, 0u);
    EXPECT_EQ(device->configuration_value(), 1); // nothing changed on the way
}

// The braced packets list bmRequestType, bRequest, wValue, wIndex and wLength in that order. Most
// differ from a valid request in one respect: GetDescriptorWrongDirection asks for the device
// descriptor (0x0100) but has bit 7 clear. The final lambda turns each name into the test suffix.
INSTANTIATE_TEST_SUITE_P(
    Requests, StallTest,
    ::testing::Values(StallCase{"DeviceQualifier", get_descriptor(6, 0, 0, 10)},
                      StallCase{"OtherSpeedConfiguration", get_descriptor(7, 0, 0, 9)},
                      StallCase{"UnknownDescriptorType", get_descriptor(0x0F, 0, 0, 5)},
                      // GET_DESCRIPTOR sent host-to-device.
                      StallCase{"GetDescriptorWrongDirection",
                                {0x00, request::kGetDescriptor, 0x0100, 0, 18}},
                      StallCase{"SetDescriptor", {0x00, request::kSetDescriptor, 0x0100, 0, 18}},
                      StallCase{"SynchFrame", {0x82, request::kSynchFrame, 0, 0x81, 2}},
                      StallCase{"UnknownStandardRequest", {0x80, 0x33, 0, 0, 2}},
                      StallCase{"ReservedRequestType", {0xE0, 0x01, 0, 0, 2}},
                      // Default behaviour: a device without class requests stalls them.
                      StallCase{"ClassRequestByDefault", {0xA1, 0x21, 0, 0, 7}},
                      StallCase{"VendorRequestByDefault", {0xC0, 0x01, 0, 0, 4}},
                      StallCase{"StatusOfMissingEndpoint", {0x82, request::kGetStatus, 0, 0x85, 2}},
                      StallCase{"StatusOfMissingInterface", {0x81, request::kGetStatus, 0, 9, 2}},
                      StallCase{"StatusToOtherRecipient", {0x83, request::kGetStatus, 0, 0, 2}},
                      StallCase{"TestModeFeature", {0x00, request::kSetFeature, 2, 0x0400, 0}},
                      StallCase{"InterfaceFeature", {0x01, request::kSetFeature, 0, 0, 0}},
                      // SET_ADDRESS is not allowed once configured.
                      StallCase{"SetAddressConfigured", {0x00, request::kSetAddress, 5, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlPipeTest, SetAddressInTheAddressState) {
    // Works because the device is not configured yet; the same request is in the StallTest list
    // for a configured device.
    ASSERT_TRUE(send(*device, out_request(0x00, request::kSetAddress, 42, 0)).acked());
    EXPECT_EQ(device->address(), 42);
    // USB addresses have seven bits, so 127 is the highest and 128 is refused. The address set
    // before stays in force.
    EXPECT_TRUE(send(*device, out_request(0x00, request::kSetAddress, 128, 0)).stalled());
    EXPECT_EQ(device->address(), 42);
}

// A scripted behaviour: records what reaches it and answers as told.
class Scripted : public DeviceBehavior {
  public:
    ControlResult answer = ControlResult::ack(0);
    Bytes reply;
    std::vector<SetupPacket> seen;
    std::vector<size_t> data_sizes;
    std::vector<std::string> events;
    // 0xFF matches no configuration in these tests, so it stays visible if the hook never runs.
    uint8_t config_seen_in_hook = 0xFF;

    // Records the request before answering, so seen and data_sizes grow together and share
    // indexes. The copy is limited by both sizes: a 7-byte reply into a 4-byte span writes 4
    // bytes. It happens whatever answer says, stall included.
    ControlResult control(Device&, const SetupPacket& s, std::span<uint8_t> data) override {
        seen.push_back(s);
        data_sizes.push_back(data.size());
        std::copy_n(reply.begin(), std::min(reply.size(), data.size()), data.begin());
        return answer;
    }
    void on_configuration_changed(Device& d, uint8_t v) override {
        // Reading the device from a hook must not deadlock: no lock is held here.
        config_seen_in_hook = d.configuration_value();
        // std::to_string takes the byte as an integer, so events show decimal numbers: endpoint
        // 0x82 appears as 130 in the halt events.
        events.push_back("config " + std::to_string(v));
    }
    void on_interface_changed(Device&, uint8_t i, uint8_t a) override {
        events.push_back("interface " + std::to_string(i) + " alt " + std::to_string(a));
    }
    void on_halt_changed(Device&, uint8_t ep, bool h) override {
        events.push_back("halt " + std::to_string(ep) + (h ? " on" : " off"));
    }
    void on_connection_changed(Device&, bool c) override {
        events.push_back(c ? "connected" : "disconnected");
    }
};

TEST(DeviceBehavior, ClassAndVendorRequestsReachTheBehaviour) {
    auto script = std::make_shared<Scripted>();
    // The test keeps its own reference to the behaviour, so it can change the answer between
    // requests and read the records afterwards.
    Device d(two_config_set(), script);
    ASSERT_TRUE(d.connect(Speed::Full));

    // GET_LINE_CODING: 7 bytes answered.
    script->reply = {0x80, 0x25, 0, 0, 0, 0, 8};
    script->answer = ControlResult::ack(7);
    const Answer a = run(d, {0xA1, 0x21, 0, 0, 7});
    EXPECT_EQ(a.result, ControlResult::ack(7));
    EXPECT_EQ(a.data, script->reply);

    // The behaviour only ever sees wLength bytes, and cannot claim more.
    script->answer = ControlResult::ack(100);
    // The buffer has 64 bytes and the script claims 100, yet wLength is 4. Both the span handed
    // over and the reported count are cut to 4.
    EXPECT_EQ(run(d, {0xC0, 0x05, 0, 0, 4}, 64).result, ControlResult::ack(4));
    EXPECT_EQ(script->data_sizes.back(), 4u);

    // A request the behaviour leaves unanswered pends.
    script->answer = ControlResult::no_answer();
    EXPECT_EQ(run(d, {0x21, 0x20, 0, 0, 7}).result.kind, ControlResult::Kind::NoAnswer);
    script->answer = ControlResult::stall();
    EXPECT_TRUE(run(d, {0x21, 0x22, 3, 0, 0}).result.stalled());
    // Four requests have reached the script so far. The check is fatal because seen[3] is read
    // next.
    ASSERT_EQ(script->seen.size(), 4u);
    EXPECT_EQ(script->seen[3].bRequest, 0x22);
    EXPECT_EQ(script->seen[3].wValue, 3);

    // Standard requests never reach it.
    run(d, get_descriptor(1, 0, 0, 18));
    EXPECT_EQ(script->seen.size(), 4u);

    // Back to the default: stall.
    d.set_behavior(nullptr);
    // The script acknowledged this same request earlier; with a null behaviour it stalls.
    EXPECT_TRUE(run(d, {0xA1, 0x21, 0, 0, 7}).result.stalled());
}

TEST(DeviceBehavior, HooksSeeEveryStateChangeInOrder) {
    auto script = std::make_shared<Scripted>();
    Device d(two_config_set(), script);
    ASSERT_TRUE(d.connect(Speed::Full));
    ASSERT_TRUE(send(d, out_request(0x00, request::kSetConfiguration, 1, 0)).acked());
    ASSERT_TRUE(send(d, out_request(0x01, request::kSetInterface, 1, 1)).acked());
    ASSERT_TRUE(
        send(d, out_request(0x02, request::kSetFeature, feature::kEndpointHalt, 0x82)).acked());
    // Setting a halt twice is one change.
    ASSERT_TRUE(
        send(d, out_request(0x02, request::kSetFeature, feature::kEndpointHalt, 0x82)).acked());
    // Changing a halt from the device side fires the same hook as the host's SET_FEATURE, so both
    // kinds of change land in one list.
    ASSERT_TRUE(d.set_halt(0x82, false));
    ASSERT_TRUE(d.set_halt(0x02, true));
    // 0x83 belongs to configuration 2 while configuration 1 is active. A refused set_halt returns
    // false and adds no event.
    EXPECT_FALSE(d.set_halt(0x83, true)); // not in the current settings
    EXPECT_FALSE(d.set_halt(0x00, true));
    d.disconnect();
    d.disconnect(); // already gone: no second event
    // 130 is 0x82 in decimal. Disconnecting gives one event only: there is no "config 0" and no
    // "halt 2 off", although endpoint 0x02 was still halted.
    EXPECT_EQ(script->events,
              (std::vector<std::string>{"connected", "config 1", "interface 1 alt 1", "halt 130 on",
                                        "halt 130 off", "halt 2 on", "disconnected"}));
    // The hook read 1, so the new configuration is already in place when the hook runs.
    EXPECT_EQ(script->config_seen_in_hook, 1);
}

TEST(DeviceModel, DisconnectedDeviceAnswersNothingAndReconnectsReset) {
    Device d(two_config_set());
    EXPECT_EQ(run(d, get_descriptor(1, 0, 0, 18)).result.kind, ControlResult::Kind::NoAnswer);
    ASSERT_TRUE(d.connect(Speed::High));
    // The refused call must also leave the speed alone, which the next line checks.
    EXPECT_FALSE(d.connect(Speed::Full)); // one port at a time
    EXPECT_EQ(d.speed(), Speed::High);
    // The address has to come before the configuration, because SET_ADDRESS stalls on a configured
    // device.
    ASSERT_TRUE(send(d, out_request(0x00, request::kSetAddress, 9, 0)).acked());
    ASSERT_TRUE(send(d, out_request(0x00, request::kSetConfiguration, 1, 0)).acked());
    d.disconnect();
    EXPECT_FALSE(d.connected());
    EXPECT_EQ(run(d, get_descriptor(1, 0, 0, 18)).result.kind, ControlResult::Kind::NoAnswer);
    ASSERT_TRUE(d.connect(Speed::Full));
    // Both values were non-zero before the disconnect, so the zeros here prove a reset and not
    // just an untouched default.
    EXPECT_EQ(d.address(), 0);
    EXPECT_EQ(d.configuration_value(), 0);
    EXPECT_EQ(d.speed(), Speed::Full);
}

TEST(SetupPacket, RoundTripsThroughItsEightBytes) {
    const SetupPacket s{0xA1, 0x21, 0x1234, 0x0002, 0x0007};
    const auto b = s.bytes();
    // The 16-bit fields go out low byte first: wValue 0x1234 becomes 0x34, 0x12.
    EXPECT_EQ(Bytes(b.begin(), b.end()), (Bytes{0xA1, 0x21, 0x34, 0x12, 0x02, 0x00, 0x07, 0x00}));
    const SetupPacket back = SetupPacket::parse(b);
    EXPECT_EQ(back.wValue, 0x1234);
    EXPECT_EQ(back.wLength, 7);
    // 0xA1 is 1010 0001 in binary: bit 7 set means IN, bits 6 and 5 hold 01 for class, and the low
    // five bits hold 1 for interface.
    EXPECT_TRUE(back.is_in());
    EXPECT_EQ(back.type(), RequestType::Class);
    EXPECT_EQ(back.recipient(), Recipient::Interface);
}

// ---- Composite function view --------------------------------------------------------------------

TEST(FunctionView, AnswersItsOwnConfigurationAndPassesTheRestOn) {
    const Bytes fn0 = cat(
        {iad(0, 2, 0x02, 0x02, 0x01), interface_desc(0, 0, 0x02, 0x02, 0x01, 1), cdc_union(0, 1),
         endpoint(0x81, EndpointType::Interrupt, 16, 9), interface_desc(1, 0, 0x0A, 0, 0, 2),
         endpoint(0x82, EndpointType::Bulk, 512, 0), endpoint(0x02, EndpointType::Bulk, 512, 0)});
    // This function has no interface association descriptor and a single interface, numbered 2
    // because fn0 takes 0 and 1.
    const Bytes fn1 =
        cat({interface_desc(2, 0, 0xFF, 0, 0, 1), endpoint(0x83, EndpointType::Bulk, 64, 0)});
    // 0xEF, 2, 1 is the device class triple used by composite devices with interface association
    // descriptors.
    auto device = std::make_shared<Device>(DescriptorSet::from_bytes(
        device_desc({.bDeviceClass = 0xEF, .bDeviceSubClass = 2, .bDeviceProtocol = 1}),
        {config({fn0, fn1})}));
    ASSERT_TRUE(device->connect(Speed::High));
    auto functions = split_functions(device->descriptors());
    // Three interfaces give two functions, since the association joins 0 and 1. The check is fatal
    // because functions[1] is used next.
    ASSERT_EQ(functions.size(), 2u);
    FunctionView view(device, functions[1]);

    // The view answers with a configuration built around fn1 alone, so the header's total length
    // and interface count cover only that function, not the whole device.
    EXPECT_EQ(run(view, get_descriptor(2, 0, 0, 0xFF)).data, config({fn1}));
    EXPECT_EQ(run(view, get_descriptor(2, 0, 0, 9)).data, truncated(config({fn1}), 9));
    EXPECT_TRUE(run(view, get_descriptor(2, 1, 0, 9)).result.stalled());
    // Everything else is the device's: its descriptor and its configuration state.
    EXPECT_EQ(run(view, get_descriptor(1, 0, 0, 18)).data, device->descriptors().device_raw);
    // The view keeps no configuration state of its own: a SET_CONFIGURATION sent through it
    // configures the shared device.
    ASSERT_TRUE(send(view, out_request(0x00, request::kSetConfiguration, 1, 0)).acked());
    EXPECT_EQ(device->configuration_value(), 1);
    // The device itself still answers with the whole configuration.
    EXPECT_EQ(run(*device, get_descriptor(2, 0, 0, 0xFFFF)).data, config({fn0, fn1}));

    // The view could build this descriptor from its own function, but it follows the device's
    // connection and gives no answer once the device is gone.
    device->disconnect();
    EXPECT_EQ(run(view, get_descriptor(2, 0, 0, 9)).result.kind, ControlResult::Kind::NoAnswer);
}

} // namespace
} // namespace usbsim
