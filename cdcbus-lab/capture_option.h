// The `--capture FILE.pcap` option, the same on every command that runs a device.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace lab {

inline CLI::Option* add_capture_option(CLI::App* command, std::string& path) {
    return command
        ->add_option("--capture", path,
                     "Write every transfer of the session to a usbmon pcap file (Wireshark, "
                     "tshark; tools/wireshark/cdcbus.lua decodes the serial requests)")
        ->type_name("FILE.pcap")
        ->check([](const std::string& value) {
            return value.empty() ? std::string("--capture needs a file name") : std::string();
        });
}

} // namespace lab
