// The virtual host controller: ports, addresses, topology rules, traits, concurrency.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "usbsim/builder.h"
#include "usbsim/host.h"

namespace usbsim {
namespace {

std::shared_ptr<Device> make_device(uint8_t device_class = 0xFF, uint8_t attributes = 0x80) {
    return std::make_shared<Device>(DescriptorSet::from_bytes(
        device_desc({.bDeviceClass = device_class}),
        {config({.bmAttributes = attributes}, {interface_desc(0, 0, 0xFF, 0, 0, 0)})}));
}

TEST(HostController, PlugAttachesAndAddressesTheDevice) {
    HostController host;
    auto dev = make_device();
    const auto a = host.plug("1-2", dev, Speed::High);
    ASSERT_TRUE(a) << a.reason();
    EXPECT_EQ(*a, 1);
    EXPECT_TRUE(dev->connected());
    EXPECT_EQ(dev->address(), 1);
    EXPECT_EQ(dev->speed(), Speed::High);
    EXPECT_EQ(host.device_at("1-2"), dev);
    const auto info = host.port("1-2");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->path.str(), "1-2");
    EXPECT_EQ(info->address, 1);
    EXPECT_EQ(host.device_at("1-3"), nullptr);
}

TEST(HostController, RefusesBadPlugs) {
    HostController host;
    auto dev = make_device();
    ASSERT_TRUE(host.plug("1-2", dev, Speed::Full));
    EXPECT_EQ(host.plug("1-2", make_device(), Speed::Full).reason(),
              "port 1-2 is occupied (address 1)");
    EXPECT_EQ(host.plug("1-3", dev, Speed::Full).reason(),
              "the device for 1-3 is already plugged into a port");
    EXPECT_EQ(host.plug("2-1", make_device(), Speed::Full).reason(), "port 2-1 is not on bus 1");
    EXPECT_EQ(host.plug("1-3", nullptr, Speed::Full).reason(), "no device to plug at 1-3");
    const auto bad = host.plug("1-x", make_device(), Speed::Full);
    EXPECT_EQ(bad.reason().rfind("malformed port path \"1-x\"", 0), 0u) << bad.reason();
    // Refusals left nothing behind.
    EXPECT_EQ(host.ports().size(), 1u);
    EXPECT_EQ(host.device_at("1-3"), nullptr);
}

TEST(HostController, UnplugDetachesAndAddressesAreNotReusedAtOnce) {
    HostController host;
    auto first = make_device();
    ASSERT_EQ(*host.plug("1-1", first, Speed::Full), 1);
    ASSERT_EQ(*host.plug("1-2", make_device(), Speed::Full), 2);
    const auto removed = host.unplug("1-1");
    ASSERT_TRUE(removed) << removed.reason();
    ASSERT_EQ(removed->size(), 1u);
    EXPECT_EQ((*removed)[0].device, first);
    EXPECT_FALSE(first->connected());
    EXPECT_EQ(host.device_at("1-1"), nullptr);
    EXPECT_EQ(host.unplug("1-1").reason(), "no device at port 1-1");
    // The next device gets a fresh address, and a replugged device starts over.
    EXPECT_EQ(*host.plug("1-3", make_device(), Speed::Full), 3);
    EXPECT_EQ(*host.plug("1-1", first, Speed::Full), 4);
    EXPECT_EQ(first->address(), 4);
}

TEST(HostController, RunsOutOfAddressesAfter127Devices) {
    HostController host;
    for (int port = 1; port <= 127; ++port)
        ASSERT_TRUE(host.plug("1-" + std::to_string(port), make_device(), Speed::Full));
    EXPECT_EQ(host.plug("1-128", make_device(), Speed::Full).reason(),
              "bus 1 has no free address for 1-128");
    ASSERT_TRUE(host.unplug("1-5"));
    // The only free address is handed out, wherever the round robin stands.
    EXPECT_EQ(*host.plug("1-128", make_device(), Speed::Full), 5);
}

TEST(HostController, OnlyAHubHasPortsBelowIt) {
    HostController host;
    ASSERT_TRUE(host.plug("1-2", make_device(), Speed::Full));
    EXPECT_EQ(host.plug("1-2.1", make_device(), Speed::Full).reason(),
              "port 1-2.1 is below 1-2, which is not a hub");

    auto hub = make_device(0x09);
    auto below = make_device();
    auto deeper_hub = make_device(0x09);
    auto deepest = make_device();
    ASSERT_TRUE(host.plug("1-3", hub, Speed::High));
    ASSERT_TRUE(host.plug("1-3.1", deeper_hub, Speed::High));
    ASSERT_TRUE(host.plug("1-3.1.4", deepest, Speed::High));
    ASSERT_TRUE(host.plug("1-3.2", below, Speed::High));

    // Unplugging the hub takes everything below it, deepest first.
    const auto removed = host.unplug("1-3");
    ASSERT_TRUE(removed) << removed.reason();
    std::vector<std::string> order;
    for (const PortInfo& p : *removed)
        order.push_back(p.path.str());
    EXPECT_EQ(order, (std::vector<std::string>{"1-3.1.4", "1-3.1", "1-3.2", "1-3"}));
    for (const auto& d : {hub, below, deeper_hub, deepest})
        EXPECT_FALSE(d->connected());
    EXPECT_EQ(host.ports().size(), 1u);

    // A device below an empty port is fine, but then only a hub can take that port.
    ASSERT_TRUE(host.plug("1-5.1", make_device(), Speed::Full));
    EXPECT_EQ(host.plug("1-5", make_device(), Speed::Full).reason(),
              "a device that is not a hub cannot go to 1-5, which has 1-5.1 below it");
    EXPECT_TRUE(host.plug("1-5", make_device(0x09), Speed::Full));
}

TEST(HostController, TraitsComeFromConfigurationZeroAndThePortSpeed) {
    HostController host;
    ASSERT_TRUE(host.plug("1-1", make_device(0xFF, 0xE0), Speed::High));
    ASSERT_TRUE(host.plug("1-2", make_device(0xFF, 0x80), Speed::Full));
    const auto t1 = host.traits("1-1");
    ASSERT_TRUE(t1) << t1.reason();
    EXPECT_TRUE(t1->self_powered);
    EXPECT_TRUE(t1->remote_wake_capable);
    EXPECT_TRUE(t1->high_speed);
    const auto t2 = host.traits("1-2");
    ASSERT_TRUE(t2);
    EXPECT_FALSE(t2->self_powered);
    EXPECT_FALSE(t2->remote_wake_capable);
    EXPECT_FALSE(t2->high_speed);
    EXPECT_EQ(host.traits("1-3").reason(), "no device at port 1-3");
    // A device without configurations has neither trait.
    const PortTraits none = traits_of(DescriptorSet::from_bytes(device_desc(), {}), Speed::Full);
    EXPECT_FALSE(none.self_powered || none.remote_wake_capable || none.high_speed);
}

TEST(HostController, ConcurrentPlugsOfOneDeviceLetExactlyOneWin) {
    HostController host;
    auto dev = make_device();
    constexpr int kThreads = 8;
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            if (host.plug("1-" + std::to_string(i + 1), dev, Speed::Full))
                ++wins;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(host.ports().size(), 1u);
}

TEST(HostController, ConcurrentPlugsOnDistinctPortsGetDistinctAddresses) {
    HostController host;
    constexpr int kThreads = 8, kPerThread = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const std::string path = "1-" + std::to_string(t + 1) + "." + std::to_string(i + 1);
                EXPECT_TRUE(host.plug(path, make_device(), Speed::Full)) << path;
            }
        });
    for (auto& t : threads)
        t.join();
    const auto ports = host.ports();
    ASSERT_EQ(ports.size(), static_cast<size_t>(kThreads * kPerThread));
    std::set<uint8_t> addresses;
    for (const PortInfo& p : ports) {
        addresses.insert(p.address);
        EXPECT_EQ(p.device->address(), p.address);
    }
    EXPECT_EQ(addresses.size(), ports.size());
}

} // namespace
} // namespace usbsim
