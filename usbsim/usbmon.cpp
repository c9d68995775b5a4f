#include "usbmon.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "device.h"

namespace usbsim {
namespace {

// The pcap file header's magic in the writer's byte order: readers take the byte order of
// every field, the usbmon header's included, from it. The writer writes little-endian.
constexpr uint32_t kPcapMagic = 0xA1B2C3D4;
constexpr uint32_t kUrbDirIn = 0x0200; // URB transfer flag: the transfer moves data IN

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// usbmon's transfer type codes.
uint8_t xfer_type(EndpointType t) {
    switch (t) {
        case EndpointType::Isochronous:
            return 0;
        case EndpointType::Interrupt:
            return 1;
        case EndpointType::Control:
            return 2;
        case EndpointType::Bulk:
            return 3;
    }
    return 3;
}

constexpr int64_t kTicksPerSecond = 10'000'000;

} // namespace

int32_t usbmon_status(TransferStatus status) {
    switch (status) {
        case TransferStatus::Pending:
            return -EINPROGRESS;
        case TransferStatus::Completed:
            return 0;
        case TransferStatus::Stalled:
            return -EPIPE;
        case TransferStatus::Cancelled:
            return -ENOENT;
        case TransferStatus::DeviceGone:
            return -ESHUTDOWN;
        case TransferStatus::Babble:
            return -EOVERFLOW;
    }
    return -EPROTO;
}

UsbmonWriter::UsbmonWriter(std::ostream& out) : out_(out) {
    std::array<uint8_t, 24> h{};
    put32(&h[0], kPcapMagic);
    put16(&h[4], 2); // version 2.4
    put16(&h[6], 4);
    // thiszone and sigfigs stay 0
    put32(&h[16], kSnapLength);
    put32(&h[20], kPcapLinkTypeUsbLinuxMmapped);
    std::lock_guard lock(mutex_);
    out_.write(reinterpret_cast<const char*>(h.data()), h.size());
}

void UsbmonWriter::set_device_speed(uint8_t bus, uint8_t address, Speed speed) {
    std::lock_guard lock(mutex_);
    speeds_[static_cast<uint16_t>(bus << 8 | address)] = speed;
}

void UsbmonWriter::set_bus_speed(uint8_t bus, Speed speed) {
    std::lock_guard lock(mutex_);
    bus_speeds_[bus] = speed;
}

uint64_t UsbmonWriter::records_written() const {
    std::lock_guard lock(mutex_);
    return records_;
}

bool UsbmonWriter::good() const {
    std::lock_guard lock(mutex_);
    return out_.good();
}

void UsbmonWriter::on_record(const WireRecord& r, std::span<const uint8_t> data) {
    std::lock_guard lock(mutex_);
    Header h;
    const bool submit = r.kind == WireRecord::Kind::Submit;
    // Pairs the two records of a transfer, as the URB's address does on Linux.
    h.id = submit ? r.sequence : r.transfer_id;
    h.type = submit ? 'S' : 'C';
    h.xfer_type = xfer_type(r.type);
    h.endpoint = static_cast<uint8_t>((r.endpoint & 0x7F) | (r.in ? 0x80 : 0));
    h.address = r.address;
    h.bus = r.bus;
    h.setup_present = submit && r.has_setup;
    h.setup = r.setup;
    h.timestamp = r.timestamp;
    h.status = submit ? -EINPROGRESS : usbmon_status(r.status);
    h.length = submit ? r.requested : r.actual;
    // No data goes with an IN submission nor an OUT completion; '<' and '>' say which.
    if (submit && r.in)
        h.data_flag = '<';
    else if (!submit && !r.in)
        h.data_flag = '>';
    if (r.type == EndpointType::Interrupt) {
        Speed speed = Speed::Full;
        if (auto it = speeds_.find(static_cast<uint16_t>(r.bus << 8 | r.address));
            it != speeds_.end())
            speed = it->second;
        else if (auto b = bus_speeds_.find(r.bus); b != bus_speeds_.end())
            speed = b->second;
        h.interval = speed == Speed::High && r.interval >= 1 && r.interval <= 16
                         ? 1 << (r.interval - 1)
                         : r.interval;
    }
    h.transfer_flags = r.in ? kUrbDirIn : 0;
    write_locked(h, h.data_flag == 0 ? data : std::span<const uint8_t>());
}

void UsbmonWriter::write_locked(const Header& h, std::span<const uint8_t> data) {
    const uint32_t kept = static_cast<uint32_t>(std::min<size_t>(data.size(), kMaxData));
    std::array<uint8_t, 16 + kUsbmonHeaderSize> b{};
    // The pcap record header.
    const int64_t ts = std::max<int64_t>(h.timestamp, 0);
    const int64_t seconds = ts / kTicksPerSecond;
    const int64_t micros = (ts % kTicksPerSecond) / 10;
    put32(&b[0], static_cast<uint32_t>(seconds));
    put32(&b[4], static_cast<uint32_t>(micros));
    put32(&b[8], static_cast<uint32_t>(kUsbmonHeaderSize + kept));
    put32(&b[12], static_cast<uint32_t>(kUsbmonHeaderSize + kept));
    // The usbmon header.
    uint8_t* u = &b[16];
    put64(&u[0], h.id);
    u[8] = static_cast<uint8_t>(h.type);
    u[9] = h.xfer_type;
    u[10] = h.endpoint;
    u[11] = h.address;
    put16(&u[12], h.bus);
    u[14] = h.setup_present ? 0 : static_cast<uint8_t>('-');
    u[15] = static_cast<uint8_t>(h.data_flag);
    put64(&u[16], static_cast<uint64_t>(seconds));
    put32(&u[24], static_cast<uint32_t>(micros));
    put32(&u[28], static_cast<uint32_t>(h.status));
    put32(&u[32], h.length);
    put32(&u[36], kept);
    if (h.setup_present)
        std::copy(h.setup.begin(), h.setup.end(), &u[40]);
    put32(&u[48], static_cast<uint32_t>(h.interval));
    // start_frame (52) and the isochronous descriptor count (60) stay 0.
    put32(&u[56], h.transfer_flags);
    out_.write(reinterpret_cast<const char*>(b.data()), b.size());
    if (kept != 0)
        out_.write(reinterpret_cast<const char*>(data.data()), kept);
    ++records_;
}

void UsbmonWriter::write_control_locked(uint8_t bus, uint8_t address, const SetupPacket& setup,
                                        std::span<const uint8_t> answer, int64_t timestamp) {
    // Ids from the top of the range, clear of the trace's sequence numbers.
    const uint64_t id = ~uint64_t{0} - synthesized_++;
    Header s;
    s.id = id;
    s.type = 'S';
    s.xfer_type = xfer_type(EndpointType::Control);
    s.endpoint = 0x80;
    s.address = address;
    s.bus = bus;
    s.setup_present = true;
    s.setup = setup.bytes();
    s.data_flag = '<';
    s.timestamp = timestamp;
    s.status = -EINPROGRESS;
    s.length = setup.wLength;
    s.transfer_flags = kUrbDirIn;
    write_locked(s, {});
    Header c = s;
    c.type = 'C';
    c.setup_present = false;
    c.data_flag = 0;
    c.status = 0;
    const auto moved = answer.first(std::min<size_t>(answer.size(), setup.wLength));
    c.length = static_cast<uint32_t>(moved.size());
    write_locked(c, moved);
}

void UsbmonWriter::write_enumeration(uint8_t bus, uint8_t address, const DescriptorSet& set,
                                     int64_t timestamp) {
    std::lock_guard lock(mutex_);
    const SetupPacket device{0x80, request::kGetDescriptor, desc_type::kDevice << 8, 0,
                             kDeviceDescriptorSize};
    write_control_locked(bus, address, device, set.device_raw, timestamp);
    for (size_t i = 0; i < set.configurations.size(); ++i) {
        const Configuration& c = set.configurations[i];
        const uint16_t value = static_cast<uint16_t>(desc_type::kConfiguration << 8 | i);
        const SetupPacket header{0x80, request::kGetDescriptor, value, 0, kConfigHeaderSize};
        write_control_locked(bus, address, header, c.raw, timestamp);
        const uint16_t total = c.wTotalLength != 0
                                   ? c.wTotalLength
                                   : static_cast<uint16_t>(std::min<size_t>(c.raw.size(), 0xFFFF));
        const SetupPacket full{0x80, request::kGetDescriptor, value, 0, total};
        write_control_locked(bus, address, full, c.raw, timestamp);
    }
}

} // namespace usbsim
