// Small helpers that make descriptor bytes, so a fixture or a built-in profile reads like the
// descriptor it describes:
//
//   config({}, {interface_desc(0, 0, 0x02, 0x02, 0x01, 1),
//               cdc_header(), cdc_acm(0x02), cdc_union(0, 1),
//               endpoint(0x81, EndpointType::Interrupt, 16, 16),
//               interface_desc(1, 0, 0x0A, 0x00, 0x00, 2),
//               endpoint(0x82, EndpointType::Bulk, 512, 0),
//               endpoint(0x02, EndpointType::Bulk, 512, 0)});
//
// The helpers do no checking: every header field can be overridden, so bad layouts (a wrong
// wTotalLength, a zero bLength, a short interface descriptor) are made on purpose.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "descriptors.h"

namespace usbsim {

// Two little-endian bytes.
Bytes le16(uint16_t v);
// Concatenates byte strings.
Bytes cat(std::initializer_list<Bytes> parts);
// A descriptor of this type: bLength (computed unless given), type, payload.
Bytes descriptor(uint8_t type, const Bytes& payload, std::optional<uint8_t> bLength = {});
// A copy with byte `offset` replaced (no-op past the end) or cut to n bytes.
Bytes patch(Bytes bytes, size_t offset, uint8_t value);
Bytes truncated(Bytes bytes, size_t n);

struct DeviceFields {
    uint16_t bcdUSB = 0x0200;
    uint8_t bDeviceClass = 0x00;
    uint8_t bDeviceSubClass = 0x00;
    uint8_t bDeviceProtocol = 0x00;
    uint8_t bMaxPacketSize0 = 64;
    uint16_t idVendor = 0x1234;
    uint16_t idProduct = 0x5678;
    uint16_t bcdDevice = 0x0100;
    uint8_t iManufacturer = 0;
    uint8_t iProduct = 0;
    uint8_t iSerialNumber = 0;
    uint8_t bNumConfigurations = 1;
    uint8_t bLength = 18;
    uint8_t bDescriptorType = desc_type::kDevice;
};
// The 18-byte device descriptor.
Bytes device_desc(const DeviceFields& f = {});

struct ConfigFields {
    uint8_t bConfigurationValue = 1;
    uint8_t iConfiguration = 0;
    uint8_t bmAttributes = 0x80; // bus powered; 0x40 self powered, 0x20 remote wakeup
    uint8_t bMaxPower = 50;      // 100 mA
    std::optional<uint16_t> wTotalLength = std::nullopt; // default: 9 + the body's size
    std::optional<uint8_t> bNumInterfaces =
        std::nullopt; // default: distinct interface numbers in the body
    uint8_t bLength = 9;
    uint8_t bDescriptorType = desc_type::kConfiguration;
};
// The 9-byte header followed by the body. Throws std::length_error when the body does not fit
// the 16-bit wTotalLength (a fixture mistake, not a device fault).
Bytes config(const ConfigFields& f, std::initializer_list<Bytes> body);
Bytes config(std::initializer_list<Bytes> body);

Bytes iad(uint8_t first, uint8_t count, uint8_t cls, uint8_t sub, uint8_t proto,
          uint8_t iFunction = 0);
Bytes interface_desc(uint8_t num, uint8_t alt, uint8_t cls, uint8_t sub, uint8_t proto,
                     uint8_t num_eps, uint8_t iInterface = 0);
Bytes endpoint(uint8_t addr, EndpointType type, uint16_t maxps, uint8_t interval);

// CDC functional descriptors (type 0x24).
Bytes cdc_header(uint16_t bcdCDC = 0x0110);
Bytes cdc_call_mgmt(uint8_t caps, uint8_t data_interface);
Bytes cdc_acm(uint8_t caps);
Bytes cdc_union(uint8_t master, uint8_t slave);
Bytes cdc_union(uint8_t master, std::initializer_list<uint8_t> slaves);
Bytes cdc_ether(uint8_t iMACAddress, uint32_t bmEthernetStatistics = 0,
                uint16_t wMaxSegmentSize = 1514, uint16_t wNumberMCFilters = 0,
                uint8_t bNumberPowerFilters = 0);
// DFU functional descriptor (type 0x21, 9 bytes).
Bytes dfu_functional(uint8_t attrs, uint16_t detach_timeout, uint16_t transfer_size,
                     uint16_t version = 0x0110);

// A string descriptor for UTF-16 text (see string_descriptor in descriptors.h).
Bytes string_desc(std::u16string_view text);

// A sysfs `descriptors` blob: the device descriptor and the configurations back to back.
Bytes sysfs_blob(const Bytes& device, std::initializer_list<Bytes> configs);

} // namespace usbsim
