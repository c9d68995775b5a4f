// Faults from the command line: --fault ROUTINE[:N], --fault-random P --seed S, --list-faults,
// the fault sweep, and the exit status when several outcomes meet.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>
#include <string>

#include "cdcbus-lab/commands.h"
#include "lab_run.h"
#include "platform/platform.h"

namespace {

using lab_test::run_lab;
using nlohmann::json;

json run_json(const std::string& args, int status = 0) {
    lab_test::LabRun r = run_lab(args + " --json");
    EXPECT_EQ(r.status, status) << args << "\n" << r.err;
    json doc = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.out;
    return doc;
}

TEST(ExitStatus, BadInputThenVerifierThenFailedCheck) {
    struct Case {
        bool bad, verifier, failed;
        int status;
    } cases[] = {
        {false, false, false, 0}, {false, false, true, 1}, {false, true, false, 3},
        {false, true, true, 3},   {true, false, false, 2}, {true, true, true, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lab::exit_status(c.bad, c.verifier, c.failed), c.status)
            << c.bad << c.verifier << c.failed;
}

// --list-faults names the routines a run reached with their call counts; failing the Nth call
// of one of them shows in what the driver did, and a call past the last one changes nothing.
TEST(Faults, ListedRoutinesCanBeFailed) {
    const json plain = run_json("enumerate --list-faults");
    ASSERT_TRUE(plain["fault_points"].is_array());
    uint64_t creates = 0;
    for (const json& f : plain["fault_points"])
        if (f["routine"] == "WdfDeviceCreate")
            creates = f["calls"].get<uint64_t>();
    // The USB device and its child each create a device object.
    ASSERT_EQ(creates, 2u) << plain["fault_points"].dump();

    struct Case {
        const char* name;
        std::string fault;
        bool node_started;
        size_t children;
    } cases[] = {
        {"the USB device's", "WdfDeviceCreate", false, 0},
        {"the child's", "WdfDeviceCreate:2", true, 0},
        {"past the last call", "WdfDeviceCreate:3", true, 1},
        {"any routine's first", "'*'", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json doc = run_json("enumerate --fault " + c.fault);
        if (doc["nodes"].empty()) {
            // Failing the very first reached call fails DriverEntry.
            EXPECT_NE(doc["driver_entry"], "0x00000000");
            EXPECT_FALSE(c.node_started);
            continue;
        }
        const json& node = doc["nodes"][0];
        EXPECT_EQ(node["started"].get<bool>(), c.node_started);
        EXPECT_EQ(node["children"].size(), c.children);
        EXPECT_TRUE(doc["teardown"]["verifier_violations"].empty());
        EXPECT_EQ(doc["teardown"]["live_objects"], 0);
    }
}

// The same seed fails the same calls: two runs are alike in everything the driver did; a
// probability of 0 fails nothing and of 1 fails DriverEntry's first call.
TEST(Faults, RandomFaultsAreReproducibleFromTheSeed) {
    auto outcome = [](const json& doc) {
        json o;
        o["driver_entry"] = doc["driver_entry"];
        for (const json& n : doc["nodes"])
            o["nodes"].push_back({n["state"], n["status"], n["children"].size()});
        // The entries as a sorted list: what was logged, whatever order two threads' entries
        // came in.
        std::vector<std::string> log;
        for (const json& line : doc["log"])
            log.push_back(line);
        std::sort(log.begin(), log.end());
        o["log"] = log;
        return o;
    };
    const json a = run_json("enumerate --profile composite-acm2 --fault-random 0.05 --seed 7");
    const json b = run_json("enumerate --profile composite-acm2 --fault-random 0.05 --seed 7");
    EXPECT_EQ(outcome(a), outcome(b));
    // Some seed of the first few fails something at this probability, and each of them again
    // the same way.
    bool differs = false;
    for (int seed = 1; seed <= 8 && !differs; ++seed) {
        const std::string args =
            "enumerate --profile composite-acm2 --fault-random 0.05 --seed " + std::to_string(seed);
        const json x = run_json(args);
        EXPECT_EQ(outcome(x), outcome(run_json(args))) << seed;
        differs = outcome(x) != outcome(run_json("enumerate --profile composite-acm2"));
    }
    EXPECT_TRUE(differs);

    const json none = run_json("enumerate --fault-random 0 --seed 3");
    EXPECT_TRUE(none["nodes"][0]["started"].get<bool>());
    const json all = run_json("enumerate --fault-random 1");
    EXPECT_NE(all["driver_entry"], "0x00000000");
    EXPECT_TRUE(all["nodes"].empty());
}

// In the platform: whether the kth call of a routine fails depends on the seed, the routine and
// k only, not on the calls of other routines in between.
TEST(Faults, RandomRuleDependsOnRoutineAndOrdinalOnly) {
    auto pattern = [](bool interleave) {
        platform::reset_environment();
        platform::fault_inject_random(0.5, 42, STATUS_INSUFFICIENT_RESOURCES);
        std::string bits;
        for (int i = 0; i < 64; ++i) {
            if (interleave && i % 3 == 0)
                (void)platform::fault_point("WdfSpinLockCreate"); // another routine's calls
            bits += platform::fault_point("WdfMemoryCreate") ? '1' : '0';
        }
        platform::reset_environment();
        return bits;
    };
    const std::string plain = pattern(false);
    EXPECT_EQ(plain, pattern(true));
    EXPECT_NE(plain.find('1'), std::string::npos);
    EXPECT_NE(plain.find('0'), std::string::npos);
    // Cleared with the environment: nothing fails afterwards.
    EXPECT_FALSE(platform::fault_point("WdfMemoryCreate").has_value());
}

// A fault that breaks the data path is a failed check of io (exit 1), shown with the teardown.
TEST(Faults, IoWithAFailedRoutineFailsItsCheck) {
    lab_test::LabRun r = run_lab("io --profile acm --bytes 4096 --fault WdfUsbTargetDeviceCreate");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("  check failed: no child with a data channel (no data client bound)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("note: USB\\VID_2341&PID_0043\\5&340ca71c&0&1 did not start: "),
              std::string::npos)
        << r.out;
}

// The demo takes the fault options too, and lists what it reached.
TEST(Faults, DemoListsTheRoutinesItReached) {
    lab_test::LabRun r = run_lab("demo --list-faults");
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t at = r.out.find("fault points reached (routine: calls; --fault ROUTINE:N fails "
                                 "the Nth):\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  WdfRequestCreate: ", at), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  WdfDeviceCreate: 2\n", at), std::string::npos) << r.out;
}

// The sweep fails each reached call once: as many runs as the plain run reached calls, each
// named, none ending in a verifier report on this driver.
TEST(Faults, SweepRunsOncePerReachedCall) {
    const json plain = run_json("enumerate --profile acm --list-faults");
    uint64_t calls = 0;
    for (const json& f : plain["fault_points"])
        calls += f["calls"].get<uint64_t>();
    const json sweep = run_json("enumerate --profile acm --fault-sweep");
    EXPECT_EQ(sweep["version"], lab::kLabVersion);
    ASSERT_EQ(sweep["sweep"].size(), calls);
    EXPECT_EQ(sweep["sweep"][0]["fault"], "WdfDriverCreate:1");
    EXPECT_NE(sweep["sweep"][0]["driver_entry"], "0x00000000");
    bool device_create = false;
    for (const json& run : sweep["sweep"]) {
        EXPECT_TRUE(run["verifier_violations"].empty()) << run.dump();
        if (run["fault"] == "WdfDeviceCreate:1") {
            device_create = true;
            EXPECT_EQ(run["not_started"], 1);
        }
    }
    EXPECT_TRUE(device_create);
    // Into a pipe the sweep prints no progress line.
    lab_test::LabRun text = run_lab("enumerate --profile acm --fault-sweep");
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.out.find('\r'), std::string::npos);
    EXPECT_EQ(text.out.find("fault sweep: " + std::to_string(calls) +
                            " runs, each failing one "
                            "reached call\n"),
              0u)
        << text.out;
}

} // namespace
