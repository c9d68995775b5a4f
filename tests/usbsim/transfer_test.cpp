// Transfers on endpoints: outcomes, packetization, babble, cancel against completion, endpoint
// state changes, suspend and wake-up, and the control pipe's queue.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "usbsim/builder.h"
#include "usbsim/device.h"
#include "usbsim/host.h"

namespace usbsim {
namespace {

constexpr uint8_t kIntIn = 0x81;   // interface 0: interrupt IN, 8 bytes, bInterval 10
constexpr uint8_t kBulkOut = 0x02; // interface 1 alt 0: bulk, 64 bytes
constexpr uint8_t kBulkIn = 0x82;
constexpr uint8_t kAltIn = 0x83; // interface 1 alt 1: one bulk IN

DescriptorSet full_speed_set() {
    return DescriptorSet::from_bytes(
        device_desc({.bMaxPacketSize0 = 8}),
        {config({.bmAttributes = 0xA0},
                {interface_desc(0, 0, 0xFF, 0, 0, 1),
                 endpoint(kIntIn, EndpointType::Interrupt, 8, 10),
                 interface_desc(1, 0, 0xFF, 0, 0, 2), endpoint(kBulkOut, EndpointType::Bulk, 64, 0),
                 endpoint(kBulkIn, EndpointType::Bulk, 64, 0), interface_desc(1, 1, 0xFF, 0, 0, 1),
                 endpoint(kAltIn, EndpointType::Bulk, 64, 0)})});
}

// A scripted model: each endpoint answers from its own queue of steps; an empty queue NAKs IN
// and takes OUT. Control requests answer `control_answer`. Every OUT packet is recorded.
class ScriptModel : public DeviceBehavior {
  public:
    struct Step {
        PacketResult result;
        Bytes data; // IN: the packet's bytes (result.length of them are sent)
    };
    void push(uint8_t ep, PacketResult r, Bytes data = {}) {
        std::lock_guard lock(mutex);
        steps[ep].push_back({r, std::move(data)});
    }
    // An IN packet of n bytes, each 0x40 + its index.
    void push_in(uint8_t ep, size_t n) {
        Bytes d(n);
        for (size_t i = 0; i < n; ++i)
            d[i] = static_cast<uint8_t>(0x40 + i);
        push(ep, PacketResult::ack(n), d);
    }
    PacketResult out_packet(Device&, uint8_t ep, std::span<const uint8_t> packet) override {
        std::lock_guard lock(mutex);
        out_sizes.push_back(packet.size());
        auto& q = steps[ep];
        if (q.empty())
            return PacketResult::ack();
        auto s = q.front();
        q.pop_front();
        if (s.result.kind != PacketResult::Kind::Ack)
            out_sizes.pop_back(); // not taken
        return s.result;
    }
    PacketResult in_packet(Device&, uint8_t ep, std::span<uint8_t> packet) override {
        std::lock_guard lock(mutex);
        ++in_tokens;
        auto& q = steps[ep];
        if (q.empty())
            return PacketResult::nak();
        auto s = q.front();
        q.pop_front();
        std::copy_n(s.data.begin(), std::min(s.data.size(), packet.size()), packet.begin());
        return s.result;
    }
    ControlResult control(Device&, const SetupPacket&, std::span<uint8_t> data) override {
        std::lock_guard lock(mutex);
        last_data = data;
        for (size_t i = 0; i < data.size() && i < control_answer.actual; ++i)
            data[i] = static_cast<uint8_t>(0xC0 + i);
        return control_answer;
    }
    std::mutex mutex;
    std::map<uint8_t, std::deque<Step>> steps;
    std::vector<size_t> out_sizes;
    size_t in_tokens = 0;
    ControlResult control_answer = ControlResult::ack(0);
    std::span<uint8_t> last_data; // the data stage of the last class/vendor request
};

// Counts `done` calls and keeps what the transfer said at the time.
struct Completion {
    std::atomic<int> calls{0};
    TransferStatus status = TransferStatus::Pending;
    size_t actual = 0;
    static void done(Transfer& t, void* context) {
        auto* c = static_cast<Completion*>(context);
        c->status = t.status;
        c->actual = t.actual;
        c->calls.fetch_add(1);
    }
};

struct Submission {
    Bytes storage;
    Transfer transfer;
    Completion completion;
    Submission(uint8_t ep, EndpointType type, size_t n, uint8_t fill = 0xA5) : storage(n, fill) {
        transfer.endpoint = ep;
        transfer.type = type;
        transfer.buffer = storage;
        transfer.done = &Completion::done;
        transfer.context = &completion;
    }
    explicit Submission(const SetupPacket& s) : Submission(0, EndpointType::Control, s.wLength) {
        transfer.setup = s;
    }
};

class TransferTest : public ::testing::Test {
  protected:
    void SetUp() override {
        model = std::make_shared<ScriptModel>();
        device = std::make_shared<Device>(full_speed_set(), model);
        ASSERT_TRUE(host.plug("1-1", device, Speed::Full));
        ASSERT_TRUE(device->control({0x00, request::kSetConfiguration, 1, 0, 0}, {}).acked());
    }
    HostController host;
    std::shared_ptr<ScriptModel> model;
    std::shared_ptr<Device> device;
};

// ---- Outcomes ---------------------------------------------------------------------------------

enum class Then : uint8_t { Nothing, Cancel, Abort, Disconnect, FinishControl };

struct OutcomeCase {
    const char* name;
    uint8_t endpoint; // 0: control
    size_t length;
    std::function<void(ScriptModel&)> script;
    Then then;
    TransferStatus status;
    size_t actual;
};

class Outcomes : public TransferTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(Outcomes, EachSubmissionFinishesOnceWithItsStatusAndLength) {
    const OutcomeCase& c = GetParam();
    c.script(*model);
    const EndpointType type = c.endpoint == 0        ? EndpointType::Control
                              : c.endpoint == kIntIn ? EndpointType::Interrupt
                                                     : EndpointType::Bulk;
    const SetupPacket setup{0xC1, 0x01, 0, 0, static_cast<uint16_t>(c.length)};
    auto made = c.endpoint == 0 ? std::make_unique<Submission>(setup)
                                : std::make_unique<Submission>(c.endpoint, type, c.length);
    Submission& s = *made;
    device->submit(s.transfer);
    const bool parked = c.then != Then::Nothing;
    EXPECT_EQ(s.completion.calls.load(), parked ? 0 : 1);
    switch (c.then) {
        case Then::Nothing:
            break;
        case Then::Cancel:
            EXPECT_TRUE(device->cancel(s.transfer));
            EXPECT_FALSE(device->cancel(s.transfer)); // already finished
            break;
        case Then::Abort:
            EXPECT_EQ(device->abort_endpoint(c.endpoint), 1u);
            break;
        case Then::Disconnect:
            device->disconnect();
            break;
        case Then::FinishControl:
            EXPECT_TRUE(device->finish_control(ControlResult::ack(3)));
            EXPECT_FALSE(device->finish_control(ControlResult::ack(3)));
            break;
    }
    EXPECT_EQ(s.completion.calls.load(), 1);
    EXPECT_EQ(s.completion.status, c.status) << transfer_status_name(s.completion.status);
    EXPECT_EQ(s.completion.actual, c.actual);
    EXPECT_EQ(s.transfer.status, c.status);
    EXPECT_EQ(device->pending(c.endpoint), 0u);
}

void nothing(ScriptModel&) {}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, Outcomes,
    ::testing::Values(
        // Bulk OUT: every packet taken; a STALL ends it with what was taken before.
        OutcomeCase{"BulkOutAck", kBulkOut, 100, nothing, Then::Nothing, TransferStatus::Completed,
                    100},
        OutcomeCase{"BulkOutStallAfterOnePacket", kBulkOut, 100,
                    [](ScriptModel& m) {
                        m.push(kBulkOut, PacketResult::ack());
                        m.push(kBulkOut, PacketResult::stall());
                    },
                    Then::Nothing, TransferStatus::Stalled, 64},
        OutcomeCase{"BulkOutNakThenCancel", kBulkOut, 10,
                    [](ScriptModel& m) { m.push(kBulkOut, PacketResult::nak()); }, Then::Cancel,
                    TransferStatus::Cancelled, 0},
        OutcomeCase{"BulkOutNakThenAbort", kBulkOut, 10,
                    [](ScriptModel& m) { m.push(kBulkOut, PacketResult::nak()); }, Then::Abort,
                    TransferStatus::Cancelled, 0},
        OutcomeCase{"BulkOutNakThenDisconnect", kBulkOut, 10,
                    [](ScriptModel& m) { m.push(kBulkOut, PacketResult::nak()); }, Then::Disconnect,
                    TransferStatus::DeviceGone, 0},
        // Bulk IN: ends on a short packet, a ZLP or a full buffer.
        OutcomeCase{"BulkInFullThenShort", kBulkIn, 200,
                    [](ScriptModel& m) {
                        m.push_in(kBulkIn, 64);
                        m.push_in(kBulkIn, 10);
                    },
                    Then::Nothing, TransferStatus::Completed, 74},
        OutcomeCase{"BulkInFullThenZlp", kBulkIn, 200,
                    [](ScriptModel& m) {
                        m.push_in(kBulkIn, 64);
                        m.push_in(kBulkIn, 0);
                    },
                    Then::Nothing, TransferStatus::Completed, 64},
        OutcomeCase{"BulkInFullBuffer", kBulkIn, 64, [](ScriptModel& m) { m.push_in(kBulkIn, 64); },
                    Then::Nothing, TransferStatus::Completed, 64},
        OutcomeCase{"BulkInStall", kBulkIn, 64,
                    [](ScriptModel& m) { m.push(kBulkIn, PacketResult::stall()); }, Then::Nothing,
                    TransferStatus::Stalled, 0},
        OutcomeCase{"BulkInPartlyFilledThenCancel", kBulkIn, 200,
                    [](ScriptModel& m) { m.push_in(kBulkIn, 64); }, Then::Cancel,
                    TransferStatus::Cancelled, 64},
        OutcomeCase{"BulkInNakThenAbort", kBulkIn, 64, nothing, Then::Abort,
                    TransferStatus::Cancelled, 0},
        OutcomeCase{"BulkInNakThenDisconnect", kBulkIn, 64, nothing, Then::Disconnect,
                    TransferStatus::DeviceGone, 0},
        // Interrupt IN: the same rules on an 8-byte endpoint.
        OutcomeCase{"InterruptInShort", kIntIn, 16, [](ScriptModel& m) { m.push_in(kIntIn, 2); },
                    Then::Nothing, TransferStatus::Completed, 2},
        OutcomeCase{"InterruptInNakThenCancel", kIntIn, 16, nothing, Then::Cancel,
                    TransferStatus::Cancelled, 0},
        OutcomeCase{"InterruptInStall", kIntIn, 16,
                    [](ScriptModel& m) { m.push(kIntIn, PacketResult::stall()); }, Then::Nothing,
                    TransferStatus::Stalled, 0},
        // Control: class requests answered by the model, or parked without an answer.
        OutcomeCase{"ControlAck", 0, 7,
                    [](ScriptModel& m) { m.control_answer = ControlResult::ack(5); }, Then::Nothing,
                    TransferStatus::Completed, 5},
        OutcomeCase{"ControlAckCutToWLength", 0, 4,
                    [](ScriptModel& m) { m.control_answer = ControlResult::ack(9); }, Then::Nothing,
                    TransferStatus::Completed, 4},
        OutcomeCase{"ControlStall", 0, 7,
                    [](ScriptModel& m) { m.control_answer = ControlResult::stall(); },
                    Then::Nothing, TransferStatus::Stalled, 0},
        OutcomeCase{"ControlNoAnswerThenCancel", 0, 7,
                    [](ScriptModel& m) { m.control_answer = ControlResult::no_answer(); },
                    Then::Cancel, TransferStatus::Cancelled, 0},
        OutcomeCase{"ControlNoAnswerThenDisconnect", 0, 7,
                    [](ScriptModel& m) { m.control_answer = ControlResult::no_answer(); },
                    Then::Disconnect, TransferStatus::DeviceGone, 0},
        OutcomeCase{"ControlNoAnswerThenLateAnswer", 0, 7,
                    [](ScriptModel& m) { m.control_answer = ControlResult::no_answer(); },
                    Then::FinishControl, TransferStatus::Completed, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransferTest, SubmissionsThatCannotRunFinishAtOnce) {
    // An endpoint the current settings do not have (alt 1's endpoint while alt 0 is set).
    Submission missing(kAltIn, EndpointType::Bulk, 64);
    device->submit(missing.transfer);
    EXPECT_EQ(missing.completion.calls.load(), 1);
    EXPECT_EQ(missing.completion.status, TransferStatus::Stalled);

    // A halted endpoint stalls the first token.
    ASSERT_TRUE(device->set_halt(kBulkIn, true));
    Submission halted(kBulkIn, EndpointType::Bulk, 64);
    device->submit(halted.transfer);
    EXPECT_EQ(halted.completion.status, TransferStatus::Stalled);
    EXPECT_EQ(model->in_tokens, 0u);

    // After a disconnect every submission fails, control included.
    device->disconnect();
    Submission gone(kBulkOut, EndpointType::Bulk, 8);
    Submission control(SetupPacket{0x80, request::kGetDescriptor, 0x0100, 0, 18});
    device->submit(gone.transfer);
    device->submit(control.transfer);
    EXPECT_EQ(gone.completion.status, TransferStatus::DeviceGone);
    EXPECT_EQ(control.completion.status, TransferStatus::DeviceGone);
    EXPECT_EQ(gone.completion.calls.load() + control.completion.calls.load(), 2);
}

// ---- Packetization ----------------------------------------------------------------------------

struct PacketCase {
    size_t length;
    std::vector<size_t> out_packets; // what the model receives
    uint64_t in_packets;             // packets a loopback-style sender uses for `length` bytes
};

class Packetization : public TransferTest, public ::testing::WithParamInterface<PacketCase> {};

TEST_P(Packetization, OutSendsCeilPacketsAndAZlpOnlyForAnEmptyTransfer) {
    const PacketCase& c = GetParam();
    Submission s(kBulkOut, EndpointType::Bulk, c.length);
    device->submit(s.transfer);
    EXPECT_EQ(s.completion.status, TransferStatus::Completed);
    EXPECT_EQ(s.completion.actual, c.length);
    EXPECT_EQ(model->out_sizes, c.out_packets);
    const EndpointTotals t = host.trace().totals(device->address(), kBulkOut);
    EXPECT_EQ(t.packets, c.out_packets.size());
    EXPECT_EQ(t.bytes, c.length);
    EXPECT_EQ(t.zero_length_packets, c.length == 0 ? 1u : 0u);
}

TEST_P(Packetization, InEndsOnAShortPacketOrAFullBuffer) {
    const PacketCase& c = GetParam();
    // The device sends the message framed: full packets, then a short one or a ZLP.
    size_t left = c.length;
    for (;;) {
        const size_t n = std::min<size_t>(left, 64);
        model->push_in(kBulkIn, n);
        left -= n;
        if (n < 64)
            break;
    }
    Submission big(kBulkIn, EndpointType::Bulk, 512);
    device->submit(big.transfer);
    EXPECT_EQ(big.completion.status, TransferStatus::Completed);
    EXPECT_EQ(big.completion.actual, c.length);
    EXPECT_EQ(host.trace().totals(device->address(), kBulkIn).packets, c.in_packets);

    // A buffer of exactly the message's size ends without waiting for the ZLP, which then
    // ends the next transfer with 0 bytes.
    if (c.length != 0 && c.length % 64 == 0) {
        for (size_t i = 0; i < c.length / 64; ++i)
            model->push_in(kBulkIn, 64);
        model->push_in(kBulkIn, 0);
        Submission exact(kBulkIn, EndpointType::Bulk, c.length);
        device->submit(exact.transfer);
        EXPECT_EQ(exact.completion.actual, c.length);
        Submission next(kBulkIn, EndpointType::Bulk, 64);
        device->submit(next.transfer);
        EXPECT_EQ(next.completion.status, TransferStatus::Completed);
        EXPECT_EQ(next.completion.actual, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, Packetization,
                         ::testing::Values(PacketCase{0, {0}, 1}, PacketCase{1, {1}, 1},
                                           PacketCase{63, {63}, 1}, PacketCase{64, {64}, 2},
                                           PacketCase{65, {64, 1}, 2},
                                           PacketCase{128, {64, 64}, 3}),
                         [](const auto& info) { return "n" + std::to_string(info.param.length); });

TEST_F(TransferTest, BabbleWhenAPacketIsLargerThanTheRoomLeft) {
    // 10 bytes of room, a full 64-byte packet: the controller keeps what fits.
    model->push_in(kBulkIn, 64);
    Submission small(kBulkIn, EndpointType::Bulk, 10, 0);
    device->submit(small.transfer);
    EXPECT_EQ(small.completion.status, TransferStatus::Babble);
    EXPECT_EQ(small.completion.actual, 10u);
    EXPECT_EQ(small.storage[9], 0x40 + 9);

    // The second packet of a transfer overruns what the first left.
    model->push_in(kBulkIn, 64);
    model->push_in(kBulkIn, 64);
    Submission odd(kBulkIn, EndpointType::Bulk, 100);
    device->submit(odd.transfer);
    EXPECT_EQ(odd.completion.status, TransferStatus::Babble);
    EXPECT_EQ(odd.completion.actual, 100u);

    // A zero-length IN transfer takes only a ZLP.
    model->push_in(kBulkIn, 1);
    Submission none(kBulkIn, EndpointType::Bulk, 0);
    device->submit(none.transfer);
    EXPECT_EQ(none.completion.status, TransferStatus::Babble);
    EXPECT_EQ(none.completion.calls.load(), 1);
}

// ---- Queue order, NAK and endpoint_ready ------------------------------------------------------

TEST_F(TransferTest, NakedTransfersWaitForEndpointReadyAndRunInOrder) {
    Submission first(kBulkIn, EndpointType::Bulk, 64);
    Submission second(kBulkIn, EndpointType::Bulk, 64);
    device->submit(first.transfer);
    device->submit(second.transfer);
    EXPECT_EQ(device->pending(kBulkIn), 2u);
    EXPECT_EQ(first.completion.calls.load() + second.completion.calls.load(), 0);

    model->push_in(kBulkIn, 3);
    device->endpoint_ready(kBulkIn);
    EXPECT_EQ(first.completion.calls.load(), 1);
    EXPECT_EQ(first.completion.actual, 3u);
    EXPECT_EQ(second.completion.calls.load(), 0);

    model->push_in(kBulkIn, 5);
    device->endpoint_ready(kBulkIn);
    EXPECT_EQ(second.completion.actual, 5u);
    EXPECT_EQ(device->pending(kBulkIn), 0u);
    EXPECT_GE(host.trace().totals(device->address(), kBulkIn).naks, 1u);
}

TEST_F(TransferTest, DoneMayResubmitTheSameTransfer) {
    struct Loop {
        Transfer t;
        Bytes buf = Bytes(8);
        Device* device = nullptr;
        int rounds = 0;
        std::vector<size_t> actuals;
    } loop;
    loop.device = device.get();
    loop.t.endpoint = kBulkIn;
    loop.t.buffer = loop.buf;
    loop.t.context = &loop;
    loop.t.done = [](Transfer& t, void* context) {
        auto* l = static_cast<Loop*>(context);
        l->actuals.push_back(t.actual);
        if (++l->rounds < 5)
            l->device->submit(t); // runs after this returns, on the same runner
    };
    for (size_t i = 1; i <= 5; ++i)
        model->push_in(kBulkIn, i);
    device->submit(loop.t);
    EXPECT_EQ(loop.actuals, (std::vector<size_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(device->pending(kBulkIn), 0u);
}

// ---- Cancel against completion ---------------------------------------------------------------

// Waits until `done` ran n times (a sync point on the completion itself).
void wait_for_calls(const Completion& c, int n) {
    while (c.calls.load() < n)
        std::this_thread::yield();
}

// A model whose first IN packet stops at a sync point until the test lets it answer; later
// packets NAK at once.
class GateModel : public DeviceBehavior {
  public:
    PacketResult in_packet(Device&, uint8_t, std::span<uint8_t> packet) override {
        std::unique_lock lock(mutex);
        if (!gate)
            return PacketResult::nak();
        gate = false;
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
        open = false;
        entered = false;
        if (answer.kind == PacketResult::Kind::Ack)
            std::fill_n(packet.begin(), answer.length, uint8_t{0x11});
        return answer;
    }
    void wait_entered() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return entered; });
    }
    void release(PacketResult r) {
        std::lock_guard lock(mutex);
        answer = r;
        open = true;
        cv.notify_all();
    }
    void on_connection_changed(Device&, bool connected) override {
        std::lock_guard lock(mutex);
        if (!connected)
            gone = true;
        cv.notify_all();
    }
    void wait_gone() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return gone; });
    }
    void arm() {
        std::lock_guard lock(mutex);
        gate = true;
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool gate = false;
    bool gone = false;
    bool entered = false;
    bool open = false;
    PacketResult answer;
};

class GatedTransferTest : public ::testing::Test {
  protected:
    void SetUp() override {
        model = std::make_shared<GateModel>();
        device = std::make_shared<Device>(full_speed_set(), model);
        ASSERT_TRUE(host.plug("1-1", device, Speed::Full));
        ASSERT_TRUE(device->control({0x00, request::kSetConfiguration, 1, 0, 0}, {}).acked());
    }
    HostController host;
    std::shared_ptr<GateModel> model;
    std::shared_ptr<Device> device;
};

TEST_F(GatedTransferTest, CancelDuringAPacketLetsThePacketDecide) {
    struct Case {
        PacketResult answer;
        TransferStatus status;
        size_t actual;
    };
    const Case cases[] = {
        {PacketResult::ack(5), TransferStatus::Completed, 5},   // the short packet finished it
        {PacketResult::nak(), TransferStatus::Cancelled, 0},    // nothing came: the cancel wins
        {PacketResult::ack(64), TransferStatus::Cancelled, 64}, // a full packet, more to come
    };
    for (const Case& c : cases) {
        model->arm();
        Submission s(kBulkIn, EndpointType::Bulk, 128);
        std::thread runner([&] { device->submit(s.transfer); });
        model->wait_entered();
        EXPECT_FALSE(device->cancel(s.transfer)); // finishing on the runner: not this call's
        EXPECT_EQ(s.completion.calls.load(), 0);
        model->release(c.answer);
        runner.join();
        EXPECT_EQ(s.completion.calls.load(), 1);
        EXPECT_EQ(s.completion.status, c.status);
        EXPECT_EQ(s.completion.actual, c.actual);
        EXPECT_EQ(device->pending(kBulkIn), 0u);
    }
}

TEST_F(GatedTransferTest, AbortReturnsOnlyAfterTheTransferInAHookIsDone) {
    model->arm();
    Submission running(kBulkIn, EndpointType::Bulk, 64);
    Submission queued(kBulkIn, EndpointType::Bulk, 64);
    std::thread runner([&] { device->submit(running.transfer); });
    model->wait_entered();
    device->submit(queued.transfer); // queued behind; the runner is busy
    int calls_when_abort_returned = -1;
    size_t cancelled = 0;
    std::thread aborter([&] {
        cancelled = device->abort_endpoint(kBulkIn);
        calls_when_abort_returned =
            running.completion.calls.load() + queued.completion.calls.load();
    });
    // The queued one is cancelled before abort waits for the one in the hook.
    wait_for_calls(queued.completion, 1);
    EXPECT_EQ(running.completion.calls.load(), 0);
    model->release(PacketResult::nak());
    aborter.join();
    runner.join();
    EXPECT_EQ(calls_when_abort_returned, 2);
    EXPECT_EQ(running.completion.status, TransferStatus::Cancelled);
    EXPECT_EQ(queued.completion.status, TransferStatus::Cancelled);
    EXPECT_EQ(cancelled, 2u);
}

TEST_F(GatedTransferTest, DisconnectDuringAPacketEndsItDeviceGone) {
    model->arm();
    Submission s(kBulkIn, EndpointType::Bulk, 64);
    std::thread runner([&] { device->submit(s.transfer); });
    model->wait_entered();
    int calls_when_disconnect_returned = -1;
    std::thread unplugger([&] {
        device->disconnect();
        calls_when_disconnect_returned = s.completion.calls.load();
    });
    model->wait_gone(); // disconnect has marked the transfer and now waits for the hook
    EXPECT_EQ(s.completion.calls.load(), 0);
    model->release(PacketResult::ack(5)); // the device left: the packet does not count
    unplugger.join();
    runner.join();
    EXPECT_EQ(calls_when_disconnect_returned, 1);
    EXPECT_EQ(s.completion.status, TransferStatus::DeviceGone);
}

// Cancel and a completing packet started together from two threads: whichever wins, `done`
// runs once, and cancel() says true exactly when the transfer ended Cancelled by it.
TEST_F(TransferTest, CancelRacingCompletionHasOneWinner) {
    for (int round = 0; round < 200; ++round) {
        Submission s(kBulkIn, EndpointType::Bulk, 64);
        device->submit(s.transfer);
        ASSERT_EQ(s.completion.calls.load(), 0);
        model->push_in(kBulkIn, 4);
        std::atomic<int> ready{0};
        bool cancelled = false;
        auto start = [&] {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
        };
        std::thread completer([&] {
            start();
            device->endpoint_ready(kBulkIn);
        });
        std::thread canceller([&] {
            start();
            cancelled = device->cancel(s.transfer);
        });
        completer.join();
        canceller.join();
        ASSERT_EQ(s.completion.calls.load(), 1);
        if (cancelled) {
            EXPECT_EQ(s.completion.status, TransferStatus::Cancelled);
            std::lock_guard lock(model->mutex);
            model->steps[kBulkIn].clear(); // the packet was never asked for
        } else {
            EXPECT_EQ(s.completion.status, TransferStatus::Completed);
            EXPECT_EQ(s.completion.actual, 4u);
        }
    }
}

// ---- Endpoint state ---------------------------------------------------------------------------

TEST_F(TransferTest, StallHaltsTheEndpointUntilReset) {
    model->push(kBulkOut, PacketResult::stall());
    Submission first(kBulkOut, EndpointType::Bulk, 8);
    device->submit(first.transfer);
    EXPECT_EQ(first.completion.status, TransferStatus::Stalled);
    EXPECT_TRUE(device->halted(kBulkOut));

    Submission refused(kBulkOut, EndpointType::Bulk, 8);
    device->submit(refused.transfer);
    EXPECT_EQ(refused.completion.status, TransferStatus::Stalled);

    device->reset_endpoint(kBulkOut);
    EXPECT_FALSE(device->halted(kBulkOut));
    Submission after(kBulkOut, EndpointType::Bulk, 8);
    device->submit(after.transfer);
    EXPECT_EQ(after.completion.status, TransferStatus::Completed);
}

TEST_F(TransferTest, DataToggleFlipsPerPacketAndResetsOnPipeResetAndClearHalt) {
    Submission three(kBulkOut, EndpointType::Bulk, 129); // 3 packets
    device->submit(three.transfer);
    EXPECT_TRUE(device->data_toggle(kBulkOut)); // DATA0, DATA1, DATA0: next is DATA1
    device->reset_endpoint(kBulkOut);
    EXPECT_FALSE(device->data_toggle(kBulkOut));

    Submission one(kBulkOut, EndpointType::Bulk, 1);
    device->submit(one.transfer);
    EXPECT_TRUE(device->data_toggle(kBulkOut));
    // CLEAR_FEATURE(ENDPOINT_HALT) restarts the toggle even on an endpoint that is not halted.
    ASSERT_TRUE(device->control({0x02, request::kClearFeature, 0, kBulkOut, 0}, {}).acked());
    EXPECT_FALSE(device->data_toggle(kBulkOut));
}

TEST_F(TransferTest, HaltingAnEndpointStallsWhatIsQueuedOnIt) {
    Submission waiting(kBulkIn, EndpointType::Bulk, 64);
    device->submit(waiting.transfer);
    ASSERT_TRUE(device->control({0x02, request::kSetFeature, 0, kBulkIn, 0}, {}).acked());
    EXPECT_EQ(waiting.completion.calls.load(), 1);
    EXPECT_EQ(waiting.completion.status, TransferStatus::Stalled);
}

TEST_F(TransferTest, SettingChangesCancelTheQueuesOfEndpointsThatGoAway) {
    Submission bulk(kBulkIn, EndpointType::Bulk, 64);
    Submission interrupt(kIntIn, EndpointType::Interrupt, 8);
    device->submit(bulk.transfer);
    device->submit(interrupt.transfer);

    // SET_INTERFACE on interface 1 takes its endpoints away; interface 0's stays.
    ASSERT_TRUE(device->control({0x01, request::kSetInterface, 1, 1, 0}, {}).acked());
    EXPECT_EQ(bulk.completion.status, TransferStatus::Cancelled);
    EXPECT_EQ(interrupt.completion.calls.load(), 0);
    Submission alt(kAltIn, EndpointType::Bulk, 64);
    device->submit(alt.transfer);
    EXPECT_EQ(alt.completion.calls.load(), 0); // pending on the new setting's endpoint

    // SET_CONFIGURATION (even to the same value) restarts every endpoint.
    ASSERT_TRUE(device->control({0x00, request::kSetConfiguration, 1, 0, 0}, {}).acked());
    EXPECT_EQ(interrupt.completion.status, TransferStatus::Cancelled);
    EXPECT_EQ(alt.completion.status, TransferStatus::Cancelled);
    EXPECT_EQ(bulk.completion.calls.load() + interrupt.completion.calls.load() +
                  alt.completion.calls.load(),
              3);
}

TEST_F(TransferTest, BusResetCancelsEverythingQueued) {
    model->control_answer = ControlResult::no_answer();
    Submission control(SetupPacket{0xC1, 0x01, 0, 0, 4});
    Submission bulk(kBulkIn, EndpointType::Bulk, 64);
    device->submit(control.transfer);
    device->submit(bulk.transfer);
    device->bus_reset();
    EXPECT_EQ(control.completion.status, TransferStatus::Cancelled);
    EXPECT_EQ(bulk.completion.status, TransferStatus::Cancelled);
    EXPECT_EQ(device->configuration_value(), 0);
}

// ---- Suspend and remote wake-up ----------------------------------------------------------------

TEST_F(TransferTest, SuspendedDeviceRunsNoQueueUntilResumed) {
    device->suspend();
    ASSERT_TRUE(device->suspended());
    model->push_in(kBulkIn, 3);
    Submission s(kBulkIn, EndpointType::Bulk, 64);
    device->submit(s.transfer);
    device->endpoint_ready(kBulkIn);
    EXPECT_EQ(s.completion.calls.load(), 0);
    EXPECT_EQ(model->in_tokens, 0u);
    device->resume();
    EXPECT_EQ(s.completion.calls.load(), 1);
    EXPECT_EQ(s.completion.actual, 3u);
}

TEST_F(TransferTest, RemoteWakeupNeedsTheFeatureAndASuspendedDevice) {
    int wakes = 0;
    device->set_wake_handler([](Device&, void* c) { ++*static_cast<int*>(c); }, &wakes);
    EXPECT_FALSE(device->request_remote_wakeup()); // not suspended
    device->suspend();
    EXPECT_FALSE(device->request_remote_wakeup()); // the host did not enable it
    device->resume();
    ASSERT_TRUE(
        device->control({0x00, request::kSetFeature, feature::kDeviceRemoteWakeup, 0, 0}, {})
            .acked());
    EXPECT_FALSE(device->request_remote_wakeup()); // enabled, but awake
    device->suspend();
    EXPECT_TRUE(device->request_remote_wakeup());
    EXPECT_EQ(wakes, 1);
    EXPECT_TRUE(device->suspended()); // the host resumes it
}

// ---- The control pipe's queue -----------------------------------------------------------------

TEST_F(TransferTest, ControlTransfersWaitBehindAParkedOne) {
    model->control_answer = ControlResult::no_answer();
    Submission parked(SetupPacket{0xC1, 0x01, 0, 0, 4});
    Submission behind(SetupPacket{0x80, request::kGetDescriptor, 0x0100, 0, 18});
    device->submit(parked.transfer);
    device->submit(behind.transfer);
    EXPECT_EQ(device->pending(0), 2u);
    EXPECT_EQ(behind.completion.calls.load(), 0);

    // The synchronous API does not wait for a parked request: it reports NoAnswer.
    std::array<uint8_t, 18> buf{};
    EXPECT_EQ(device->control({0x80, request::kGetDescriptor, 0x0100, 0, 18}, buf).kind,
              ControlResult::Kind::NoAnswer);
    EXPECT_EQ(device->pending(0), 2u);

    // The model's late answer writes into the parked transfer's data stage.
    // The span the model was handed is still valid while the transfer is parked.
    ASSERT_EQ(model->last_data.data(), parked.storage.data());
    ASSERT_EQ(model->last_data.size(), 4u);
    model->last_data[0] = 0xC0;
    model->last_data[1] = 0xC1;
    EXPECT_TRUE(device->finish_control(ControlResult::ack(2)));
    EXPECT_EQ(parked.completion.status, TransferStatus::Completed);
    EXPECT_EQ(parked.completion.actual, 2u);
    EXPECT_EQ(parked.storage[0], 0xC0);
    EXPECT_EQ(behind.completion.status, TransferStatus::Completed);
    EXPECT_EQ(behind.completion.actual, 18u);
    EXPECT_EQ(Bytes(behind.storage.begin(), behind.storage.end()),
              device->descriptors().device_raw);
}

TEST_F(TransferTest, SynchronousControlFromADoneCallbackIsAnswered) {
    // A completion that asks the device something right away, on the pipe's own runner.
    struct Probe {
        Device* device = nullptr;
        ControlResult answer = ControlResult::no_answer();
        std::array<uint8_t, 1> config{};
    } probe;
    probe.device = device.get();
    Submission first(SetupPacket{0xC1, 0x01, 0, 0, 2});
    first.transfer.context = &probe;
    first.transfer.done = [](Transfer&, void* c) {
        auto* p = static_cast<Probe*>(c);
        p->answer = p->device->control({0x80, request::kGetConfiguration, 0, 0, 1}, p->config);
    };
    device->submit(first.transfer);
    EXPECT_EQ(probe.answer, ControlResult::ack(1));
    EXPECT_EQ(probe.config[0], 1);
    EXPECT_EQ(device->pending(0), 0u);
}

TEST(FunctionViewTransfer, SubmittedConfigurationRequestsSeeTheFunctionsView) {
    const Bytes f0 =
        cat({interface_desc(0, 0, 0xFF, 0, 0, 1), endpoint(0x81, EndpointType::Bulk, 64, 0)});
    const Bytes f1 =
        cat({interface_desc(1, 0, 0xFF, 0, 0, 1), endpoint(0x02, EndpointType::Bulk, 64, 0)});
    auto device =
        std::make_shared<Device>(DescriptorSet::from_bytes(device_desc(), {config({f0, f1})}));
    ASSERT_TRUE(device->connect(Speed::Full));
    const auto functions = split_functions(device->descriptors());
    ASSERT_EQ(functions.size(), 2u);
    FunctionView view(device, functions[1]);

    Submission s(SetupPacket{0x80, request::kGetDescriptor, 0x0200, 0, 255});
    view.submit(s.transfer);
    EXPECT_EQ(s.completion.status, TransferStatus::Completed);
    EXPECT_EQ(
        Bytes(s.storage.begin(), s.storage.begin() + static_cast<ptrdiff_t>(s.completion.actual)),
        functions[1].configuration);

    // The same Transfer submitted to the device itself sees the whole configuration.
    device->submit(s.transfer);
    EXPECT_EQ(s.completion.actual, device->descriptors().configurations[0].raw.size());
}

} // namespace
} // namespace usbsim
