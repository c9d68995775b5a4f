// `cdcbus-lab run FILE` as a user runs it: the shipped example scenarios, a failing step, bad
// files (file, line and what), paths relative to the scenario, the device actions, and the
// progress line that only a terminal gets.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "scratch_dir.h"

#include "lab_run.h"

namespace {

using Result = lab_test::LabRun;

Result run(const std::string& args, bool merge_stderr = true, const std::string& cwd = "") {
    std::string cmd = (cwd.empty() ? "" : "cd '" + cwd + "' && ") + std::string(CDCBUS_LAB_BINARY) +
                      " " + args + (merge_stderr ? " 2>&1" : "");
    return lab_test::run_command(cmd);
}

std::string write_scenario(const std::string& name, const std::string& text) {
    const std::string path = testing_support::scratch_path(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::string example(const char* name) {
    return std::string(CDCBUS_SOURCE_DIR) + "/examples/scenarios/" + name;
}

// ---- The shipped examples ---------------------------------------------------------------------

class ScenarioExample : public ::testing::TestWithParam<const char*> {};

TEST_P(ScenarioExample, EveryStepHoldsAndTheTeardownIsClean) {
    Result r = run("run --json " + example(GetParam()), false);
    ASSERT_EQ(r.status, 0) << r.out;
    const auto doc = nlohmann::json::parse(r.out);
    EXPECT_TRUE(doc["failed_step"].is_null());
    EXPECT_EQ(doc["exit"], 0);
    ASSERT_FALSE(doc["steps"].empty());
    for (const auto& s : doc["steps"])
        EXPECT_TRUE(s["ok"].get<bool>()) << s.dump();
    EXPECT_EQ(doc["teardown"]["live_objects"], 0);
    EXPECT_TRUE(doc["teardown"]["verifier_violations"].empty());
}

INSTANTIATE_TEST_SUITE_P(Examples, ScenarioExample,
                         ::testing::Values("acm_loopback.json", "ecm_frames.json",
                                           "unplug_while_open.json", "fault.json"),
                         [](const auto& info) {
                             std::string n = info.param;
                             return n.substr(0, n.find('.'));
                         });

// The ACM example's report names what each step did; the line is the step's line in the file.
TEST(Scenario, HumanReportNamesEachStep) {
    Result r = run("run " + example("acm_loopback.json"), false);
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* line :
         {"step 1 plug (line 2): ok, acm on 1-2, 1 of 1 nodes started\n",
          "step 4 line coding (line 6): ok, 115200 8N1 set and read back\n",
          "step 5 check (line 8): ok, device line coding 115200 8N1\n",
          "step 6 DTR up (line 9): ok, DTR on, RTS on, SERIAL_STATE followed\n",
          "step 15 check (line 18): ok, device lines\n",
          "step 16 purge (line 19): ok, 4 reads were outstanding\n", "run: 20 steps held\n",
          "teardown: live objects 0, verifier violations 0, warnings 0\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    // Not a terminal: no progress line.
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
}

// ---- Failing steps ----------------------------------------------------------------------------

TEST(Scenario, AFailedCheckStopsTheRunAndNamesTheStep) {
    const std::string file = write_scenario("fail.json", R"([
  {"do": "plug", "profile": "acm"},
  {"do": "open"},
  {"name": "wrong echo", "do": "write", "text": "abc"},
  {"do": "read", "expect": {"text": "abd"}},
  {"do": "write", "text": "never sent"}
])");
    Result human = run("run " + file);
    EXPECT_EQ(human.status, 1) << human.out;
    EXPECT_NE(human.out.find("step 4 read (line 5): FAILED byte 2 differs\n"), std::string::npos)
        << human.out;
    EXPECT_NE(human.out.find("run: step 4 failed\n"), std::string::npos);
    EXPECT_EQ(human.out.find("step 5"), std::string::npos) << "the run went on after the failure";

    Result json = run("run --json " + file, false);
    EXPECT_EQ(json.status, 1);
    const auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["failed_step"], 4);
    EXPECT_EQ(doc["exit"], 1);
    ASSERT_EQ(doc["steps"].size(), 4u);
    EXPECT_EQ(doc["steps"][2]["name"], "wrong echo");
    EXPECT_EQ(doc["steps"][3]["detail"], "byte 2 differs");
    EXPECT_EQ(doc["steps"][3]["line"], 5);
    // A failed step still ends with the teardown: everything removed.
    EXPECT_EQ(doc["teardown"]["live_objects"], 0);
}

// Each row: the steps, and what the failing step says.
struct FailCase {
    const char* name;
    const char* steps;
    const char* detail;
};

void PrintTo(const FailCase& c, std::ostream* os) {
    *os << c.name;
}

class ScenarioFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(ScenarioFails, ExitsOneWithWhatFailed) {
    const std::string file = write_scenario("f.json", std::string("[") + GetParam().steps + "]");
    Result r = run("run --json " + file, false);
    EXPECT_EQ(r.status, 1) << r.out;
    const auto doc = nlohmann::json::parse(r.out);
    const auto& last = doc["steps"].back();
    EXPECT_FALSE(last["ok"].get<bool>());
    EXPECT_EQ(last["detail"], GetParam().detail) << r.out;
    EXPECT_EQ(doc["failed_step"], doc["steps"].size());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ScenarioFails,
    ::testing::Values(
        FailCase{"read_before_open", R"({"do":"plug"},{"do":"read","expect":{"text":"x"}})",
                 "no open port on 1-1 (an open step comes first)"},
        FailCase{"nothing_plugged", R"({"do":"open"})", "no device plugged yet"},
        FailCase{"port_taken", R"({"do":"plug"},{"do":"plug"})",
                 "a device is plugged on 1-1 already"},
        FailCase{"bus_view", R"({"do":"plug"},{"do":"check","bus":{"data_interface":3}})",
                 "bus data_interface is 1, not 3"},
        FailCase{"node_state", R"({"do":"plug"},{"do":"check","node":"stopped"})",
                 "USB\\VID_2341&PID_0043\\5&340ca71c&0&1 is started, not stopped"},
        FailCase{"children",
                 R"({"do":"plug","profile":"composite-acm2"},{"do":"check","children":1})",
                 "2 children, not 1"},
        FailCase{"open_status", R"({"do":"plug"},{"do":"open","expect_status":"0xC000009A"})",
                 "open returned 0x00000000, not 0xC000009A"},
        // The echo needs the IN endpoint: held, nothing comes back within the read's bound.
        FailCase{"held_endpoint",
                 R"({"do":"plug"},{"do":"open"},{"do":"device","action":"nak","endpoint":"0x83"},
                    {"do":"write","text":"held"},{"do":"read","expect":{"text":"held"},"timeout_ms":50})",
                 "received 0 of 4 bytes"},
        FailCase{"no_serial_model",
                 R"({"do":"plug","profile":"ecm"},{"do":"device","action":"serial_state"})",
                 "the device is no serial model"},
        FailCase{"line_coding_of_device",
                 R"({"do":"plug"},{"do":"check","line_coding":{"baud":115200}})",
                 "the device's line coding is 9600 8N1 (baud 9600, not 115200)"},
        FailCase{"open_twice", R"({"do":"plug"},{"do":"open"},{"do":"open"})",
                 "the port is open already"},
        FailCase{"replug_while_plugged", R"({"do":"plug"},{"do":"replug"})",
                 "the device on 1-1 is still plugged"},
        FailCase{"packet_filter_not_ecm", R"({"do":"plug"},{"do":"check","packet_filter":12})",
                 "the device is no ECM model"},
        FailCase{"packet_filter_unset",
                 R"({"do":"plug","profile":"ecm"},{"do":"check","packet_filter":12})",
                 "the device's packet filter is 0, not 12"},
        FailCase{"no_break_sent", R"({"do":"plug"},{"do":"check","breaks":1})",
                 "the device saw 0 breaks, not 1"},
        FailCase{"lines_down", R"({"do":"plug"},{"do":"open"},{"do":"set_lines","rts":true},
                                  {"do":"check","control_lines":3})",
                 "the device's control lines are 2, not 3"},
        // RTS alone is no DTR change: the device sends nothing.
        FailCase{
            "no_serial_state",
            R"({"do":"plug"},{"do":"open"},{"do":"set_lines","rts":true,"expect_serial_state":true})",
            "no notification followed"},
        FailCase{"log", R"({"do":"plug"},{"do":"check","log":"no such line"})",
                 "the log has no line with \"no such line\""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Device actions, power and the clock ------------------------------------------------------

TEST(Scenario, DeviceActionsPowerAndClock) {
    const std::string file = write_scenario("actions.json", R"([
  {"do": "plug", "profile": "acm", "remote_wake": true},
  {"do": "open"},
  {"do": "device", "action": "delay", "endpoint": "0x83", "tokens": 2},
  {"do": "write", "text": "late"},
  {"do": "check", "channel": {"bytes_in": 0, "bytes_out": 4}},
  {"do": "device", "action": "ready", "endpoint": "0x83"},
  {"do": "check", "channel": {"bytes_in": 0}},
  {"do": "device", "action": "ready", "endpoint": "0x83"},
  {"do": "read", "expect": {"text": "late"}},
  {"do": "sleep"},
  {"do": "resume"},
  {"do": "advance_clock", "ms": 1000},
  {"do": "write", "text": "awake"},
  {"do": "read", "expect": {"text": "awake"}},
  {"do": "device", "action": "notify", "hex": "a1 20 00 00 00 00 02 00 03 00"},
  {"do": "check", "channel": {"notifications": 1}},
  {"do": "device", "action": "stall", "endpoint": 131},
  {"do": "write", "text": "lost"},
  {"do": "check", "channel": {"read_errors": {"min": 1}, "doubled": 0}},
  {"do": "device", "action": "disconnect"},
  {"do": "write", "text": "gone"},
  {"do": "check", "channel": {"write_errors": 1}},
  {"do": "unplug"},
  {"do": "check", "node": "removed",
   "channel": {"reads_outstanding": 0, "writes_outstanding": 0, "doubled": 0}}
])");
    Result r = run("run " + file);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("run: 24 steps held\n"), std::string::npos) << r.out;
}

// A purge of each direction: with nothing outstanding it cancels nothing; with writes held by
// the device each completes once, cancelled, and the reads are untouched; afterwards data flows.
TEST(Scenario, PurgeOfEachDirection) {
    const std::string file = write_scenario("purge.json", R"([
  {"do": "plug", "profile": "acm"},
  {"do": "open"},
  {"do": "purge", "direction": "out"},
  {"do": "check", "channel": {"writes_cancelled": 0, "reads_outstanding": 4}},
  {"do": "device", "action": "nak", "endpoint": "0x04"},
  {"do": "write", "text": "held"},
  {"do": "write", "text": "held too"},
  {"do": "check", "channel": {"writes_outstanding": 2}},
  {"do": "purge", "direction": "out"},
  {"do": "check", "channel": {"writes_outstanding": 0, "writes_cancelled": 2, "write_errors": 2,
                              "reads_outstanding": 4, "doubled": 0}},
  {"do": "device", "action": "release", "endpoint": "0x04"},
  {"do": "write", "text": "after"},
  {"do": "read", "expect": {"text": "after"}},
  {"do": "purge", "direction": "in"},
  {"do": "check", "channel": {"reads_outstanding": 0, "reads_cancelled": 4, "doubled": 0}}
])");
    Result r = run("run " + file);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("step 3 purge (line 4): ok, 0 writes were outstanding\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("step 9 purge (line 10): ok, 2 writes were outstanding\n"),
              std::string::npos)
        << r.out;
}

// The third request send of an open is a read of the ring (the first is the notification
// read): refused, the open fails at "reads", closes what it had opened without waiting on
// itself, and the port opens again once the fault has passed.
TEST(Scenario, OpenWhoseReadIsRefusedFailsAndCloses) {
    const std::string file = write_scenario("refused_read.json", R"([
  {"do": "plug", "profile": "acm"},
  {"do": "fault", "api": "WdfRequestSend", "nth": 3},
  {"do": "open", "expect_status": "0xC0000001"},
  {"do": "check", "channel": {"reads_outstanding": 0, "doubled": 0}},
  {"do": "open"},
  {"do": "write", "text": "again"},
  {"do": "read", "expect": {"text": "again"}},
  {"do": "close"}
])");
    Result r = run("run " + file);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("step 3 open (line 4): ok, serial port not opened at reads, 0xC0000001\n"),
              std::string::npos)
        << r.out;
}

// Registry and descriptor paths are relative to the scenario's folder, wherever the lab runs.
TEST(Scenario, PathsAreRelativeToTheScenarioFile) {
    write_scenario("level.reg", "Windows Registry Editor Version 5.00\r\n\r\n"
                                "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\cdcbus\\"
                                "Parameters]\r\n\"DebugLevel\"=dword:00000004\r\n");
    // A sysfs descriptors blob: a vendor-specific device with one interface and two bulk
    // endpoints (a vendor serial adapter).
    const unsigned char blob[] = {
        0x12, 0x01, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x40, 0xC4,
        0x10, 0x60, 0xEA, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, // device
        0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, // configuration
        0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x00, // interface
        0x07, 0x05, 0x81, 0x02, 0x40, 0x00, 0x00,             // bulk IN
        0x07, 0x05, 0x01, 0x02, 0x40, 0x00, 0x00};            // bulk OUT
    write_scenario("serial.bin", std::string(reinterpret_cast<const char*>(blob), sizeof blob));
    const std::string file = write_scenario("reg.json", R"([
  {"do": "registry", "file": "level.reg"},
  {"do": "plug", "descriptors": "serial.bin"},
  {"do": "check", "node": "started", "client": "serial",
   "log": "kx_driver_debug_level_init: Debug Level set to 4"},
  {"do": "open"},
  {"do": "write", "text": "relative"},
  {"do": "read", "expect": {"text": "relative"}}
])");
    Result r = run("run " + file, true, "/");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("step 2 plug (line 3): ok, " +
                         testing_support::scratch_path("serial.bin") +
                         " on 1-1, 1 of 1 nodes started\n"),
              std::string::npos)
        << r.out;
}

// ---- Bad files --------------------------------------------------------------------------------

struct BadCase {
    const char* name;
    const char* text;
    const char* message; // after "cdcbus-lab: FILE"
};

void PrintTo(const BadCase& c, std::ostream* os) {
    *os << c.name;
}

class ScenarioBadFile : public ::testing::TestWithParam<BadCase> {};

TEST_P(ScenarioBadFile, ExitsTwoWithFileLineAndWhatBeforeAnythingRuns) {
    const std::string file = write_scenario("bad.json", GetParam().text);
    Result r = run("run " + file);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.out, "cdcbus-lab: " + file + GetParam().message + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Files, ScenarioBadFile,
    ::testing::Values(
        BadCase{"syntax", "[\n  {\"do\": \"plug\"},\n  {\"do\": \"write\" \"text\": \"x\"}\n]",
                ":3:23: syntax error while parsing object - unexpected string literal; expected "
                "'}'"},
        BadCase{"truncated", "[\n  {\"do\": \"plug\"},\n",
                ":3:1: syntax error while parsing value - unexpected end of input; expected '[', "
                "'{', or a literal"},
        BadCase{"not_a_list", "{\"do\": \"plug\"}", ":1: a scenario is a JSON list of steps"},
        BadCase{"step_not_object", "[\n  {\"do\": \"plug\"},\n  42\n]",
                ":3: step 2: a step is an object with \"do\""},
        BadCase{"no_do", "[\n\n  {\"profile\": \"acm\"}\n]",
                ":3: step 1: the step has no \"do\" naming its action"},
        BadCase{"unknown_action", "[{\"do\": \"plug\"},\n {\"do\": \"wrte\"}]",
                ":2: step 2: unknown action \"wrte\""},
        BadCase{"unknown_option", "[\n {\"do\": \"plug\", \"profil\": \"acm\"}]",
                ":2: step 1: plug has no option \"profil\""},
        BadCase{"wrong_type", "[{\"do\": \"advance_clock\", \"ms\": \"10\"}]",
                ":1: step 1: \"ms\" of advance_clock must be a non-negative integer"},
        BadCase{"negative", "[{\"do\": \"advance_clock\", \"ms\": -1}]",
                ":1: step 1: \"ms\" of advance_clock must be a non-negative integer"},
        BadCase{"missing", "[{\"do\": \"fault\"}]", ":1: step 1: fault needs \"api\""},
        BadCase{"two_payloads",
                "[{\"do\": \"read\", \"expect\": {\"text\": \"a\", \"hex\": \"61\"}}]",
                ":1: step 1: \"expect\" needs exactly one of text, hex, pattern or frame"},
        BadCase{"odd_hex", "[{\"do\": \"write\", \"hex\": \"abc\"}]",
                ":1: step 1: \"hex\" must be pairs of hex digits"},
        BadCase{"small_frame", "[{\"do\": \"write\", \"frame\": 20}]",
                ":1: step 1: \"frame\" is a frame size of at least 60"},
        BadCase{"bad_status", "[{\"do\": \"fault\", \"api\": \"*\", \"status\": \"oops\"}]",
                ":1: step 1: \"status\" must be an NTSTATUS such as \"0xC000009A\""},
        BadCase{"unknown_profile", "[{\"do\": \"plug\", \"profile\": \"modem\"}]",
                ":1: step 1: unknown profile \"modem\""},
        BadCase{"both_sources",
                "[{\"do\": \"plug\", \"profile\": \"acm\", \"descriptors\": \"x\"}]",
                ":1: step 1: plug takes profile or descriptors, not both"},
        BadCase{"parity", "[{\"do\": \"set_line_coding\", \"parity\": \"evn\"}]",
                ":1: step 1: \"parity\" must be none, odd, even, mark or space"},
        BadCase{"device_action", "[{\"do\": \"device\", \"action\": \"explode\"}]",
                ":1: step 1: unknown device action \"explode\""},
        BadCase{"endpoint",
                "[{\"do\": \"device\", \"action\": \"stall\", \"endpoint\": \"0x1FF\"}]",
                ":1: step 1: \"endpoint\" of device must be an endpoint address (a number or a "
                "string such as \"0x83\")"},
        // A string holding brackets and quotes does not confuse the step lines.
        BadCase{"line_after_strings",
                "[{\"do\": \"check\", \"log\": \"[{\\\"}\"},\n {\"do\": \"check\", \"log\": 1}]",
                ":2: step 2: \"log\" of check must be a string"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScenarioBadFileInput, MissingAndEmptyPaths) {
    Result missing = run("run /nonexistent/scenario.json");
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.out, "cdcbus-lab: cannot open /nonexistent/scenario.json\n");
    Result empty = run("run ''");
    EXPECT_EQ(empty.status, 2);
    EXPECT_EQ(empty.out, "cdcbus-lab: no scenario file given\n");
}

// ---- Progress on a terminal -------------------------------------------------------------------

// Runs the lab with its standard output on a pseudo-terminal and returns what it wrote.
std::string run_on_terminal(const std::string& arg1, const std::string& arg2,
                            const std::string& arg3 = "") {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return "no pty";
    const std::string slave = ptsname(master);
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int s = open(slave.c_str(), O_RDWR);
        dup2(s, STDOUT_FILENO);
        dup2(s, STDERR_FILENO);
        close(s);
        close(master);
        if (arg3.empty())
            execl(CDCBUS_LAB_BINARY, CDCBUS_LAB_BINARY, arg1.c_str(), arg2.c_str(), nullptr);
        else
            execl(CDCBUS_LAB_BINARY, CDCBUS_LAB_BINARY, arg1.c_str(), arg2.c_str(), arg3.c_str(),
                  nullptr);
        _exit(127);
    }
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(master, buf, sizeof buf);
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break; // EIO once the program has closed the terminal
    }
    waitpid(pid, nullptr, 0);
    close(master);
    return out;
}

TEST(ScenarioProgress, OnlyATerminalWithoutJsonGetsIt) {
    const std::string file = example("fault.json");
    const std::string tty = run_on_terminal("run", file);
    EXPECT_NE(tty.find("\r-- run: step 1/9 plug"), std::string::npos) << tty;
    EXPECT_NE(tty.find("step 9 unplug (line 11): ok"), std::string::npos) << tty;
    const std::string json = run_on_terminal("run", "--json", file);
    EXPECT_EQ(json.find("-- run:"), std::string::npos) << json;
    EXPECT_EQ(json.find('\r'), json.find("\r\n")) << "a carriage return outside line ends";
}

} // namespace
