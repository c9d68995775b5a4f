// The class and vendor requests the device models answer on the default pipe (serial, Ethernet,
// DFU, smart card, vendor), what they stall, and the scripted answers a test installs: fixed,
// stalled, never answered, and late on a clock the test moves.
#include <gtest/gtest.h>

#include <atomic>

#include "usbsim/builder.h"
#include "usbsim/models.h"

namespace usbsim {
namespace {

// ACM: communication interface 0 with interrupt IN 0x82, data interface 1.
DescriptorSet acm_device() {
    return DescriptorSet::from_bytes(
        device_desc({.bDeviceClass = 0x02}),
        {config({interface_desc(0, 0, 0x02, 0x02, 0x01, 1), cdc_header(), cdc_acm(0x06),
                 cdc_union(0, 1), endpoint(0x82, EndpointType::Interrupt, 16, 16),
                 interface_desc(1, 0, 0x0A, 0, 0, 2), endpoint(0x04, EndpointType::Bulk, 64, 0),
                 endpoint(0x83, EndpointType::Bulk, 64, 0)})});
}

// A vendor-specific serial adapter: one interface of class 0xFF.
DescriptorSet vendor_device() {
    return DescriptorSet::from_bytes(
        device_desc({.bDeviceClass = 0xFF}),
        {config({interface_desc(0, 0, 0xFF, 0, 0, 3), endpoint(0x81, EndpointType::Bulk, 64, 0),
                 endpoint(0x01, EndpointType::Bulk, 64, 0),
                 endpoint(0x82, EndpointType::Interrupt, 16, 1)})});
}

// ECM whose Ethernet descriptor offers `mc` multicast filters and `power` pattern filters.
DescriptorSet ecm_device(uint16_t mc, uint8_t power) {
    return DescriptorSet::from_bytes(
        device_desc({.bDeviceClass = 0x02}),
        {config({interface_desc(0, 0, 0x02, 0x06, 0, 1), cdc_header(), cdc_union(0, 1),
                 cdc_ether(4, 0, 1514, mc, power), endpoint(0x81, EndpointType::Interrupt, 16, 8),
                 interface_desc(1, 0, 0x0A, 0, 0, 0), interface_desc(1, 1, 0x0A, 0, 0, 2),
                 endpoint(0x82, EndpointType::Bulk, 64, 0),
                 endpoint(0x01, EndpointType::Bulk, 64, 0)})});
}

DescriptorSet dfu_device() {
    return DescriptorSet::from_bytes(
        device_desc({}),
        {config({interface_desc(0, 0, 0xFE, 0x01, 0x01, 0), dfu_functional(0x0B, 255, 2048)})});
}

// A smart-card interface 0 of this bInterfaceProtocol (0: bulk, 1 and 2: control versions).
DescriptorSet iccd_device(uint8_t protocol) {
    return DescriptorSet::from_bytes(device_desc({}),
                                     {config({interface_desc(0, 0, 0x0B, 0, protocol, 1),
                                              endpoint(0x81, EndpointType::Interrupt, 8, 16)})});
}

// A class request to interface `interface`: OUT (0x21) or IN (0xA1).
SetupPacket class_out(uint8_t request, uint16_t value, uint16_t length, uint16_t interface = 0) {
    return SetupPacket{0x21, request, value, interface, length};
}
SetupPacket class_in(uint8_t request, uint16_t value, uint16_t length, uint16_t interface = 0) {
    return SetupPacket{0xA1, request, value, interface, length};
}

struct Sub {
    Transfer t;
    Bytes data;
    std::atomic<int> done{0};
    static void on_done(Transfer&, void* c) { ++static_cast<Sub*>(c)->done; }
    // A control transfer with room for (or carrying) `bytes`.
    Sub(SetupPacket setup, Bytes bytes) : data(std::move(bytes)) {
        t.endpoint = 0;
        t.type = EndpointType::Control;
        t.setup = setup;
        t.buffer = data;
        t.done = on_done;
        t.context = this;
    }
    Sub(uint8_t ep, EndpointType type, size_t n) : data(n) {
        t.endpoint = ep;
        t.type = type;
        t.buffer = data;
        t.done = on_done;
        t.context = this;
    }
};

// The test's clock for late answers.
int64_t g_now = 0;
int64_t test_now() {
    return g_now;
}

class ClassRequestTest : public ::testing::Test {
  protected:
    template <class M> std::shared_ptr<M> plug(DescriptorSet set, std::shared_ptr<M> model) {
        device_ = std::make_shared<Device>(std::move(set), model);
        EXPECT_TRUE(device_->connect(Speed::Full, &trace_, 1));
        EXPECT_TRUE(device_->control({0x00, request::kSetAddress, 5, 0, 0}, {}).acked());
        EXPECT_TRUE(device_->control({0x00, request::kSetConfiguration, 1, 0, 0}, {}).acked());
        return model;
    }
    ControlResult out(const SetupPacket& s, Bytes data = {}) { return device_->control(s, data); }
    // An IN request with room for wLength; the answer's bytes, or nullopt when stalled.
    std::optional<Bytes> in(const SetupPacket& s) {
        Bytes data(s.wLength, 0xEE);
        const ControlResult r = device_->control(s, data);
        if (!r.acked())
            return std::nullopt;
        data.resize(r.actual);
        return data;
    }
    // The next notification on the interrupt endpoint, or empty when none waits.
    Bytes notification(uint8_t ep) {
        Sub s(ep, EndpointType::Interrupt, 64);
        device_->submit(s.t);
        if (s.t.status == TransferStatus::Pending) {
            EXPECT_TRUE(device_->cancel(s.t));
        }
        s.data.resize(s.t.actual);
        return s.data;
    }

    void SetUp() override { g_now = 0; }

    WireTrace trace_{1};
    std::shared_ptr<Device> device_;
};

// ---- Serial ---------------------------------------------------------------------------------

TEST_F(ClassRequestTest, LineCodingIsKeptAndReturnedAndAnImpossibleOneIsStalled) {
    auto model = plug(acm_device(), std::make_shared<SerialModel>());
    const Bytes coding{0x00, 0xC2, 0x01, 0x00, 0x02, 0x02, 0x07}; // 115200, 2 stop, even, 7
    EXPECT_EQ(out(class_out(cdc::kSetLineCoding, 0, 7), coding), ControlResult::ack(7));
    EXPECT_EQ(in(class_in(cdc::kGetLineCoding, 0, 7)), coding);
    // A shorter data stage gets the first bytes only.
    EXPECT_EQ(in(class_in(cdc::kGetLineCoding, 0, 4)), Bytes(coding.begin(), coding.begin() + 4));

    struct Bad {
        const char* what;
        Bytes coding;
    };
    const Bad bad[] = {
        {"rate 0", {0, 0, 0, 0, 0, 0, 8}},
        {"stop bits code 3", {0x80, 0x25, 0, 0, 3, 0, 8}},
        {"parity code 5", {0x80, 0x25, 0, 0, 0, 5, 8}},
        {"9 data bits", {0x80, 0x25, 0, 0, 0, 0, 9}},
        {"6 bytes", {0x80, 0x25, 0, 0, 0, 0}},
    };
    for (const Bad& b : bad) {
        const auto length = static_cast<uint16_t>(b.coding.size());
        EXPECT_TRUE(out(class_out(cdc::kSetLineCoding, 0, length), b.coding).stalled()) << b.what;
    }
    EXPECT_EQ(model->line_coding(), coding); // none of them changed it
    // The request must name the communication interface, and go the right way.
    EXPECT_TRUE(out(class_out(cdc::kSetLineCoding, 0, 7, 1), coding).stalled());
    EXPECT_FALSE(in(class_in(cdc::kSetLineCoding, 0, 7)).has_value());
    EXPECT_TRUE(out(class_out(cdc::kGetLineCoding, 0, 7), coding).stalled());
}

TEST_F(ClassRequestTest, ADtrChangeRaisesSerialStateAndRtsAloneDoesNot) {
    auto model = plug(acm_device(), std::make_shared<SerialModel>());
    EXPECT_TRUE(out(class_out(cdc::kSetControlLineState, cdc::kLineDtr, 0)).acked());
    EXPECT_EQ(notification(0x82), cdc::serial_state(0, cdc::kStateDcd | cdc::kStateDsr));
    EXPECT_TRUE(
        out(class_out(cdc::kSetControlLineState, cdc::kLineDtr | cdc::kLineRts, 0)).acked());
    EXPECT_EQ(model->control_line_state(), cdc::kLineDtr | cdc::kLineRts);
    EXPECT_TRUE(notification(0x82).empty()); // DTR did not change
    EXPECT_TRUE(out(class_out(cdc::kSetControlLineState, 0, 0)).acked());
    EXPECT_EQ(notification(0x82), cdc::serial_state(0, 0));
    EXPECT_EQ(model->notifications_sent(), 2u);
}

TEST_F(ClassRequestTest, BreakAndEncapsulatedCommandWithItsResponse) {
    auto model = plug(acm_device(), std::make_shared<SerialModel>());
    EXPECT_TRUE(out(class_out(cdc::kSendBreak, 250, 0)).acked());
    EXPECT_EQ(model->break_duration(), 250);
    EXPECT_EQ(model->breaks(), 1u);

    // With nothing sent, the response is empty and no notification waits.
    EXPECT_EQ(in(class_in(cdc::kGetEncapsulatedResponse, 0, 64)), Bytes{});
    const Bytes command{'A', 'T', '\r'};
    EXPECT_EQ(out(class_out(cdc::kSendEncapsulatedCommand, 0, 3), command), ControlResult::ack(3));
    EXPECT_EQ(notification(0x82), cdc::response_available(0));
    EXPECT_EQ(in(class_in(cdc::kGetEncapsulatedResponse, 0, 64)), command);
    EXPECT_EQ(in(class_in(cdc::kGetEncapsulatedResponse, 0, 64)), Bytes{}); // read once
    EXPECT_EQ(model->encapsulated_command(), command);
}

TEST_F(ClassRequestTest, VendorEchoOnlyOnAVendorDevice) {
    plug(vendor_device(), std::make_shared<SerialModel>());
    const Bytes sent{1, 2, 3, 4, 5};
    EXPECT_EQ(out({0x40, SerialModel::kVendorEcho, 0, 0, 5}, sent), ControlResult::ack(5));
    EXPECT_EQ(in({0xC0, SerialModel::kVendorEcho, 0, 0, 16}), sent);
    EXPECT_EQ(in({0xC0, SerialModel::kVendorEcho, 0, 0, 2}), (Bytes{1, 2}));
    EXPECT_FALSE(in({0xC0, 0x02, 0, 0, 16}).has_value()); // another vendor request

    plug(acm_device(), std::make_shared<SerialModel>());
    EXPECT_TRUE(out({0x40, SerialModel::kVendorEcho, 0, 0, 5}, sent).stalled());
}

// ---- Ethernet -------------------------------------------------------------------------------

TEST_F(ClassRequestTest, EthernetFiltersWithinWhatTheDescriptorOffers) {
    auto model = plug(ecm_device(2, 1), std::make_shared<EcmModel>(0, 1, 12'000'000));
    EXPECT_TRUE(out(class_out(cdc::kSetEthernetPacketFilter, 0x000E, 0)).acked());
    EXPECT_EQ(model->packet_filter(), 0x000E);

    const Bytes two{1, 0, 0x5E, 0, 0, 1, 1, 0, 0x5E, 0, 0, 2};
    EXPECT_EQ(out(class_out(cdc::kSetEthernetMulticastFilters, 2, 12), two),
              ControlResult::ack(12));
    ASSERT_EQ(model->multicast_filters().size(), 2u);
    EXPECT_EQ(model->multicast_filters()[1], (Bytes{1, 0, 0x5E, 0, 0, 2}));
    const Bytes three(18, 1);
    EXPECT_TRUE(out(class_out(cdc::kSetEthernetMulticastFilters, 3, 18), three).stalled());
    EXPECT_TRUE(out(class_out(cdc::kSetEthernetMulticastFilters, 2, 11), Bytes(11, 1)).stalled());
    EXPECT_EQ(model->multicast_filters().size(), 2u); // refused ones changed nothing

    // Pattern filter 0: mask size 1, mask 0x03, pattern of 2 bytes.
    EXPECT_EQ(in(class_in(cdc::kGetEthernetPowerManagementPatternFilter, 0, 2)), (Bytes{0, 0}));
    const Bytes pattern{1, 0, 0x03, 0xAA, 0xBB};
    EXPECT_TRUE(
        out(class_out(cdc::kSetEthernetPowerManagementPatternFilter, 0, 5), pattern).acked());
    EXPECT_EQ(model->power_filter(0), pattern);
    EXPECT_EQ(in(class_in(cdc::kGetEthernetPowerManagementPatternFilter, 0, 2)), (Bytes{1, 0}));
    // Filter 1 does not exist; a mask longer than the data is malformed.
    EXPECT_TRUE(
        out(class_out(cdc::kSetEthernetPowerManagementPatternFilter, 1, 5), pattern).stalled());
    EXPECT_FALSE(in(class_in(cdc::kGetEthernetPowerManagementPatternFilter, 1, 2)).has_value());
    EXPECT_TRUE(
        out(class_out(cdc::kSetEthernetPowerManagementPatternFilter, 0, 3), {9, 0, 1}).stalled());
    EXPECT_FALSE(in(class_in(cdc::kGetEthernetStatistic, 1, 4)).has_value());
}

TEST_F(ClassRequestTest, AnEthernetDeviceWithoutFiltersStallsThem) {
    plug(ecm_device(0, 0), std::make_shared<EcmModel>(0, 1, 12'000'000));
    EXPECT_TRUE(out(class_out(cdc::kSetEthernetMulticastFilters, 1, 6), Bytes(6, 1)).stalled());
    EXPECT_TRUE(out(class_out(cdc::kSetEthernetMulticastFilters, 0, 0)).stalled());
    EXPECT_FALSE(in(class_in(cdc::kGetEthernetPowerManagementPatternFilter, 0, 2)).has_value());
    EXPECT_TRUE(out(class_out(cdc::kSetEthernetPacketFilter, 0x0001, 0)).acked());
    // A request to the data interface is not the function's.
    EXPECT_TRUE(out(class_out(cdc::kSetEthernetPacketFilter, 0x0001, 0, 1)).stalled());
}

// ---- DFU ------------------------------------------------------------------------------------

TEST_F(ClassRequestTest, DfuDetachMovesToAppDetachUntilAReset) {
    auto model = plug(dfu_device(), std::make_shared<DfuModel>());
    EXPECT_EQ(in(class_in(dfu::kGetStatus, 0, 6)), (Bytes{0, 0, 0, 0, dfu::kAppIdle, 0}));
    EXPECT_TRUE(out(class_out(dfu::kDetach, 1000, 0)).acked());
    EXPECT_EQ(in(class_in(dfu::kGetState, 0, 1)), Bytes{dfu::kAppDetach});
    EXPECT_EQ(in(class_in(dfu::kGetStatus, 0, 6)), (Bytes{0, 0, 0, 0, dfu::kAppDetach, 0}));
    EXPECT_TRUE(out(class_out(dfu::kDetach, 1000, 0)).stalled()); // not valid in appDETACH
    EXPECT_TRUE(out(class_out(1, 0, 0)).stalled());               // DFU_DNLOAD: not run-time
    EXPECT_EQ(model->detaches(), 1u);
    device_->bus_reset();
    EXPECT_EQ(model->state(), dfu::kAppIdle);
}

// ---- Smart card -----------------------------------------------------------------------------

TEST_F(ClassRequestTest, IccdControlVersionsPowerTheCardAndExchangeBlocks) {
    for (uint8_t protocol : {1, 2}) {
        SCOPED_TRACE(protocol);
        auto model = plug(iccd_device(protocol), std::make_shared<IccdModel>());
        const Bytes prefix = protocol == 2 ? Bytes{0x00} : Bytes{};
        auto with_prefix = [&](Bytes b) {
            b.insert(b.begin(), prefix.begin(), prefix.end());
            return b;
        };
        EXPECT_EQ(in(class_in(iccd::kGetIccStatus, 0, 1)), Bytes{iccd::kStatusInactive});
        EXPECT_TRUE(out(class_out(iccd::kXfrBlock, 0, 2), {0x00, 0xA4}).stalled()); // unpowered
        EXPECT_TRUE(out(class_out(iccd::kIccPowerOn, 1, 0)).acked());
        EXPECT_TRUE(model->powered());
        EXPECT_EQ(in(class_in(iccd::kDataBlock, 0, 32)),
                  with_prefix(Bytes(std::begin(iccd::kAtr), std::end(iccd::kAtr))));
        EXPECT_EQ(in(class_in(iccd::kGetIccStatus, 0, 1)), Bytes{iccd::kStatusActive});
        EXPECT_TRUE(out(class_out(iccd::kXfrBlock, 0, 4), {0x00, 0xA4, 0x04, 0x00}).acked());
        EXPECT_EQ(in(class_in(iccd::kDataBlock, 0, 32)),
                  with_prefix({0x00, 0xA4, 0x04, 0x00, 0x90, 0x00}));
        EXPECT_TRUE(out(class_out(iccd::kIccPowerOff, 0, 0)).acked());
        EXPECT_FALSE(model->powered());
        // Without a card nothing powers up.
        EXPECT_TRUE(model->card_present(false));
        EXPECT_EQ(in(class_in(iccd::kGetIccStatus, 0, 1)), Bytes{iccd::kStatusAbsent});
        EXPECT_TRUE(out(class_out(iccd::kIccPowerOn, 1, 0)).stalled());
    }
}

TEST_F(ClassRequestTest, IccdOnBulkEndpointsAnswersOnlyAbort) {
    plug(iccd_device(0), std::make_shared<IccdModel>());
    EXPECT_TRUE(out(class_out(iccd::kAbort, 0x0100, 0)).acked());   // slot 0, sequence 1
    EXPECT_TRUE(out(class_out(iccd::kAbort, 0x0101, 0)).stalled()); // slot 1 does not exist
    EXPECT_TRUE(out(class_out(iccd::kIccPowerOn, 1, 0)).stalled());
    EXPECT_FALSE(in(class_in(iccd::kGetIccStatus, 0, 1)).has_value());
    EXPECT_TRUE(out(class_out(iccd::kAbort, 0x0100, 0, 1)).stalled()); // no such interface
}

// ---- Scripts and late answers ---------------------------------------------------------------

TEST_F(ClassRequestTest, AReplayedDeviceStallsUntilScripted) {
    auto model = plug(vendor_device(), std::make_shared<ModelBehavior>());
    EXPECT_FALSE(in({0xC0, 0x10, 0, 0, 4}).has_value());
    model->script_control(ControlScript::answer(0xC0, 0x10, {9, 8, 7, 6, 5}).value(7).only_once());
    EXPECT_FALSE(in({0xC0, 0x10, 6, 0, 4}).has_value()); // wValue does not match
    EXPECT_EQ(in({0xC0, 0x10, 7, 0, 4}), (Bytes{9, 8, 7, 6}));
    EXPECT_FALSE(in({0xC0, 0x10, 7, 0, 4}).has_value()); // once
    model->script_control(ControlScript::stall(0x41, 0x11));
    EXPECT_TRUE(out({0x41, 0x11, 0, 0, 0}).stalled());
    // Standard requests are still the device's own.
    EXPECT_TRUE(in({0x80, request::kGetDescriptor, 0x0100, 0, 18}).has_value());
    EXPECT_EQ(model->control_requests().size(), 5u); // the class and vendor ones above
}

TEST_F(ClassRequestTest, ALateAnswerEndsTheTransferWhenItsTimeComes) {
    auto model = plug(acm_device(), std::make_shared<SerialModel>());
    model->set_time_source(&test_now);
    g_now = 1000;
    model->script_control(ControlScript::model(0xA1, cdc::kGetLineCoding).after(500));
    Sub get(class_in(cdc::kGetLineCoding, 0, 7), Bytes(7, 0));
    device_->submit(get.t);
    EXPECT_EQ(get.t.status, TransferStatus::Pending);
    EXPECT_TRUE(model->answer_waiting());
    // A request behind it waits too: the default pipe runs one at a time.
    Sub behind(class_out(cdc::kSendBreak, 10, 0), {});
    device_->submit(behind.t);
    EXPECT_EQ(device_->pending(0), 2u);

    EXPECT_FALSE(model->advance(1499));
    EXPECT_EQ(get.done.load(), 0);
    EXPECT_TRUE(model->advance(1500));
    EXPECT_EQ(get.done.load(), 1);
    EXPECT_EQ(get.t.status, TransferStatus::Completed);
    EXPECT_EQ(get.data, model->line_coding());
    EXPECT_EQ(behind.done.load(), 1);
    EXPECT_EQ(behind.t.status, TransferStatus::Completed);
    EXPECT_FALSE(model->advance(5000)); // delivered once
}

TEST_F(ClassRequestTest, ALateAnswerForACancelledTransferIsDropped) {
    auto model = plug(vendor_device(), std::make_shared<ModelBehavior>());
    model->script_control(ControlScript::answer(0xC0, 0x20, {1, 2, 3}).after(10));
    Sub first({0xC0, 0x20, 0, 0, 8}, Bytes(8, 0xEE));
    device_->submit(first.t);
    ASSERT_EQ(first.t.status, TransferStatus::Pending);
    EXPECT_TRUE(device_->cancel(first.t));
    EXPECT_EQ(first.t.status, TransferStatus::Cancelled);
    EXPECT_FALSE(model->advance(100)); // no transfer to end
    EXPECT_EQ(first.done.load(), 1);
    EXPECT_EQ(first.data, Bytes(8, 0xEE)); // nothing written into the host's buffer
    EXPECT_FALSE(model->answer_waiting());
}

TEST_F(ClassRequestTest, NeverAnsweredUntilTheDeviceGoes) {
    auto model = plug(vendor_device(), std::make_shared<ModelBehavior>());
    model->script_control(ControlScript::no_answer(0x40, 0x30));
    Sub parked({0x40, 0x30, 0, 0, 2}, Bytes{1, 2});
    device_->submit(parked.t);
    EXPECT_EQ(parked.t.status, TransferStatus::Pending);
    EXPECT_FALSE(model->advance(INT64_MAX)); // nothing late: it is never answered
    device_->disconnect();
    EXPECT_EQ(parked.done.load(), 1);
    EXPECT_EQ(parked.t.status, TransferStatus::DeviceGone);
}

TEST_F(ClassRequestTest, TheWireTraceKeepsSetupAndBothDataStages) {
    plug(vendor_device(), std::make_shared<SerialModel>());
    const uint64_t before = trace_.record_count();
    const Bytes sent{0x11, 0x22, 0x33};
    EXPECT_TRUE(out({0x40, SerialModel::kVendorEcho, 0x1234, 0x0005, 3}, sent).acked());
    EXPECT_EQ(in({0xC0, SerialModel::kVendorEcho, 0, 0, 8}), sent);
    std::vector<WireTrace::Entry> records;
    for (const auto& e : trace_.recent())
        if (e.record.sequence > before)
            records.push_back(e);
    ASSERT_EQ(records.size(), 4u);
    // OUT: the setup and its data on the submission; IN: the data on the completion.
    EXPECT_TRUE(records[0].record.has_setup);
    EXPECT_EQ(records[0].record.setup,
              (std::array<uint8_t, 8>{0x40, SerialModel::kVendorEcho, 0x34, 0x12, 5, 0, 3, 0}));
    EXPECT_EQ(Bytes(records[0].prefix().begin(), records[0].prefix().end()), sent);
    EXPECT_EQ(records[1].record.kind, WireRecord::Kind::Complete);
    EXPECT_EQ(records[1].record.actual, 3u);
    EXPECT_EQ(records[2].record.endpoint, 0x80);
    EXPECT_EQ(records[3].record.actual, 3u);
    EXPECT_EQ(Bytes(records[3].prefix().begin(), records[3].prefix().end()), sent);
}

} // namespace
} // namespace usbsim
