#include "composite.h"

#include <algorithm>

namespace usbsim {

bool is_composite(const DescriptorSet& set) {
    const DeviceDescriptor& d = set.device;
    const bool per_interface = d.bDeviceClass == 0x00;
    const bool iad_based =
        d.bDeviceClass == 0xEF && d.bDeviceSubClass == 0x02 && d.bDeviceProtocol == 0x01;
    return (per_interface || iad_based) && set.configurations.size() == 1 &&
           set.configurations[0].interfaces.size() > 1;
}

std::vector<Function> split_functions(const DescriptorSet& set) {
    std::vector<Function> functions;
    if (!is_composite(set))
        return functions;
    const Configuration& c = set.configurations[0];

    // Which function (index into `functions`) each interface number belongs to.
    std::vector<int> owner_of_interface(256, -1);
    std::vector<int> owner_of_iad(c.associations.size(), -1);
    for (size_t k = 0; k < c.associations.size(); ++k) {
        const InterfaceAssociation& a = c.associations[k];
        Function f;
        for (const Interface& i : c.interfaces)
            if (a.covers(i.number) && owner_of_interface[i.number] < 0)
                f.interfaces.push_back(i.number);
        if (f.interfaces.empty())
            continue;
        std::sort(f.interfaces.begin(), f.interfaces.end());
        f.first_interface = f.interfaces.front();
        f.association = a;
        owner_of_iad[k] = static_cast<int>(functions.size());
        for (uint8_t n : f.interfaces)
            owner_of_interface[n] = owner_of_iad[k];
        functions.push_back(std::move(f));
    }
    for (const Interface& i : c.interfaces) {
        if (owner_of_interface[i.number] >= 0)
            continue;
        Function f;
        f.first_interface = i.number;
        f.interfaces = {i.number};
        owner_of_interface[i.number] = static_cast<int>(functions.size());
        functions.push_back(std::move(f));
    }

    // Hand every descriptor to its function in one walk over the same bytes the tree came
    // from, so the views keep the device's order.
    size_t limit = c.raw.size();
    if (c.wTotalLength >= kConfigHeaderSize && c.wTotalLength < limit)
        limit = c.wTotalLength;
    std::span<const uint8_t> header;
    int owner = -1;
    size_t next_iad = 0;
    for_each_descriptor(std::span<const uint8_t>(c.raw).first(limit), [&](const DescriptorView& d) {
        if (d.offset == 0 && d.type() == desc_type::kConfiguration) {
            header = d.bytes;
            return;
        }
        if (d.type() == desc_type::kInterface && d.length() >= kInterfaceDescriptorSize)
            owner = owner_of_interface[d.bytes[2]];
        else if (d.type() == desc_type::kInterfaceAssociation && d.length() >= kIadSize)
            owner = next_iad < owner_of_iad.size() ? owner_of_iad[next_iad++] : -1;
        if (owner >= 0) {
            Bytes& v = functions[static_cast<size_t>(owner)].configuration;
            v.insert(v.end(), d.bytes.begin(), d.bytes.end());
        }
    });
    // A broken header (wrong type or bLength) still leaves the device's first 9 bytes.
    if (header.size() < kConfigHeaderSize)
        header = std::span<const uint8_t>(c.raw).first(std::min(c.raw.size(), kConfigHeaderSize));
    for (Function& f : functions) {
        Bytes view(header.begin(), header.end());
        if (view.size() < kConfigHeaderSize)
            view.resize(kConfigHeaderSize, 0);
        view.insert(view.end(), f.configuration.begin(), f.configuration.end());
        // A function's view is a subset of a configuration that fit 16 bits, so it fits too.
        const auto total = static_cast<uint16_t>(view.size());
        view[2] = static_cast<uint8_t>(total & 0xFF);
        view[3] = static_cast<uint8_t>(total >> 8);
        view[4] = static_cast<uint8_t>(f.interfaces.size());
        f.configuration = std::move(view);
    }
    std::sort(functions.begin(), functions.end(), [](const Function& a, const Function& b) {
        return a.first_interface < b.first_interface;
    });
    return functions;
}

const Bytes* node_configuration(const DescriptorSet& set, const Function* function) {
    if (function != nullptr)
        return &function->configuration;
    return set.configurations.empty() ? nullptr : &set.configurations[0].raw;
}

} // namespace usbsim
