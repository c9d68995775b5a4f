// `cdcbus-lab io` and `cdcbus-lab demo` end to end: the binary as a user runs it, through the
// driver's data path, the clients and the device models.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

struct Result {
    int status;
    std::string out;
};

Result run(const std::string& args, bool merge_stderr = true) {
    std::string cmd = std::string(CDCBUS_LAB_BINARY) + " " + args + (merge_stderr ? " 2>&1" : "");
    Result r{-1, {}};
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        r.out.append(buf.data(), n);
    int raw = pclose(p);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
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
          "-- lab: ok     every outstanding transfer completed exactly once at the unplug\n",
          "-- lab: summary: bytes out 21320, in 21320, mismatches 0, transfers 29, ZLPs on the "
          "wire 6, notifications 1\n",
          "-- lab: teardown: live objects 0, verifier violations 0, warnings 0\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
}

} // namespace
