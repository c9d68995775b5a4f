// Once an endpoint has been used, moving data through it allocates nothing: transfers are the
// submitter's storage, queues are linked through them, the trace's ring is preallocated.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "usbsim/builder.h"
#include "usbsim/host.h"

namespace {
thread_local long allocations = 0; // counted on the test's own thread only

void* counted_malloc(std::size_t n) noexcept {
    ++allocations;
    return std::malloc(n == 0 ? 1 : n);
}
} // namespace

// Every replaceable form that pairs with free(), so the sanitizers see matched pairs. (The
// aligned forms keep their own default pair.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
    if (void* p = counted_malloc(n))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    return ::operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return counted_malloc(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return counted_malloc(n);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace usbsim {
namespace {

// Answers every IN token with a short packet; OUT takes everything (the default).
class Source : public DeviceBehavior {
  public:
    PacketResult in_packet(Device&, uint8_t, std::span<uint8_t> packet) override {
        packet[0] = 0x5A;
        return PacketResult::ack(1);
    }
};

TEST(SteadyState, BulkAndControlTransfersAllocateNothing) {
    HostController host(1, 16);
    auto device = std::make_shared<Device>(
        DescriptorSet::from_bytes(
            device_desc(),
            {config({interface_desc(0, 0, 0xFF, 0, 0, 2), endpoint(0x01, EndpointType::Bulk, 64, 0),
                     endpoint(0x81, EndpointType::Bulk, 64, 0)})}),
        std::make_shared<Source>());
    ASSERT_TRUE(host.plug("1-1", device, Speed::Full));
    ASSERT_TRUE(device->control({0x00, request::kSetConfiguration, 1, 0, 0}, {}).acked());

    Bytes out_data(200, 1), in_data(64), stage(18);
    Transfer out, in, control;
    out.endpoint = 0x01;
    out.buffer = out_data;
    in.endpoint = 0x81;
    in.buffer = in_data;
    control.type = EndpointType::Control;
    control.setup = {0x80, request::kGetDescriptor, 0x0100, 0, 18};
    control.buffer = stage;
    auto run_all = [&] {
        device->submit(out);
        device->submit(in);
        device->submit(control);
    };
    run_all(); // first use of each endpoint makes its totals entry
    const long before = allocations;
    ASSERT_GT(before, 0); // the counter sees the set-up's allocations
    for (int i = 0; i < 100; ++i)
        run_all();
    EXPECT_EQ(allocations - before, 0);
    EXPECT_EQ(out.status, TransferStatus::Completed);
    EXPECT_EQ(in.actual, 1u);
    EXPECT_EQ(control.actual, 18u);
    EXPECT_EQ(host.trace().totals(device->address(), 0x01).submits, 101u);
}

} // namespace
} // namespace usbsim
