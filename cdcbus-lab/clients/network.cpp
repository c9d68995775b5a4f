#include "cdcbus-lab/clients/network.h"

#include "cdcbus-lab/clients/binding.h"
#include "cdcbus-lab/clients/serial.h"
#include "usbsim/models.h"

namespace lab {
namespace {
constexpr uint8_t kDestination[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr uint8_t kSource[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
} // namespace

void register_network_driver() {
    platform::FunctionDriver driver;
    driver.name = kNetworkDriverName;
    driver.ids = {u"usbcdcecm\\compat", u"usbcdceem\\compat"};
    driver.start = [](platform::ChildContext& c) {
        return client_detail::start(c, kNetworkDriverName);
    };
    driver.stop = client_detail::stop;
    driver.surprise_removal = client_detail::surprise_removal;
    platform::function_drivers().add(std::move(driver));
}

NTSTATUS set_packet_filter(const CDC_BUS_INTERFACE& bus, uint16_t filter) {
    ULONG moved = 0;
    return bus.class_control_sync(bus.Context, FALSE, usbsim::cdc::kSetEthernetPacketFilter, filter,
                                  0, nullptr, &moved, kControlTimeout);
}

std::vector<uint8_t> ethernet_frame(size_t size, uint64_t offset) {
    std::vector<uint8_t> f(size < kEthernetMinFrame ? kEthernetMinFrame : size);
    std::copy(std::begin(kDestination), std::end(kDestination), f.begin());
    std::copy(std::begin(kSource), std::end(kSource), f.begin() + 6);
    f[12] = static_cast<uint8_t>(kLabEtherType >> 8);
    f[13] = static_cast<uint8_t>(kLabEtherType);
    for (size_t i = kEthernetHeader; i < f.size(); ++i)
        f[i] = pattern_byte(offset + (i - kEthernetHeader));
    return f;
}

std::optional<std::span<const uint8_t>> lab_frame_payload(std::span<const uint8_t> frame) {
    if (frame.size() < kEthernetMinFrame)
        return std::nullopt;
    if (!std::equal(std::begin(kDestination), std::end(kDestination), frame.begin()) ||
        !std::equal(std::begin(kSource), std::end(kSource), frame.begin() + 6) ||
        frame[12] != (kLabEtherType >> 8) || frame[13] != (kLabEtherType & 0xFF))
        return std::nullopt;
    return frame.subspan(kEthernetHeader);
}

std::vector<uint8_t> eem_packet(std::span<const uint8_t> frame) {
    const size_t length = frame.size() + 4; // the frame and its CRC field
    std::vector<uint8_t> p;
    p.reserve(2 + length);
    p.push_back(static_cast<uint8_t>(length));
    p.push_back(static_cast<uint8_t>((length >> 8) & 0x3F)); // data packet, CRC not calculated
    p.insert(p.end(), frame.begin(), frame.end());
    p.insert(p.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    return p;
}

std::optional<std::vector<std::vector<uint8_t>>> eem_frames(std::span<const uint8_t> stream) {
    std::vector<std::vector<uint8_t>> frames;
    size_t i = 0;
    while (i < stream.size()) {
        if (stream.size() - i < 2)
            return std::nullopt;
        const uint16_t h = static_cast<uint16_t>(stream[i] | (stream[i + 1] << 8));
        i += 2;
        if (h & 0x8000) { // a command: echo and echo response carry bits 10..0 bytes
            const size_t n = ((h >> 11) & 7) <= 1 ? (h & 0x07FF) : 0;
            if (stream.size() - i < n)
                return std::nullopt;
            i += n;
            continue;
        }
        const size_t n = h & 0x3FFF;
        if (stream.size() - i < n)
            return std::nullopt;
        if (n >= 4)
            frames.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(i),
                                stream.begin() + static_cast<std::ptrdiff_t>(i + n - 4));
        i += n;
    }
    return frames;
}

} // namespace lab
