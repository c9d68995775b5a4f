// The split of composite devices into functions and the configuration each function sees.
#include <gtest/gtest.h>

#include "usbsim/builder.h"
#include "usbsim/composite.h"

namespace usbsim {
namespace {

Bytes acm_comm(uint8_t comm, uint8_t data, uint8_t notify_ep) {
    return cat({interface_desc(comm, 0, 0x02, 0x02, 0x01, 1), cdc_header(), cdc_acm(0x02),
                cdc_union(comm, data), endpoint(notify_ep, EndpointType::Interrupt, 16, 9)});
}
Bytes acm_data(uint8_t data, uint8_t ep) {
    return cat({interface_desc(data, 0, 0x0A, 0x00, 0x00, 2),
                endpoint(static_cast<uint8_t>(0x80 | ep), EndpointType::Bulk, 512, 0),
                endpoint(ep, EndpointType::Bulk, 512, 0)});
}

const ConfigFields kWakeable{
    .bConfigurationValue = 1, .iConfiguration = 4, .bmAttributes = 0xA0, .bMaxPower = 250};

DescriptorSet make(const DeviceFields& d, std::vector<Bytes> configs) {
    return DescriptorSet::from_bytes(device_desc(d), std::move(configs));
}

const DeviceFields kIadDevice{
    .bDeviceClass = 0xEF, .bDeviceSubClass = 0x02, .bDeviceProtocol = 0x01};

TEST(CompositeSplit, IadCompositeWithTwoAcmFunctionsGivesMi00AndMi02) {
    const Bytes fn0 = cat({iad(0, 2, 0x02, 0x02, 0x01), acm_comm(0, 1, 0x81), acm_data(1, 2)});
    const Bytes fn1 = cat({iad(2, 2, 0x02, 0x02, 0x01), acm_comm(2, 3, 0x83), acm_data(3, 4)});
    const DescriptorSet set = make(kIadDevice, {config(kWakeable, {fn0, fn1})});
    ASSERT_TRUE(is_composite(set));

    const auto functions = split_functions(set);
    ASSERT_EQ(functions.size(), 2u);
    EXPECT_EQ(functions[0].first_interface, 0);
    EXPECT_EQ(functions[0].interfaces, (std::vector<uint8_t>{0, 1}));
    ASSERT_TRUE(functions[0].association.has_value());
    EXPECT_EQ(functions[1].first_interface, 2);
    EXPECT_EQ(functions[1].interfaces, (std::vector<uint8_t>{2, 3}));

    // Each view is the header (bNumInterfaces and wTotalLength recomputed, every other field
    // kept) followed by that function's descriptors only, byte for byte.
    EXPECT_EQ(functions[0].configuration, config(kWakeable, {fn0}));
    EXPECT_EQ(functions[1].configuration, config(kWakeable, {fn1}));
    EXPECT_TRUE(validate_configuration(functions[1].configuration));
    EXPECT_EQ(node_configuration(set, &functions[1]), &functions[1].configuration);
}

TEST(CompositeSplit, ClassZeroDeviceWithTwoPlainInterfacesGivesOneFunctionEach) {
    const Bytes hid = cat({interface_desc(0, 0, 0x03, 0x01, 0x01, 1),
                           descriptor(0x21, {0x11, 0x01, 0, 1, 0x22, 0x3F, 0}),
                           endpoint(0x81, EndpointType::Interrupt, 8, 10)});
    const Bytes vendor =
        cat({interface_desc(1, 0, 0xFF, 0x00, 0x00, 2), endpoint(0x82, EndpointType::Bulk, 64, 0),
             endpoint(0x02, EndpointType::Bulk, 64, 0)});
    const DescriptorSet set = make({}, {config({hid, vendor})});
    const auto functions = split_functions(set);
    ASSERT_EQ(functions.size(), 2u);
    EXPECT_EQ(functions[0].first_interface, 0);
    EXPECT_FALSE(functions[0].association.has_value());
    EXPECT_EQ(functions[0].configuration, config({hid}));
    EXPECT_EQ(functions[1].first_interface, 1);
    EXPECT_EQ(functions[1].configuration, config({vendor}));
}

TEST(CompositeSplit, AssociationAndPlainInterfacesMixInInterfaceOrder) {
    // A vendor interface first, then an ECM function behind an association whose data
    // interface has two alternate settings: both settings stay in the view, in order.
    const Bytes vendor = interface_desc(0, 0, 0xFF, 0, 0, 0);
    const Bytes ecm = cat(
        {iad(1, 2, 0x02, 0x06, 0x00), interface_desc(1, 0, 0x02, 0x06, 0, 1), cdc_header(),
         cdc_union(1, 2), cdc_ether(5), endpoint(0x81, EndpointType::Interrupt, 16, 8),
         interface_desc(2, 0, 0x0A, 0, 0, 0), interface_desc(2, 1, 0x0A, 0, 0, 2),
         endpoint(0x82, EndpointType::Bulk, 512, 0), endpoint(0x03, EndpointType::Bulk, 512, 0)});
    const DescriptorSet set = make({}, {config({vendor, ecm})});
    const auto functions = split_functions(set);
    ASSERT_EQ(functions.size(), 2u);
    EXPECT_EQ(functions[0].first_interface, 0);
    EXPECT_EQ(functions[0].configuration, config({vendor}));
    EXPECT_EQ(functions[1].first_interface, 1);
    EXPECT_EQ(functions[1].configuration, config({ecm}));
    const Configuration view = Configuration::parse(functions[1].configuration);
    ASSERT_NE(view.find_interface(2), nullptr);
    EXPECT_EQ(view.find_interface(2)->alt_settings.size(), 2u);
}

TEST(CompositeSplit, AnAssociationOnlyClaimsInterfacesNoEarlierOneClaimed) {
    // The second association overlaps the first; it keeps interface 2 only. A third one
    // names absent interfaces and makes no function (and its descriptor goes nowhere).
    const DescriptorSet set =
        make(kIadDevice, {config({iad(0, 2, 0xFF, 0, 0), interface_desc(0, 0, 0xFF, 0, 0, 0),
                                  interface_desc(1, 0, 0xFF, 0, 0, 0), iad(1, 2, 0xFF, 1, 0),
                                  interface_desc(2, 0, 0xFF, 0, 0, 0), iad(7, 1, 0xFF, 2, 0)})});
    const auto functions = split_functions(set);
    ASSERT_EQ(functions.size(), 2u);
    EXPECT_EQ(functions[0].interfaces, (std::vector<uint8_t>{0, 1}));
    EXPECT_EQ(functions[1].interfaces, (std::vector<uint8_t>{2}));
    EXPECT_EQ(functions[1].first_interface, 2);
    EXPECT_EQ(functions[1].configuration,
              config({iad(1, 2, 0xFF, 1, 0), interface_desc(2, 0, 0xFF, 0, 0, 0)}));
}

struct WholeCase {
    const char* name;
    DeviceFields device;
    std::vector<Bytes> configs;
};

class WholeDeviceTest : public ::testing::TestWithParam<WholeCase> {};

TEST_P(WholeDeviceTest, IsOneNodeThatSeesConfigurationZero) {
    const WholeCase& c = GetParam();
    const DescriptorSet set = make(c.device, c.configs);
    EXPECT_FALSE(is_composite(set));
    EXPECT_TRUE(split_functions(set).empty());
    ASSERT_NE(node_configuration(set, nullptr), nullptr);
    EXPECT_EQ(*node_configuration(set, nullptr), c.configs[0]);
}

const Bytes kTwoAcm =
    config({acm_comm(0, 1, 0x81), acm_data(1, 2), acm_comm(2, 3, 0x83), acm_data(3, 4)});

INSTANTIATE_TEST_SUITE_P(Devices, WholeDeviceTest,
                         ::testing::Values(
                             // A CDC device class claims the whole device for one driver.
                             WholeCase{"CdcDeviceClass", {.bDeviceClass = 0x02}, {kTwoAcm}},
                             WholeCase{"VendorDeviceClass", {.bDeviceClass = 0xFF}, {kTwoAcm}},
                             // 0xEF alone is not the association triple.
                             WholeCase{"MiscWithoutIadProtocol",
                                       {.bDeviceClass = 0xEF, .bDeviceSubClass = 0x02},
                                       {kTwoAcm}},
                             // With several configurations the generic parent does not split.
                             WholeCase{"TwoConfigurations",
                                       {.bNumConfigurations = 2},
                                       {kTwoAcm, config({.bConfigurationValue = 2},
                                                        {acm_comm(0, 1, 0x81), acm_data(1, 2)})}},
                             // Alternate settings of one interface are still one interface.
                             WholeCase{"SingleInterfaceWithAlts",
                                       {},
                                       {config({interface_desc(0, 0, 0xFF, 0, 0, 0),
                                                interface_desc(0, 1, 0xFF, 0, 0, 0)})}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CompositeSplit, BrokenHeaderStillGivesBoundedViews) {
    // A header of the wrong type (a host refuses this device) must not make the split read
    // or write outside the views.
    const Bytes c = patch(kTwoAcm, 1, 0x07);
    const DescriptorSet set = make({}, {c});
    const auto functions = split_functions(set);
    ASSERT_EQ(functions.size(), 4u);
    for (const Function& f : functions) {
        ASSERT_GE(f.configuration.size(), 9u);
        EXPECT_EQ(f.configuration[2] | (f.configuration[3] << 8),
                  static_cast<int>(f.configuration.size()));
    }
}

} // namespace
} // namespace usbsim
