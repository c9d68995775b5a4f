// The device models: framing by short packets, notifications on demand, the class requests
// they answer, and the scripts tests drive them with (stall, NAK, delay, drop).
#include <gtest/gtest.h>

#include "usbsim/builder.h"
#include "usbsim/models.h"

namespace usbsim {
namespace {

// An ACM-like device: interrupt IN 0x82 (8 bytes) on interface 0, bulk 0x04/0x83 on
// interface 1.
DescriptorSet serial_device(uint16_t bulk_max = 64) {
    return DescriptorSet::from_bytes(
        device_desc({.bDeviceClass = 0x02}),
        {config({interface_desc(0, 0, 0x02, 0x02, 0x01, 1), cdc_header(), cdc_union(0, 1),
                 endpoint(0x82, EndpointType::Interrupt, 8, 16),
                 interface_desc(1, 0, 0x0A, 0, 0, 2),
                 endpoint(0x04, EndpointType::Bulk, bulk_max, 0),
                 endpoint(0x83, EndpointType::Bulk, bulk_max, 0)})});
}

// An ECM-like device: data interface 1 has its bulk pair only in setting 1.
DescriptorSet ecm_device() {
    return DescriptorSet::from_bytes(
        device_desc({.bDeviceClass = 0x02}),
        {config({interface_desc(0, 0, 0x02, 0x06, 0, 1), cdc_header(), cdc_union(0, 1),
                 cdc_ether(4), endpoint(0x81, EndpointType::Interrupt, 16, 8),
                 interface_desc(1, 0, 0x0A, 0, 0, 0), interface_desc(1, 1, 0x0A, 0, 0, 2),
                 endpoint(0x82, EndpointType::Bulk, 64, 0),
                 endpoint(0x01, EndpointType::Bulk, 64, 0)})});
}

SetupPacket std_out(uint8_t request, uint16_t value, uint16_t index = 0) {
    return SetupPacket{0x00, request, value, index, 0};
}

struct Sub {
    Transfer t;
    Bytes data;
    int done = 0;
    static void on_done(Transfer&, void* c) { ++static_cast<Sub*>(c)->done; }
    Sub(uint8_t ep, EndpointType type, Bytes bytes) : data(std::move(bytes)) {
        t.endpoint = ep;
        t.type = type;
        t.buffer = data;
        t.done = on_done;
        t.context = this;
    }
};

class ModelTest : public ::testing::Test {
  protected:
    template <class M> std::shared_ptr<M> plug(DescriptorSet set, std::shared_ptr<M> model) {
        device_ = std::make_shared<Device>(std::move(set), model);
        EXPECT_TRUE(device_->connect(Speed::Full, &trace_, 1));
        EXPECT_TRUE(device_->control(std_out(request::kSetAddress, 5), {}).acked());
        EXPECT_TRUE(device_->control(std_out(request::kSetConfiguration, 1), {}).acked());
        return model;
    }
    // Sends OUT data as one transfer, and a ZLP after it when asked.
    void send(uint8_t ep, size_t n, bool zlp = false) {
        Bytes data(n);
        for (size_t i = 0; i < n; ++i)
            data[i] = static_cast<uint8_t>(i);
        Sub s(ep, EndpointType::Bulk, std::move(data));
        device_->submit(s.t);
        EXPECT_EQ(s.t.status, TransferStatus::Completed);
        if (zlp) {
            Sub z(ep, EndpointType::Bulk, {});
            device_->submit(z.t);
            EXPECT_EQ(z.t.status, TransferStatus::Completed);
        }
    }
    // Reads one IN transfer with room for n bytes; returns the bytes (status in *status).
    Bytes read(uint8_t ep, size_t n, EndpointType type = EndpointType::Bulk,
               TransferStatus* status = nullptr) {
        Sub s(ep, type, Bytes(n));
        device_->submit(s.t);
        if (s.t.status == TransferStatus::Pending) {
            EXPECT_TRUE(device_->cancel(s.t));
        }
        if (status != nullptr)
            *status = s.t.status;
        EXPECT_EQ(s.done, 1);
        s.data.resize(s.t.actual);
        return s.data;
    }

    WireTrace trace_{1};
    std::shared_ptr<Device> device_;
};

// Messages end on a short packet or a ZLP: without the ZLP a full-packet message merges with
// the next one, which is how a missing ZLP shows.
TEST_F(ModelTest, FramesMessagesByShortPackets) {
    struct Case {
        const char* what;
        size_t first;
        bool zlp;
        size_t expect_first_message;
    } cases[] = {
        {"one packet with its ZLP stays one message", 64, true, 64},
        {"two packets with their ZLP", 128, true, 128},
        {"one byte short ends itself", 63, false, 63},
        {"one byte over ends itself", 65, false, 65},
        {"one packet without ZLP merges with the next write", 64, false, 64 + 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto model = plug(serial_device(), std::make_shared<SerialModel>());
        send(0x04, c.first, c.zlp);
        send(0x04, 10);
        EXPECT_EQ(read(0x83, 4096).size(), c.expect_first_message);
        device_->disconnect();
    }
}

TEST_F(ModelTest, ZeroLengthWriteIsAnEmptyMessageEchoedAsAZlp) {
    auto model = plug(serial_device(), std::make_shared<SerialModel>());
    send(0x04, 0);
    EXPECT_EQ(model->messages(), 1u);
    TransferStatus st;
    EXPECT_TRUE(read(0x83, 64, EndpointType::Bulk, &st).empty());
    EXPECT_EQ(st, TransferStatus::Completed);
    EXPECT_EQ(trace_.totals(5, 0x83).zero_length_packets, 1u);
}

// High speed: 512-byte packets, the same rule.
TEST_F(ModelTest, HighSpeedPacketsFrameTheSameWay) {
    auto model = plug(serial_device(512), std::make_shared<SerialModel>());
    send(0x04, 512, false);
    send(0x04, 100);
    EXPECT_EQ(read(0x83, 2048).size(), 612u);
    send(0x04, 1024, true);
    EXPECT_EQ(read(0x83, 2048).size(), 1024u);
}

TEST_F(ModelTest, SerialStateOnDemandReachesTheInterruptEndpoint) {
    auto model = plug(serial_device(), std::make_shared<SerialModel>());
    EXPECT_EQ(model->notify_endpoint(), 0x82);
    ASSERT_TRUE(model->send_serial_state(cdc::kStateDcd | cdc::kStateRing));
    // 10 bytes on an 8-byte endpoint: 8 then a short 2; one transfer of 16 takes it whole.
    Bytes m = read(0x82, 16, EndpointType::Interrupt);
    EXPECT_EQ(m, (Bytes{0xA1, 0x20, 0, 0, 0, 0, 2, 0, 0x09, 0x00}));
    EXPECT_EQ(model->notifications_sent(), 1u);
    // Nothing else queued: the next read stays pending (cancelled by the helper).
    TransferStatus st;
    EXPECT_TRUE(read(0x82, 16, EndpointType::Interrupt, &st).empty());
    EXPECT_EQ(st, TransferStatus::Cancelled);
}

TEST_F(ModelTest, SerialModelAnswersLineCodingAndControlLineState) {
    auto model = plug(serial_device(), std::make_shared<SerialModel>());
    Bytes coding{0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08}; // 115200 8N1
    EXPECT_TRUE(device_->control(SetupPacket{0x21, cdc::kSetLineCoding, 0, 0, 7}, coding).acked());
    Bytes back(7);
    EXPECT_EQ(device_->control(SetupPacket{0xA1, cdc::kGetLineCoding, 0, 0, 7}, back),
              ControlResult::ack(7));
    EXPECT_EQ(back, coding);
    EXPECT_TRUE(
        device_->control(SetupPacket{0x21, cdc::kSetControlLineState, 3, 0, 0}, {}).acked());
    EXPECT_EQ(model->control_line_state(), 3);
    EXPECT_TRUE(device_->control(SetupPacket{0x21, 0x7F, 0, 0, 0}, {}).stalled());
}

// ECM: the data endpoints exist in setting 1 only; selecting it brings the link notifications.
TEST_F(ModelTest, EcmEchoesOnSettingOneAndReportsTheLink) {
    auto model = plug(ecm_device(), std::make_shared<EcmModel>(0, 1, 12'000'000));
    EXPECT_EQ(model->notifications_queued(), 0u);
    Sub early(0x01, EndpointType::Bulk, Bytes(10));
    device_->submit(early.t);
    EXPECT_EQ(early.t.status, TransferStatus::Stalled); // no such endpoint in setting 0
    EXPECT_TRUE(device_->control(SetupPacket{0x01, request::kSetInterface, 1, 1, 0}, {}).acked());
    EXPECT_EQ(read(0x81, 16, EndpointType::Interrupt), cdc::network_connection(0, true));
    // 16 bytes on a 16-byte interrupt endpoint: one full packet ends it, no ZLP follows.
    EXPECT_EQ(read(0x81, 16, EndpointType::Interrupt),
              cdc::connection_speed_change(0, 12'000'000, 12'000'000));
    EXPECT_EQ(model->notifications_sent(), 2u);
    send(0x01, 70);
    EXPECT_EQ(read(0x82, 2048).size(), 70u);
}

TEST_F(ModelTest, EemCountsMalformedMessagesAndStillEchoesThem) {
    auto model = plug(serial_device(), std::make_shared<EemModel>());
    // A data packet of 6: header 0x0006, then 6 bytes.
    Sub good(0x04, EndpointType::Bulk, Bytes{6, 0, 1, 2, 3, 4, 5, 6});
    device_->submit(good.t);
    Sub bad(0x04, EndpointType::Bulk, Bytes{20, 0, 1, 2}); // claims 20 bytes, carries 2
    device_->submit(bad.t);
    EXPECT_EQ(model->malformed(), 1u);
    EXPECT_EQ(read(0x83, 64).size(), 8u);
    EXPECT_EQ(read(0x83, 64).size(), 4u);
}

TEST_F(ModelTest, DfuAnswersStatusStateAndDetach) {
    auto model = plug(DescriptorSet::from_bytes(device_desc({}),
                                                {config({interface_desc(0, 0, 0xFE, 0x01, 0x02, 0),
                                                         dfu_functional(0x0B, 255, 2048)})}),
                      std::make_shared<DfuModel>());
    Bytes status(6, 0xFF);
    EXPECT_EQ(device_->control(SetupPacket{0xA1, 3, 0, 0, 6}, status), ControlResult::ack(6));
    EXPECT_EQ(status, Bytes(6, 0));
    Bytes state(1, 0xFF);
    EXPECT_EQ(device_->control(SetupPacket{0xA1, 5, 0, 0, 1}, state), ControlResult::ack(1));
    EXPECT_EQ(state[0], 0);
    EXPECT_TRUE(device_->control(SetupPacket{0x21, 0, 1000, 0, 0}, {}).acked());
    EXPECT_EQ(model->detaches(), 1u);
    EXPECT_FALSE(model->notify({1, 2})); // no interrupt endpoint to carry it
}

// ---- Scripts ----------------------------------------------------------------------------------

TEST_F(ModelTest, ScriptedStallHaltsTheEndpointOnce) {
    auto model = plug(serial_device(), std::make_shared<SerialModel>());
    model->stall_next(0x04);
    Sub s(0x04, EndpointType::Bulk, Bytes(10));
    device_->submit(s.t);
    EXPECT_EQ(s.t.status, TransferStatus::Stalled);
    EXPECT_TRUE(device_->halted(0x04));
    device_->reset_endpoint(0x04);
    send(0x04, 10); // answered again
    EXPECT_EQ(read(0x83, 64).size(), 10u);
}

TEST_F(ModelTest, HeldEndpointNaksUntilReleased) {
    auto model = plug(serial_device(), std::make_shared<SerialModel>());
    model->hold(0x04, true);
    Sub s(0x04, EndpointType::Bulk, Bytes(10));
    device_->submit(s.t);
    EXPECT_EQ(s.t.status, TransferStatus::Pending);
    EXPECT_GT(trace_.totals(5, 0x04).naks, 0u);
    model->hold(0x04, false);
    EXPECT_EQ(s.t.status, TransferStatus::Completed);
    EXPECT_EQ(s.done, 1);
}

// A delay NAKs a fixed number of tokens: each host poll (endpoint_ready) is one.
TEST_F(ModelTest, DelayNaksTheNextTokensThenAnswers) {
    auto model = plug(serial_device(), std::make_shared<SerialModel>());
    model->delay_next(0x04, 3);
    Sub s(0x04, EndpointType::Bulk, Bytes(10));
    device_->submit(s.t);          // token 1
    device_->endpoint_ready(0x04); // token 2
    device_->endpoint_ready(0x04); // token 3
    EXPECT_EQ(s.t.status, TransferStatus::Pending);
    device_->endpoint_ready(0x04);
    EXPECT_EQ(s.t.status, TransferStatus::Completed);
    EXPECT_EQ(trace_.totals(5, 0x04).naks, 3u);
}

// Dropping the connection at the Nth packet ends every outstanding transfer with DeviceGone,
// each exactly once.
TEST_F(ModelTest, DropAtNthPacketDisconnectsWithTransfersOutstanding) {
    auto model = plug(serial_device(), std::make_shared<SerialModel>());
    Sub in(0x83, EndpointType::Bulk, Bytes(64)); // pending: nothing to send yet
    device_->submit(in.t);
    Sub note(0x82, EndpointType::Interrupt, Bytes(16));
    device_->submit(note.t);
    model->drop_connection_at(3); // the third OUT packet of the write below
    Sub out(0x04, EndpointType::Bulk, Bytes(200));
    device_->submit(out.t);
    EXPECT_FALSE(device_->connected());
    for (Sub* s : {&in, &note, &out}) {
        EXPECT_EQ(s->t.status, TransferStatus::DeviceGone);
        EXPECT_EQ(s->done, 1);
    }
    EXPECT_EQ(out.t.actual, 128u); // two packets went before the cable was pulled
}

} // namespace
} // namespace usbsim
