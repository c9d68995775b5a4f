// Writes the seed corpus of driver_discovery_fuzz: the descriptor layouts of the driver's
// classification, configuration and walker tests, each behind the target's 4-byte header
// (DeviceClassType, configuration number, data and communication interface).
//   driver_discovery_seeds DIR
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "usbsim/builder.h"

namespace {

using usbsim::Bytes;
using usbsim::EndpointType;

Bytes ifc(uint8_t num, uint8_t alt, uint8_t cls, uint8_t sub, uint8_t proto, uint8_t eps) {
    return usbsim::interface_desc(num, alt, cls, sub, proto, eps);
}
Bytes bulk(uint8_t addr) {
    return usbsim::endpoint(addr, EndpointType::Bulk, 64, 0);
}
Bytes intr(uint8_t addr) {
    return usbsim::endpoint(addr, EndpointType::Interrupt, 16, 16);
}
Bytes single(uint8_t cls, uint8_t sub, uint8_t proto, std::vector<Bytes> eps) {
    Bytes body = ifc(0, 0, cls, sub, proto, static_cast<uint8_t>(eps.size()));
    for (const Bytes& e : eps)
        body = usbsim::cat({body, e});
    return usbsim::config({body});
}
Bytes acm() {
    return usbsim::config({ifc(0, 0, 0x02, 0x02, 0x01, 1), usbsim::cdc_header(),
                           usbsim::cdc_acm(0x02), usbsim::cdc_union(0, 1), intr(0x81),
                           ifc(1, 0, 0x0A, 0x00, 0x00, 2), bulk(0x82), bulk(0x02)});
}
Bytes two_setting(uint8_t subclass, bool notify, int data_alts) {
    Bytes body = usbsim::cat({ifc(0, 0, 0x02, subclass, 0x00, notify ? 1 : 0), usbsim::cdc_header(),
                              usbsim::cdc_union(0, 1)});
    if (notify)
        body = usbsim::cat({body, intr(0x81)});
    body = usbsim::cat({body, ifc(1, 0, 0x0A, 0x00, 0x00, 0)});
    if (data_alts > 1)
        body = usbsim::cat({body, ifc(1, 1, 0x0A, 0x00, 0x00, 2), bulk(0x82), bulk(0x02)});
    return usbsim::config({body});
}

struct Seed {
    const char* name;
    uint8_t device_class_type, configuration, data_ifc, comm_ifc;
    Bytes config;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const Bytes header = {9, 2, 25, 0, 1, 1, 0, 0x80, 50};
    const std::vector<Seed> seeds = {
        {"acm", 0, 1, 1, 0, acm()},
        {"acm_forced_ecm", 2, 1, 1, 0, acm()},
        {"acm_refused_class_type", 7, 1, 1, 0, acm()},
        {"first_of_two_comm", 0, 1, 2, 0,
         usbsim::config({ifc(0, 0, 0x02, 0x02, 0x01, 1), intr(0x81), ifc(1, 0, 0x02, 0x02, 0x01, 1),
                         intr(0x83), ifc(2, 0, 0x0A, 0, 0, 2), bulk(0x82), bulk(0x02)})},
        {"ecm", 0, 1, 1, 0, two_setting(0x06, true, 2)},
        {"ecm_one_data_setting", 0, 1, 1, 0, two_setting(0x06, true, 1)},
        {"obex", 0, 1, 1, 0, two_setting(0x0B, false, 2)},
        {"eem_two_interfaces", 0, 1, 1, 0,
         usbsim::config(
             {ifc(0, 0, 0x02, 0x0C, 0x07, 0), ifc(1, 0, 0x0A, 0, 0, 2), bulk(0x81), bulk(0x01)})},
        {"eem_single", 0, 1, 0, 0, single(0x02, 0x0C, 0x07, {bulk(0x81), bulk(0x01)})},
        {"acm_data_without_bulk_in", 0, 1, 1, 0,
         usbsim::config(
             {ifc(0, 0, 0x02, 0x02, 0x01, 1), intr(0x81), ifc(1, 0, 0x0A, 0, 0, 1), bulk(0x02)})},
        {"iccd_protocol0", 0, 1, 0, 0xFF,
         single(0x0B, 0x00, 0x00, {bulk(0x81), bulk(0x02), intr(0x83)})},
        {"iccd_protocol1", 0, 1, 0, 0xFF, single(0x0B, 0x00, 0x01, {intr(0x83)})},
        {"iccd_protocol2_no_interrupt", 0, 1, 0, 0xFF, single(0x0B, 0x00, 0x02, {})},
        {"iccd_two_interfaces", 0, 1, 0, 1,
         usbsim::config({ifc(0, 0, 0x0B, 0x00, 0x00, 0), ifc(1, 0, 0xFF, 0, 0, 0)})},
        {"dfu", 0, 1, 0, 0xFF, single(0xFE, 0x01, 0x02, {})},
        {"vendor_three_endpoints", 0, 1, 0, 0xFF,
         single(0xFF, 0x00, 0x00, {bulk(0x81), bulk(0x02), intr(0x83)})},
        {"vendor_two_settings", 0, 1, 0, 0xFF,
         usbsim::config(
             {ifc(0, 0, 0xFF, 0, 0, 0), ifc(0, 1, 0xFF, 0, 0, 2), bulk(0x81), bulk(0x02)})},
        {"zero_length_descriptor", 0, 1, 1, 0,
         usbsim::config(
             {ifc(0, 0, 0xFF, 0, 0, 0), Bytes{0, 0x24, 0, 0}, ifc(1, 0, 0xFF, 0, 0, 0)})},
        {"configuration_zero", 0, 0, 1, 0, acm()},
        {"total_length_zero", 0, 1, 0, 0xFF, Bytes{9, 2, 0, 0, 1, 1, 0, 0x80, 50}},
        {"total_length_below_header", 0, 1, 0, 0xFF, Bytes{9, 2, 4, 0, 1, 1, 0, 0x80, 50}},
        {"walker_last_ends_at_end", 0, 1, 0, 0xFF,
         usbsim::cat({header, ifc(0, 0, 1, 0xFF, 0, 0), Bytes{7, 5, 0x81, 2, 64, 0, 0}})},
        {"walker_length_one", 0, 1, 0, 0xFF, usbsim::cat({header, Bytes{1, 4}})},
        {"walker_lone_trailing_byte", 0, 1, 0, 0xFF, usbsim::cat({header, Bytes{7}})},
    };
    for (const Seed& s : seeds) {
        const std::string path = std::string(argv[1]) + "/" + s.name;
        std::ofstream out(path, std::ios::binary);
        out.put(static_cast<char>(s.device_class_type)).put(static_cast<char>(s.configuration));
        out.put(static_cast<char>(s.data_ifc)).put(static_cast<char>(s.comm_ifc));
        out.write(reinterpret_cast<const char*>(s.config.data()),
                  static_cast<std::streamsize>(s.config.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
