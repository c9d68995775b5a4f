// The notification reader: registration counts, delivery of every message to every registered
// child (the extra-control child included), re-arming from the completion, the stop and the
// restart, a device without a notification pipe, a failed read, surprise removal with the read
// outstanding, and the release that must not delete the request while it is out.
#include <string>
#include <thread>
#include <vector>

#include "notify_fixture.h"

namespace {

using cdc_test::Bytes;
using cdc_test::NotifySink;
using cdc_test::NotifyTest;
using cdc_test::serial_state;

const std::string kSet = "usb_cdc_set_notify_cb: ";
const std::string kDone = "usb_cdc_interrupt_read_complete: ";

TEST_F(NotifyTest, EveryRegisteredChildReceivesEveryMessage) {
    start(/*ext_ctrl=*/true);
    ASSERT_EQ(kids_.size(), 2u);
    NotifySink a, b;

    size_t m = mark();
    EXPECT_TRUE(buses_[0].cdc_set_notify_cb(child(0), &a, NotifySink::callback));
    EXPECT_EQ(usb_ctx()->notify_ref_count, 1);
    EXPECT_EQ(read_state(), USB_NOTIFY_READ_OUT);
    EXPECT_TRUE(buses_[1].cdc_set_notify_cb(child(1), &b, NotifySink::callback));
    EXPECT_EQ(usb_ctx()->notify_ref_count, 2);
    std::vector<std::string> lines = lines_since(m);
    EXPECT_TRUE(in_order(
        lines, {kSet + "entered, set cb for cdc_dev " + cdc_test::ptr_text(child(0)) + "\n",
                "usb_interrupt_pipe_start_cont_reader: Entered\n",
                kSet + "notify_cb already initialized, ref_count = 2\n"}));
    // The second registration starts nothing.
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "usb_interrupt_pipe_start_cont_reader: Entered\n"),
        1);

    m = mark();
    raise(serial_state(0x03));
    raise(serial_state(0x01));
    for (NotifySink* s : {&a, &b}) {
        ASSERT_EQ(s->count(), 2u);
        EXPECT_EQ(s->messages[0], serial_state(0x03));
        EXPECT_EQ(s->messages[1], serial_state(0x01));
    }
    // One buffer, the request's own, for every child and every message.
    EXPECT_EQ(a.buffers[0], b.buffers[0]);
    EXPECT_EQ(a.buffers[0], a.buffers[1]);
    EXPECT_EQ(count_logged(kDone + "bytes_transferred a\n"), 2u);
    // Re-armed after each message: one read is out again.
    EXPECT_EQ(read_state(), USB_NOTIFY_READ_OUT);
    EXPECT_EQ(device_->pending(cdc_test::kNotifyEp), 1u);
}

TEST_F(NotifyTest, LastWithdrawalCancelsTheReadAndARegistrationRestartsIt) {
    start(true);
    NotifySink a, b;
    ASSERT_TRUE(buses_[0].cdc_set_notify_cb(child(0), &a, NotifySink::callback));
    ASSERT_TRUE(buses_[1].cdc_set_notify_cb(child(1), &b, NotifySink::callback));

    // The first withdrawal only counts down.
    EXPECT_TRUE(buses_[1].cdc_set_notify_cb(child(1), nullptr, nullptr));
    EXPECT_EQ(usb_ctx()->notify_ref_count, 1);
    EXPECT_EQ(read_state(), USB_NOTIFY_READ_OUT);

    size_t m = mark();
    EXPECT_TRUE(buses_[0].cdc_set_notify_cb(child(0), nullptr, nullptr));
    ASSERT_TRUE(wait_reader_idle());
    EXPECT_TRUE(
        in_order(lines_since(m),
                 {kSet + "entered, un-set cb for cdc_dev " + cdc_test::ptr_text(child(0)) + "\n",
                  kDone + "bytes_transferred 0\n",
                  kDone + "interrupt reader ended with status 0xc0000120\n"}));
    EXPECT_EQ(usb_ctx()->notify_ref_count, 0);
    EXPECT_EQ(read_state(), USB_NOTIFY_READ_IDLE);
    EXPECT_EQ(device_->pending(cdc_test::kNotifyEp), 0u);
    EXPECT_EQ(usb_ctx()->notify_stop, 0);

    // A withdrawal at count 0 changes nothing.
    m = mark();
    EXPECT_TRUE(buses_[0].cdc_set_notify_cb(child(0), nullptr, nullptr));
    EXPECT_EQ(usb_ctx()->notify_ref_count, 0);
    for (const std::string& l : lines_since(m))
        EXPECT_EQ(l.find("usb_interrupt_pipe_stop_cont_reader"), std::string::npos) << l;

    // Registering again restarts the reader; only registered children receive.
    ASSERT_TRUE(buses_[0].cdc_set_notify_cb(child(0), &a, NotifySink::callback));
    raise(serial_state(0x02));
    ASSERT_EQ(a.count(), 1u);
    EXPECT_EQ(a.messages[0], serial_state(0x02));
    EXPECT_EQ(b.count(), 0u);
    EXPECT_TRUE(buses_[0].cdc_set_notify_cb(child(0), nullptr, nullptr));
}

TEST_F(NotifyTest, CallbackWithoutContextCountsAsWithdrawal) {
    start();
    NotifySink a;
    EXPECT_TRUE(buses_[0].cdc_set_notify_cb(child(0), nullptr, NotifySink::callback));
    EXPECT_EQ(usb_ctx()->notify_ref_count, 0);
    EXPECT_EQ(read_state(), USB_NOTIFY_READ_IDLE);
    EXPECT_EQ(device_->pending(cdc_test::kNotifyEp), 0u);
}

TEST_F(NotifyTest, DeviceWithoutNotificationPipeRefusesRegistration) {
    start(false, 4, cdc_test::vendor_config());
    NotifySink a;
    size_t m = mark();
    EXPECT_FALSE(buses_[0].cdc_set_notify_cb(child(0), &a, NotifySink::callback));
    EXPECT_TRUE(in_order(lines_since(m), {kSet + "pipe_comm_notify is not present\n"}));
    EXPECT_EQ(usb_ctx()->notify_ref_count, 0);
    EXPECT_EQ(usb_ctx()->notify_request, nullptr);
}

TEST_F(NotifyTest, DisconnectedChildIsRefused) {
    start();
    NotifySink a;
    CDC_DEVICE_CONTEXT* c = child_ctx(kids_[0]);
    WDFDEVICE saved = c->usb_device;
    c->usb_device = nullptr;
    size_t m = mark();
    EXPECT_FALSE(buses_[0].cdc_set_notify_cb(child(0), &a, NotifySink::callback));
    c->usb_device = saved;
    EXPECT_TRUE(in_order(lines_since(m), {kSet + "the USB device is disconnected\n"}));
    EXPECT_EQ(usb_ctx()->notify_ref_count, 0);
}

TEST_F(NotifyTest, StalledReadEndsTheReaderWithoutCallingAnyone) {
    start();
    NotifySink a;
    ASSERT_TRUE(buses_[0].cdc_set_notify_cb(child(0), &a, NotifySink::callback));
    size_t m = mark();
    ASSERT_TRUE(device_->set_halt(cdc_test::kNotifyEp, true).ok());
    device_->endpoint_ready(cdc_test::kNotifyEp);
    platform::flush_usb_completions();
    EXPECT_EQ(a.count(), 0u);
    EXPECT_EQ(usb_ctx()->notify_ref_count, 0);
    EXPECT_EQ(read_state(), USB_NOTIFY_READ_IDLE);
    bool ended = false;
    for (const std::string& l : lines_since(m))
        ended |= l.rfind(kDone + "interrupt reader ended with status 0x", 0) == 0;
    EXPECT_TRUE(ended);
    // The request was re-created for the next start, which works again once the halt is gone.
    ASSERT_TRUE(device_->set_halt(cdc_test::kNotifyEp, false).ok());
    ASSERT_TRUE(buses_[0].cdc_set_notify_cb(child(0), &a, NotifySink::callback));
    raise(serial_state(0x01));
    EXPECT_EQ(a.count(), 1u);
    EXPECT_TRUE(buses_[0].cdc_set_notify_cb(child(0), nullptr, nullptr));
}

TEST_F(NotifyTest, SurpriseRemovalWithTheReadOutstandingEndsItOnce) {
    start(true);
    NotifySink a, b;
    ASSERT_TRUE(buses_[0].cdc_set_notify_cb(child(0), &a, NotifySink::callback));
    ASSERT_TRUE(buses_[1].cdc_set_notify_cb(child(1), &b, NotifySink::callback));
    ASSERT_EQ(read_state(), USB_NOTIFY_READ_OUT);
    size_t m = mark();
    EXPECT_EQ(platform::unplug_usb_device("1-1"), "");
    platform::flush_usb_completions();
    size_t completions = 0;
    for (const std::string& l : lines_since(m))
        completions += l.rfind(kDone + "bytes_transferred", 0) == 0;
    EXPECT_EQ(completions, 1u);
    EXPECT_EQ(a.count(), 0u);
    EXPECT_EQ(b.count(), 0u);
    // Teardown checks that nothing is left alive and the verifier saw nothing.
}

// Release while the read runs: the request is freed only after the read has ended.
TEST_F(NotifyTest, StopWhileTheReadRunsFreesTheRequestAfterItEnds) {
    start();
    NotifySink a;
    ASSERT_TRUE(buses_[0].cdc_set_notify_cb(child(0), &a, NotifySink::callback));
    ASSERT_EQ(read_state(), USB_NOTIFY_READ_OUT);
    size_t m = mark();
    ASSERT_EQ(pnp().stop_node(node_), STATUS_SUCCESS);
    EXPECT_TRUE(
        in_order(lines_since(m), {kDone + "interrupt reader ended with status 0xc0000120\n"}));
    EXPECT_EQ(usb_ctx()->notify_request, nullptr);
    EXPECT_EQ(usb_ctx()->notify_request_rec, nullptr);
    EXPECT_EQ(read_state(), USB_NOTIFY_READ_IDLE);

    // A new start makes a new request and the reader runs again.
    ASSERT_EQ(pnp().start_node(node_), STATUS_SUCCESS);
    kids_ = children(node_);
    ASSERT_FALSE(kids_.empty());
    CDC_BUS_INTERFACE bus;
    cdc_bus_interface_fill(kids_[0]->device->wdf(), &bus);
    ASSERT_TRUE(bus.cdc_set_notify_cb(bus.Context, &a, NotifySink::callback));
    raise(serial_state(0x02));
    EXPECT_EQ(a.count(), 1u);
}

// A registration racing a stop whose cancel found nothing to cancel must not send the request
// a second time while it is out.
TEST_F(NotifyTest, StartWhileTheReadIsOutSendsNothing) {
    start();
    NotifySink a;
    ASSERT_TRUE(buses_[0].cdc_set_notify_cb(child(0), &a, NotifySink::callback));
    EXPECT_EQ(usb_interrupt_pipe_start_cont_reader(usb_ctx()), STATUS_SUCCESS);
    EXPECT_EQ(device_->pending(cdc_test::kNotifyEp), 1u);
    raise(serial_state(0x01));
    EXPECT_EQ(a.count(), 1u);
    EXPECT_TRUE(buses_[0].cdc_set_notify_cb(child(0), nullptr, nullptr));
}

TEST_F(NotifyTest, ReaderWithoutRequestIsNotReady) {
    start();
    DEVICE_CONTEXT* c = usb_ctx();
    WdfSpinLockAcquire(c->notify_lock);
    usb_request* saved = c->notify_request_rec;
    c->notify_request_rec = nullptr;
    WdfSpinLockRelease(c->notify_lock);
    size_t m = mark();
    NotifySink a;
    EXPECT_TRUE(buses_[0].cdc_set_notify_cb(child(0), &a, NotifySink::callback));
    EXPECT_EQ(usb_ctx()->notify_ref_count, 1);
    EXPECT_TRUE(buses_[0].cdc_set_notify_cb(child(0), nullptr, nullptr));
    EXPECT_TRUE(in_order(lines_since(m), {"usb_interrupt_pipe_start_cont_reader: not ready\n",
                                          "usb_interrupt_pipe_stop_cont_reader: not ready\n"}));
    EXPECT_EQ(device_->pending(cdc_test::kNotifyEp), 0u);
    WdfSpinLockAcquire(c->notify_lock);
    c->notify_request_rec = saved;
    WdfSpinLockRelease(c->notify_lock);
}

// Fault injection through the framework calls of the start: the registration stands, the
// failure is reported by the send's lines, and the reader stays idle until the count is 0 again.
struct SendFault {
    const char* api;
    std::vector<std::string> lines;
};

class NotifySendFaultTest : public NotifyTest, public ::testing::WithParamInterface<SendFault> {};

TEST_P(NotifySendFaultTest, FailedSendLeavesTheReaderIdle) {
    start();
    NotifySink a;
    platform::fault_inject(GetParam().api, 1, STATUS_INSUFFICIENT_RESOURCES);
    size_t m = mark();
    EXPECT_TRUE(buses_[0].cdc_set_notify_cb(child(0), &a, NotifySink::callback));
    platform::faults_clear();
    EXPECT_TRUE(in_order(lines_since(m), GetParam().lines));
    EXPECT_EQ(usb_ctx()->notify_ref_count, 1);
    EXPECT_EQ(read_state(), USB_NOTIFY_READ_IDLE);
    EXPECT_EQ(device_->pending(cdc_test::kNotifyEp), 0u);
    // Withdraw and register again: the reader starts.
    EXPECT_TRUE(buses_[0].cdc_set_notify_cb(child(0), nullptr, nullptr));
    EXPECT_EQ(usb_ctx()->notify_ref_count, 0);
    ASSERT_TRUE(buses_[0].cdc_set_notify_cb(child(0), &a, NotifySink::callback));
    raise(serial_state(0x01));
    EXPECT_EQ(a.count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, NotifySendFaultTest,
    ::testing::Values(
        SendFault{"WdfUsbTargetPipeFormatRequestForRead",
                  {"usb_request_prepare_for_io: WdfUsbTargetPipeFormatRequest failed c000009a\n",
                   "usb_read_write: failed preparing request for read\n"}},
        SendFault{"WdfRequestSend",
                  {"usb_request_send: WdfRequestSend failed c000009a, ep 81\n",
                   "usb_read_write: failed sending read request\n"}}));

// A re-created request after a failed read: its creation fails, so the next start has no
// request and says it is not ready.
TEST_F(NotifyTest, FailedRecreationAfterAFailedReadLeavesTheReaderNotReady) {
    start();
    NotifySink a;
    ASSERT_TRUE(buses_[0].cdc_set_notify_cb(child(0), &a, NotifySink::callback));
    platform::fault_inject("WdfRequestCreate", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(buses_[0].cdc_set_notify_cb(child(0), nullptr, nullptr));
    ASSERT_TRUE(wait_reader_idle());
    platform::faults_clear();
    EXPECT_EQ(usb_ctx()->notify_request_rec->request, nullptr);
    size_t m = mark();
    EXPECT_TRUE(buses_[0].cdc_set_notify_cb(child(0), &a, NotifySink::callback));
    EXPECT_TRUE(in_order(lines_since(m), {"usb_interrupt_pipe_start_cont_reader: not ready\n"}));
}

// Several children registering, withdrawing and receiving at once (the tsan preset runs this
// with the completion thread delivering meanwhile).
TEST_F(NotifyTest, ConcurrentRegistrationsAndDeliveries) {
    start(true, 2);
    NotifySink a, b;
    std::atomic<bool> go{false};
    auto churn = [&](size_t i, NotifySink* s) {
        while (!go.load())
            std::this_thread::yield();
        for (int k = 0; k < 50; ++k) {
            (void)buses_[i].cdc_set_notify_cb(child(i), s, NotifySink::callback);
            (void)buses_[i].cdc_set_notify_cb(child(i), nullptr, nullptr);
        }
    };
    std::thread t0(churn, 0, &a), t1(churn, 1, &b);
    std::thread raiser([&] {
        while (!go.load())
            std::this_thread::yield();
        for (int k = 0; k < 50; ++k) {
            model_->queue(serial_state(static_cast<uint8_t>(k)));
            device_->endpoint_ready(cdc_test::kNotifyEp);
        }
    });
    go = true;
    t0.join();
    t1.join();
    raiser.join();
    platform::flush_usb_completions();
    // Whatever interleaving: the reader is not left half-stopped with the request out twice,
    // and stopping the device frees it (teardown checks no leaks, no verifier report).
    EXPECT_LE(device_->pending(cdc_test::kNotifyEp), 1u);
    ASSERT_EQ(pnp().stop_node(node_), STATUS_SUCCESS);
    EXPECT_EQ(usb_ctx()->notify_request, nullptr);
}

} // namespace
