// The network client: a child function driver for ECM and EEM children. Frames go out and come
// back through its DataChannel (channel.h); ECM carries one Ethernet frame per transfer, EEM
// wraps each frame in an EEM data packet (CDC EEM 1.0, 5.1.2). An ECM function's packet filter
// is a class request on its communication interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cdc_bus_interface.h"

namespace lab {

inline constexpr const char* kNetworkDriverName = "network";

void register_network_driver();

// SET_ETHERNET_PACKET_FILTER bits (CDC ECM 1.2, 6.2.4).
inline constexpr uint16_t kFilterPromiscuous = 0x0001;
inline constexpr uint16_t kFilterAllMulticast = 0x0002;
inline constexpr uint16_t kFilterDirected = 0x0004;
inline constexpr uint16_t kFilterBroadcast = 0x0008;
inline constexpr uint16_t kFilterMulticast = 0x0010;
// What a network function driver asks for when it opens: its own address and broadcast.
inline constexpr uint16_t kFilterDefault = kFilterDirected | kFilterBroadcast;

// Sets the ECM function's packet filter with a class request on its communication interface
// (slot 4, synchronous, at PASSIVE_LEVEL); the bus's status.
[[nodiscard]] NTSTATUS set_packet_filter(const CDC_BUS_INTERFACE& bus, uint16_t filter);

// IEEE 802 local experimental EtherType: the lab's test frames carry it.
inline constexpr uint16_t kLabEtherType = 0x88B5;
inline constexpr size_t kEthernetHeader = 14;
inline constexpr size_t kEthernetMinFrame = 60; // without the frame check sequence

// An Ethernet frame of `size` bytes (kEthernetMinFrame..): locally administered unicast
// addresses, kLabEtherType, then the lab's pattern from stream offset `offset` as payload.
std::vector<uint8_t> ethernet_frame(size_t size, uint64_t offset);
// The frame's payload when it is one of the lab's frames (right addresses and EtherType).
std::optional<std::span<const uint8_t>> lab_frame_payload(std::span<const uint8_t> frame);

// An EEM data packet holding the frame, with the "CRC not calculated" sentinel 0xDEADBEEF
// (header bit 14 clear).
std::vector<uint8_t> eem_packet(std::span<const uint8_t> frame);
// The frames of a run of EEM packets; nullopt when the headers do not add up. Commands and
// zero-length EEM packets are skipped.
std::optional<std::vector<std::vector<uint8_t>>> eem_frames(std::span<const uint8_t> stream);

// The lab's byte pattern: the byte at stream offset i.
inline uint8_t pattern_byte(uint64_t i) {
    return static_cast<uint8_t>((i * 131u + (i >> 8) * 7u + 0x5Au) & 0xFF);
}

} // namespace lab
