// Descriptor walker, configuration tree, validation and strings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "usbsim/builder.h"
#include "usbsim/descriptors.h"

namespace usbsim {
namespace {

// ---- Walker -------------------------------------------------------------------------------------

struct WalkCase {
    // Becomes the gtest case name through the lambda at the end of the INSTANTIATE call. gtest
    // accepts only letters, digits and underscores there, and the names must be unique within the
    // suite.
    const char* name;
    Bytes bytes;
    WalkStop stop;
    // On a normal end this equals the size of the input. On an early stop it is the start of the
    // descriptor that could not be yielded, not the byte where the data ran out.
    size_t offset;
    // Counts yielded descriptors only, so the one that broke the walk is not included.
    size_t count;
};

class WalkerTest : public ::testing::TestWithParam<WalkCase> {};

// Runs one layout through for_each_descriptor and checks both what the callback saw and what the
// walk reported afterwards. The callback returns nothing here, which means it never asks for a
// stop; CallbackCanStopTheWalk uses the form that returns bool.
TEST_P(WalkerTest, StopsWhereTheBytesStopMakingSense) {
    const WalkCase& c = GetParam();
    size_t seen = 0;
    // Holds where the next descriptor has to begin. It starts at 0, so the first yielded
    // descriptor must sit at the very start of the input, and a gap or an overlap later fails the
    // offset check.
    size_t end_of_last = 0;
    const WalkResult r = for_each_descriptor(c.bytes, [&](const DescriptorView& d) {
        // Every yielded descriptor is whole, in bounds and follows the previous one.
        EXPECT_EQ(d.offset, end_of_last);
        // Two bytes is the smallest usable descriptor: bLength and bDescriptorType. Code in a
        // callback can therefore read the type without a size check, but anything from index 2 on
        // needs one.
        EXPECT_GE(d.bytes.size(), 2u);
        EXPECT_LE(d.offset + d.bytes.size(), c.bytes.size());
        end_of_last = d.offset + d.bytes.size();
        ++seen;
    });
    EXPECT_EQ(r.stop, c.stop);
    EXPECT_EQ(r.offset, c.offset);
    EXPECT_EQ(r.count, c.count);
    // The reported count must match the calls really made, so a walk that counts the broken
    // descriptor, or skips the callback for a good one, fails here.
    EXPECT_EQ(seen, c.count);
}

// The expected offsets follow from the builder sizes: cdc_header is 5 bytes and cdc_acm is 4.
// "Whole" therefore ends at 5 + 4 = 9 with two visits, while the cases that put one cdc_acm before
// the damage stop at offset 4 with a count of 1. A new case should keep an intact descriptor in
// front, otherwise offset and count are both 0 and show little.
INSTANTIATE_TEST_SUITE_P(
    Layouts, WalkerTest,
    ::testing::Values(
        // Nothing to walk is a clean end, not an error.
        WalkCase{"Empty", {}, WalkStop::End, 0, 0},
        // Two descriptors that end exactly at the end are both visited.
        WalkCase{"Whole", cat({cdc_header(), cdc_acm(2)}), WalkStop::End, 9, 2},
        // bLength 0 would loop forever if the walker advanced by it.
        WalkCase{"ZeroLength", cat({cdc_acm(2), Bytes{0, 0x24, 0}}), WalkStop::ZeroLength, 4, 1},
        // bLength 1 leaves no room for bDescriptorType.
        WalkCase{"LengthOne", cat({cdc_acm(2), Bytes{1, 0x24}}), WalkStop::TooShort, 4, 1},
        // A descriptor claiming more bytes than remain is never handed out.
        WalkCase{"Overrun", cat({cdc_acm(2), truncated(interface_desc(0, 0, 2, 2, 1, 1), 5)}),
                 WalkStop::Overrun, 4, 1},
        // The off-by-one: bLength one more than the bytes left.
        WalkCase{"OneByteShort", cat({cdc_acm(2), truncated(cdc_header(), 4)}), WalkStop::Overrun,
                 4, 1},
        // A single trailing byte cannot hold a header.
        WalkCase{"LoneByte", cat({cdc_acm(2), Bytes{4}}), WalkStop::Overrun, 4, 1},
        // The first descriptor already overruns: nothing is visited.
        WalkCase{"FirstOverruns", Bytes{200, 4, 0}, WalkStop::Overrun, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Returning false ends the walk with Stopped. The reported offset is that of the descriptor being
// handled at that moment, which lets a caller use the walk as a search and find the match again.
TEST(Walker, CallbackCanStopTheWalk) {
    const Bytes b = cat({cdc_header(), cdc_acm(2), cdc_union(0, 1)});
    size_t seen = 0;
    const WalkResult r = for_each_descriptor(b, [&](const DescriptorView& d) {
        ++seen;
        // The ACM descriptor is type 0x24 with subtype 0x02 in byte 2. The header comes first with
        // subtype 0x00, so the walk goes on; the second call returns false, and the union
        // descriptor at offset 9 is never seen.
        return d.type() != desc_type::kCsInterface || d.bytes[2] != 0x02;
    });
    EXPECT_EQ(r.stop, WalkStop::Stopped);
    EXPECT_EQ(r.offset, 5u); // the ACM descriptor that stopped it
    EXPECT_EQ(seen, 2u);
}

TEST(Walker, PullStyleWalkerEndsOnceAndStaysEnded) {
    // One good 3-byte descriptor, then a single 0 byte at offset 3. A zero length is reported as
    // ZeroLength even when only that one byte is left, unlike the "LoneByte" case above, whose
    // last byte is 4 and gives Overrun.
    const Bytes b = Bytes{3, 0x24, 0, 0};
    DescriptorWalker w(b);
    ASSERT_TRUE(w.next().has_value());
    EXPECT_FALSE(w.next().has_value());
    // The second call after the end must again be empty and must leave the result alone, so a loop
    // that polls once too often still reads the original stop reason and offset.
    EXPECT_FALSE(w.next().has_value());
    EXPECT_EQ(w.result().stop, WalkStop::ZeroLength);
    EXPECT_EQ(w.result().offset, 3u);
}

// ---- Configuration tree -------------------------------------------------------------------------

// Two ACM functions behind associations, the layout of a dual serial adapter.
Bytes dual_acm_config() {
    // 0xA0 is bit 7, which USB requires to be set, plus bit 5 for remote wakeup; bit 6,
    // self-powered, stays clear. The test below reads both flags. bNumInterfaces and wTotalLength
    // are not given, so the builder works them out from the body.
    return config(
        {.bmAttributes = 0xA0},
        {iad(0, 2, 0x02, 0x02, 0x01), interface_desc(0, 0, 0x02, 0x02, 0x01, 1), cdc_header(),
         cdc_call_mgmt(0x00, 1), cdc_acm(0x02), cdc_union(0, 1),
         endpoint(0x81, EndpointType::Interrupt, 16, 9), interface_desc(1, 0, 0x0A, 0x00, 0x00, 2),
         endpoint(0x82, EndpointType::Bulk, 512, 0), endpoint(0x02, EndpointType::Bulk, 512, 0),
         iad(2, 2, 0x02, 0x02, 0x01), interface_desc(2, 0, 0x02, 0x02, 0x01, 1), cdc_header(),
         cdc_acm(0x02), cdc_union(2, 3), endpoint(0x83, EndpointType::Interrupt, 16, 9),
         interface_desc(3, 0, 0x0A, 0x00, 0x00, 2), endpoint(0x84, EndpointType::Bulk, 512, 0),
         endpoint(0x04, EndpointType::Bulk, 512, 0)});
}

TEST(ConfigurationTree, BuildsInterfacesEndpointsAndClassDescriptorsInOrder) {
    const Configuration c = Configuration::parse(dual_acm_config());
    // Holds because the builder computed wTotalLength and nothing follows the last descriptor.
    EXPECT_EQ(c.wTotalLength, c.raw.size());
    EXPECT_EQ(c.bNumInterfaces, 4);
    EXPECT_TRUE(c.remote_wakeup());
    EXPECT_FALSE(c.self_powered());
    ASSERT_EQ(c.associations.size(), 2u);
    EXPECT_EQ(c.associations[1].bFirstInterface, 2);
    EXPECT_EQ(c.associations[1].bInterfaceCount, 2);
    ASSERT_EQ(c.interfaces.size(), 4u);
    for (uint8_t i = 0; i < 4; ++i)
        EXPECT_EQ(c.interfaces[i].number, i);

    const AltSetting* comm = c.find_alt(0, 0);
    ASSERT_NE(comm, nullptr);
    EXPECT_EQ(comm->bInterfaceClass, 0x02);
    // The setting's own bytes cover only the 9-byte interface descriptor. Its class descriptors
    // and endpoints are kept separately, each with its own bytes.
    EXPECT_EQ(comm->bytes.size(), 9u);
    ASSERT_EQ(comm->class_descriptors.size(), 4u);
    // The order in which dual_acm_config lists them: header, call management, ACM, union. The
    // comparison is by index, so reordering the builder calls means reordering this array.
    const uint8_t subtypes[] = {0x00, 0x01, 0x02, 0x06};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(comm->class_descriptors[i].type(), desc_type::kCsInterface);
        EXPECT_EQ(comm->class_descriptors[i].subtype(), subtypes[i]);
    }
    EXPECT_EQ(comm->class_descriptors[3].bytes, cdc_union(0, 1));
    ASSERT_EQ(comm->endpoints.size(), 1u);
    EXPECT_EQ(comm->endpoints[0].type(), EndpointType::Interrupt);
    EXPECT_EQ(comm->endpoints[0].bInterval, 9);

    // The last interface of the second function, picked to show that endpoints go to the interface
    // descriptor before them and do not pile up on an earlier one.
    const AltSetting* data = c.find_alt(3, 0);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(data->endpoints.size(), 2u);
    // Bit 7 of the address is the direction: 0x84 is endpoint 4 IN, and 0x04, the next one in the
    // list, is endpoint 4 OUT.
    EXPECT_EQ(data->endpoints[0].bEndpointAddress, 0x84);
    EXPECT_TRUE(data->endpoints[0].is_in());
    EXPECT_EQ(data->endpoints[0].wMaxPacketSize, 512);
    EXPECT_FALSE(data->endpoints[1].is_in());
    // Offsets point back into the raw bytes.
    const Endpoint& ep = data->endpoints[1];
    // Offsets count from the start of the configuration header, not from the enclosing interface.
    // The buffer given to parse was a temporary that is gone by now, so the tree must not depend
    // on it.
    EXPECT_TRUE(std::equal(ep.bytes.begin(), ep.bytes.end(), c.raw.begin() + ep.offset));
}

TEST(ConfigurationTree, KeepsAlternateSettingsInOrderEvenWhenInterleaved) {
    // ECM-style data interface: alt 0 without endpoints, alt 1 with them, split by another
    // interface (misordered but legal).
    const Configuration c = Configuration::parse(config(
        {interface_desc(1, 0, 0x0A, 0, 0, 0), interface_desc(0, 0, 0x02, 0x06, 0, 0), cdc_header(),
         cdc_ether(4), interface_desc(1, 1, 0x0A, 0, 0, 2),
         endpoint(0x81, EndpointType::Bulk, 64, 0), endpoint(0x01, EndpointType::Bulk, 64, 0)}));
    // Three interface descriptors give two interfaces: the later descriptor for interface 1 is
    // added to the existing entry as a second setting instead of opening a new one.
    ASSERT_EQ(c.interfaces.size(), 2u);
    // The vector index is therefore not the interface number. Here index 0 is interface 1, so code
    // that wants a given number has to go through find_interface or find_alt.
    EXPECT_EQ(c.interfaces[0].number, 1); // order of first appearance
    ASSERT_EQ(c.interfaces[0].alt_settings.size(), 2u);
    EXPECT_EQ(c.interfaces[0].alt_settings[0].endpoints.size(), 0u);
    EXPECT_EQ(c.interfaces[0].alt_settings[1].endpoints.size(), 2u);
    // Takes type and subtype and must match both: the CDC header in the same setting is also type
    // 0x24, but its subtype is 0x00, so the search has to pass over it to reach the Ethernet
    // descriptor.
    const RawDescriptor* eth = c.find_alt(0, 0)->find_class_descriptor(0x24, 0x0F);
    ASSERT_NE(eth, nullptr);
    EXPECT_EQ(eth->bytes.size(), 13u);
}

TEST(ConfigurationTree, DescriptorsAfterAnEndpointStayWithTheSettingInOrder) {
    const Configuration c = Configuration::parse(
        config({interface_desc(0, 0, 0xFE, 0x01, 0x01, 1), dfu_functional(0x0B, 255, 2048),
                endpoint(0x81, EndpointType::Interrupt, 8, 1), descriptor(0x25, {1, 0})}));
    const AltSetting* a = c.find_alt(0, 0);
    ASSERT_NE(a, nullptr);
    // Class descriptors form one flat list per setting, including the class-specific endpoint
    // descriptor (0x25) that follows the endpoint. It is not attached to the Endpoint entry.
    ASSERT_EQ(a->class_descriptors.size(), 2u);
    EXPECT_EQ(a->class_descriptors[0].type(), desc_type::kDfuFunctional);
    EXPECT_EQ(a->class_descriptors[1].type(), desc_type::kCsEndpoint);
    // Because endpoints and class descriptors live in separate lists, comparing offsets is the way
    // to recover which came first on the wire, and so which endpoint a 0x25 descriptor belongs to.
    EXPECT_LT(a->class_descriptors[0].offset, a->endpoints[0].offset);
    EXPECT_GT(a->class_descriptors[1].offset, a->endpoints[0].offset);
}

TEST(ConfigurationTree, ParsesOnlyWithinWTotalLengthAndUpToABrokenDescriptor) {
    // wTotalLength ends after the first interface: the second is ignored though present.
    const Bytes body =
        cat({interface_desc(0, 0, 0xFF, 0, 0, 0), interface_desc(1, 0, 0xFF, 0, 0, 0)});
    // 18 is the 9-byte header plus one 9-byte interface descriptor. The builder writes a given
    // wTotalLength as it stands, so the second interface is in the buffer but starts exactly at
    // the limit.
    const Configuration cut = Configuration::parse(config({.wTotalLength = 18}, {body}));
    ASSERT_EQ(cut.interfaces.size(), 1u);
    EXPECT_EQ(cut.interfaces[0].number, 0);

    // A zero bLength ends the tree; what came before is kept.
    const Configuration zero = Configuration::parse(config(
        {interface_desc(0, 0, 0xFF, 0, 0, 0), Bytes{0, 4}, interface_desc(1, 0, 0xFF, 0, 0, 0)}));
    // The zero length sits at offset 18. Without a length there is no way to find the next
    // descriptor, so the intact interface after it cannot be reached. parse keeps the partial
    // tree; reporting the problem is the job of validate_configuration.
    ASSERT_EQ(zero.interfaces.size(), 1u);

    // Too short to hold a header: no fields, no tree, no crash.
    const Configuration tiny = Configuration::parse(Bytes{9, 2, 40});
    // Byte 2 is the low half of wTotalLength and is present; the high half lies past the end and
    // reads as 0, which gives 40.
    EXPECT_EQ(tiny.wTotalLength, 40);
    EXPECT_TRUE(tiny.interfaces.empty());
}

// ---- Validation ---------------------------------------------------------------------------------

struct ConfigCase {
    const char* name;
    // The full configuration as a device would return it, header included.
    Bytes config;
    const char* reason; // empty: valid
};

class ConfigValidationTest : public ::testing::TestWithParam<ConfigCase> {};

// The verdict and the text are checked together: an empty reason must go with ok(), and a refusal
// must give the exact message. Rewording a message in the validator means changing it in the table
// below too.
TEST_P(ConfigValidationTest, GivesTheHostsVerdict) {
    const ConfigCase& c = GetParam();
    const Status s = validate_configuration(c.config);
    EXPECT_EQ(s.ok(), std::string(c.reason).empty()) << s.reason();
    EXPECT_EQ(s.reason(), c.reason);
}

// A single ACM function: 53 body bytes, 62 with the header.
Bytes acm_body() {
    // The sizes are 9 + 5 + 4 + 5 + 7 for the first interface and 9 + 7 + 7 for the second. The
    // last endpoint starts 46 bytes into the body, at offset 55 once the header is in front; a
    // case below relies on that number.
    return cat({interface_desc(0, 0, 2, 2, 1, 1), cdc_header(), cdc_acm(2), cdc_union(0, 1),
                endpoint(0x81, EndpointType::Interrupt, 16, 9), interface_desc(1, 0, 0x0A, 0, 0, 2),
                endpoint(0x82, EndpointType::Bulk, 64, 0),
                endpoint(0x02, EndpointType::Bulk, 64, 0)});
}
Bytes acm_config() {
    return config({acm_body()});
}

// Offsets in the reasons count from the configuration header, so the first body descriptor is at 9
// and one after a single interface is at 18. With wTotalLength 58, the endpoint at 55 has 3 of its
// 7 bytes. In the Short cases patch first lowers bLength to the truncated size; otherwise the
// descriptor would run past the end and the size check would never be reached. An association is 8
// bytes, hence 9 + 9 + 8 = 26 for the misplaced endpoint.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ConfigValidationTest,
    ::testing::Values(
        // The reference layout passes.
        ConfigCase{"Good", acm_config(), ""},
        // Class descriptors after endpoints and interleaved alternate settings are legal.
        ConfigCase{
            "MisorderedButLegal",
            config({interface_desc(1, 0, 0x0A, 0, 0, 0), interface_desc(0, 0, 2, 6, 0, 1),
                    endpoint(0x81, EndpointType::Interrupt, 16, 9), cdc_header(), cdc_ether(4),
                    interface_desc(1, 1, 0x0A, 0, 0, 2), endpoint(0x82, EndpointType::Bulk, 64, 0),
                    endpoint(0x02, EndpointType::Bulk, 64, 0)}),
            ""},
        // Bytes past wTotalLength are not the host's concern.
        ConfigCase{"BytesBeyondWTotalLength", cat({acm_config(), Bytes{0, 0, 0}}), ""},
        // A blob too short for the header is refused before any field is read.
        ConfigCase{"ShorterThanHeader", Bytes{9, 2, 9, 0, 0},
                   "only 5 bytes present, shorter than the 9-byte configuration header"},
        // An interface descriptor where the header should be.
        ConfigCase{"WrongType", patch(acm_config(), 1, 4),
                   "bDescriptorType is 0x04, expected 0x02"},
        ConfigCase{"HeaderBLengthShort", config({.bLength = 7}, {acm_body()}),
                   "bLength is 7, expected at least 9"},
        // A wTotalLength below the header would make the host read nothing.
        ConfigCase{"WTotalLengthBelowHeader", config({.wTotalLength = 5}, {acm_body()}),
                   "wTotalLength is 5, expected at least 9"},
        // The device claims more than it returns.
        ConfigCase{"WTotalLengthPastData", config({.wTotalLength = 80}, {acm_body()}),
                   "wTotalLength is 80 but only 62 bytes are present"},
        // wTotalLength cuts the last endpoint in half.
        ConfigCase{"DescriptorCrossesWTotalLength", config({.wTotalLength = 58}, {acm_body()}),
                   "descriptor at offset 55 (bLength 7) runs past wTotalLength 58"},
        // bLength 0 inside the configuration (would loop a naive walker).
        ConfigCase{
            "ZeroLengthDescriptor",
            config({.bNumInterfaces = 1}, {interface_desc(0, 0, 0xFF, 0, 0, 0), Bytes{0, 0x24, 0}}),
            "descriptor with bLength 0 at offset 18"},
        ConfigCase{
            "LengthOneDescriptor",
            config({.bNumInterfaces = 1}, {interface_desc(0, 0, 0xFF, 0, 0, 0), Bytes{1, 0x24}}),
            "descriptor with bLength 1 at offset 18"},
        // A short interface descriptor cannot be parsed for its number.
        ConfigCase{"ShortInterface",
                   config({.bNumInterfaces = 1},
                          {truncated(patch(interface_desc(0, 0, 0xFF, 0, 0, 0), 0, 7), 7)}),
                   "interface descriptor at offset 9 is 7 bytes, expected at least 9"},
        ConfigCase{"ShortEndpoint",
                   config({interface_desc(0, 0, 0xFF, 0, 0, 1),
                           truncated(patch(endpoint(0x81, EndpointType::Bulk, 64, 0), 0, 6), 6)}),
                   "endpoint descriptor at offset 18 is 6 bytes, expected at least 7"},
        ConfigCase{"ShortAssociation",
                   config({truncated(patch(iad(0, 1, 2, 2, 1), 0, 6), 6),
                           interface_desc(0, 0, 0xFF, 0, 0, 0)}),
                   "interface association descriptor at offset 9 is 6 bytes, expected at least 8"},
        // Misordered: an endpoint before any interface belongs to nothing.
        ConfigCase{"EndpointBeforeInterface",
                   config({endpoint(0x81, EndpointType::Bulk, 64, 0),
                           interface_desc(0, 0, 0xFF, 0, 0, 1)}),
                   "endpoint descriptor at offset 9 precedes every interface descriptor"},
        // Misordered: an association between an interface and its endpoint splits them.
        ConfigCase{"EndpointAfterAssociation",
                   config({interface_desc(0, 0, 0xFF, 0, 0, 1), iad(1, 1, 0xFF, 0, 0),
                           endpoint(0x81, EndpointType::Bulk, 64, 0),
                           interface_desc(1, 0, 0xFF, 0, 0, 0)}),
                   "endpoint descriptor at offset 26 follows an interface association, not an "
                   "interface descriptor"},
        ConfigCase{"NumInterfacesWrong", config({.bNumInterfaces = 3}, {acm_body()}),
                   "bNumInterfaces is 3 but 2 interfaces are present"},
        // Alternate settings do not count as interfaces.
        ConfigCase{"AltSettingsCountedAsInterfaces",
                   config({.bNumInterfaces = 2}, {interface_desc(0, 0, 0xFF, 0, 0, 0),
                                                  interface_desc(0, 1, 0xFF, 0, 0, 0)}),
                   "bNumInterfaces is 2 but 1 interface is present"},
        ConfigCase{"NumEndpointsWrong",
                   config({interface_desc(0, 0, 0xFF, 0, 0, 2),
                           endpoint(0x81, EndpointType::Bulk, 64, 0)}),
                   "interface 0 alternate setting 0 (offset 9) declares bNumEndpoints 2 but has 1 "
                   "endpoint"},
        ConfigCase{
            "DuplicateAltSetting",
            config({interface_desc(0, 0, 0xFF, 0, 0, 0), interface_desc(0, 0, 0xFF, 0, 0, 0)}),
            "interface 0 alternate setting 0 appears twice (again at offset 18)"}),
    [](const auto& info) { return std::string(info.param.name); });

struct DeviceCase {
    const char* name;
    // Raw bytes instead of parsed fields, so that a case can supply a descriptor of the wrong
    // size.
    Bytes device;
    std::vector<Bytes> configs;
    const char* reason;
};

class DeviceValidationTest : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(DeviceValidationTest, GivesTheHostsVerdict) {
    const DeviceCase& c = GetParam();
    // The set is built from raw bytes without a verdict at that point; validate gives it
    // afterwards, over the device descriptor and the configurations together.
    const Status s = validate(DescriptorSet::from_bytes(c.device, c.configs));
    EXPECT_EQ(s.reason(), c.reason);
    EXPECT_EQ(s.ok(), std::string(c.reason).empty());
}

// The device descriptor must be exactly 18 bytes, and its bLength is checked separately:
// "DeviceBLength" has all 18 bytes but states 12. A problem inside a configuration is prefixed
// with its position counted from 1. The duplicate case shows that this is the position and not
// bConfigurationValue, since the entry called "configuration 2" carries value 1.
INSTANTIATE_TEST_SUITE_P(
    Devices, DeviceValidationTest,
    ::testing::Values(
        DeviceCase{"Good", device_desc(), {acm_config()}, ""},
        DeviceCase{"TwoConfigurations",
                   device_desc({.bNumConfigurations = 2}),
                   {acm_config(), config({.bConfigurationValue = 2}, {acm_body()})},
                   ""},
        DeviceCase{"DeviceDescriptorShort",
                   truncated(device_desc(), 17),
                   {acm_config()},
                   "device descriptor is 17 bytes, expected 18"},
        DeviceCase{"DeviceDescriptorLong",
                   cat({device_desc(), Bytes{0}}),
                   {acm_config()},
                   "device descriptor is 19 bytes, expected 18"},
        DeviceCase{"DeviceBLength",
                   device_desc({.bLength = 12}),
                   {acm_config()},
                   "device descriptor bLength is 12, expected 18"},
        DeviceCase{"DeviceType",
                   device_desc({.bDescriptorType = 2}),
                   {acm_config()},
                   "device descriptor bDescriptorType is 0x02, expected 0x01"},
        // Endpoint 0 cannot work with a packet size a host does not support.
        DeviceCase{"MaxPacketSize0",
                   device_desc({.bMaxPacketSize0 = 7}),
                   {acm_config()},
                   "device descriptor bMaxPacketSize0 is 7, expected 8, 16, 32 or 64"},
        DeviceCase{"NoConfigurations",
                   device_desc({.bNumConfigurations = 0}),
                   {},
                   "device descriptor bNumConfigurations is 0"},
        DeviceCase{"FewerConfigurationsThanDeclared",
                   device_desc({.bNumConfigurations = 2}),
                   {acm_config()},
                   "device descriptor bNumConfigurations is 2 but 1 configuration is present"},
        // A bad second configuration is named by its position.
        DeviceCase{
            "SecondConfigurationBad",
            device_desc({.bNumConfigurations = 2}),
            {acm_config(), config({.bConfigurationValue = 2, .bNumInterfaces = 1}, {acm_body()})},
            "configuration 2: bNumInterfaces is 1 but 2 interfaces are present"},
        // SET_CONFIGURATION could not reach the second of two equal values.
        DeviceCase{"DuplicateConfigurationValue",
                   device_desc({.bNumConfigurations = 2}),
                   {acm_config(), acm_config()},
                   "configuration 2: bConfigurationValue 1 is used by an earlier configuration"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Device descriptor --------------------------------------------------------------------------

TEST(DeviceDescriptor, ParsesEveryFieldLittleEndianAndSerializesBack) {
    // The 16-bit values have different high and low bytes, so a swapped byte order changes the
    // result, and the string indexes differ from each other, so mixing them up shows.
    const Bytes raw = device_desc({.bcdUSB = 0x0210,
                                   .bDeviceClass = 0xEF,
                                   .bDeviceSubClass = 2,
                                   .bDeviceProtocol = 1,
                                   .bMaxPacketSize0 = 16,
                                   .idVendor = 0xABCD,
                                   .idProduct = 0x0102,
                                   .bcdDevice = 0x0304,
                                   .iManufacturer = 1,
                                   .iProduct = 2,
                                   .iSerialNumber = 3,
                                   .bNumConfigurations = 4});
    const DeviceDescriptor d = DeviceDescriptor::parse(raw);
    EXPECT_EQ(d.bcdUSB, 0x0210);
    EXPECT_EQ(d.bDeviceClass, 0xEF);
    EXPECT_EQ(d.bMaxPacketSize0, 16);
    EXPECT_EQ(d.idVendor, 0xABCD);
    EXPECT_EQ(raw[8], 0xCD); // low byte first on the wire
    EXPECT_EQ(d.idProduct, 0x0102);
    EXPECT_EQ(d.bcdDevice, 0x0304);
    EXPECT_EQ(d.iSerialNumber, 3);
    EXPECT_EQ(d.bNumConfigurations, 4);
    // The round trip also covers fields with no check of their own above, such as bDeviceSubClass,
    // iManufacturer and iProduct: if parse dropped one, the bytes would differ.
    const auto back = d.serialize();
    EXPECT_EQ(Bytes(back.begin(), back.end()), raw);
}

TEST(DeviceDescriptor, ParsesATruncatedDescriptorWithZeros) {
    // Ten bytes end right after idVendor at offsets 8 and 9. What lies beyond reads as 0 and parse
    // reports no error, so a caller that cares about completeness has to run validate.
    const DeviceDescriptor d = DeviceDescriptor::parse(truncated(device_desc(), 10));
    EXPECT_EQ(d.idVendor, 0x1234);
    EXPECT_EQ(d.idProduct, 0x0000);
    EXPECT_EQ(d.bNumConfigurations, 0);
}

// ---- Strings ------------------------------------------------------------------------------------

TEST(StringTable, EncodesUtf16LittleEndianAndTheLanguageList) {
    // A new table already lists language 0x0409, and set uses it when no language is given.
    StringTable t;
    ASSERT_TRUE(t.set(2, u"Ab\u00e9"));
    // bLength is 2 + 3 * 2 = 8, followed by type 3 and the text, low byte first, with no
    // terminator.
    EXPECT_EQ(t.descriptor(2, 0x0409), (Bytes{8, 3, 'A', 0, 'b', 0, 0xE9, 0}));
    // Index 0 yields the language list instead of a text, and the language argument 0 does not
    // prevent that.
    EXPECT_EQ(t.descriptor(0, 0), (Bytes{4, 3, 0x09, 0x04}));
    EXPECT_FALSE(t.descriptor(2, 0x0407).has_value());
    EXPECT_FALSE(t.descriptor(3, 0x0409).has_value());
}

TEST(StringTable, RefusesWhatADescriptorCannotCarry) {
    StringTable t;
    EXPECT_EQ(t.set(0, u"x").reason(), "string index 0 is reserved for the language list");
    // A language has to be listed through set_languages before a string can be stored for it.
    EXPECT_EQ(t.set(1, u"x", 0x0407).reason(),
              "language 0x0407 is not in the device's language list");
    EXPECT_TRUE(t.set(1, std::u16string(126, u'a')));
    // 2 + 126 * 2 = 254 still fits the one-byte bLength; 127 units would need 256, which does not.
    EXPECT_EQ(t.descriptor(1, 0x0409)->size(), 254u);
    EXPECT_EQ(t.set(1, std::u16string(127, u'a')).reason(),
              "string 1 has 127 UTF-16 units; a string descriptor holds at most 126");
    // The refused text did not replace the stored one.
    EXPECT_EQ(t.find(1)->size(), 126u);
}

TEST(StringTable, ChangingLanguagesDropsStringsOfRemovedLanguages) {
    StringTable t;
    // The order given here is the order reported in descriptor 0, as the byte comparison below
    // shows.
    ASSERT_TRUE(t.set_languages({0x0409, 0x0407}));
    ASSERT_TRUE(t.set(1, u"Hello"));
    ASSERT_TRUE(t.set(1, u"Hallo", 0x0407));
    EXPECT_EQ(t.descriptor(0, 0), (Bytes{6, 3, 0x09, 0x04, 0x07, 0x04}));
    // Replaces the list instead of adding to it. The English text goes with its language, while
    // the German one under the same index survives.
    ASSERT_TRUE(t.set_languages({0x0407}));
    EXPECT_EQ(t.find(1, 0x0409), nullptr);
    ASSERT_NE(t.find(1, 0x0407), nullptr);
    // has takes no language: one remaining translation is enough for the index to count as
    // present.
    EXPECT_TRUE(t.has(1));
    // An empty list is refused, so a table always keeps at least one language.
    EXPECT_FALSE(t.set_languages({}));
}

TEST(DescriptorSet, SerialNumberNeedsBothTheIndexAndTheString) {
    DescriptorSet with =
        DescriptorSet::from_bytes(device_desc({.iSerialNumber = 3}), {acm_config()});
    // The device descriptor names string 3, but the table does not hold it yet. The result is a
    // null pointer, not an empty string, so callers have to test it before dereferencing.
    EXPECT_EQ(with.serial_number(), nullptr);
    // Strings can be added after the set is built; the next serial_number call looks the text up
    // again.
    ASSERT_TRUE(with.strings.set(3, u"SN42"));
    ASSERT_NE(with.serial_number(), nullptr);
    EXPECT_EQ(*with.serial_number(), u"SN42");

    DescriptorSet without = DescriptorSet::from_bytes(device_desc(), {acm_config()});
    ASSERT_TRUE(without.strings.set(3, u"SN42"));
    EXPECT_EQ(without.serial_number(), nullptr); // iSerialNumber is 0
}

struct Utf8Case {
    const char* name;
    std::string in;
    std::u16string out; // empty with a reason: refused
    const char* reason;
};

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

// The reason is checked for every case, but the converted text only on success, because a refused
// conversion has no value to dereference.
TEST_P(Utf8Test, ConvertsOrRefuses) {
    const Utf8Case& c = GetParam();
    const auto r = utf8_to_utf16(c.in);
    EXPECT_EQ(r.reason(), c.reason);
    if (r) {
        EXPECT_EQ(*r, c.out);
        EXPECT_EQ(utf16_to_utf8(*r), c.in); // round trip
    }
}

// Worked values: E2 82 AC gives 0x2000 + 0x80 + 0x2C = U+20AC. U+1F600 less 0x10000 is 0xF600,
// which splits into the pair D83D DE00. C0 AF would decode to 0x2F, which fits in one byte, so the
// longer form is refused; ED A0 80 gives 0xD800, a surrogate. A bad continuation is reported at
// its own offset, the other refusals at the start of the sequence.
INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8Test,
    ::testing::Values(
        Utf8Case{"Ascii", "ACME", u"ACME", ""},
        Utf8Case{"TwoAndThreeBytes", "\xC3\xA9\xE2\x82\xAC", u"\u00e9\u20ac", ""},
        // Outside the BMP becomes a surrogate pair.
        Utf8Case{"FourBytes", "\xF0\x9F\x98\x80", u"\U0001F600", ""},
        Utf8Case{"BadLead", "a\xFF", u"", "invalid UTF-8 lead byte at offset 1"},
        Utf8Case{"Truncated", "\xE2\x82", u"", "truncated UTF-8 sequence at offset 0"},
        Utf8Case{"BadContinuation", "\xC3\x41", u"", "invalid UTF-8 continuation at offset 1"},
        // Overlong encodings can smuggle characters past filters.
        Utf8Case{"Overlong", "\xC0\xAF", u"", "invalid UTF-8 code point at offset 0"},
        Utf8Case{"Surrogate", "\xED\xA0\x80", u"", "invalid UTF-8 code point at offset 0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Utf16, UnpairedSurrogateBecomesReplacementCharacter) {
    EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t(0xD800)) + u"a"), "\xEF\xBF\xBD"
                                                                         "a");
}

} // namespace
} // namespace usbsim
