// The usbmon capture writer read back byte by byte: the pcap file header, and for each record
// the 64-byte header (id pairing, event type, transfer type, endpoint and direction, address,
// bus, setup and data flags, timestamp, status, lengths, interval, flags) and its data.
#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "usbsim/builder.h"
#include "usbsim/host.h"
#include "usbsim/models.h"
#include "usbsim/usbmon.h"

namespace usbsim {
namespace {

constexpr uint8_t kNotify = 0x81;
constexpr uint8_t kIn = 0x82;
constexpr uint8_t kOut = 0x02;

DescriptorSet serial_set(uint8_t interval = 4) {
    return DescriptorSet::from_bytes(
        device_desc({.bMaxPacketSize0 = 64}),
        {config({interface_desc(0, 0, 0x02, 0x02, 0x01, 1), cdc_header(), cdc_acm(0x02),
                 cdc_union(0, 1), endpoint(kNotify, EndpointType::Interrupt, 16, interval),
                 interface_desc(1, 0, 0x0A, 0x00, 0x00, 2),
                 endpoint(kIn, EndpointType::Bulk, 64, 0),
                 endpoint(kOut, EndpointType::Bulk, 64, 0)})});
}

uint16_t le16_at(const std::string& s, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1])
                                                                   << 8);
}
uint32_t le32_at(const std::string& s, size_t at) {
    return le16_at(s, at) | static_cast<uint32_t>(le16_at(s, at + 2)) << 16;
}
uint64_t le64_at(const std::string& s, size_t at) {
    return le32_at(s, at) | static_cast<uint64_t>(le32_at(s, at + 4)) << 32;
}

// One record of the file as read back.
struct Rec {
    uint32_t ts_sec = 0, ts_usec = 0, incl = 0, orig = 0;
    uint64_t id = 0;
    char type = 0;
    uint8_t xfer = 0, ep = 0, dev = 0;
    uint16_t bus = 0;
    char flag_setup = 0, flag_data = 0;
    uint64_t sec = 0;
    uint32_t usec = 0;
    int32_t status = 0;
    uint32_t length = 0, len_cap = 0;
    Bytes setup;
    int32_t interval = 0;
    uint32_t start_frame = 0, flags = 0, ndesc = 0;
    Bytes data;
};

// Parses the whole file; a structural fault fails the test.
std::vector<Rec> parse(const std::string& f) {
    std::vector<Rec> out;
    EXPECT_GE(f.size(), 24u);
    if (f.size() < 24)
        return out;
    EXPECT_EQ(le32_at(f, 0), 0xA1B2C3D4u);
    EXPECT_EQ(le16_at(f, 4), 2u);
    EXPECT_EQ(le16_at(f, 6), 4u);
    EXPECT_EQ(le32_at(f, 16), UsbmonWriter::kSnapLength);
    EXPECT_EQ(le32_at(f, 20), 220u);
    size_t at = 24;
    while (at < f.size()) {
        EXPECT_LE(at + 16 + 64, f.size()) << "record cut short at " << at;
        if (at + 16 + 64 > f.size())
            break;
        Rec r;
        r.ts_sec = le32_at(f, at);
        r.ts_usec = le32_at(f, at + 4);
        r.incl = le32_at(f, at + 8);
        r.orig = le32_at(f, at + 12);
        const size_t u = at + 16;
        r.id = le64_at(f, u);
        r.type = f[u + 8];
        r.xfer = static_cast<uint8_t>(f[u + 9]);
        r.ep = static_cast<uint8_t>(f[u + 10]);
        r.dev = static_cast<uint8_t>(f[u + 11]);
        r.bus = le16_at(f, u + 12);
        r.flag_setup = f[u + 14];
        r.flag_data = f[u + 15];
        r.sec = le64_at(f, u + 16);
        r.usec = le32_at(f, u + 24);
        r.status = static_cast<int32_t>(le32_at(f, u + 28));
        r.length = le32_at(f, u + 32);
        r.len_cap = le32_at(f, u + 36);
        r.setup.assign(f.begin() + static_cast<long>(u + 40),
                       f.begin() + static_cast<long>(u + 48));
        r.interval = static_cast<int32_t>(le32_at(f, u + 48));
        r.start_frame = le32_at(f, u + 52);
        r.flags = le32_at(f, u + 56);
        r.ndesc = le32_at(f, u + 60);
        EXPECT_EQ(r.incl, 64u + r.len_cap);
        EXPECT_EQ(r.orig, r.incl);
        EXPECT_LE(u + r.incl, f.size());
        if (u + r.incl > f.size())
            break;
        r.data.assign(f.begin() + static_cast<long>(u + 64),
                      f.begin() + static_cast<long>(u + r.incl));
        out.push_back(std::move(r));
        at = u + r.incl;
    }
    return out;
}

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + 7 * i);
    return b;
}

struct Done {
    int calls = 0;
    static void done(Transfer&, void* c) { ++static_cast<Done*>(c)->calls; }
};

struct Xfer {
    Bytes data;
    Transfer t;
    Done d;
    Xfer(EndpointType type, uint8_t ep, Bytes bytes) : data(std::move(bytes)) {
        t.type = type;
        t.endpoint = ep;
        t.buffer = data;
        t.done = &Done::done;
        t.context = &d;
    }
    static Xfer control(SetupPacket setup, Bytes stage) {
        Xfer x(EndpointType::Control, 0, std::move(stage));
        x.t.setup = setup;
        return x;
    }
};

int64_t g_now = 0;
int64_t test_clock() {
    return g_now;
}

class UsbmonTest : public ::testing::Test {
  protected:
    // The writer learns the speed from the device's address, or (by_bus) from its bus only.
    void plug(Speed speed, uint8_t interval = 4, bool by_bus = false) {
        host.set_time_source(&test_clock);
        model = std::make_shared<SerialModel>();
        device = std::make_shared<Device>(serial_set(interval), model);
        ASSERT_TRUE(host.plug("3-1", device, speed));
        if (by_bus)
            writer.set_bus_speed(3, speed);
        else
            writer.set_device_speed(3, device->address(), speed);
        host.trace().attach_sink(&writer);
        ASSERT_TRUE(device->control({0x00, request::kSetConfiguration, 1, 0, 0}, {}).acked());
    }
    void TearDown() override { host.trace().attach_sink(nullptr); }
    std::vector<Rec> records() { return parse(file.str()); }

    HostController host{3, 0};
    std::ostringstream file;
    UsbmonWriter writer{file};
    std::shared_ptr<SerialModel> model;
    std::shared_ptr<Device> device;
};

TEST_F(UsbmonTest, ControlRequestsCarryTheirSetupAndTheDataOnTheSideItCrossed) {
    plug(Speed::Full);
    g_now = 12'345'678'9;                                         // 12.3456789 s
    const Bytes coding{0x00, 0xC2, 0x01, 0x00, 0x02, 0x02, 0x07}; // 115200 7E2
    auto set = Xfer::control({0x21, cdc::kSetLineCoding, 0, 0, 7}, coding);
    device->submit(set.t);
    auto get = Xfer::control({0xA1, cdc::kGetLineCoding, 0, 0, 7}, Bytes(7));
    device->submit(get.t);
    ASSERT_EQ(set.d.calls, 1);
    ASSERT_EQ(get.d.calls, 1);

    std::vector<Rec> r = records();
    ASSERT_EQ(r.size(),
              6u); // SET_CONFIGURATION, then the two requests: a submit and a complete each
    const Rec &s = r[2], &c = r[3], &gs = r[4], &gc = r[5];
    for (const Rec* x : {&s, &c, &gs, &gc}) {
        EXPECT_EQ(x->xfer, 2) << "control";
        EXPECT_EQ(x->dev, device->address());
        EXPECT_EQ(x->bus, 3u);
        EXPECT_EQ(x->sec, 12u);
        EXPECT_EQ(x->usec, 345'678u);
        EXPECT_EQ(x->ts_sec, 12u);
        EXPECT_EQ(x->ts_usec, 345'678u);
        EXPECT_EQ(x->interval, 0);
        EXPECT_EQ(x->start_frame, 0u);
        EXPECT_EQ(x->ndesc, 0u);
    }
    EXPECT_EQ(s.id, c.id);
    EXPECT_EQ(gs.id, gc.id);
    EXPECT_NE(s.id, gs.id);

    // OUT request: the setup and the data stage go with the submission.
    EXPECT_EQ(s.type, 'S');
    EXPECT_EQ(s.ep, 0x00);
    EXPECT_EQ(s.flag_setup, 0);
    EXPECT_EQ(s.setup, (Bytes{0x21, 0x20, 0, 0, 0, 0, 7, 0}));
    EXPECT_EQ(s.status, -EINPROGRESS);
    EXPECT_EQ(s.length, 7u);
    EXPECT_EQ(s.flag_data, 0);
    EXPECT_EQ(s.data, coding);
    EXPECT_EQ(s.flags, 0u);
    EXPECT_EQ(c.type, 'C');
    EXPECT_EQ(c.flag_setup, '-');
    EXPECT_EQ(c.setup, Bytes(8, 0));
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.length, 7u);
    EXPECT_EQ(c.flag_data, '>');
    EXPECT_TRUE(c.data.empty());

    // IN request: nothing with the submission, the answer with the completion.
    EXPECT_EQ(gs.ep, 0x80);
    EXPECT_EQ(gs.flag_data, '<');
    EXPECT_EQ(gs.length, 7u);
    EXPECT_EQ(gs.len_cap, 0u);
    EXPECT_EQ(gs.flags, 0x200u);
    EXPECT_EQ(gc.ep, 0x80);
    EXPECT_EQ(gc.flag_data, 0);
    EXPECT_EQ(gc.data, coding);
    EXPECT_EQ(writer.records_written(), 6u);
    EXPECT_TRUE(writer.good());
}

TEST_F(UsbmonTest, BulkAndZeroLengthPacketsAreTheirOwnRecordsWithRealLengths) {
    plug(Speed::Full);
    const Bytes msg = pattern(64, 3);
    Xfer out(EndpointType::Bulk, kOut, msg), zlp(EndpointType::Bulk, kOut, {});
    device->submit(out.t);
    device->submit(zlp.t);
    Xfer in(EndpointType::Bulk, kIn, Bytes(512));
    device->submit(in.t);
    ASSERT_EQ(in.d.calls, 1);

    std::vector<Rec> r = records();
    ASSERT_EQ(r.size(), 8u);
    EXPECT_EQ(r[2].type, 'S');
    EXPECT_EQ(r[2].xfer, 3);
    EXPECT_EQ(r[2].ep, kOut);
    EXPECT_EQ(r[2].flag_setup, '-');
    EXPECT_EQ(r[2].length, 64u);
    EXPECT_EQ(r[2].data, msg);
    EXPECT_EQ(r[3].type, 'C');
    EXPECT_EQ(r[3].length, 64u);
    EXPECT_EQ(r[3].len_cap, 0u);
    // The zero-length packet: a submission of length 0 and its completion.
    EXPECT_EQ(r[4].type, 'S');
    EXPECT_EQ(r[4].ep, kOut);
    EXPECT_EQ(r[4].length, 0u);
    EXPECT_EQ(r[4].len_cap, 0u);
    EXPECT_EQ(r[5].id, r[4].id);
    EXPECT_EQ(r[5].status, 0);
    // The IN read: asked 512, got the 64 bytes back.
    EXPECT_EQ(r[6].ep, kIn);
    EXPECT_EQ(r[6].length, 512u);
    EXPECT_EQ(r[6].flag_data, '<');
    EXPECT_EQ(r[7].length, 64u);
    EXPECT_EQ(r[7].data, msg);
    EXPECT_EQ(r[7].flags, 0x200u);
}

TEST_F(UsbmonTest, StatusesAreLinuxErrnos) {
    plug(Speed::Full);
    // A request the model does not know stalls.
    auto vendor = Xfer::control({0xC0, 0x55, 0, 0, 4}, Bytes(4));
    device->submit(vendor.t);
    // A read the host cancels.
    Xfer cancelled(EndpointType::Bulk, kIn, Bytes(64));
    device->submit(cancelled.t);
    ASSERT_TRUE(device->cancel(cancelled.t));
    // A stalled bulk endpoint.
    model->stall_next(kOut);
    Xfer stalled(EndpointType::Bulk, kOut, pattern(10, 1));
    device->submit(stalled.t);
    // A notification read outstanding when the device goes.
    Xfer note(EndpointType::Interrupt, kNotify, Bytes(16));
    device->submit(note.t);
    ASSERT_TRUE(host.unplug("3-1"));
    ASSERT_EQ(note.d.calls, 1);

    std::vector<Rec> r = records();
    std::vector<int32_t> completions;
    for (const Rec& x : r)
        if (x.type == 'C')
            completions.push_back(x.status);
    EXPECT_EQ(completions, (std::vector<int32_t>{0, -EPIPE, -ENOENT, -EPIPE, -ESHUTDOWN}));
    EXPECT_EQ(usbmon_status(TransferStatus::Babble), -EOVERFLOW);
    EXPECT_EQ(usbmon_status(TransferStatus::Pending), -EINPROGRESS);
}

// An interrupt endpoint's interval as Linux's URB holds it: frames at full speed, microframes
// (2^(bInterval-1)) at high speed.
struct IntervalCase {
    const char* name;
    Speed speed;
    uint8_t bInterval;
    int32_t reported;
    bool by_bus = false;
};
class UsbmonIntervalTest : public UsbmonTest, public ::testing::WithParamInterface<IntervalCase> {};

TEST_P(UsbmonIntervalTest, InterruptIntervalInTheBusUnits) {
    const IntervalCase& c = GetParam();
    plug(c.speed, c.bInterval, c.by_bus);
    ASSERT_TRUE(model->send_serial_state(cdc::kStateDcd));
    Xfer note(EndpointType::Interrupt, kNotify, Bytes(16));
    device->submit(note.t);
    ASSERT_EQ(note.d.calls, 1);
    std::vector<Rec> r = records();
    ASSERT_EQ(r.size(), 4u);
    for (size_t i : {2u, 3u}) {
        EXPECT_EQ(r[i].xfer, 1);
        EXPECT_EQ(r[i].ep, kNotify);
        EXPECT_EQ(r[i].interval, c.reported);
    }
    EXPECT_EQ(r[3].data, cdc::serial_state(0, cdc::kStateDcd));
}

INSTANTIATE_TEST_SUITE_P(Speeds, UsbmonIntervalTest,
                         ::testing::Values(IntervalCase{"FullSpeed10ms", Speed::Full, 10, 10},
                                           IntervalCase{"HighSpeed4", Speed::High, 4, 8},
                                           IntervalCase{"HighSpeed1", Speed::High, 1, 1},
                                           IntervalCase{"HighSpeed16", Speed::High, 16, 32768},
                                           IntervalCase{"HighSpeedBus", Speed::High, 4, 8, true},
                                           IntervalCase{"FullSpeedBus", Speed::Full, 4, 4, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbmonTest, DataLongerThanTheSnapLengthIsCutButItsLengthIsWhole) {
    plug(Speed::High);
    const size_t n = UsbmonWriter::kMaxData + 1000;
    Xfer out(EndpointType::Bulk, kOut, pattern(n, 9));
    device->submit(out.t);
    std::vector<Rec> r = records();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[2].length, n);
    EXPECT_EQ(r[2].len_cap, UsbmonWriter::kMaxData);
    EXPECT_EQ(r[2].incl, UsbmonWriter::kSnapLength);
    EXPECT_EQ(r[2].data, Bytes(out.data.begin(), out.data.begin() + UsbmonWriter::kMaxData));
}

TEST(UsbmonEnumeration, ReadsTheDeviceAndEachConfigurationShortThenFull) {
    std::ostringstream file;
    UsbmonWriter writer(file);
    const DescriptorSet set = serial_set();
    writer.write_enumeration(2, 9, set, 5'000'000);
    std::vector<Rec> r = parse(file.str());
    ASSERT_EQ(r.size(), 6u);
    const uint16_t total = set.configurations[0].wTotalLength;
    const std::vector<Bytes> setups{{0x80, 0x06, 0x00, 0x01, 0, 0, 18, 0},
                                    {0x80, 0x06, 0x00, 0x02, 0, 0, 9, 0},
                                    {0x80, 0x06, 0x00, 0x02, 0, 0, static_cast<uint8_t>(total),
                                     static_cast<uint8_t>(total >> 8)}};
    const std::vector<Bytes> answers{
        set.device_raw,
        Bytes(set.configurations[0].raw.begin(), set.configurations[0].raw.begin() + 9),
        set.configurations[0].raw};
    for (size_t i = 0; i < 3; ++i) {
        const Rec &s = r[2 * i], &c = r[2 * i + 1];
        EXPECT_EQ(s.type, 'S');
        EXPECT_EQ(c.type, 'C');
        EXPECT_EQ(s.id, c.id);
        EXPECT_EQ(s.setup, setups[i]);
        EXPECT_EQ(s.flag_setup, 0);
        EXPECT_EQ(s.ep, 0x80);
        EXPECT_EQ(c.ep, 0x80);
        EXPECT_EQ(s.dev, 9);
        EXPECT_EQ(s.bus, 2u);
        EXPECT_EQ(s.sec, 0u);
        EXPECT_EQ(s.usec, 500'000u);
        EXPECT_EQ(c.status, 0);
        EXPECT_EQ(c.length, answers[i].size());
        EXPECT_EQ(c.data, answers[i]);
    }
    // Distinct ids for distinct requests.
    EXPECT_NE(r[0].id, r[2].id);
    EXPECT_NE(r[2].id, r[4].id);
}

} // namespace
} // namespace usbsim
