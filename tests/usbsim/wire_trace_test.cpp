// The wire trace of a bus, several buses side by side, the host's speed notes, and the loopback
// model seen through the trace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "usbsim/builder.h"
#include "usbsim/host.h"
#include "usbsim/loopback.h"

namespace usbsim {
namespace {

constexpr uint8_t kOut = 0x01;
constexpr uint8_t kIn = 0x81;
constexpr uint8_t kNotify = 0x82;

// A loopback data interface with bulk endpoints of `bulk` bytes and an interrupt endpoint.
DescriptorSet loop_set(uint16_t bulk = 64, uint8_t interval = 10) {
    return DescriptorSet::from_bytes(
        device_desc({.bMaxPacketSize0 = 8}),
        {config({interface_desc(0, 0, 0xFF, 0, 0, 3), endpoint(kOut, EndpointType::Bulk, bulk, 0),
                 endpoint(kIn, EndpointType::Bulk, bulk, 0),
                 endpoint(kNotify, EndpointType::Interrupt, 8, interval)})});
}

struct Counted {
    int calls = 0;
    TransferStatus status = TransferStatus::Pending;
    size_t actual = 0;
    static void done(Transfer& t, void* c) {
        auto* self = static_cast<Counted*>(c);
        ++self->calls;
        self->status = t.status;
        self->actual = t.actual;
    }
};

struct Xfer {
    Bytes data;
    Transfer t;
    Counted c;
    Xfer(uint8_t ep, Bytes bytes) : data(std::move(bytes)) {
        t.endpoint = ep;
        t.buffer = data;
        t.done = &Counted::done;
        t.context = &c;
    }
};

Bytes pattern(size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i);
    return b;
}

int64_t fixed_clock() {
    return 12345;
}

class Sink : public WireSink {
  public:
    void on_record(const WireRecord& r, std::span<const uint8_t> data) override {
        records.push_back(r);
        this->data.emplace_back(data.begin(), data.end());
    }
    std::vector<WireRecord> records;
    std::vector<Bytes> data;
};

class LoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host.set_time_source(&fixed_clock);
        host.trace().attach_sink(&sink);
        model = std::make_shared<LoopbackBehavior>();
        device = std::make_shared<Device>(loop_set(), model);
        ASSERT_TRUE(host.plug("1-1", device, Speed::Full));
        ASSERT_TRUE(device->control({0x00, request::kSetConfiguration, 1, 0, 0}, {}).acked());
        address = device->address();
    }
    void TearDown() override { host.trace().attach_sink(nullptr); }
    HostController host{1, 8};
    Sink sink;
    std::shared_ptr<LoopbackBehavior> model;
    std::shared_ptr<Device> device;
    uint8_t address = 0;
};

TEST_F(LoopTest, WhatGoesOutComesBackFramedByShortPackets) {
    Xfer out(kOut, pattern(100));
    device->submit(out.t);
    ASSERT_EQ(out.c.status, TransferStatus::Completed);
    Xfer in(kIn, Bytes(256));
    device->submit(in.t);
    EXPECT_EQ(in.c.status, TransferStatus::Completed);
    EXPECT_EQ(Bytes(in.data.begin(), in.data.begin() + static_cast<ptrdiff_t>(in.c.actual)),
              pattern(100));
    EXPECT_EQ(model->messages(), 1u);
}

TEST_F(LoopTest, AMissingZlpMergesTwoMessages) {
    // 64 bytes fill the packet: without a ZLP the device waits for more, so the next message
    // joins the first.
    Xfer a(kOut, pattern(64, 1)), zlp_less(kOut, pattern(5, 100));
    device->submit(a.t);
    EXPECT_EQ(model->messages(), 0u);
    device->submit(zlp_less.t);
    EXPECT_EQ(model->messages(), 1u);
    Xfer in(kIn, Bytes(256));
    device->submit(in.t);
    EXPECT_EQ(in.c.actual, 69u);

    // With the ZLP the two stay apart, and the device ends the 64-byte echo with a ZLP.
    Xfer b(kOut, pattern(64, 1)), zlp(kOut, {}), c(kOut, pattern(5, 100));
    device->submit(b.t);
    device->submit(zlp.t);
    device->submit(c.t);
    EXPECT_EQ(model->messages(), 3u);
    Xfer first(kIn, Bytes(256)), second(kIn, Bytes(256));
    device->submit(first.t);
    device->submit(second.t);
    EXPECT_EQ(first.c.actual, 64u);
    EXPECT_EQ(second.c.actual, 5u);
    EXPECT_EQ(host.trace().totals(address, kIn).zero_length_packets, 1u);
    EXPECT_EQ(host.trace().totals(address, kOut).zero_length_packets, 1u);
}

TEST_F(LoopTest, ScriptsHoldStallAndDrop) {
    // Hold: the IN side NAKs although data is queued; releasing it completes the read.
    model->hold(kIn, true);
    model->queue_in(kIn, pattern(3));
    Xfer held(kIn, Bytes(64));
    device->submit(held.t);
    EXPECT_EQ(held.c.calls, 0);
    model->hold(kIn, false);
    EXPECT_EQ(held.c.calls, 1);
    EXPECT_EQ(held.c.actual, 3u);

    // Stall: the next packet halts the endpoint.
    model->stall_next(kOut);
    Xfer stalled(kOut, pattern(8));
    device->submit(stalled.t);
    EXPECT_EQ(stalled.c.status, TransferStatus::Stalled);
    EXPECT_TRUE(device->halted(kOut));
    device->reset_endpoint(kOut);

    // Drop at the 2nd packet: the first of 130 bytes goes, then the device is gone, and the
    // read waiting on the IN side is finished too.
    Xfer waiting(kIn, Bytes(64));
    device->submit(waiting.t);
    model->drop_connection_at(2);
    Xfer cut(kOut, pattern(130));
    device->submit(cut.t);
    EXPECT_EQ(cut.c.calls, 1);
    EXPECT_EQ(cut.c.status, TransferStatus::DeviceGone);
    EXPECT_EQ(cut.c.actual, 64u);
    EXPECT_EQ(waiting.c.status, TransferStatus::DeviceGone);
    EXPECT_FALSE(device->connected());
}

TEST_F(LoopTest, InterruptReadsStayPendingUntilTheModelHasData) {
    Xfer notify(kNotify, Bytes(8));
    device->submit(notify.t);
    EXPECT_EQ(notify.c.calls, 0);
    model->queue_in(kNotify, {0xA1, 0x20});
    EXPECT_EQ(notify.c.actual, 2u);
    // The interval is trace metadata on both records.
    const auto recent = host.trace().recent();
    ASSERT_GE(recent.size(), 2u);
    EXPECT_EQ(recent.back().record.endpoint, kNotify);
    EXPECT_EQ(recent.back().record.type, EndpointType::Interrupt);
    EXPECT_EQ(recent.back().record.interval, 10);
}

TEST_F(LoopTest, PeriodicScheduleHonoursTheInterval) {
    // Full speed, bInterval 10: one poll per 10 ms (100,000 ticks), only with a read queued.
    EXPECT_EQ(host.poll(0), 0u);
    Xfer notify(kNotify, Bytes(8));
    device->submit(notify.t);
    const size_t asked = model->packets(); // the submit's own first token
    EXPECT_EQ(host.poll(1000), 1u);
    EXPECT_EQ(host.poll(100'999), 0u);
    EXPECT_EQ(model->packets(), asked + 1);
    EXPECT_EQ(host.poll(101'000), 1u);
    EXPECT_EQ(model->packets(), asked + 2);
    EXPECT_TRUE(device->cancel(notify.t));
    EXPECT_EQ(host.poll(1'000'000), 0u);
}

TEST(PeriodicSchedule, HighSpeedIntervalIsInMicroframes) {
    // bInterval 4 at high speed: 2^3 microframes = 1 ms = 10,000 ticks.
    auto device = std::make_shared<Device>(loop_set(512, 4), std::make_shared<LoopbackBehavior>());
    ASSERT_TRUE(device->connect(Speed::High));
    ASSERT_TRUE(device->control({0x00, request::kSetConfiguration, 1, 0, 0}, {}).acked());
    Xfer notify(kNotify, Bytes(8));
    device->submit(notify.t);
    EXPECT_EQ(device->poll(0), 1u);
    EXPECT_EQ(device->poll(9'999), 0u);
    EXPECT_EQ(device->poll(10'000), 1u);
    device->suspend(); // a suspended device is not polled
    EXPECT_EQ(device->poll(20'000), 0u);
    device->disconnect();
    EXPECT_EQ(notify.c.status, TransferStatus::DeviceGone);
}

TEST_F(LoopTest, TraceKeepsEverySubmissionWithItsCompletionAndData) {
    sink.records.clear();
    sink.data.clear();
    Xfer out(kOut, pattern(70));
    device->submit(out.t);
    Xfer in(kIn, Bytes(128));
    device->submit(in.t);
    Xfer waiting(kIn, Bytes(16));
    device->submit(waiting.t);
    EXPECT_TRUE(device->cancel(waiting.t));

    ASSERT_EQ(sink.records.size(), 6u);
    // OUT: the data goes with the Submit record; IN: with the Complete record.
    EXPECT_EQ(sink.records[0].kind, WireRecord::Kind::Submit);
    EXPECT_EQ(sink.records[0].endpoint, kOut);
    EXPECT_EQ(sink.records[0].requested, 70u);
    EXPECT_EQ(sink.data[0], pattern(70));
    EXPECT_EQ(sink.records[1].kind, WireRecord::Kind::Complete);
    EXPECT_EQ(sink.records[1].transfer_id, sink.records[0].sequence);
    EXPECT_EQ(sink.records[1].actual, 70u);
    EXPECT_TRUE(sink.data[1].empty());
    EXPECT_TRUE(sink.data[2].empty());
    EXPECT_EQ(sink.data[3], pattern(70));
    EXPECT_EQ(sink.records[3].status, TransferStatus::Completed);
    EXPECT_EQ(sink.records[5].status, TransferStatus::Cancelled);
    for (size_t i = 0; i < sink.records.size(); ++i) {
        EXPECT_EQ(sink.records[i].bus, 1);
        EXPECT_EQ(sink.records[i].address, address);
        EXPECT_EQ(sink.records[i].timestamp, 12345);
        if (i > 0) {
            EXPECT_EQ(sink.records[i].sequence, sink.records[i - 1].sequence + 1);
        }
    }

    const EndpointTotals o = host.trace().totals(address, kOut);
    EXPECT_EQ(o.submits, 1u);
    EXPECT_EQ(o.bytes, 70u);
    EXPECT_EQ(o.packets, 2u);
    EXPECT_EQ(o.count(TransferStatus::Completed), 1u);
    const EndpointTotals i = host.trace().totals(address, kIn);
    EXPECT_EQ(i.submits, 2u);
    EXPECT_EQ(i.bytes, 70u);
    EXPECT_EQ(i.count(TransferStatus::Completed), 1u);
    EXPECT_EQ(i.count(TransferStatus::Cancelled), 1u);
    EXPECT_GE(i.naks, 1u);
}

TEST_F(LoopTest, RingKeepsTheMostRecentRecordsWithADataPrefix) {
    // Capacity 8: after many transfers the ring holds the last 8 records, oldest first.
    for (int k = 0; k < 10; ++k) {
        Xfer out(kOut, pattern(40, static_cast<uint8_t>(k)));
        device->submit(out.t);
        Xfer in(kIn, Bytes(64));
        device->submit(in.t);
    }
    const auto recent = host.trace().recent();
    ASSERT_EQ(recent.size(), 8u);
    const uint64_t last = host.trace().record_count();
    for (size_t i = 0; i < recent.size(); ++i)
        EXPECT_EQ(recent[i].record.sequence, last - 7 + i);
    const auto& in_done = recent.back();
    EXPECT_EQ(in_done.record.kind, WireRecord::Kind::Complete);
    EXPECT_EQ(in_done.length, 40u);
    EXPECT_EQ(in_done.kept, WireTrace::kDataPrefix);
    const Bytes sent = pattern(40, 9);
    EXPECT_EQ(Bytes(in_done.prefix().begin(), in_done.prefix().end()),
              Bytes(sent.begin(), sent.begin() + WireTrace::kDataPrefix));

    host.trace().set_ring_capacity(0);
    Xfer more(kOut, pattern(4));
    device->submit(more.t);
    EXPECT_TRUE(host.trace().recent().empty());
    EXPECT_EQ(host.trace().record_count(), last + 2); // counted all the same
}

TEST_F(LoopTest, ControlTransfersAreRecordedWithTheirSetupPacket) {
    sink.records.clear();
    sink.data.clear();
    std::array<uint8_t, 18> buf{};
    ASSERT_TRUE(device->control({0x80, request::kGetDescriptor, 0x0100, 0, 18}, buf).acked());
    ASSERT_EQ(sink.records.size(), 2u);
    const WireRecord& submit = sink.records[0];
    EXPECT_TRUE(submit.has_setup);
    EXPECT_EQ(submit.setup, (std::array<uint8_t, 8>{0x80, 6, 0, 1, 0, 0, 18, 0}));
    EXPECT_EQ(submit.endpoint, 0x80);
    EXPECT_EQ(submit.type, EndpointType::Control);
    EXPECT_EQ(sink.data[1], device->descriptors().device_raw);
    // 18 bytes on an 8-byte default pipe: three data packets.
    const EndpointTotals t = host.trace().totals(address, 0);
    EXPECT_GE(t.packets, 3u);
}

TEST(WireTrace, UnplugFinishesOutstandingTransfersInTheTraceFirst) {
    HostController host;
    Sink sink;
    host.trace().attach_sink(&sink);
    auto device = std::make_shared<Device>(loop_set(), std::make_shared<LoopbackBehavior>());
    ASSERT_TRUE(host.plug("1-3", device, Speed::Full));
    ASSERT_TRUE(device->control({0x00, request::kSetConfiguration, 1, 0, 0}, {}).acked());
    Xfer waiting(kIn, Bytes(64));
    device->submit(waiting.t);
    ASSERT_TRUE(host.unplug("1-3"));
    EXPECT_EQ(waiting.c.status, TransferStatus::DeviceGone);
    ASSERT_FALSE(sink.records.empty());
    EXPECT_EQ(sink.records.back().status, TransferStatus::DeviceGone);
    // Unplugged, it no longer records here.
    const size_t before = sink.records.size();
    Xfer late(kIn, Bytes(64));
    device->submit(late.t);
    EXPECT_EQ(late.c.status, TransferStatus::DeviceGone);
    EXPECT_EQ(sink.records.size(), before);
    host.trace().attach_sink(nullptr);
}

TEST(MultiBus, EachBusHasItsOwnAddressesPortsAndTrace) {
    HostController one(1), two(2);
    auto a = std::make_shared<Device>(loop_set());
    auto b = std::make_shared<Device>(loop_set());
    const auto on_one = one.plug("1-1", a, Speed::Full);
    const auto on_two = two.plug("2-1", b, Speed::High);
    ASSERT_TRUE(on_one);
    ASSERT_TRUE(on_two);
    EXPECT_EQ(*on_one, 1);
    EXPECT_EQ(*on_two, 1); // addresses are per bus
    EXPECT_EQ(a->bus(), 1);
    EXPECT_EQ(b->bus(), 2);
    EXPECT_FALSE(one.plug("2-2", std::make_shared<Device>(loop_set()), Speed::Full));
    EXPECT_FALSE(two.unplug("1-1"));
    EXPECT_EQ(two.device_at("1-1"), nullptr);

    const auto rec = two.trace().recent();
    ASSERT_FALSE(rec.empty());
    for (const auto& e : rec)
        EXPECT_EQ(e.record.bus, 2);
    // Each SET_ADDRESS went to address 0 of its own bus.
    EXPECT_EQ(one.trace().totals(0, 0).submits, 1u);
    EXPECT_EQ(two.trace().totals(0, 0).submits, 1u);
}

// ---- Host warnings ---------------------------------------------------------------------------

struct WarningCase {
    const char* name;
    Speed speed;
    std::vector<Bytes> body;
    std::vector<std::string> expected;
};

class HostWarnings : public ::testing::TestWithParam<WarningCase> {};

TEST_P(HostWarnings, NotesWhatTheSpeedDoesNotAllow) {
    const WarningCase& c = GetParam();
    Bytes body;
    for (const Bytes& b : c.body)
        body.insert(body.end(), b.begin(), b.end());
    const DescriptorSet set = DescriptorSet::from_bytes(device_desc(), {config({body})});
    EXPECT_EQ(host_warnings(set, c.speed), c.expected);
}

const Bytes kIfc = interface_desc(0, 0, 0xFF, 0, 0, 2);

INSTANTIATE_TEST_SUITE_P(
    Table, HostWarnings,
    ::testing::Values(
        WarningCase{"FullSpeedBulk64IsFine",
                    Speed::Full,
                    {kIfc, endpoint(0x81, EndpointType::Bulk, 64, 0),
                     endpoint(0x01, EndpointType::Bulk, 8, 0)},
                    {}},
        WarningCase{"HighSpeedBulk512IsFine",
                    Speed::High,
                    {kIfc, endpoint(0x81, EndpointType::Bulk, 512, 0),
                     endpoint(0x82, EndpointType::Interrupt, 64, 16)},
                    {}},
        WarningCase{"FullSpeedBulk512",
                    Speed::Full,
                    {kIfc, endpoint(0x81, EndpointType::Bulk, 512, 0)},
                    {"config 1 interface 0 alt 0 endpoint 0x81: bulk wMaxPacketSize 512 is not "
                     "8, 16, 32 or 64 at full speed"}},
        WarningCase{"FullSpeedBulk48",
                    Speed::Full,
                    {kIfc, endpoint(0x02, EndpointType::Bulk, 48, 0)},
                    {"config 1 interface 0 alt 0 endpoint 0x02: bulk wMaxPacketSize 48 is not "
                     "8, 16, 32 or 64 at full speed"}},
        WarningCase{"HighSpeedBulk64",
                    Speed::High,
                    {kIfc, endpoint(0x81, EndpointType::Bulk, 64, 0)},
                    {"config 1 interface 0 alt 0 endpoint 0x81: bulk wMaxPacketSize 64 is not "
                     "512 at high speed"}},
        WarningCase{"HighSpeedInterval17",
                    Speed::High,
                    {kIfc, endpoint(0x83, EndpointType::Interrupt, 16, 17)},
                    {"config 1 interface 0 alt 0 endpoint 0x83: interrupt bInterval 17 is not "
                     "1..16 at high speed"}},
        WarningCase{"FullSpeedInterval255IsFine",
                    Speed::Full,
                    {kIfc, endpoint(0x83, EndpointType::Interrupt, 16, 255)},
                    {}},
        WarningCase{"FullSpeedInterval0",
                    Speed::Full,
                    {kIfc, endpoint(0x83, EndpointType::Interrupt, 16, 0)},
                    {"config 1 interface 0 alt 0 endpoint 0x83: interrupt bInterval 0 is not "
                     "1..255 at full speed"}},
        WarningCase{"FullSpeedInterrupt128",
                    Speed::Full,
                    {kIfc, endpoint(0x83, EndpointType::Interrupt, 128, 1)},
                    {"config 1 interface 0 alt 0 endpoint 0x83: interrupt wMaxPacketSize 128 "
                     "is over 64 at full speed"}},
        WarningCase{"DuplicateAddress",
                    Speed::Full,
                    {kIfc, endpoint(0x81, EndpointType::Bulk, 64, 0),
                     endpoint(0x81, EndpointType::Bulk, 64, 0)},
                    {"config 1 interface 0 alt 0 endpoint 0x81: endpoint address used twice in "
                     "one setting"}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace usbsim
