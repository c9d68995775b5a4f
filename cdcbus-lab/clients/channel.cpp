#include "cdcbus-lab/clients/channel.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace lab {

namespace {
// No time-out on the channel's transfers: a read waits until data comes (the framework does not
// time out a request whose time-out value is 0).
constexpr LONGLONG kNoTimeout = 0;

std::chrono::steady_clock::time_point deadline(uint64_t ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}
} // namespace

DataChannel::DataChannel(const CDC_BUS_INTERFACE& bus) : bus_(bus) {}

DataChannel::~DataChannel() {
    close();
}

NTSTATUS DataChannel::open(const ChannelOptions& options, std::string* failed_step) {
    auto fail = [&](const char* step, NTSTATUS status) {
        if (failed_step != nullptr)
            *failed_step = step;
        close();
        return status;
    };
    options_ = options;
    {
        std::lock_guard lock(mutex_);
        closing_ = false;
        reads_.clear();
        writes_.clear();
        for (ULONG i = 0; i < options.reads; ++i) {
            auto s = std::make_unique<Slot>();
            s->channel = this;
            s->buffer.resize(options.read_size);
            reads_.push_back(std::move(s));
        }
        for (ULONG i = 0; i < options.writes; ++i) {
            auto s = std::make_unique<Slot>();
            s->channel = this;
            s->buffer.resize(options.write_size);
            writes_.push_back(std::move(s));
        }
    }
    NTSTATUS status = bus_.cdc_transport_enable(bus_.Context);
    if (!NT_SUCCESS(status))
        return fail("transport enable", status);
    enabled_ = true;
    status = bus_.cdc_data_io_init(bus_.Context, options.reads, options.writes);
    if (!NT_SUCCESS(status))
        return fail("data I/O init", status);
    io_init_ = true;
    // A function without a notification pipe refuses the registration: it has none to give.
    notify_registered_ = bus_.cdc_set_notify_cb(bus_.Context, this, on_notify) != FALSE;
    {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    for (auto& s : reads_) {
        {
            std::lock_guard lock(mutex_);
            s->outstanding = true;
        }
        send_read(*s);
    }
    bool all_sent = false;
    {
        std::lock_guard lock(mutex_);
        all_sent =
            std::all_of(reads_.begin(), reads_.end(), [](const auto& s) { return s->outstanding; });
    }
    // close() takes the lock itself: the failure is decided under it and handled after.
    if (!all_sent)
        return fail("reads", STATUS_UNSUCCESSFUL);
    return STATUS_SUCCESS;
}

bool DataChannel::is_open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

void DataChannel::send_read(Slot& slot) {
    if (bus_.cdc_data_in_async(bus_.Context, slot.buffer.data(),
                               static_cast<ULONG>(slot.buffer.size()), on_read, &slot,
                               kNoTimeout) != FALSE)
        return;
    std::lock_guard lock(mutex_);
    slot.outstanding = false;
    changed_.notify_all();
}

VOID DataChannel::on_read(PVOID context, NTSTATUS status, ULONG bytes) {
    auto& slot = *static_cast<Slot*>(context);
    DataChannel& c = *slot.channel;
    bool rearm = false;
    {
        std::lock_guard lock(c.mutex_);
        if (!slot.outstanding) {
            ++c.stats_.doubled;
            return;
        }
        if (NT_SUCCESS(status)) {
            ++c.stats_.reads;
            const ULONG n = std::min<ULONG>(bytes, static_cast<ULONG>(slot.buffer.size()));
            c.received_.insert(c.received_.end(), slot.buffer.begin(), slot.buffer.begin() + n);
            c.stats_.bytes_in += n;
            rearm = !c.closing_;
            if (rearm)
                ++c.rearming_; // close() waits for this send before it aborts
        } else {
            ++c.stats_.read_errors;
            c.stats_.reads_cancelled += status == STATUS_CANCELLED ? 1 : 0;
        }
        slot.outstanding = rearm;
        c.changed_.notify_all();
    }
    // The bus has given the request back before calling: the next read may go at once.
    if (!rearm)
        return;
    c.send_read(slot);
    std::lock_guard lock(c.mutex_);
    --c.rearming_;
    c.changed_.notify_all();
}

VOID DataChannel::on_write(PVOID context, NTSTATUS status, ULONG bytes) {
    auto& slot = *static_cast<Slot*>(context);
    DataChannel& c = *slot.channel;
    std::lock_guard lock(c.mutex_);
    if (!slot.outstanding) {
        ++c.stats_.doubled;
        return;
    }
    slot.outstanding = false;
    if (NT_SUCCESS(status)) {
        ++c.stats_.writes;
        c.stats_.bytes_out += bytes;
    } else {
        ++c.stats_.write_errors;
        c.stats_.writes_cancelled += status == STATUS_CANCELLED ? 1 : 0;
    }
    c.changed_.notify_all();
}

VOID DataChannel::on_notify(PVOID context, PVOID buffer, ULONG bytes) {
    auto& c = *static_cast<DataChannel*>(context);
    std::lock_guard lock(c.mutex_);
    const auto* b = static_cast<const uint8_t*>(buffer);
    c.notes_.emplace_back(b, b + bytes); // the buffer is valid only during the call
    ++c.stats_.notifications;
    c.changed_.notify_all();
}

bool DataChannel::write(std::span<const uint8_t> data) {
    if (data.size() > options_.write_size)
        return false;
    Slot* slot = nullptr;
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!open_ || closing_)
                return false;
            auto free = std::find_if(writes_.begin(), writes_.end(),
                                     [](const auto& s) { return !s->outstanding; });
            if (free != writes_.end()) {
                slot = free->get();
                break;
            }
            changed_.wait(lock);
        }
        slot->outstanding = true;
        slot->length = static_cast<ULONG>(data.size());
        if (!data.empty())
            std::memcpy(slot->buffer.data(), data.data(), data.size());
    }
    if (bus_.cdc_data_out_async(bus_.Context, slot->buffer.data(), slot->length, on_write, slot,
                                kNoTimeout) != FALSE)
        return true;
    // Refused: no callback comes for it unless the data request went and only its zero-length
    // packet failed; that callback then finds the slot idle and counts as doubled, which is what
    // it is to the child (a FALSE call that still completes).
    std::lock_guard lock(mutex_);
    slot->outstanding = false;
    ++stats_.write_errors;
    changed_.notify_all();
    return false;
}

uint64_t DataChannel::wait_received(uint64_t bytes, uint64_t timeout_ms) {
    std::unique_lock lock(mutex_);
    const auto until = deadline(timeout_ms);
    auto reads_alive = [&] {
        return std::any_of(reads_.begin(), reads_.end(),
                           [](const auto& s) { return s->outstanding; });
    };
    while (stats_.bytes_in < bytes && reads_alive()) {
        if (changed_.wait_until(lock, until) == std::cv_status::timeout)
            break;
    }
    return stats_.bytes_in;
}

bool DataChannel::wait_writes(uint64_t timeout_ms) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline(timeout_ms), [&] {
        return std::none_of(writes_.begin(), writes_.end(),
                            [](const auto& s) { return s->outstanding; });
    });
}

std::vector<uint8_t> DataChannel::take_received() {
    std::lock_guard lock(mutex_);
    std::vector<uint8_t> out;
    out.swap(received_);
    return out;
}

uint64_t DataChannel::wait_notifications(uint64_t count, uint64_t timeout_ms) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline(timeout_ms), [&] { return stats_.notifications >= count; });
    return stats_.notifications;
}

std::vector<std::vector<uint8_t>> DataChannel::notifications() const {
    std::lock_guard lock(mutex_);
    return notes_;
}

void DataChannel::close() {
    {
        std::lock_guard lock(mutex_);
        if (!open_ && !enabled_ && !io_init_)
            return;
        closing_ = true;
    }
    // Re-arms decided before closing_ was set are sent before the abort, so it ends them too
    // (the abort waits for the pipe's requests, a read sent during it included).
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return rearming_ == 0; });
    }
    // End the ring of reads: abort until none is outstanding.
    for (int round = 0; round < 100; ++round) {
        {
            std::lock_guard lock(mutex_);
            if (std::none_of(reads_.begin(), reads_.end(),
                             [](const auto& s) { return s->outstanding; }))
                break;
        }
        (void)bus_.kx_abort_reads(bus_.Context); // a gone device has ended them already
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(100), [&] {
            return std::none_of(reads_.begin(), reads_.end(),
                                [](const auto& s) { return s->outstanding; });
        });
    }
    if (notify_registered_) {
        (void)bus_.cdc_set_notify_cb(bus_.Context, nullptr, nullptr);
        notify_registered_ = false;
    }
    (void)wait_writes(10'000);
    if (io_init_) {
        (void)bus_.cdc_data_io_uninit(bus_.Context); // disconnected once the device is gone
        io_init_ = false;
    }
    if (enabled_) {
        (void)bus_.cdc_transport_disable(bus_.Context);
        enabled_ = false;
    }
    std::lock_guard lock(mutex_);
    open_ = false;
}

ChannelStats DataChannel::stats() const {
    std::lock_guard lock(mutex_);
    ChannelStats s = stats_;
    for (const auto& r : reads_)
        s.reads_outstanding += r->outstanding ? 1 : 0;
    for (const auto& w : writes_)
        s.writes_outstanding += w->outstanding ? 1 : 0;
    return s;
}

} // namespace lab
