// `cdcbus-lab io` and `cdcbus-lab demo` end to end: the binary as a user runs it, through the
// driver's data path, the clients and the device models.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "lab_run.h"

namespace {

using Result = lab_test::LabRun;

Result run(const std::string& args, bool merge_stderr = true) {
    std::string cmd = std::string(CDCBUS_LAB_BINARY) + " " + args + (merge_stderr ? " 2>&1" : "");
    return lab_test::run_command(cmd);
}

struct IoCase {
    const char* profile;
    const char* speed;
    const char* size; // "" for the default
    int zlps;         // ZLPs on the data OUT endpoint; -1: one per write
    bool notifications;
};

class LabIo : public ::testing::TestWithParam<IoCase> {};

// A small loopback on every data-carrying profile at both speeds: every byte back, no lost or
// doubled completion, the ZLPs the wire trace saw, the link notifications of ECM.
TEST_P(LabIo, LoopbackPassesItsChecks) {
    const IoCase& c = GetParam();
    std::string args =
        std::string("io --json --bytes 16384 --profile ") + c.profile + " --speed " + c.speed;
    if (*c.size)
        args += std::string(" --size ") + c.size;
    Result r = run(args, false);
    ASSERT_EQ(r.status, 0) << r.out;
    auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["mismatches"], 0);
    EXPECT_EQ(doc["bytes_out"], doc["bytes_in"]);
    EXPECT_GE(doc["bytes_out"].get<uint64_t>(), 16384u);
    EXPECT_GT(doc["writes"].get<uint64_t>(), 0u);
    EXPECT_GE(doc["reads"].get<uint64_t>(), doc["writes"].get<uint64_t>());
    EXPECT_TRUE(doc["checks"].empty()) << doc["checks"].dump();
    // A ZLP ends each write that is a multiple of the packet size, and no other.
    EXPECT_EQ(doc["zlps_out"], c.zlps < 0 ? doc["writes"] : nlohmann::json(c.zlps));
    EXPECT_EQ(doc["notifications"].get<uint64_t>() > 0, c.notifications);
    EXPECT_GT(doc["mb_per_s"].get<double>(), 0);
    EXPECT_GT(doc["transfers_per_s"].get<double>(), 0);
    EXPECT_GT(doc["wire_seconds"].get<double>(), 0);
    EXPECT_EQ(doc["teardown"]["live_objects"], 0);
    EXPECT_TRUE(doc["teardown"]["verifier_violations"].empty());
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, LabIo,
    ::testing::Values(
        // 16384 bytes in writes of 4096: each a multiple of 64 and of 512.
        IoCase{"acm", "full", "", -1, false}, IoCase{"acm", "high", "", -1, false},
        // 16 writes of 1000 bytes and one of 384 (six full-speed packets).
        IoCase{"acm", "full", "1000", 1, false}, IoCase{"vendor-serial", "full", "", -1, false},
        IoCase{"vendor-serial", "high", "", -1, false}, IoCase{"obex", "full", "", -1, false},
        IoCase{"obex", "high", "", -1, false},
        // ECM frames of 1514 bytes (the segment size) are no multiple of either packet size;
        // frames of 1024 bytes are.
        IoCase{"ecm", "full", "", 0, true}, IoCase{"ecm", "high", "", 0, true},
        IoCase{"ecm", "high", "1024", -1, true},
        // EEM packets are the frame plus 6 bytes: 1520, or 512 for a frame of 506.
        IoCase{"eem", "full", "", 0, false}, IoCase{"eem", "high", "", 0, false},
        IoCase{"eem", "full", "506", -1, false}),
    [](const auto& info) {
        std::string n = std::string(info.param.profile) + "_" + info.param.speed +
                        (*info.param.size ? std::string("_") + info.param.size : "");
        for (char& ch : n)
            if (ch == '-')
                ch = '_';
        return n;
    });

TEST(LabIoInput, RefusesAFrameLargerThanTheSegmentSize) {
    Result r = run("io --profile ecm --size 1515");
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("--size 1515 is not a frame size of this function (60 to 1514 bytes)"),
              std::string::npos)
        << r.out;
}

TEST(LabIoInput, BadOptionsAreBadInput) {
    for (const char* args : {"io --speed warp", "io --profile nosuch", "io --size 0",
                             "io --profile acm --descriptors /nonexistent"}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(run(args).status, 2);
    }
}

// ---- Serial line settings ----------------------------------------------------------------------

struct LineCase {
    const char* name;
    const char* args;
    nlohmann::json line_coding; // as GET_LINE_CODING reads it back after the set
    uint64_t serial_states;     // DTR raised: the ACM model answers with SERIAL_STATE
};

void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

class LabIoLine : public ::testing::TestWithParam<LineCase> {};

// The options reach the device and come back through GET_LINE_CODING; fields not given keep the
// device's own (9600 8N1); only a DTR change brings SERIAL_STATE.
TEST_P(LabIoLine, SetsReadsBackAndCountsSerialStates) {
    const LineCase& c = GetParam();
    Result r = run(std::string("io --json --bytes 2048 --profile acm ") + c.args, false);
    ASSERT_EQ(r.status, 0) << r.out;
    auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["line_coding"], c.line_coding) << doc["line_coding"].dump();
    EXPECT_EQ(doc["serial_states"], c.serial_states);
    EXPECT_EQ(doc["mismatches"], 0);
    EXPECT_TRUE(doc["checks"].empty()) << doc["checks"].dump();
}

INSTANTIATE_TEST_SUITE_P(
    Options, LabIoLine,
    ::testing::Values(
        LineCase{"baud_only",
                 "--baud 115200",
                 {{"baud", 115200}, {"data_bits", 8}, {"parity", "none"}, {"stop_bits", "1"}},
                 0},
        LineCase{"every_field",
                 "--baud 300 --data-bits 7 --parity even --stop-bits 2",
                 {{"baud", 300}, {"data_bits", 7}, {"parity", "even"}, {"stop_bits", "2"}},
                 0},
        LineCase{"mark_one_and_a_half",
                 "--data-bits 5 --parity mark --stop-bits 1.5",
                 {{"baud", 9600}, {"data_bits", 5}, {"parity", "mark"}, {"stop_bits", "1.5"}},
                 0},
        LineCase{"sixteen_bits_space_odd_rate",
                 "--baud 250000 --data-bits 16 --parity space",
                 {{"baud", 250000}, {"data_bits", 16}, {"parity", "space"}, {"stop_bits", "1"}},
                 0},
        LineCase{"dtr",
                 "--dtr",
                 {{"baud", 9600}, {"data_bits", 8}, {"parity", "none"}, {"stop_bits", "1"}},
                 1},
        // RTS alone changes no line the device reports.
        LineCase{"rts_only",
                 "--rts",
                 {{"baud", 9600}, {"data_bits", 8}, {"parity", "none"}, {"stop_bits", "1"}},
                 0},
        LineCase{"dtr_rts_and_odd",
                 "--dtr --rts --parity odd",
                 {{"baud", 9600}, {"data_bits", 8}, {"parity", "odd"}, {"stop_bits", "1"}},
                 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LabIoLineInput, WithoutLineOptionsNothingIsSet) {
    Result r = run("io --json --bytes 1024 --profile acm", false);
    ASSERT_EQ(r.status, 0) << r.out;
    auto doc = nlohmann::json::parse(r.out);
    EXPECT_TRUE(doc["line_coding"].is_null());
    EXPECT_EQ(doc["serial_states"], 0);
}

TEST(LabIoLineInput, HumanOutputShowsTheCodingReadBack) {
    Result r = run("io --bytes 1024 --profile acm --baud 19200 --parity even --dtr");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("  line coding 19200 8E1 (read back), SERIAL_STATE notifications 1\n"),
              std::string::npos)
        << r.out;
}

TEST(LabIoLineInput, BadValuesAreBadInputWithTheirMessage) {
    const std::pair<const char*, const char*> cases[] = {
        {"--data-bits 9", "cdcbus-lab: --data-bits must be 5, 6, 7, 8 or 16, not 9\n"},
        {"--data-bits 4", "cdcbus-lab: --data-bits must be 5, 6, 7, 8 or 16, not 4\n"},
        {"--parity evn",
         "cdcbus-lab: --parity must be none, odd, even, mark or space, not 'evn'\n"},
        {"--stop-bits 3", "cdcbus-lab: --stop-bits must be 1, 1.5 or 2, not '3'\n"},
        {"--baud 0", "cdcbus-lab: --baud must be at least 1\n"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(args);
        Result r = run(std::string("io --profile acm ") + args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, message);
    }
}

// A vendor-serial child has no communication interface of the ACM class: nothing to set.
TEST(LabIoLineInput, RefusedOnAChildThatIsNotAcm) {
    for (const char* profile : {"vendor-serial", "obex", "ecm"}) {
        SCOPED_TRACE(profile);
        Result r = run(std::string("io --baud 9600 --profile ") + profile);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.out.find("cdcbus-lab: the serial line options need an ACM child; "),
                  std::string::npos)
            << r.out;
    }
}

// A function without data pipes has no data child to loop through: the run's check fails.
TEST(LabIoInput, DeviceWithoutDataChildFailsItsCheck) {
    Result r = run("io --profile dfu");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("check failed: no child with a data channel"), std::string::npos) << r.out;
}

TEST(LabDemoSession, RunsTheAcmSessionAndExitsZero) {
    Result r = run("demo");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
    for (const char* line :
         {"-- lab: ok     one-packet write ended by a ZLP on the wire\n",
          "-- lab: ok     two-packet write ended by a ZLP on the wire\n",
          "-- lab: ok     SERIAL_STATE notification received\n",
          "-- lab: ok     device idled into selective suspend\n",
          "-- lab: ok     reads stay outstanding across the suspend\n",
          "-- lab: ok     child back in D0, device awake\n",
          "-- lab: ok     SET_LINE_CODING 115200 7E1, GET_LINE_CODING reads back the same 7 "
          "bytes (0x00000000)\n",
          "-- lab: ok     SET_CONTROL_LINE_STATE DTR|RTS (0x00000000) raised a SERIAL_STATE "
          "notification\n",
          "-- lab: ok     string descriptor 2 read through the bus: \"Arduino Uno\" "
          "(0x00000000)\n",
          "-- lab: ok     purge (0x00000000) with 4 reads outstanding: each completed once with "
          "STATUS_CANCELLED\n",
          "-- lab: ok     every outstanding transfer completed exactly once at the unplug\n",
          // The four reads the purge cancelled count among the transfers; the DTR change
          // brought the second notification.
          "-- lab: summary: bytes out 21320, in 21320, mismatches 0, transfers 33, ZLPs on the "
          "wire 6, notifications 2\n",
          "-- lab: summary: line coding 115200 7E1 read back, DTR raised SERIAL_STATE, purge "
          "cancelled 4 reads once each, product string \"Arduino Uno\"\n",
          "-- lab: teardown: live objects 0, verifier violations 0, warnings 0\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
}

} // namespace
