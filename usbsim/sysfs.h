// Loader for a Linux sysfs `descriptors` file (/sys/bus/usb/devices/<port>/descriptors): the
// 18-byte device descriptor followed by every configuration's full descriptor set, each
// wTotalLength bytes, back to back. The kernel writes the device descriptor's multi-byte fields
// in host order; the loader reads them as little-endian (the order on x86 and ARM hosts).
//
// The loader refuses input it cannot frame (truncated, garbage, trailing bytes) with what is
// wrong and at which byte offset. What it can frame is loaded even when a host would refuse
// the device; validate() gives that verdict.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "descriptors.h"
#include "result.h"

namespace usbsim {

// Strings are not in the descriptors file; the caller may supply them (the sysfs
// `manufacturer`, `product` and `serial` files). Each is stored at the index the device
// descriptor names, in language 0x0409.
struct SysfsExtras {
    std::optional<std::u16string> manufacturer = std::nullopt;
    std::optional<std::u16string> product = std::nullopt;
    std::optional<std::u16string> serial = std::nullopt;
};

// The largest blob a device can describe: 255 configurations of 65535 bytes each.
inline constexpr size_t kMaxSysfsBlob = kDeviceDescriptorSize + 255u * 65535u;

Result<DescriptorSet> load_sysfs_descriptors(std::span<const uint8_t> blob,
                                             const SysfsExtras& extras = {});
// Reads the file (never more than kMaxSysfsBlob bytes) and loads it; I/O errors are reported
// with the path.
Result<DescriptorSet> load_sysfs_file(const std::string& path, const SysfsExtras& extras = {});

} // namespace usbsim
