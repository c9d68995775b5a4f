#include "builder.h"

#include <set>
#include <stdexcept>

namespace usbsim {

namespace {
uint8_t lo(uint16_t v) {
    return static_cast<uint8_t>(v & 0xFF);
}
uint8_t hi(uint16_t v) {
    return static_cast<uint8_t>(v >> 8);
}
} // namespace

Bytes le16(uint16_t v) {
    return {lo(v), hi(v)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes descriptor(uint8_t type, const Bytes& payload, std::optional<uint8_t> bLength) {
    Bytes d{bLength.value_or(static_cast<uint8_t>(2 + payload.size())), type};
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

Bytes patch(Bytes bytes, size_t offset, uint8_t value) {
    if (offset < bytes.size())
        bytes[offset] = value;
    return bytes;
}

Bytes truncated(Bytes bytes, size_t n) {
    if (n < bytes.size())
        bytes.resize(n);
    return bytes;
}

Bytes device_desc(const DeviceFields& f) {
    return {f.bLength,       f.bDescriptorType,   lo(f.bcdUSB),      hi(f.bcdUSB),
            f.bDeviceClass,  f.bDeviceSubClass,   f.bDeviceProtocol, f.bMaxPacketSize0,
            lo(f.idVendor),  hi(f.idVendor),      lo(f.idProduct),   hi(f.idProduct),
            lo(f.bcdDevice), hi(f.bcdDevice),     f.iManufacturer,   f.iProduct,
            f.iSerialNumber, f.bNumConfigurations};
}

Bytes config(const ConfigFields& f, std::initializer_list<Bytes> body) {
    Bytes content = cat(body);
    if (content.size() + kConfigHeaderSize > 0xFFFF)
        throw std::length_error("configuration body does not fit wTotalLength");
    std::set<uint8_t> numbers;
    for_each_descriptor(content, [&](const DescriptorView& d) {
        if (d.type() == desc_type::kInterface && d.length() >= kInterfaceDescriptorSize)
            numbers.insert(d.bytes[2]);
    });
    const auto total =
        f.wTotalLength.value_or(static_cast<uint16_t>(kConfigHeaderSize + content.size()));
    const auto count = f.bNumInterfaces.value_or(static_cast<uint8_t>(numbers.size()));
    Bytes out;
    out.reserve(kConfigHeaderSize + content.size());
    for (uint8_t b : {f.bLength, f.bDescriptorType, lo(total), hi(total), count,
                      f.bConfigurationValue, f.iConfiguration, f.bmAttributes, f.bMaxPower})
        out.push_back(b);
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes config(std::initializer_list<Bytes> body) {
    return config(ConfigFields{}, body);
}

Bytes iad(uint8_t first, uint8_t count, uint8_t cls, uint8_t sub, uint8_t proto,
          uint8_t iFunction) {
    return {8, desc_type::kInterfaceAssociation, first, count, cls, sub, proto, iFunction};
}

Bytes interface_desc(uint8_t num, uint8_t alt, uint8_t cls, uint8_t sub, uint8_t proto,
                     uint8_t num_eps, uint8_t iInterface) {
    return {9, desc_type::kInterface, num, alt, num_eps, cls, sub, proto, iInterface};
}

Bytes endpoint(uint8_t addr, EndpointType type, uint16_t maxps, uint8_t interval) {
    return {7,       desc_type::kEndpoint, addr, static_cast<uint8_t>(type), lo(maxps), hi(maxps),
            interval};
}

Bytes cdc_header(uint16_t bcdCDC) {
    return {5, desc_type::kCsInterface, 0x00, lo(bcdCDC), hi(bcdCDC)};
}

Bytes cdc_call_mgmt(uint8_t caps, uint8_t data_interface) {
    return {5, desc_type::kCsInterface, 0x01, caps, data_interface};
}

Bytes cdc_acm(uint8_t caps) {
    return {4, desc_type::kCsInterface, 0x02, caps};
}

Bytes cdc_union(uint8_t master, uint8_t slave) {
    return cdc_union(master, {slave});
}

Bytes cdc_union(uint8_t master, std::initializer_list<uint8_t> slaves) {
    Bytes d;
    d.reserve(4 + slaves.size());
    for (uint8_t b :
         {static_cast<uint8_t>(4 + slaves.size()), desc_type::kCsInterface, uint8_t{0x06}, master})
        d.push_back(b);
    d.insert(d.end(), slaves.begin(), slaves.end());
    return d;
}

Bytes cdc_ether(uint8_t iMACAddress, uint32_t stats, uint16_t wMaxSegmentSize,
                uint16_t wNumberMCFilters, uint8_t bNumberPowerFilters) {
    return {13,
            desc_type::kCsInterface,
            0x0F,
            iMACAddress,
            static_cast<uint8_t>(stats),
            static_cast<uint8_t>(stats >> 8),
            static_cast<uint8_t>(stats >> 16),
            static_cast<uint8_t>(stats >> 24),
            lo(wMaxSegmentSize),
            hi(wMaxSegmentSize),
            lo(wNumberMCFilters),
            hi(wNumberMCFilters),
            bNumberPowerFilters};
}

Bytes dfu_functional(uint8_t attrs, uint16_t detach_timeout, uint16_t transfer_size,
                     uint16_t version) {
    return {9,
            desc_type::kDfuFunctional,
            attrs,
            lo(detach_timeout),
            hi(detach_timeout),
            lo(transfer_size),
            hi(transfer_size),
            lo(version),
            hi(version)};
}

Bytes string_desc(std::u16string_view text) {
    return string_descriptor(text);
}

Bytes sysfs_blob(const Bytes& device, std::initializer_list<Bytes> configs) {
    Bytes out = device;
    for (const Bytes& c : configs)
        out.insert(out.end(), c.begin(), c.end());
    return out;
}

} // namespace usbsim
