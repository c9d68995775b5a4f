// How the lab shows what happened: the bus's view of a USB device (its DEVICE_CONTEXT as it
// stands) as JSON, and small formatting helpers shared by the commands.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "cdcbus-lab/session.h"
#include "kx_driver.h"

namespace lab {

// The DEVICE_CONTEXT members as stored (numbers as they are, null for a null enumerator name,
// the interface numbers of the communication and data interfaces or null).
nlohmann::json bus_json(const DEVICE_CONTEXT& ctx);

// The teardown as the commands' JSON holds it: live_objects, verifier_violations (objects left
// alive count as a "[leak]" violation) and verifier_warnings, each entry as violation_text.
nlohmann::json teardown_json(const Teardown& t);

std::string hex_status(NTSTATUS status);  // "0x00000000"
std::string narrow(const char16_t* text); // UTF-16 to UTF-8; "" for null

} // namespace lab
