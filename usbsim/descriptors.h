// USB descriptor model: the bytes a device reports and the tree a host builds from them, a
// bounded walker over descriptor bytes, and the checks a host stack makes before it hands a
// device to a driver. Field names follow USB 2.0 chapter 9. All multi-byte fields are
// little-endian on the wire.
//
// Parsing is lenient: any byte sequence gives a model (a device that fails validation can
// still be plugged, so the layer above can refuse it and say why). validate() is strict.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "result.h"

namespace usbsim {

using Bytes = std::vector<uint8_t>;

// ---- Codes --------------------------------------------------------------------------------------
namespace desc_type {
inline constexpr uint8_t kDevice = 0x01;
inline constexpr uint8_t kConfiguration = 0x02;
inline constexpr uint8_t kString = 0x03;
inline constexpr uint8_t kInterface = 0x04;
inline constexpr uint8_t kEndpoint = 0x05;
inline constexpr uint8_t kDeviceQualifier = 0x06;
inline constexpr uint8_t kOtherSpeedConfiguration = 0x07;
inline constexpr uint8_t kInterfaceAssociation = 0x0B;
inline constexpr uint8_t kDfuFunctional = 0x21;
inline constexpr uint8_t kCsInterface = 0x24; // CDC functional descriptors
inline constexpr uint8_t kCsEndpoint = 0x25;
} // namespace desc_type

inline constexpr size_t kDeviceDescriptorSize = 18;
inline constexpr size_t kConfigHeaderSize = 9;
inline constexpr size_t kInterfaceDescriptorSize = 9;
inline constexpr size_t kEndpointDescriptorSize = 7;
inline constexpr size_t kIadSize = 8;
inline constexpr uint16_t kLangEnglishUs = 0x0409;
// A string descriptor's bLength is one byte: 2 header bytes plus at most 126 UTF-16 units.
inline constexpr size_t kMaxStringUnits = 126;

enum class EndpointType : uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };
const char* endpoint_type_name(EndpointType t);

// Little-endian field access; the caller guarantees the bytes are there.
inline uint16_t get_le16(std::span<const uint8_t> b, size_t off) {
    return static_cast<uint16_t>(b[off] | (b[off + 1] << 8));
}

// ---- Walker -------------------------------------------------------------------------------------
// One descriptor inside a byte sequence: its offset and its bLength bytes (at least 2).
struct DescriptorView {
    size_t offset = 0;
    std::span<const uint8_t> bytes;

    uint8_t length() const { return bytes[0]; }
    uint8_t type() const { return bytes[1]; }
};

// Why a walk ended.
enum class WalkStop : uint8_t {
    End,        // every byte was consumed by whole descriptors
    ZeroLength, // a descriptor with bLength 0
    TooShort,   // a descriptor with bLength 1 (no room for bDescriptorType)
    Overrun,    // a descriptor whose bLength runs past the end (or a lone trailing byte)
    Stopped,    // the callback asked to stop
};

struct WalkResult {
    WalkStop stop = WalkStop::End;
    size_t offset = 0; // where the walk stopped: the size on End, else the offending descriptor
    size_t count = 0;  // descriptors visited
    bool complete() const { return stop == WalkStop::End; }
};
// "bLength 0 at offset 12" and the like; empty for End and Stopped.
std::string describe_walk_stop(const WalkResult& r, std::span<const uint8_t> bytes);

// Pull-style bounded walker. Each next() advances by bLength; it never loops (every step
// moves forward by at least 2 bytes) and never yields a descriptor reaching past the end.
class DescriptorWalker {
  public:
    explicit DescriptorWalker(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    // The next descriptor, or nullopt when the walk is over (see result()).
    std::optional<DescriptorView> next();
    WalkResult result() const { return result_; }

  private:
    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
    bool done_ = false;
    WalkResult result_{};
};

// Calls fn(const DescriptorView&) for each whole descriptor in order. fn may return void, or
// bool where false stops the walk (WalkStop::Stopped).
template <class Fn> WalkResult for_each_descriptor(std::span<const uint8_t> bytes, Fn&& fn) {
    DescriptorWalker w(bytes);
    while (auto d = w.next()) {
        if constexpr (std::is_same_v<decltype(fn(*d)), bool>) {
            if (!fn(*d)) {
                WalkResult r = w.result();
                r.stop = WalkStop::Stopped;
                r.offset = d->offset;
                return r;
            }
        } else {
            fn(*d);
        }
    }
    return w.result();
}

// ---- Device descriptor --------------------------------------------------------------------------
struct DeviceDescriptor {
    uint8_t bLength = 18;
    uint8_t bDescriptorType = desc_type::kDevice;
    uint16_t bcdUSB = 0x0200;
    uint8_t bDeviceClass = 0;
    uint8_t bDeviceSubClass = 0;
    uint8_t bDeviceProtocol = 0;
    uint8_t bMaxPacketSize0 = 64;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint16_t bcdDevice = 0;
    uint8_t iManufacturer = 0;
    uint8_t iProduct = 0;
    uint8_t iSerialNumber = 0;
    uint8_t bNumConfigurations = 0;

    // Reads the fields from up to 18 bytes; missing bytes read as 0.
    static DeviceDescriptor parse(std::span<const uint8_t> bytes);
    std::array<uint8_t, kDeviceDescriptorSize> serialize() const;
};

// ---- Configuration tree -------------------------------------------------------------------------
// A descriptor kept as its bytes: class-specific (CDC 0x24, DFU 0x21) or anything unknown.
struct RawDescriptor {
    size_t offset = 0; // within the configuration's bytes
    Bytes bytes;       // bLength bytes, header included
    uint8_t type() const { return bytes.size() > 1 ? bytes[1] : 0; }
    // Byte 2 (bDescriptorSubtype of a CDC functional descriptor); 0 when absent.
    uint8_t subtype() const { return bytes.size() > 2 ? bytes[2] : 0; }
};

struct Endpoint {
    size_t offset = 0;
    Bytes bytes; // bLength bytes (7 for a standard endpoint, 9 for an audio one)
    uint8_t bEndpointAddress = 0;
    uint8_t bmAttributes = 0;
    uint16_t wMaxPacketSize = 0;
    uint8_t bInterval = 0;

    EndpointType type() const { return static_cast<EndpointType>(bmAttributes & 0x03); }
    bool is_in() const { return (bEndpointAddress & 0x80) != 0; }
    uint8_t number() const { return bEndpointAddress & 0x0F; }
    // The packet size without the high-bandwidth multiplier bits (12..11).
    uint16_t max_packet_bytes() const { return wMaxPacketSize & 0x07FF; }
};

struct AltSetting {
    size_t offset = 0;
    Bytes bytes; // the interface descriptor (bLength bytes)
    uint8_t bInterfaceNumber = 0;
    uint8_t bAlternateSetting = 0;
    uint8_t bNumEndpoints = 0;
    uint8_t bInterfaceClass = 0;
    uint8_t bInterfaceSubClass = 0;
    uint8_t bInterfaceProtocol = 0;
    uint8_t iInterface = 0;
    std::vector<Endpoint> endpoints;
    // Every other descriptor between this interface descriptor and the next interface or
    // association descriptor, in order; offsets tell where each sits among the endpoints.
    std::vector<RawDescriptor> class_descriptors;

    const Endpoint* find_endpoint(uint8_t address) const;
    // The first class descriptor of this type (and subtype, when given).
    const RawDescriptor* find_class_descriptor(uint8_t type,
                                               std::optional<uint8_t> subtype = {}) const;
};

struct Interface {
    uint8_t number = 0;
    std::vector<AltSetting> alt_settings; // in the order they appear
    const AltSetting* find_alt(uint8_t alt) const;
};

struct InterfaceAssociation {
    size_t offset = 0;
    Bytes bytes;
    uint8_t bFirstInterface = 0;
    uint8_t bInterfaceCount = 0;
    uint8_t bFunctionClass = 0;
    uint8_t bFunctionSubClass = 0;
    uint8_t bFunctionProtocol = 0;
    uint8_t iFunction = 0;
    bool covers(uint8_t interface_number) const {
        return interface_number >= bFirstInterface &&
               interface_number < bFirstInterface + bInterfaceCount;
    }
};

struct Configuration {
    Bytes raw; // the bytes as the device reports them (normally wTotalLength bytes)

    // Header fields (0 when the raw bytes are too short to hold them).
    uint8_t bLength = 0;
    uint8_t bDescriptorType = 0;
    uint16_t wTotalLength = 0;
    uint8_t bNumInterfaces = 0;
    uint8_t bConfigurationValue = 0;
    uint8_t iConfiguration = 0;
    uint8_t bmAttributes = 0;
    uint8_t bMaxPower = 0;

    std::vector<InterfaceAssociation> associations;
    std::vector<Interface> interfaces; // in order of first appearance
    // Descriptors before the first interface that are neither the header nor an association
    // (an OTG descriptor, vendor data), and endpoints that precede every interface.
    std::vector<RawDescriptor> other_descriptors;

    // Builds the tree from whatever walks cleanly within min(wTotalLength, raw.size()).
    static Configuration parse(Bytes raw);

    const Interface* find_interface(uint8_t number) const;
    const AltSetting* find_alt(uint8_t number, uint8_t alt) const;
    bool self_powered() const { return (bmAttributes & 0x40) != 0; }
    bool remote_wakeup() const { return (bmAttributes & 0x20) != 0; }
};

// ---- Strings ------------------------------------------------------------------------------------
// String descriptors by index and language ID. Index 0 is the language list.
class StringTable {
  public:
    StringTable() = default;

    // Fails for index 0, a language not in the list, or text over 126 UTF-16 units.
    Status set(uint8_t index, std::u16string text, uint16_t lang = kLangEnglishUs);
    const std::u16string* find(uint8_t index, uint16_t lang = kLangEnglishUs) const;
    bool has(uint8_t index) const; // in any language

    // Replaces the language list (1..126 IDs); strings of dropped languages go too.
    Status set_languages(std::vector<uint16_t> langs);
    const std::vector<uint16_t>& languages() const { return languages_; }

    // The descriptor bytes: index 0 gives the language list; nullopt when there is no such
    // string in that language.
    std::optional<Bytes> descriptor(uint8_t index, uint16_t lang) const;

  private:
    std::vector<uint16_t> languages_{kLangEnglishUs};
    std::map<std::pair<uint8_t, uint16_t>, std::u16string> strings_;
};

// A string descriptor for the text (must be ≤ 126 units; longer text is cut there).
Bytes string_descriptor(std::u16string_view text);
// UTF-8 to UTF-16, refusing malformed sequences (overlong forms, surrogates, > U+10FFFF).
Result<std::u16string> utf8_to_utf16(std::string_view utf8);
std::string utf16_to_utf8(std::u16string_view utf16); // unpaired surrogates become U+FFFD

// ---- The whole set ------------------------------------------------------------------------------
// Everything a device reports about itself. `device` and each configuration's tree mirror the
// raw bytes; whoever edits raw bytes parses them again (DeviceDescriptor::parse,
// Configuration::parse). The raw bytes are what the device answers on its control pipe.
struct DescriptorSet {
    Bytes device_raw; // normally 18 bytes
    DeviceDescriptor device;
    std::vector<Configuration> configurations;
    StringTable strings;

    // Parses leniently; see validate() for the host's verdict.
    static DescriptorSet from_bytes(Bytes device, std::vector<Bytes> configurations);

    // The configuration with this bConfigurationValue.
    const Configuration* find_configuration(uint8_t value) const;
    // The serial-number string (language 0x0409, else the first language that has it).
    const std::u16string* serial_number() const;
};

// ---- Validation ---------------------------------------------------------------------------------
// What a host stack checks before it hands the device to a driver. Fails with the first
// problem found, e.g. "configuration 1: bNumInterfaces is 2 but 1 interface is present".
Status validate_device_descriptor(std::span<const uint8_t> device);
Status validate_configuration(std::span<const uint8_t> config);
Status validate(const DescriptorSet& set);

} // namespace usbsim
