// The serial client: a child function driver for ACM and vendor-serial children (both carry
// the usbcdcacm IDs) and OBEX children, whose data channels are byte streams. Open, write,
// read and close go through its DataChannel (channel.h).
#pragma once

namespace lab {

inline constexpr const char* kSerialDriverName = "serial";

void register_serial_driver();

} // namespace lab
