// A port reset on the virtual bus: the device goes back to its default state, what was pending
// ends cancelled, the hub gives it its address again (on the trace), and the controller refuses
// ports it does not have. Restoring the configuration is the job of the stack above.
#include <gtest/gtest.h>

#include <vector>

#include "usbsim/builder.h"
#include "usbsim/host.h"

namespace usbsim {
namespace {

// Interface 0 with bulk IN 0x81; the behaviour NAKs every IN token and counts the configuration
// changes it hears.
class Watcher : public DeviceBehavior {
  public:
    void on_configuration_changed(Device&, uint8_t value) override { values.push_back(value); }
    std::vector<uint8_t> values;
};

std::shared_ptr<Device> make_device(std::shared_ptr<DeviceBehavior> behavior) {
    return std::make_shared<Device>(
        DescriptorSet::from_bytes(device_desc({.bDeviceClass = 0xFF}),
                                  {config({interface_desc(0, 0, 0xFF, 0, 0, 1),
                                           endpoint(0x81, EndpointType::Bulk, 64, 0)})}),
        std::move(behavior));
}

struct Sub {
    Transfer t;
    Bytes data;
    int done = 0;
    static void on_done(Transfer&, void* c) { ++static_cast<Sub*>(c)->done; }
    Sub(uint8_t ep, EndpointType type, size_t n) : data(n) {
        t.endpoint = ep;
        t.type = type;
        t.buffer = data;
        t.done = on_done;
        t.context = this;
    }
};

TEST(PortReset, TheDeviceGetsItsAddressBackUnconfiguredAndItsTransfersEndCancelled) {
    HostController host;
    auto watcher = std::make_shared<Watcher>();
    auto device = make_device(watcher);
    ASSERT_TRUE(host.plug("1-1", make_device({}), Speed::Full)); // takes address 1
    const auto address = host.plug("1-2", device, Speed::Full);
    ASSERT_TRUE(address);
    ASSERT_TRUE(device->control({0x00, request::kSetConfiguration, 1, 0, 0}, {}).acked());
    Sub read(0x81, EndpointType::Bulk, 64);
    device->submit(read.t);
    ASSERT_EQ(read.t.status, TransferStatus::Pending); // NAKed

    const uint64_t before = host.trace().record_count();
    const auto again = host.reset_port("1-2");
    ASSERT_TRUE(again) << again.reason();
    EXPECT_EQ(*again, *address);
    EXPECT_EQ(device->address(), *address);
    EXPECT_EQ(device->configuration_value(), 0);
    EXPECT_EQ(read.done, 1);
    EXPECT_EQ(read.t.status, TransferStatus::Cancelled);
    EXPECT_EQ(watcher->values, (std::vector<uint8_t>{1, 0}));
    // The trace: the cancelled read's completion, then SET_ADDRESS with the old address.
    std::vector<WireTrace::Entry> records;
    for (const auto& e : host.trace().recent())
        if (e.record.sequence > before)
            records.push_back(e);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].record.status, TransferStatus::Cancelled);
    EXPECT_TRUE(records[1].record.has_setup);
    EXPECT_EQ(SetupPacket::parse(records[1].record.setup).bRequest, request::kSetAddress);
    EXPECT_EQ(SetupPacket::parse(records[1].record.setup).wValue, *address);
    EXPECT_EQ(records[1].record.address, 0); // sent to the default address
    // The endpoint is gone until the configuration comes back.
    Sub early(0x81, EndpointType::Bulk, 64);
    device->submit(early.t);
    EXPECT_EQ(early.t.status, TransferStatus::Stalled);
}

TEST(PortReset, AnEmptyPortOrABadPathIsRefused) {
    HostController host;
    EXPECT_EQ(host.reset_port("1-4").reason(), "no device at port 1-4");
    EXPECT_EQ(host.reset_port("2-1").reason(), "port 2-1 is not on bus 1");
}

TEST(PortReset, ABusResetOfADetachedDeviceDoesNothing) {
    auto watcher = std::make_shared<Watcher>();
    auto device = make_device(watcher);
    device->bus_reset();
    EXPECT_FALSE(device->connected());
    EXPECT_TRUE(watcher->values.empty());
}

} // namespace
} // namespace usbsim
