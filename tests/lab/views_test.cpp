// `cdcbus-lab descriptors`: the decoded descriptor tree, the host's split into functions and the
// driver's view of each node; and the sample files under examples/.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "cdcbus-lab/descriptors_view.h"
#include "cdcbus-lab/profiles.h"
#include "lab_run.h"
#include "usbsim/builder.h"

namespace {

using lab_test::run_lab;
using nlohmann::json;

// The lines in order: each must appear after the one before it.
void expect_in_order(const std::string& text, const std::vector<std::string>& lines) {
    // Offset just past the last match. Text between two expected lines is ignored, so a list names
    // only the lines that matter.
    size_t at = 0;
    for (const std::string& l : lines) {
        // This is a plain substring search. An expected line that starts with two spaces also
        // matches inside a more deeply indented one, so the leading spaces set a minimum
        // indentation, not an exact one.
        const size_t found = text.find(l, at);
        // A failed ASSERT returns from this helper only, and the calling test carries on. The
        // offset in the message tells where the search began, so a line that exists but comes too
        // early is reported as missing after that point.
        ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << l << "\n"
                                            << text;
        // Moving past the whole match makes a line listed twice need two occurrences. The
        // composite-acm2 case relies on this with its two "Interface Association:" entries.
        at = found + l.size();
    }
}

// Some expected values show the decoding: address 0x82 has the direction bit 0x80 set and number
// 2, hence "EP 2 IN", while 0x04 has it clear, hence "EP 4 OUT". Capabilities 0x06 sets bits 1 and
// 2, which give the two indented lines below it.
TEST(DescriptorsView, AcmTreeNestsFunctionalDescriptorsAndEndpoints) {
    lab::ProfileOptions o;
    // The serial number has to show up twice in the text, beside its index 3 in the device
    // descriptor and again in the string list at the end.
    o.serial = u"SN42";
    const std::string text = lab::describe_descriptors(lab::find_profile("acm")->build(o));
    expect_in_order(text, {
                              "Device Descriptor:\n",
                              "  bDeviceClass             2 Communications\n",
                              "  idVendor            0x2341\n",
                              "  iSerial                  3 SN42\n",
                              "  Configuration Descriptor:\n",
                              "    bmAttributes          0x80\n",
                              "      (Bus Powered)\n",
                              "    MaxPower             100mA\n",
                              "    Interface Descriptor:\n",
                              "      bInterfaceSubClass       2 Abstract (modem)\n",
                              "      bInterfaceProtocol       1 AT-commands (v.25ter)\n",
                              "      CDC Header:\n",
                              "        bcdCDC                1.10\n",
                              "      CDC ACM:\n",
                              "        bmCapabilities        0x06\n",
                              "          line coding and serial state\n",
                              "          sends break\n",
                              "      CDC Union:\n",
                              "        bMasterInterface         0\n",
                              "        bSlaveInterface          1\n",
                              "      Endpoint Descriptor:\n",
                              "        bEndpointAddress      0x82  EP 2 IN\n",
                              "          Transfer Type       Interrupt\n",
                              "        wMaxPacketSize      0x0008  1x 8 bytes\n",
                              "        bInterval              255\n",
                              "      bInterfaceClass         10 CDC Data\n",
                              "        bEndpointAddress      0x04  EP 4 OUT\n",
                              "        wMaxPacketSize      0x0040  1x 64 bytes\n",
                              "Strings:\n",
                              "  string 3: \"SN42\"\n",
                          });
}

// Each case lists only what is particular to its profile, in tree order. For ecm, alternate
// setting 1 must come after the Ethernet functional descriptor.
TEST(DescriptorsView, NamesEveryFunctionalDescriptorKind) {
    struct Case {
        const char* profile;
        std::vector<std::string> lines;
    } cases[] = {
        {"ecm",
         {"      CDC Ethernet:\n", "        wMaxSegmentSize       1514\n",
          "      bAlternateSetting        1\n"}},
        {"obex", {"      bInterfaceSubClass      11 OBEX\n"}},
        {"eem", {"      bInterfaceSubClass      12 Ethernet Emulation\n"}},
        {"dfu",
         {"      bInterfaceSubClass       1 Device Firmware Update\n",
          "      Device Firmware Upgrade Interface Descriptor:\n", "          Will Detach\n",
          "        wTransferSize         2048 bytes\n", "        bcdDFUVersion         1.10\n"}},
        {"iccd", {"      bInterfaceClass         11 Chip/SmartCard\n"}},
        {"composite-acm2",
         {"  bDeviceProtocol          1 Interface Association\n", "    Interface Association:\n",
          "      bFirstInterface          0\n", "    Interface Association:\n",
          "      bFirstInterface          2\n"}},
    };
    // The trace adds the profile name to a failure, which would otherwise point at the shared
    // helper without telling which case was running.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        expect_in_order(lab::describe_descriptors(lab::find_profile(c.profile)->build({})),
                        c.lines);
    }
}

// A descriptor the walk cannot pass is said, not skipped.
TEST(DescriptorsView, SaysWhereTheWalkStopped) {
    using namespace usbsim;
    // Starts from a well-formed configuration so that the bytes appended below are the only thing
    // that can stop the walk.
    Bytes cfg = config({interface_desc(0, 0, 0xFF, 0, 0, 0)});
    // A descriptor's first byte is the distance to the next one. With 0 the walk could never
    // advance, so it has to stop and say so instead of looping.
    cfg.push_back(0); // a descriptor of bLength 0
    cfg.push_back(0);
    // Byte 2 is the low byte of wTotalLength. It has to count the two added bytes, or they would
    // lie outside the configuration's stated length. The high byte stays as built, which is enough
    // while the total is below 256.
    cfg[2] = static_cast<uint8_t>(cfg.size());
    DescriptorSet set = DescriptorSet::from_bytes(device_desc({}), {cfg});
    // Only the start of the message is checked, which leaves the wording of the reason free to
    // change.
    EXPECT_NE(lab::describe_descriptors(set).find("    ** the walk stopped: "), std::string::npos);
}

// The number after MI_ is the first interface of the function, not a running count: the functions
// own interfaces 0, 1 and 2, 3, so the nodes are MI_00 and MI_02. The expected node lines end at
// the backslash, leaving the instance part unchecked.
TEST(DescriptorsView, SplitShowsEachFunctionNodeWithItsIds) {
    const usbsim::DescriptorSet set = lab::find_profile("composite-acm2")->build({});
    const std::string split = lab::describe_functions(set, "1-1", usbsim::Speed::Full);
    expect_in_order(split,
                    {"Composite: the generic parent splits it into 2 function node(s) on port "
                     "1-1.\n",
                     "node USB\\VID_1D50&PID_6018&MI_00\\",
                     "  interfaces     0, 1 (interface association: class 0x02, subclass 0x02, "
                     "protocol 0x01)\n",
                     "  hardware ids   USB\\VID_1D50&PID_6018&REV_0100&MI_00, "
                     "USB\\VID_1D50&PID_6018&MI_00\n",
                     "node USB\\VID_1D50&PID_6018&MI_02\\", "  interfaces     2, 3 "});
    const std::string single =
        lab::describe_functions(lab::find_profile("acm")->build({}), "2-3", usbsim::Speed::Full);
    // Comparing with 0 demands that the text begins with this sentence; finding it further down
    // would fail.
    EXPECT_EQ(single.find("Not composite: the whole device is one node on port 2-3.\n"), 0u)
        << single;
}

// The command: the tree, the split and what the driver made of each node, per profile.
struct DriverCase {
    // Becomes the last part of the test's name, where googletest accepts only letters, digits and
    // underscores. A profile such as composite-acm2 has a hyphen, so the two fields are kept
    // apart.
    const char* name;
    const char* profile;
    // Lines expected after the driver heading and before the teardown line, in order.
    std::vector<std::string> lines;
};

class DescriptorsCommand : public ::testing::TestWithParam<DriverCase> {};

TEST_P(DescriptorsCommand, ShowsWhatTheDriverMakesOfEachNode) {
    const DriverCase& c = GetParam();
    lab_test::LabRun r = run_lab(std::string("descriptors --profile ") + c.profile);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    // The three headings come first so that the search has passed the split before it reaches the
    // case's own lines. A "node USB\..." line is printed in the split too, and without the
    // headings that earlier occurrence would satisfy the check.
    std::vector<std::string> lines = {"Device Descriptor:\n", "---- how the host splits it ----\n",
                                      "---- what the driver makes of it ----\n"};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    // Placed last, so the teardown report must follow everything the case expects, with no object
    // left alive and no violation or warning counted.
    lines.push_back("teardown: live objects 0, verifier violations 0, warnings 0\n");
    expect_in_order(r.out, lines);
}

// In the composite case the order node, kind, node, kind ties each kind to its own node; a driver
// view of the first node alone would fail at the second node line.
INSTANTIATE_TEST_SUITE_P(
    Profiles, DescriptorsCommand,
    ::testing::Values(
        DriverCase{"acm",
                   "acm",
                   {"  kind           usbcdcacm\n",
                    "  interfaces     communication 0, data 1 (alternate setting 0 enabled, 0 "
                    "disabled)\n",
                    "  notify pipe    endpoint 0x82, 8 bytes\n",
                    "  data in pipe   endpoint 0x83, 64 bytes\n",
                    "  data out pipe  endpoint 0x04, 64 bytes\n",
                    "  child usbcdcacm\\VID_2341&PID_0043 [started]\n",
                    "    compatible ids [\"usbcdcacm\\\\compat\"]\n"}},
        DriverCase{"obex_without_notification",
                   "obex",
                   {"  kind           usbcdcobex\n", "  notify pipe    none\n"}},
        DriverCase{"dfu", "dfu", {"  kind           usbdfu\n", "  child usbdfu\\"}},
        DriverCase{"composite_two_nodes",
                   "composite-acm2",
                   {"node USB\\VID_1D50&PID_6018&MI_00\\", "  kind           usbcdcacm\n",
                    "node USB\\VID_1D50&PID_6018&MI_02\\", "  kind           usbcdcacm\n",
                    "  child usbcdcacm\\VID_1D50&PID_6018&MI_02 [started]\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The parameterized suite runs under the prefix "Profiles/", so this plain test can share its
// name. A failed start is a result to show, not an error of the command, hence the expected exit
// status of 0.
TEST(DescriptorsCommand, FailedStartIsSaid) {
    lab_test::LabRun r = run_lab("descriptors --profile acm --fault WdfUsbTargetDeviceCreate");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(": failed, status 0x"), std::string::npos) << r.out;
    // The full instance id is spelled out, so a change in how ids are formed for the default port
    // shows up here.
    EXPECT_NE(r.out.find("note: USB\\VID_2341&PID_0043\\5&340ca71c&0&1 did not start: "),
              std::string::npos)
        << r.out;
}

// The sample files: every descriptor file is a device the driver starts with a child (a device
// whose descriptors describe no function with the layout shipped beside it, examples/NAME.reg),
// and the registry file names every value the driver reads, imports without a note and applies.
TEST(Examples, DescriptorFilesEnumerate) {
    const std::filesystem::path examples = std::filesystem::path(CDCBUS_SOURCE_DIR) / "examples";
    // Counted because a loop over an empty directory would check nothing and still pass.
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(examples / "descriptors")) {
        ++files;
        SCOPED_TRACE(entry.path().string());
        std::string args = "enumerate --json --descriptors " + entry.path().string();
        // stem() drops the last extension: descriptors/NAME.descriptors is paired with NAME.reg
        // one directory up. The layout is optional, and a file without one must start from its
        // descriptors alone.
        const std::filesystem::path layout = examples / (entry.path().stem().string() + ".reg");
        if (std::filesystem::exists(layout))
            args += " --registry " + layout.string();
        lab_test::LabRun r = run_lab(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // Output that is not JSON throws here and fails the test. The document is const, so
        // looking up a key does not create it; the keys read below must be present.
        const json doc = json::parse(r.out);
        // Without this, an empty node list would skip the loop below and pass.
        ASSERT_FALSE(doc["nodes"].empty());
        for (const json& n : doc["nodes"]) {
            EXPECT_TRUE(n["started"].get<bool>());
            // Exactly one child is required for each node, so a sample whose node exposes none or
            // several does not pass.
            EXPECT_EQ(n["children"].size(), 1u);
        }
        EXPECT_EQ(doc["notes"], json::array());
    }
    // A lower bound, so new samples can be added without touching the test.
    EXPECT_GE(files, 3u) << "examples/descriptors holds a few device shapes";
}

// A descriptors file replays the device's descriptors only: its string indexes are shown as
// unknown, and its port comes from --port or the default.
TEST(Examples, DescribingAFileSaysItsStringsAreUnknown) {
    const std::string file =
        std::string(CDCBUS_SOURCE_DIR) + "/examples/descriptors/composite-two-acm-iad.descriptors";
    // The port is given explicitly and must reappear in the split's sentence, which shows that the
    // option reaches a device read from a file.
    lab_test::LabRun r = run_lab("descriptors --port 3-1 --descriptors " + file);
    ASSERT_EQ(r.status, 0) << r.err;
    // The string index 2 is still printed, since it is part of the descriptor. The kind line is
    // listed twice because both functions must be recognised.
    expect_in_order(r.out, {"  iProduct                 2 (string not known: a descriptors file "
                            "carries no strings)\n",
                            "Composite: the generic parent splits it into 2 function node(s) on "
                            "port 3-1.\n",
                            "  kind           usbcdcacm\n", "  kind           usbcdcacm\n"});
}

// The first part searches the file as plain text and the second imports it, so both its
// explanations and its effect are covered. A value newly read by the driver has to be added to
// this list by hand.
TEST(Examples, RegistryFileDocumentsEveryValueTheDriverReads) {
    const std::string reg = std::string(CDCBUS_SOURCE_DIR) + "/examples/cdcbus.reg";
    const std::string text = lab_test::read_file(reg);
    for (const char* value :
         {"DebugLevel", "UseControlDevice", "DeviceName", "EnableZLP", "ExtraControlEnabled",
          "IdleTimeout", "DeviceClassType", "Configuration", "DataInterface", "DataInEp",
          "DataOutEp", "DataAlternateEnable", "DataAlternateDisable", "CommInterface",
          "NotifyEp"}) {
        // Each value has a line of its own that explains it, and a line that sets it.
        EXPECT_NE(text.find(std::string("; ") + value + " ("), std::string::npos) << value;
        // The quotes and the equals sign enclose the whole name, so neither a longer name
        // containing it nor a mention in a comment counts as setting it.
        EXPECT_NE(text.find(std::string("\"") + value + "\"="), std::string::npos) << value;
    }
    // The spaces around the digit are part of the match, so the level table in the file must keep
    // this column layout.
    for (const char* level : {";   0 ", ";   1 ", ";   2 ", ";   3 ", ";   4 "})
        EXPECT_NE(text.find(level), std::string::npos) << level;

    // It applies to the default device of enumerate and of the demo without a note.
    lab_test::LabRun r = run_lab("enumerate --json --registry " + reg);
    ASSERT_EQ(r.status, 0) << r.err;
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc["notes"], json::array());
    EXPECT_EQ(doc["nodes"][0]["children"][0]["description"], "cdcbus lab port");
}

} // namespace
