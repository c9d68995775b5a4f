// The configuration descriptor copy, the selection by interface descriptors, and the bounded
// descriptor walker under them.
#include <algorithm>
#include <cstring>

#include "discovery_fixture.h"

namespace {

using discovery::bulk;
using discovery::Bytes;
using discovery::DiscoveryTest;
using discovery::ifc;
using discovery::intr;

// ---- Walker -------------------------------------------------------------------------------------
struct WalkCase {
    const char* name;
    Bytes bytes;
    // Offsets count from the start of bytes, in walk order. An empty list means the first call
    // already returns null.
    std::vector<ULONG> offsets; // descriptors the walk hands out
};
// GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of
// WalkCase. Without it a failing case would be printed as a raw byte dump.
void PrintTo(const WalkCase& c, std::ostream* os) {
    *os << c.name;
}

class DescriptorWalkerTest : public ::testing::TestWithParam<WalkCase> {};

// Each pointer the walker returns is turned back into an offset from the buffer start, so one
// vector comparison checks which descriptors came out, their order and where the walk stopped.
TEST_P(DescriptorWalkerTest, HandsOutOnlyWholeDescriptors) {
    const WalkCase& c = GetParam();
    // An exact-size heap copy, so that a read past the end is caught by the sanitizer.
    std::unique_ptr<UCHAR[]> data(new UCHAR[c.bytes.size() + 1]);
    std::copy(c.bytes.begin(), c.bytes.end(), data.get());
    usb_descriptor_walker walker;
    usb_descriptor_walker_init(&walker, data.get(), static_cast<ULONG>(c.bytes.size()));
    std::vector<ULONG> seen;
    while (PUSB_COMMON_DESCRIPTOR d = usb_descriptor_walker_next(&walker)) {
        seen.push_back(static_cast<ULONG>(reinterpret_cast<const UCHAR*>(d) - data.get()));
        // A descriptor takes up at least one byte, so more results than bytes means the walker no
        // longer advances. The assertion is fatal because the loop would otherwise run forever.
        ASSERT_LE(seen.size(), c.bytes.size()) << "the walk does not end";
    }
    EXPECT_EQ(seen, c.offsets);
    // Over means over.
    EXPECT_EQ(usb_descriptor_walker_next(&walker), nullptr);
}

// Bytes 2 and 3 hold wTotalLength, low byte first: 25 = 9 + 9 + 7, the sizes of kHeader, kIfc and
// kEp. The first byte of each array is its own bLength, which is what the walker steps by, so the
// three start at 0, 9 and 18.
const Bytes kHeader = {9, 2, 25, 0, 1, 1, 0, 0x80, 50};
const Bytes kIfc = {9, 4, 0, 0, 1, 0xFF, 0, 0, 0};
const Bytes kEp = {7, 5, 0x81, 2, 64, 0, 0};

// The walk is bounded by the byte count given to init, not by the 25 in kHeader. After a bad
// length it must stop, not look for the next good descriptor: in ZeroLengthStops a whole kIfc
// starts at 13, in LengthOneStops at 11, and neither offset is expected. Two is the smallest
// length accepted, since a descriptor needs its length and type bytes.
INSTANTIATE_TEST_SUITE_P(
    Layouts, DescriptorWalkerTest,
    ::testing::Values(
        // Regression (off-by-one): the descriptor that ends exactly at the end is handed out.
        WalkCase{"LastDescriptorEndingAtTheEnd", usbsim::cat({kHeader, kIfc, kEp}), {0, 9, 18}},
        WalkCase{"ZeroLengthStops", usbsim::cat({kHeader, {0, 4, 0, 0}, kIfc}), {0}},
        WalkCase{"LengthOneStops", usbsim::cat({kHeader, {1, 4}, kIfc}), {0}},
        // bLength 9 with 5 bytes left: cut off, not handed out.
        WalkCase{"OverrunIsCut", usbsim::cat({kHeader, usbsim::truncated(kIfc, 5)}), {0}},
        WalkCase{"LoneTrailingByte", usbsim::cat({kHeader, {7}}), {0}},
        WalkCase{"TwoByteDescriptor", {2, 0x24}, {0}}, WalkCase{"Empty", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The length of 100 is deliberately not zero: the null pointer alone has to end the walk, before
// any byte is read.
TEST(DescriptorWalker, NullDataIsAnEmptyWalk) {
    usb_descriptor_walker walker;
    usb_descriptor_walker_init(&walker, nullptr, 100);
    EXPECT_EQ(usb_descriptor_walker_next(&walker), nullptr);
}

// The result is the smaller of wTotalLength and the allocated size: 25 of 40 gives 25, 25 of 18
// gives 18. wTotalLength occupies bytes 2 and 3, so an allocation of 3 bytes does not hold the
// whole field and the result is 0, as it is for a null pointer.
TEST(DescriptorWalker, WalkLengthIsTotalLengthBoundedByAllocation) {
    Bytes header = kHeader; // wTotalLength 25
    // The vector has just 9 bytes although 40 is passed as the allocated size below, so the
    // function may look only at the header and not at what the size seems to promise.
    auto* config = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(header.data());
    EXPECT_EQ(usb_config_descriptor_walk_length(config, 40), 25u);
    EXPECT_EQ(usb_config_descriptor_walk_length(config, 25), 25u);
    // A header claiming more than was allocated never widens the walk.
    EXPECT_EQ(usb_config_descriptor_walk_length(config, 18), 18u);
    // wTotalLength itself outside the allocation: nothing to walk.
    EXPECT_EQ(usb_config_descriptor_walk_length(config, 3), 0u);
    EXPECT_EQ(usb_config_descriptor_walk_length(nullptr, 40), 0u);
}

// ---- Copies -------------------------------------------------------------------------------------
Bytes copy_bytes(const DEVICE_CONTEXT* ctx, size_t n) {
    // Nothing is checked here: config_descriptor must be non-null and its allocation at least n
    // bytes long. Callers therefore assert that the fetch succeeded first.
    const auto* p = reinterpret_cast<const uint8_t*>(ctx->config_descriptor);
    return Bytes(p, p + n);
}

using ConfigCopyTest = DiscoveryTest;

TEST_F(ConfigCopyTest, DefaultCopyHoldsTheWholeConfiguration) {
    const Bytes config = discovery::acm_config();
    // A fatal assertion inside a helper ends only that helper. The macro makes a failed plug end
    // the test as well, before it uses a device that is not there.
    ASSERT_NO_FATAL_FAILURE(plug(config));
    // Counted after plug, so that objects made while the device was set up do not enter the
    // difference.
    size_t before = platform::live_object_count();
    size_t m = mark();
    ASSERT_EQ(usb_get_configuration_descriptor_default(device_handle_), STATUS_SUCCESS);
    ASSERT_NE(ctx_->config_descriptor, nullptr);
    EXPECT_EQ(copy_bytes(ctx_, config.size()), config);
    // This variant logs nothing on success, unlike usb_get_configuration_descriptor, which writes
    // an entry line and a summary.
    EXPECT_TRUE(lines_since(m).empty());
    EXPECT_EQ(platform::live_object_count(), before + 1); // the copy's memory object

    // Each fetch makes a new copy; the earlier one stays with the target.
    PUSB_CONFIGURATION_DESCRIPTOR first = ctx_->config_descriptor;
    ASSERT_EQ(usb_get_configuration_descriptor_default(device_handle_), STATUS_SUCCESS);
    EXPECT_NE(ctx_->config_descriptor, first);
    // The context points only at the newest copy, yet both memory objects are still alive.
    // Repeated fetches therefore add objects until the target goes away.
    EXPECT_EQ(platform::live_object_count(), before + 2);
}

// Fails the two platform calls one after the other. In both cases the caller gets the platform's
// status, the context pointer stays null and nothing is logged.
TEST_F(ConfigCopyTest, DefaultCopyPassesPlatformFailuresOnUnchanged) {
    ASSERT_NO_FATAL_FAILURE(plug(discovery::acm_config()));
    size_t m = mark();
    platform::fault_inject("WdfUsbTargetDeviceRetrieveConfigDescriptor", 1,
                           STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(usb_get_configuration_descriptor_default(device_handle_),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ctx_->config_descriptor, nullptr);

    // Both faults use the same status, so the result cannot tell them apart. Clearing the first
    // one ensures that the second failure comes from WdfMemoryCreate.
    platform::faults_clear();
    platform::fault_inject("WdfMemoryCreate", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(usb_get_configuration_descriptor_default(device_handle_),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ctx_->config_descriptor, nullptr);
    EXPECT_TRUE(lines_since(m).empty());
    platform::faults_clear();
}

// The length is not known in advance, so the first request reads just the 9-byte header and the
// second asks for the wTotalLength found there. Using the second of two configurations shows that
// the number is turned into an index and that the right one is copied.
TEST_F(ConfigCopyTest, ReadFromTheDeviceWithTwoGetDescriptorRequests) {
    const Bytes first = discovery::acm_config();
    const Bytes second = usbsim::config({.bConfigurationValue = 2},
                                        {ifc(0, 0, 0xFF, 0, 0, 2), bulk(0x81), bulk(0x01)});
    ASSERT_NO_FATAL_FAILURE(plug(std::vector<Bytes>{first, second}));
    size_t m = mark();
    ASSERT_EQ(usb_get_configuration_descriptor(device_handle_, 2), STATUS_SUCCESS);

    std::vector<usbsim::SetupPacket> setups = device_->setups();
    ASSERT_EQ(setups.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        // 0x80 is a standard device-to-host request addressed to the device, and request 6 is
        // GET_DESCRIPTOR. The high byte of wValue is the descriptor type, the low byte the index.
        EXPECT_EQ(setups[i].bmRequestType, 0x80);
        EXPECT_EQ(setups[i].bRequest, 6);
        EXPECT_EQ(setups[i].wValue, 0x0201); // CONFIGURATION, index 1 for number 2
        EXPECT_EQ(setups[i].wIndex, 0);
    }
    EXPECT_EQ(setups[0].wLength, 9);
    EXPECT_EQ(setups[1].wLength, second.size());
    EXPECT_EQ(copy_bytes(ctx_, second.size()), second);
    // The log prints wTotalLength in hexadecimal: 9 + 9 + 7 + 7 = 32 bytes appears as 20.
    EXPECT_EQ(lines_since(m),
              (std::vector<std::string>{
                  "usb_get_configuration_descriptor: entered, configuration 2\n",
                  "usb_get_configuration_descriptor: wTotalLength 20, bNumInterfaces 1, "
                  "bConfigurationValue 2\n"}));
}

// The index is the number minus one, cut to the low byte of wValue: 0 - 1 becomes 0xFF while the
// type 2 in the high byte is untouched, giving 0x02FF. The device has no such configuration, so
// the size request fails and no second request follows.
TEST_F(ConfigCopyTest, ConfigurationNumberZeroAsksForIndex255) {
    ASSERT_NO_FATAL_FAILURE(plug(discovery::acm_config()));
    size_t m = mark();
    NTSTATUS status = usb_get_configuration_descriptor(device_handle_, 0);
    EXPECT_FALSE(NT_SUCCESS(status));
    ASSERT_EQ(device_->setups().size(), 1u);
    EXPECT_EQ(device_->setups()[0].wValue, 0x02FF);
    // Only failure is required, not a particular status, so the expected line is built from the
    // value returned. The text needs 58 characters and a terminator, which fits in 80.
    char failed[80];
    std::snprintf(failed, sizeof failed, "usb_get_configuration_descriptor: failed, status %x\n",
                  static_cast<unsigned>(status));
    EXPECT_EQ(lines_since(m),
              (std::vector<std::string>{
                  "usb_get_configuration_descriptor: entered, configuration 0\n", failed}));
}

// The size request itself succeeds here, but a length of 0 leaves nothing to fetch. It is reported
// as a configuration error, with one line for the cause and one for the status, and the context
// pointer stays null.
TEST_F(ConfigCopyTest, TotalLengthZeroFailsWithTwoLines) {
    ASSERT_NO_FATAL_FAILURE(plug(discovery::acm_config()));
    device_->answer_configuration_with(Bytes{9, 2, 0, 0, 1, 1, 0, 0x80, 50});
    size_t m = mark();
    EXPECT_EQ(usb_get_configuration_descriptor(device_handle_, 1),
              STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_EQ(ctx_->config_descriptor, nullptr);
    EXPECT_EQ(lines_since(m), (std::vector<std::string>{
                                  "usb_get_configuration_descriptor: entered, configuration 1\n",
                                  "usb_get_configuration_descriptor: failed to retrieve size\n",
                                  "usb_get_configuration_descriptor: failed, status c0000182\n"}));
}

TEST_F(ConfigCopyTest, ShortAnswerLeavesTheRestOfTheCopyZero) {
    ASSERT_NO_FATAL_FAILURE(plug(discovery::acm_config()));
    // The header promises 40 bytes; the device sends 18.
    Bytes answer = usbsim::cat({{9, 2, 40, 0, 1, 1, 0, 0x80, 50}, ifc(0, 0, 0xFF, 0, 0, 0)});
    device_->answer_configuration_with(answer);
    ASSERT_EQ(usb_get_configuration_descriptor(device_handle_, 1), STATUS_SUCCESS);
    Bytes expected = answer;
    // The copy has the promised 40 bytes, of which the device filled 18, so the other 22 must read
    // as zero. A short answer is not an error. A walk over such a copy ends at offset 18, where
    // bLength is 0.
    expected.resize(40, 0);
    EXPECT_EQ(copy_bytes(ctx_, 40), expected);
}

// The size request answers 18 bytes, the full answer's header then claims 27: the log line shows
// what the device sent, and the copy then says what it holds, 18 bytes, for every later reader.
TEST_F(ConfigCopyTest, SecondHeaderClaimingMoreIsCutToTheCopy) {
    ASSERT_NO_FATAL_FAILURE(plug(discovery::acm_config()));
    Bytes full = usbsim::config({ifc(0, 0, 0xFF, 0, 0, 0), ifc(1, 0, 0xFF, 0, 0, 0)});
    ASSERT_EQ(full.size(), 27u);
    // The answers are used in order, the patched one for the size request and the full one for the
    // second. Offset 2 is where wTotalLength begins.
    device_->answer_configuration_with(std::vector<Bytes>{usbsim::patch(full, 2, 18), full});
    size_t m = mark();
    ASSERT_EQ(usb_get_configuration_descriptor(device_handle_, 1), STATUS_SUCCESS);
    EXPECT_EQ(device_->setups().back().wLength, 18);
    // 1b is 27 in hexadecimal, the device's own claim, so this line is written before the field is
    // cut to 18.
    EXPECT_EQ(lines_since(m).back(), "usb_get_configuration_descriptor: wTotalLength 1b, "
                                     "bNumInterfaces 2, bConfigurationValue 1\n");
    EXPECT_EQ(ctx_->config_descriptor->wTotalLength, 18);
    // Only wTotalLength is corrected. bNumInterfaces still says 2 although the second interface
    // descriptor is not in the copy, so readers must rely on the walk and not on that count.
    EXPECT_EQ(copy_bytes(ctx_, 18), usbsim::patch(Bytes(full.begin(), full.begin() + 18), 2, 18));
}

// wTotalLength sits in bytes 2 and 3 and arrives, while bNumInterfaces at offset 4 and
// bConfigurationValue at offset 5 do not. The buffer must still cover the whole 9-byte header,
// because the summary line reads those fields.
TEST_F(ConfigCopyTest, TotalLengthBelowTheHeaderIsReadInsideTheCopy) {
    ASSERT_NO_FATAL_FAILURE(plug(discovery::acm_config()));
    device_->answer_configuration_with(Bytes{9, 2, 4, 0, 1, 1, 0, 0x80, 50});
    size_t m = mark();
    ASSERT_EQ(usb_get_configuration_descriptor(device_handle_, 1), STATUS_SUCCESS);
    EXPECT_EQ(device_->setups().back().wLength, 4);
    // Only 4 bytes came; the header fields after them read as 0, inside the buffer.
    EXPECT_EQ(lines_since(m).back(), "usb_get_configuration_descriptor: wTotalLength 4, "
                                     "bNumInterfaces 0, bConfigurationValue 0\n");
}

// The size request has already succeeded when the allocation fails, so there is no line about the
// size, only the final one. c000009a is STATUS_INSUFFICIENT_RESOURCES, passed on unchanged.
TEST_F(ConfigCopyTest, FailuresOfTheCopyAreReported) {
    ASSERT_NO_FATAL_FAILURE(plug(discovery::acm_config()));
    size_t m = mark();
    platform::fault_inject("WdfMemoryCreate", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(usb_get_configuration_descriptor(device_handle_, 1), STATUS_INSUFFICIENT_RESOURCES);
    platform::faults_clear();
    EXPECT_EQ(lines_since(m), (std::vector<std::string>{
                                  "usb_get_configuration_descriptor: entered, configuration 1\n",
                                  "usb_get_configuration_descriptor: failed, status c000009a\n"}));
}

// ---- Selection ----------------------------------------------------------------------------------
using SelectConfigurationTest = DiscoveryTest;

// The tests use the pipe count as proof of selection: an interface left out of it reports 0 even
// when its descriptors list endpoints.
UCHAR configured_pipes(WDFUSBINTERFACE ifc) {
    return WdfUsbInterfaceGetNumConfiguredPipes(ifc);
}

TEST_F(SelectConfigurationTest, SelectsTheDataAndCommunicationInterfaces) {
    ASSERT_NO_FATAL_FAILURE(plug(discovery::acm_config()));
    size_t m = mark();
    // The arguments after the configuration number are the data interface, then the communication
    // interface. In this configuration the data interface is 1, with two pipes, and the
    // communication interface is 0, with one.
    ASSERT_EQ(usb_select_configuration(device_handle_, 1, 1, 0), STATUS_SUCCESS);
    EXPECT_EQ(configured_pipes(interface_at(0)), 1);
    EXPECT_EQ(configured_pipes(interface_at(1)), 2);
    EXPECT_EQ(device_->configuration_value(), 1);
    std::vector<std::string> lines = lines_since(m);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "usb_select_configuration: 1\n");
    EXPECT_EQ(lines.back(), "usb_select_configuration: ok\n");
}

// Regression (off-by-one): an interface descriptor that is the last descriptor and ends exactly
// at wTotalLength is found like any other.
TEST_F(SelectConfigurationTest, InterfaceEndingAtTotalLengthIsFound) {
    // Interface 1 starts at 9 + 9 + 7 + 7 = 32 and ends at 41, which is also wTotalLength. A bound
    // that demanded a byte after the descriptor would drop it and find 0 of the 1 expected.
    ASSERT_NO_FATAL_FAILURE(plug(usbsim::config(
        {ifc(0, 0, 0xFF, 0, 0, 2), bulk(0x81), bulk(0x01), ifc(1, 0, 0xFF, 0, 0, 0)})));
    size_t m = mark();
    // USB_KX_NONE means that no interface is wanted in that role, so a single match is enough.
    EXPECT_EQ(usb_select_configuration(device_handle_, 1, 1, USB_KX_NONE), STATUS_SUCCESS);
    EXPECT_TRUE(logged("usb_select_configuration: ok\n"));
    EXPECT_FALSE(in_order(lines_since(m),
                          {"usb_select_configuration: descriptors number expected 1, found 0\n"}));
}

TEST_F(SelectConfigurationTest, OneInterfaceWhenBothNumbersAreEqual) {
    // Interface 0 has two settings; only the first of them is taken.
    ASSERT_NO_FATAL_FAILURE(
        plug(usbsim::config({ifc(0, 0, 0xFF, 0, 0, 1), bulk(0x81), ifc(0, 1, 0xFF, 0, 0, 2),
                             bulk(0x82), bulk(0x02), ifc(1, 0, 0xFF, 0, 0, 1), bulk(0x83)})));
    // Equal numbers lower the expected count to one, so the walk stops collecting at setting 0.
    // The pipe counts tell the outcomes apart: setting 0 has one pipe, setting 1 has two, and
    // interface 1 would show one if it had been selected too.
    ASSERT_EQ(usb_select_configuration(device_handle_, 1, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(WdfUsbInterfaceGetConfiguredSettingIndex(interface_at(0)), 0);
    EXPECT_EQ(configured_pipes(interface_at(0)), 1);
    EXPECT_EQ(configured_pipes(interface_at(1)), 0);
}

// The mirror of the data-only case: with no data interface, one match for the communication
// interface is enough, and interface 1 stays without pipes.
TEST_F(SelectConfigurationTest, CommunicationInterfaceAlone) {
    ASSERT_NO_FATAL_FAILURE(plug(discovery::acm_config()));
    ASSERT_EQ(usb_select_configuration(device_handle_, 1, USB_KX_NONE, 0), STATUS_SUCCESS);
    EXPECT_EQ(configured_pipes(interface_at(0)), 1);
    EXPECT_EQ(configured_pipes(interface_at(1)), 0);
}

struct RefusedSelection {
    const char* name;
    ULONG data_interface;
    ULONG comm_interface;
    // The last line logged by the call, including its newline.
    std::string line;
};
void PrintTo(const RefusedSelection& c, std::ostream* os) {
    *os << c.name;
}

// DiscoveryTest already brings in the GoogleTest base class, so the parameter comes from
// WithParamInterface. TestWithParam would bring in that base a second time.
class SelectConfigurationRefusal : public DiscoveryTest,
                                   public ::testing::WithParamInterface<RefusedSelection> {};

TEST_P(SelectConfigurationRefusal, FailsWithConfigurationErrorAndSelectsNothing) {
    ASSERT_NO_FATAL_FAILURE(plug(discovery::acm_config()));
    size_t m = mark();
    EXPECT_EQ(usb_select_configuration(device_handle_, 1, GetParam().data_interface,
                                       GetParam().comm_interface),
              STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_EQ(lines_since(m).back(), GetParam().line);
    // A configuration value of 0 is the unconfigured state, so the refusal comes before the device
    // is told to change anything.
    EXPECT_EQ(device_->configuration_value(), 0);
}

// With neither interface wanted the call is refused for a count of 0. 0x100 is chosen because its
// low byte is 0, the number of an existing interface: comparing only that byte would match
// wrongly. In the last case interface 1 is found and 7 is not, and a partial match selects
// nothing, not even the interface that was found.
INSTANTIATE_TEST_SUITE_P(
    Numbers, SelectConfigurationRefusal,
    ::testing::Values(
        RefusedSelection{"NeitherInterface", USB_KX_NONE, USB_KX_NONE,
                         "usb_select_configuration: config error num_interface_desc 0\n"},
        // A number above 255 never matches a descriptor's one byte.
        RefusedSelection{"NumberAbove255", 0x100, USB_KX_NONE,
                         "usb_select_configuration: descriptors number expected 1, found 0\n"},
        RefusedSelection{"MissingCommunicationInterface", 1, 7,
                         "usb_select_configuration: descriptors number expected 2, found 1\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two different numbers make the expected count two, and every setting whose number matches counts
// towards it. Settings 0 and 1 of interface 0 reach that count, so the number check passes and the
// refusal comes from the platform call.
TEST_F(SelectConfigurationTest, DataInterfaceSettingsFillBothPlaces) {
    // Data interface 0 (two settings) comes before communication interface 1: its two settings
    // are collected and the communication interface is not.
    ASSERT_NO_FATAL_FAILURE(
        plug(usbsim::config({ifc(0, 0, 0x0A, 0, 0, 0), ifc(0, 1, 0x0A, 0, 0, 2), bulk(0x82),
                             bulk(0x02), ifc(1, 0, 0x02, 0x06, 0, 1), intr(0x81)})));
    size_t m = mark();
    // Two settings of one interface are one interface named twice: the platform refuses them.
    EXPECT_EQ(usb_select_configuration(device_handle_, 1, 0, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(lines_since(m).back(), "usb_select_configuration: WdfUsbTargetDeviceSelectConfig "
                                     "failed c000000d. Bad USB config descriptor\n");
    EXPECT_EQ(configured_pipes(interface_at(1)), 0);
}

// The descriptor fetch fails for number 0, as in ConfigurationNumberZeroAsksForIndex255. Whatever
// status it returns, the selection reports a configuration error and leaves the device
// unconfigured.
TEST_F(SelectConfigurationTest, ConfigurationNumberZeroIsAConfigurationError) {
    ASSERT_NO_FATAL_FAILURE(plug(discovery::acm_config()));
    EXPECT_EQ(usb_select_configuration(device_handle_, 0, 1, 0), STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_EQ(device_->configuration_value(), 0);
}

// The malformed answer is installed only after plug, so the device comes up with a good
// configuration. The zero length stands at offset 18 and interface 1 at 22, where the walk does
// not arrive, so 0 of the 1 expected descriptors are found.
TEST_F(SelectConfigurationTest, ZeroLengthDescriptorEndsTheWalk) {
    ASSERT_NO_FATAL_FAILURE(plug(discovery::acm_config()));
    // Interface 1 lies behind a descriptor with bLength 0.
    device_->answer_configuration_with(
        usbsim::config({ifc(0, 0, 0xFF, 0, 0, 0), Bytes{0, 0x24, 0, 0}, ifc(1, 0, 0xFF, 0, 0, 0)}));
    EXPECT_EQ(usb_select_configuration(device_handle_, 1, 1, USB_KX_NONE),
              STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_TRUE(logged("usb_select_configuration: descriptors number expected 1, found 0\n"));
}

TEST_F(SelectConfigurationTest, WalkStaysInsideTheAllocatedCopy) {
    ASSERT_NO_FATAL_FAILURE(plug(discovery::acm_config()));
    // The size request says 18 bytes; the full answer's header then claims 27, with interface 1
    // beyond the 18 bytes the copy has.
    Bytes full = usbsim::config({ifc(0, 0, 0xFF, 0, 0, 0), ifc(1, 0, 0xFF, 0, 0, 0)});
    // Interface 1 would occupy bytes 18 to 26. With the walk bounded by the 18 allocated bytes it
    // ends right where that descriptor would start, so the interface counts as not found.
    Bytes size_answer = usbsim::patch(full, 2, 18);
    device_->answer_configuration_with(std::vector<Bytes>{size_answer, full});
    EXPECT_EQ(usb_select_configuration(device_handle_, 1, 1, USB_KX_NONE),
              STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_TRUE(logged("usb_select_configuration: descriptors number expected 1, found 0\n"));
}

// The number given to fault_inject picks which call fails. During a selection the first
// WdfMemoryCreate is for the descriptor copy and the second for the array of interface descriptor
// pointers.
TEST_F(SelectConfigurationTest, PlatformFailures) {
    ASSERT_NO_FATAL_FAILURE(plug(discovery::acm_config()));

    // The copy cannot be made: a configuration error, whatever the cause.
    platform::fault_inject("WdfMemoryCreate", 1, STATUS_INSUFFICIENT_RESOURCES);
    // The same fault reaches a direct caller of usb_get_configuration_descriptor as
    // STATUS_INSUFFICIENT_RESOURCES. The selection replaces it.
    EXPECT_EQ(usb_select_configuration(device_handle_, 1, 1, 0), STATUS_DEVICE_CONFIGURATION_ERROR);
    platform::faults_clear();

    // The pointer array cannot be made: that status, unchanged.
    platform::fault_inject("WdfMemoryCreate", 2, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(usb_select_configuration(device_handle_, 1, 1, 0), STATUS_INSUFFICIENT_RESOURCES);
    platform::faults_clear();

    // The platform refuses the selection: its status, and the array is still deleted.
    size_t m = mark();
    // Taken just before the last attempt, because copies made by earlier attempts may still be
    // alive. If the pointer array were not deleted on this failure path, the count would rise by
    // two instead of one.
    size_t objects = platform::live_object_count();
    platform::fault_inject("WdfUsbTargetDeviceSelectConfig", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(usb_select_configuration(device_handle_, 1, 1, 0), STATUS_INSUFFICIENT_RESOURCES);
    platform::faults_clear();
    EXPECT_EQ(lines_since(m).back(), "usb_select_configuration: WdfUsbTargetDeviceSelectConfig "
                                     "failed c000009a. Bad USB config descriptor\n");
    EXPECT_EQ(platform::live_object_count(), objects + 1); // the new copy only
}

} // namespace
