// The lab's reader of registry files in the format the registry editor exports: "Windows
// Registry Editor Version 5.00" (UTF-16LE with its byte order mark, as the editor writes it) or
// "REGEDIT4"; UTF-8 input, with or without a byte order mark, is accepted for both. The
// platform keeps the registry store; this reads files into it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/registry_store.h"
#include "usbsim/result.h"

namespace lab {

// Parses a whole .reg file without applying anything: the operations in file order, or the
// first error as "LINE: message" (LINE 1-based).
usbsim::Result<platform::RegFile> parse_reg_file(std::span<const uint8_t> bytes);

// Reads, parses and applies a .reg file, all or nothing. On failure the reason is
// "FILE:LINE: message" for a parse error, "FILE: cannot read: <reason>" for an I/O error, or
// "FILE: <reason>" when the store refuses an operation.
// An empty path is refused as "registry file: the path is empty". On success `applied`, when
// given, receives the operations applied.
usbsim::Status import_reg_file(platform::RegistryStore& store, const std::string& path,
                               platform::RegFile* applied = nullptr);

} // namespace lab
