// libFuzzer target: arbitrary bytes as a sysfs `descriptors` blob. Loads, validates, splits,
// names and enumerates the result through the control pipe the way a host would, and checks
// the invariants that must hold for any input:
//   - the walker visits whole, in-bounds descriptors only;
//   - a refused blob says why;
//   - every function of a device that passes validation sees a configuration that passes too;
//   - control answers never exceed wLength.
//
// Build: clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. fuzz/sysfs_fuzz.cpp
//        usbsim/*.cpp -o sysfs_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>

#include "usbsim/composite.h"
#include "usbsim/descriptors.h"
#include "usbsim/device.h"
#include "usbsim/identity.h"
#include "usbsim/sysfs.h"

namespace {

using namespace usbsim;

void check(bool ok) {
    if (!ok)
        std::abort();
}

void walk_all(std::span<const uint8_t> bytes) {
    size_t next = 0;
    const WalkResult r = for_each_descriptor(bytes, [&](const DescriptorView& d) {
        check(d.offset == next && d.bytes.size() >= 2 && d.offset + d.bytes.size() <= bytes.size());
        next = d.offset + d.bytes.size();
    });
    check(r.offset <= bytes.size());
    (void)describe_walk_stop(r, bytes);
}

// One IN request with a wLength-sized buffer; the answer never exceeds it.
void ask(ControlTarget& t, uint8_t type, uint8_t index, uint16_t lang, uint16_t length) {
    uint8_t buf[512];
    const SetupPacket s{0x80, request::kGetDescriptor, static_cast<uint16_t>(type << 8 | index),
                        lang, length};
    const ControlResult r = t.control(s, std::span<uint8_t>(buf, sizeof buf));
    check(r.actual <= length && r.actual <= sizeof buf);
}

void send(ControlTarget& t, uint8_t type, uint8_t req, uint16_t value, uint16_t index) {
    const SetupPacket s{type, req, value, index, 0};
    (void)t.control(s, {});
}

void enumerate(const std::shared_ptr<Device>& dev) {
    check(dev->connect(Speed::High));
    send(*dev, 0x00, request::kSetAddress, 7, 0);
    ask(*dev, 1, 0, 0, 8);
    ask(*dev, 1, 0, 0, 18);
    const DescriptorSet& set = dev->descriptors();
    for (size_t i = 0; i < set.configurations.size() && i < 8; ++i) {
        ask(*dev, 2, static_cast<uint8_t>(i), 0, 9);
        ask(*dev, 2, static_cast<uint8_t>(i), 0, 0xFFFF);
    }
    ask(*dev, 3, 0, 0, 255);
    ask(*dev, 3, set.device.iSerialNumber, kLangEnglishUs, 255);
    for (const Configuration& c : set.configurations) {
        send(*dev, 0x00, request::kSetConfiguration, c.bConfigurationValue, 0);
        for (const Interface& i : c.interfaces)
            for (const AltSetting& a : i.alt_settings) {
                send(*dev, 0x01, request::kSetInterface, a.bAlternateSetting, i.number);
                for (const Endpoint& e : a.endpoints) {
                    send(*dev, 0x02, request::kSetFeature, feature::kEndpointHalt,
                         e.bEndpointAddress);
                    send(*dev, 0x02, request::kClearFeature, feature::kEndpointHalt,
                         e.bEndpointAddress);
                }
            }
    }
    send(*dev, 0x00, request::kSetConfiguration, 0, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    walk_all(input);

    // The same bytes as text for the other parsers of outside input.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)PortPath::parse(text);
    (void)utf8_to_utf16(text);

    auto loaded = load_sysfs_descriptors(input);
    if (!loaded) {
        check(!loaded.reason().empty());
        return 0;
    }
    DescriptorSet& set = *loaded;
    for (const Configuration& c : set.configurations)
        walk_all(c.raw);
    const Status verdict = validate(set);
    check(verdict.ok() == verdict.reason().empty());

    const PortPath path = *PortPath::parse("1-2.3");
    (void)device_identity(set, path);
    const auto functions = split_functions(set);
    auto dev = std::make_shared<Device>(std::move(set));
    enumerate(dev);
    for (const Function& f : functions) {
        if (verdict.ok())
            check(validate_configuration(f.configuration).ok());
        (void)function_identity(dev->descriptors(), path, f);
        FunctionView view(dev, f);
        ask(view, 2, 0, 0, 9);
        ask(view, 2, 0, 0, 0xFFFF);
    }
    dev->disconnect();
    return 0;
}
