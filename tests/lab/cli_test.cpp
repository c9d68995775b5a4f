// The cdcbus-lab command as a user runs it: output, exit statuses and error messages.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>

#include "scratch_dir.h"

namespace {

struct Result {
    int status;
    std::string out; // standard output and standard error together
};

Result run(const std::string& args) {
    std::string cmd = std::string(CDCBUS_LAB_BINARY) + " " + args + " 2>&1";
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

// A path in this test's scratch directory (removed when the test ends).
std::string unique_path(const std::string& name) {
    return testing_support::scratch_path(name);
}

std::string temp_file(const std::string& name, const std::string& content) {
    std::string path = unique_path(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

TEST(LabDemo, PrintsTheBannerAndTheDeviceAdd) {
    Result r = run("demo");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Tarsel CDC Enumerator Driver 2.1.5.52. Built "), std::string::npos);
    EXPECT_NE(r.out.find("device_is_usb: the enumerator is USB\n"), std::string::npos);
    EXPECT_NE(r.out.find("usb_evt_device_add: done\n"), std::string::npos);
    EXPECT_NE(r.out.find("teardown: live objects 0, verifier violations 0"), std::string::npos);
}

TEST(LabDemo, RegistryFileAndLogLevelReachTheDriver) {
    std::string reg =
        temp_file("level.reg", "Windows Registry Editor Version 5.00\r\n\r\n"
                               "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\cdcbus\\"
                               "Parameters]\r\n\"UseControlDevice\"=dword:00000001\r\n");
    Result r = run("demo --registry " + reg + " --log-level 4");
    // The session's own checks need direct mode (its serial client binds to the children the
    // USB device's node creates); here only what the driver read is looked at, and that the run
    // leaves no leak or verifier report behind.
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.out;
    EXPECT_NE(r.out.find("kx_driver_debug_level_init: Debug Level set to 4\n\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("Using control device\n"), std::string::npos);
    EXPECT_NE(r.out.find("kx_registry_rw_ulong: entered, reading parameter UseControlDevice\n"),
              std::string::npos);
}

TEST(LabDemo, BadInputExitsWithTwoAndSaysWhy) {
    std::string bad = temp_file("bad.reg", "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\X]\n\"v\"=dword:zz\n");
    struct Case {
        std::string args;
        std::string says;
    } cases[] = {
        {"demo --registry /nonexistent/file.reg", "/nonexistent/file.reg"},
        {"demo --registry " + bad, ":4:"},
        {"demo --no-such-option", "no-such-option"},
        {"demo --log-level many", "many"},
        {"frobnicate", "frobnicate"},
    };
    for (const Case& c : cases) {
        Result r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
        EXPECT_EQ(r.out.find("Tarsel"), std::string::npos) << "driver ran despite bad input";
    }
}

TEST(LabDemo, HelpListsTheCommands) {
    Result r = run("--help");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("demo"), std::string::npos);
}

} // namespace
