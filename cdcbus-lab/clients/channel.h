// The data channel a child function driver keeps on the bus interface: what the lab's serial
// and network clients share.
//
// open(): transport enable (slot 8), data I/O init (slot 19), notification registration
// (slot 14, when the function has a notification pipe), then a ring of reads outstanding
// (slot 10) that re-arm from their completions. write() sends asynchronously (slot 11) from a
// preallocated slot and returns at once; the bytes that come back are kept in order for
// take_received(). close(): ends the ring of reads (slot 41, abort reads), withdraws the
// notification callback, waits for the writes, data I/O uninit (slot 20), transport disable
// (slot 9).
//
// Every completion is counted per transfer: a second completion of one transfer is a doubled
// completion, a transfer left outstanding after close or removal a lost one.
// open(), write() and close() are called at PASSIVE_LEVEL; the callbacks arrive on the bus's
// completion thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "cdc_bus_interface.h"

namespace lab {

struct ChannelOptions {
    ULONG reads = 4;         // the ring of reads outstanding
    ULONG read_size = 4096;  // each read's buffer (a multiple of the bulk packet size)
    ULONG writes = 8;        // writes outstanding at most
    ULONG write_size = 4096; // the largest write
};

struct ChannelStats {
    uint64_t bytes_out = 0; // bytes the completed writes reported
    uint64_t bytes_in = 0;
    uint64_t writes = 0; // writes completed
    uint64_t reads = 0;  // reads completed with data or with 0 bytes
    uint64_t write_errors = 0;
    uint64_t read_errors = 0;      // reads that ended with a failure (abort, removal)
    uint64_t reads_cancelled = 0;  // of those, the ones that ended with STATUS_CANCELLED
    uint64_t writes_cancelled = 0; // writes that ended with STATUS_CANCELLED
    uint64_t doubled = 0;          // completions of a transfer that was not outstanding
    uint64_t notifications = 0;
    uint64_t writes_outstanding = 0;
    uint64_t reads_outstanding = 0;
};

class DataChannel {
  public:
    explicit DataChannel(const CDC_BUS_INTERFACE& bus);
    ~DataChannel();
    DataChannel(const DataChannel&) = delete;
    DataChannel& operator=(const DataChannel&) = delete;

    // The status of the step that failed (with its name in *failed_step), else STATUS_SUCCESS.
    // A function without a notification pipe opens without notifications.
    NTSTATUS open(const ChannelOptions& options, std::string* failed_step = nullptr);
    bool is_open() const;
    // Queues one write of these bytes (at most write_size); waits for a free slot. False when
    // the bus refused it (the channel is closed or the device gone).
    bool write(std::span<const uint8_t> data);
    // Waits until `bytes` have been received in all, or until nothing more can arrive (closed,
    // or every read has ended), or the time-out (ms of real time) passes; returns the count.
    uint64_t wait_received(uint64_t bytes, uint64_t timeout_ms);
    // Waits until no write is outstanding (or the time-out passes); true when none is.
    bool wait_writes(uint64_t timeout_ms);
    // Moves the bytes received so far out.
    std::vector<uint8_t> take_received();
    // Waits for `count` notifications in all (or the time-out); returns the count.
    uint64_t wait_notifications(uint64_t count, uint64_t timeout_ms);
    std::vector<std::vector<uint8_t>> notifications() const;
    // The transport stays enabled while suspended; reads stay outstanding.
    void close();
    ChannelStats stats() const;
    bool notifications_registered() const { return notify_registered_; }

  private:
    struct Slot {
        DataChannel* channel = nullptr;
        std::vector<uint8_t> buffer;
        bool outstanding = false;
        ULONG length = 0;
    };
    static VOID on_read(PVOID context, NTSTATUS status, ULONG bytes);
    static VOID on_write(PVOID context, NTSTATUS status, ULONG bytes);
    static VOID on_notify(PVOID context, PVOID buffer, ULONG bytes);
    // Sends the read of a slot (lock not held); marks it idle again when the bus refuses it.
    void send_read(Slot& slot);

    CDC_BUS_INTERFACE bus_;
    ChannelOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Slot>> reads_;
    std::vector<std::unique_ptr<Slot>> writes_;
    std::vector<uint8_t> received_;
    std::vector<std::vector<uint8_t>> notes_;
    ChannelStats stats_;
    bool open_ = false;
    bool closing_ = false;
    int rearming_ = 0; // completions sending the next read of their slot now
    bool enabled_ = false;
    bool io_init_ = false;
    bool notify_registered_ = false;
};

} // namespace lab
