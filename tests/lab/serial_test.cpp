// `cdcbus-lab serial` with real serial programs: socat and pyserial (Debian's python3 with
// python3-serial) open the pseudo-terminal the lab prints, write and read through the driver
// and the device model, and change the terminal's settings; the line coding that reaches the
// device shows in the lab's output. Also the line-coding structure the serial client sends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cdcbus-lab/clients/serial.h"
#include "scratch_dir.h"

namespace {

// The lab as a separate process, its standard output and error on one pipe.
class LabProcess {
  public:
    explicit LabProcess(const std::vector<std::string>& args) {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], STDOUT_FILENO);
            dup2(fds[1], STDERR_FILENO);
            close(fds[0]);
            close(fds[1]);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(CDCBUS_LAB_BINARY));
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(CDCBUS_LAB_BINARY, argv.data());
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
    }
    ~LabProcess() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
    }

    // Reads until the output holds `needle` or the bound passes (a failure bound, not a wait
    // the test relies on); true when found.
    bool wait_for(const std::string& needle, int seconds = 30) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (output_.find(needle) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count())))
                return false;
        }
        return true;
    }

    // Sends the signal, reads the rest of the output and returns the exit status (-1 when the
    // process did not exit normally).
    int stop(int sig) {
        kill(pid_, sig);
        while (read_some(60'000)) {
        }
        int raw = 0;
        waitpid(pid_, &raw, 0);
        reaped_ = true;
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    int wait_exit() {
        while (read_some(60'000)) {
        }
        int raw = 0;
        waitpid(pid_, &raw, 0);
        reaped_ = true;
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    const std::string& output() const { return output_; }

  private:
    bool read_some(int timeout_ms) {
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return false;
        char buf[4096];
        const ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0)
            return false;
        output_.append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    std::string output_;
};

bool have(const char* program) {
    return access(program, X_OK) == 0;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Bytes that show any loss, reordering or duplication (no run repeats within 251 bytes).
std::string test_bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

constexpr const char* kReady = "serial: ready; Ctrl-C ends\n";
constexpr const char* kCleanTeardown = "teardown: live objects 0, verifier violations 0";

// socat opens the link at 57600 baud and pipes 3000 bytes through it: they come back whole, in
// order, and the rate reaches the ACM device as its line coding.
TEST(LabSerial, SocatBytesComeBackAndItsBaudReachesTheDevice) {
    ASSERT_TRUE(have("/usr/bin/socat")) << "socat is not installed (./lab test installs it)";
    const std::string link = testing_support::scratch_path("ttyLAB0");
    const std::string in = testing_support::scratch_path("in.bin");
    const std::string out = testing_support::scratch_path("out.bin");
    const std::string data = test_bytes(3000);
    std::ofstream(in, std::ios::binary) << data;

    LabProcess lab({"serial", "--profile", "acm", "--pty-link", link});
    ASSERT_TRUE(lab.wait_for(kReady)) << lab.output();
    EXPECT_NE(lab.output().find("serial: line coding 9600 8N1 (the device's); baud and stop-bit "
                                "changes are sent to it\n"),
              std::string::npos)
        << lab.output();
    EXPECT_NE(lab.output().find("serial: link " + link + " -> /dev/pts/"), std::string::npos);
    // The command's side writes the file and keeps what comes back; -T bounds a failure.
    const std::string cmd = "/usr/bin/socat -T 20 FILE:" + link + ",rawer,b57600 SYSTEM:'cat " +
                            in + " & head -c " + std::to_string(data.size()) + " > " + out +
                            "; wait'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    EXPECT_EQ(read_file(out), data);
    EXPECT_TRUE(lab.wait_for("(set by the program), the device has 57600 8N1\n")) << lab.output();

    EXPECT_EQ(lab.stop(SIGINT), 0) << lab.output();
    EXPECT_NE(lab.output().find("serial: bytes out 3000, in 3000\n"), std::string::npos)
        << lab.output();
    EXPECT_NE(lab.output().find(kCleanTeardown), std::string::npos) << lab.output();
    struct stat st {};
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link outlived the session";
}

// pyserial sets two stop bits at a named rate, then a rate termios has no name for (TCGETS2):
// both reach the device; data goes both ways.
TEST(LabSerial, PyserialRatesAndStopBitsReachTheDevice) {
    ASSERT_TRUE(have("/usr/bin/python3")) << "/usr/bin/python3 is not installed";
    const std::string link = testing_support::scratch_path("ttyLAB1");
    const std::string script = testing_support::scratch_path("port.py");
    std::ofstream(script) << "import sys, serial\n"
                             "s = serial.Serial(sys.argv[1], baudrate=115200, stopbits=2, "
                             "timeout=20)\n"
                             "data = bytes((i * 7 + i // 251) & 0xFF for i in range(5000))\n"
                             "s.write(data)\n"
                             "ok = s.read(len(data)) == data\n"
                             "s.baudrate = 250000\n"
                             "s.write(b'after')\n"
                             "ok = ok and s.read(5) == b'after'\n"
                             "s.close()\n"
                             "sys.exit(0 if ok else 1)\n";

    LabProcess lab({"serial", "--profile", "acm", "--pty-link", link});
    ASSERT_TRUE(lab.wait_for(kReady)) << lab.output();
    const std::string cmd = "/usr/bin/python3 " + script + " " + link;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "pyserial did not get its bytes back";
    EXPECT_TRUE(lab.wait_for("the device has 115200 8N2\n")) << lab.output();
    EXPECT_TRUE(lab.wait_for("the device has 250000 8N2\n")) << lab.output();

    EXPECT_EQ(lab.stop(SIGTERM), 0) << lab.output();
    EXPECT_NE(lab.output().find("serial: bytes out 5005, in 5005\n"), std::string::npos)
        << lab.output();
    EXPECT_NE(lab.output().find(kCleanTeardown), std::string::npos) << lab.output();
}

// A program that rewrites the local flags without EXTPROC would stop the kernel's signals; the
// lab sets the flag again (or finds the change when it looks), so a later rate still arrives.
TEST(LabSerial, RateChangeAfterAProgramClearedExtproc) {
    ASSERT_TRUE(have("/usr/bin/python3")) << "/usr/bin/python3 is not installed";
    const std::string link = testing_support::scratch_path("ttyLAB3");
    const std::string script = testing_support::scratch_path("extproc.py");
    std::ofstream(script) << "import os, sys, termios\n"
                             "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
                             "a = termios.tcgetattr(fd)\n"
                             "a[3] &= ~0o200000  # EXTPROC\n"
                             "termios.tcsetattr(fd, termios.TCSANOW, a)\n"
                             "a = termios.tcgetattr(fd)\n"
                             "a[4] = a[5] = termios.B4800\n"
                             "termios.tcsetattr(fd, termios.TCSANOW, a)\n"
                             "os.close(fd)\n";
    LabProcess lab({"serial", "--profile", "acm", "--pty-link", link});
    ASSERT_TRUE(lab.wait_for(kReady)) << lab.output();
    ASSERT_EQ(std::system(("/usr/bin/python3 " + script + " " + link).c_str()), 0);
    EXPECT_TRUE(lab.wait_for("(set by the program), the device has 4800 8N1\n")) << lab.output();
    EXPECT_EQ(lab.stop(SIGINT), 0) << lab.output();
    EXPECT_NE(lab.output().find(kCleanTeardown), std::string::npos) << lab.output();
}

// A vendor-serial child answers no line-coding requests: data moves, settings are not sent.
TEST(LabSerial, VendorSerialMovesOnlyData) {
    ASSERT_TRUE(have("/usr/bin/python3")) << "/usr/bin/python3 is not installed";
    const std::string link = testing_support::scratch_path("ttyLAB2");
    LabProcess lab({"serial", "--profile", "vendor-serial", "--speed", "high", "--pty-link", link});
    ASSERT_TRUE(lab.wait_for(kReady)) << lab.output();
    EXPECT_NE(lab.output().find("serial: not an ACM function; only data moves\n"),
              std::string::npos);
    const std::string cmd = "/usr/bin/python3 -c \"import sys, serial; s = serial.Serial('" + link +
                            "', baudrate=57600, timeout=20); s.write(b'x' * 600); "
                            "sys.exit(0 if s.read(600) == b'x' * 600 else 1)\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(lab.stop(SIGINT), 0) << lab.output();
    EXPECT_EQ(lab.output().find("the device has"), std::string::npos) << lab.output();
    EXPECT_NE(lab.output().find("serial: bytes out 600, in 600\n"), std::string::npos);
    EXPECT_NE(lab.output().find(kCleanTeardown), std::string::npos);
}

TEST(LabSerialInput, RefusesWhatItCannotServe) {
    const std::string file = testing_support::scratch_path("regular");
    std::ofstream(file) << "keep me";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const Case cases[] = {
        // A link path that holds something else is never replaced.
        {{"serial", "--pty-link", file},
         2,
         "cdcbus-lab: --pty-link '" + file + "' exists and is not a symbolic link\n"},
        {{"serial", "--profile", "nosuch"}, 2, "cdcbus-lab: "},
        // An ECM device has no serial child: nothing to expose, the run ends at once.
        {{"serial", "--profile", "ecm"},
         1,
         "serial: check failed: no serial child (the serial client binds to ACM, vendor-serial "
         "and OBEX children)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        LabProcess lab(c.args);
        EXPECT_EQ(lab.wait_exit(), c.status) << lab.output();
        EXPECT_NE(lab.output().find(c.message), std::string::npos) << lab.output();
    }
    EXPECT_EQ(read_file(file), "keep me");
}

// ---- The line coding structure ---------------------------------------------------------------

TEST(LineCoding, SevenBytesLittleEndianRateThenFormatParityBits) {
    const lab::LineCoding c{0x0001C200, 2, 3, 7}; // 115200, two stop bits, mark, 7 bits
    const std::array<uint8_t, 7> want = {0x00, 0xC2, 0x01, 0x00, 0x02, 0x03, 0x07};
    EXPECT_EQ(c.bytes(), want);
    EXPECT_EQ(lab::LineCoding::from_bytes(want), c);
    // The top byte of the rate is kept: rates above 16 Mbaud survive the round trip.
    const lab::LineCoding fast{0x12345678, 0, 0, 8};
    const auto b = fast.bytes();
    EXPECT_EQ(lab::LineCoding::from_bytes(b).baud, 0x12345678u);
    EXPECT_EQ(lab::line_coding_text(c), "115200 7M2");
    EXPECT_EQ(lab::line_coding_text({9600, 1, 0, 8}), "9600 8N1.5");
}

TEST(LineCoding, OptionWordsMapBothWays) {
    const char* stop[] = {"1", "1.5", "2"};
    for (uint8_t i = 0; i < 3; ++i) {
        EXPECT_EQ(lab::stop_bits_code(stop[i]), i);
        EXPECT_STREQ(lab::stop_bits_word(i), stop[i]);
    }
    const char* parity[] = {"none", "odd", "even", "mark", "space"};
    for (uint8_t i = 0; i < 5; ++i) {
        EXPECT_EQ(lab::parity_code(parity[i]), i);
        EXPECT_STREQ(lab::parity_word(i), parity[i]);
    }
    // Values a device may report outside the tables, and words outside them.
    EXPECT_STREQ(lab::stop_bits_word(3), "?");
    EXPECT_STREQ(lab::parity_word(5), "?");
    EXPECT_FALSE(lab::stop_bits_code("1.0"));
    EXPECT_FALSE(lab::parity_code("None"));
    EXPECT_FALSE(lab::parity_code(""));
    for (unsigned bits : {5u, 6u, 7u, 8u, 16u})
        EXPECT_TRUE(lab::valid_data_bits(bits)) << bits;
    for (unsigned bits : {0u, 4u, 9u, 15u, 17u})
        EXPECT_FALSE(lab::valid_data_bits(bits)) << bits;
}

} // namespace
