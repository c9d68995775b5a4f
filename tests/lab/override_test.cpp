// The vendor modem of examples/: its descriptors describe no function the driver can classify,
// and the layout in its .reg file starts it. Run end to end through `cdcbus-lab enumerate` and
// `cdcbus-lab io` as a user runs them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "lab_run.h"

namespace {

using nlohmann::json;

const std::string kDescriptors =
    std::string(CDCBUS_SOURCE_DIR) + "/examples/descriptors/vendor-modem.descriptors";
const std::string kLayout = std::string(CDCBUS_SOURCE_DIR) + "/examples/vendor-modem.reg";

using Result = lab_test::LabRun;

// The lab with these arguments; stdout only (the JSON document).
Result run(const std::string& args) {
    std::string cmd = std::string(CDCBUS_LAB_BINARY) + " " + args + " 2>/dev/null";
    return lab_test::run_command(cmd);
}

json run_json(const std::string& args) {
    Result r = run(args + " --json");
    EXPECT_EQ(r.status, 0) << args << "\n" << r.out;
    json doc = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.out;
    return doc;
}

bool has_line(const json& log, const std::string& line) {
    for (const json& l : log)
        if (l.get<std::string>() == line)
            return true;
    return false;
}

// The teardown is clean; the only guidance the start breaks is the configuration fetch's two
// synchronous requests, which are sent without a time-out.
void expect_clean_teardown(const json& teardown) {
    EXPECT_EQ(teardown["live_objects"], 0);
    EXPECT_TRUE(teardown["verifier_violations"].empty()) << teardown.dump();
    ASSERT_EQ(teardown["verifier_warnings"].size(), 2u) << teardown.dump();
    for (const json& w : teardown["verifier_warnings"])
        EXPECT_NE(w.get<std::string>().find("WdfUsbTargetDeviceSendControlTransferSynchronously: "
                                            "a synchronous transfer without a time-out"),
                  std::string::npos)
            << w;
}

TEST(LabOverride, DeviceWithoutAUsableFunctionStartsFromItsLayout) {
    json doc = run_json("enumerate --descriptors " + kDescriptors + " --registry " + kLayout);
    ASSERT_EQ(doc["nodes"].size(), 1u);
    const json& node = doc["nodes"][0];
    EXPECT_EQ(node["hardware_id"], "VID_3E2C&PID_0D15");
    EXPECT_TRUE(node["started"].get<bool>());
    EXPECT_EQ(node["status"], "0x00000000");

    const json& bus = node["bus"];
    EXPECT_TRUE(bus["cdc_override_configuration"].get<bool>());
    EXPECT_EQ(bus["enable_count"], 1);
    EXPECT_EQ(bus["comm_interface"], 0);
    EXPECT_EQ(bus["data_interface"], 1);
    EXPECT_EQ(bus["pipes"], (json{{"notify", true}, {"data_in", true}, {"data_out", true}}));
    EXPECT_EQ(bus["notify_ep"], 0x83);
    EXPECT_EQ(bus["notify_maxps"], 16);
    EXPECT_EQ(bus["data_in_ep"], 0x81);
    EXPECT_EQ(bus["data_out_ep"], 0x02);
    EXPECT_EQ(bus["alt_enable"], 1);
    EXPECT_EQ(bus["alt_disable"], 0);
    // A vendor-specific first interface is presented as ACM.
    EXPECT_EQ(bus["kx_enumerator"], "usbcdcacm");

    ASSERT_EQ(node["children"].size(), 1u);
    const json& child = node["children"][0];
    EXPECT_EQ(child["device_id"], "usbcdcacm\\VID_3E2C&PID_0D15");
    EXPECT_TRUE(child["interface_obtained"].get<bool>());

    EXPECT_TRUE(has_line(doc["log"], "Use registry override"));
    EXPECT_TRUE(has_line(doc["log"], "usb_cdc_select_interfaces_override: device configured ok"));
    expect_clean_teardown(doc["teardown"]);
}

TEST(LabOverride, WithoutItsLayoutTheDeviceDoesNotStart) {
    json doc = run_json("enumerate --descriptors " + kDescriptors);
    ASSERT_EQ(doc["nodes"].size(), 1u);
    const json& node = doc["nodes"][0];
    EXPECT_FALSE(node["started"].get<bool>());
    EXPECT_EQ(node["status"], "0xC000000D"); // a required value is missing
    EXPECT_TRUE(node["children"].empty());
    EXPECT_TRUE(has_line(doc["log"], "Use registry override"));
    EXPECT_FALSE(has_line(doc["log"], "usb_cdc_select_interfaces_override: device configured ok"));
    EXPECT_EQ(doc["teardown"]["live_objects"], 0);
    EXPECT_TRUE(doc["teardown"]["verifier_violations"].empty());
}

// The serial client opens the port (its enable is the second), moves the pattern through the
// pipes the layout named and closes it again; every byte comes back.
TEST(LabOverride, DataMovesThroughThePipesOfTheLayout) {
    json doc =
        run_json("io --descriptors " + kDescriptors + " --registry " + kLayout + " --bytes 65536");
    EXPECT_EQ(doc["client"], "serial");
    EXPECT_EQ(doc["bytes_out"], 65536);
    EXPECT_EQ(doc["bytes_in"], 65536);
    EXPECT_EQ(doc["mismatches"], 0);
    EXPECT_TRUE(doc["checks"].empty()) << doc["checks"].dump();
    expect_clean_teardown(doc["teardown"]);
}

} // namespace
