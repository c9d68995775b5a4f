// `--capture FILE.pcap`: every transfer of a session's buses written as a usbmon capture
// (usbsim/usbmon.h) that Wireshark and tshark open.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "usbsim/usbmon.h"

namespace lab {

// A capture file attached to the wire traces of the lab's buses for its lifetime. Make it
// after the session (whose construction resets the buses) and let it go after the session's
// teardown, so the unplugs at the end are in the file.
//
// The file holds what a host's monitor shows. A device plugged while the capture runs shows
// its own enumeration (SET_ADDRESS, GET_DESCRIPTOR of the device and of the configuration,
// short and full, SET_CONFIGURATION: what the bus does on a plug). For a device already on a
// bus when the capture starts, the capture begins with those GET_DESCRIPTOR reads made up
// from the device's descriptors, so a reader always learns a device's interfaces before its
// class requests.
class CaptureFile {
  public:
    // Creates (or truncates) the file and attaches to the traces of `buses` (bus numbers,
    // each made on first use). Nothing after saying why on `err`.
    static std::unique_ptr<CaptureFile> open(const std::string& path,
                                             const std::vector<uint8_t>& buses, std::ostream& err);
    // The speed of the devices plugged into a bus while the capture runs (the interval of a
    // high-speed interrupt endpoint is in microframes); full speed unless said.
    void set_bus_speed(uint8_t bus, usbsim::Speed speed);
    ~CaptureFile();
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    // Detaches from the traces and flushes the file; false after saying why on `err` when a
    // write failed. The destructor closes a capture that was not closed (silently).
    bool close(std::ostream& err);

    const std::string& path() const { return path_; }
    uint64_t records() const;

  private:
    class Sink;
    CaptureFile(std::string path, std::vector<uint8_t> buses);

    std::string path_;
    std::vector<uint8_t> buses_;
    std::ofstream file_;
    std::unique_ptr<Sink> sink_;
    bool closed_ = false;
};

// The capture a command asked for: none when `path` is empty; nothing (and `failed` set) when
// the file cannot be made. The bus is the one of the command's port ("2-1.3" is bus 2), where
// the command plugs its device at `speed`.
struct CaptureRequest {
    std::unique_ptr<CaptureFile> file;
    bool failed = false;
};
CaptureRequest start_capture(const std::string& path, const std::string& port, usbsim::Speed speed,
                             std::ostream& err);
// Closes the command's capture (if any) after its teardown; false when the file is incomplete.
bool finish_capture(CaptureRequest& capture, std::ostream& err);

} // namespace lab
