// Power policy: the platform clock that drives idle timers, selective suspend (a device idles
// into its low-power state after its idle time when nothing holds it awake), power references
// (WdfDeviceStopIdle / WdfDeviceResumeIdle), and the power requests a child's function driver
// or the bus below makes. The D-state transitions themselves are the PnP manager's
// (PnpManager::power_up / power_down); this part decides when they happen.
//
// Rules the emulation keeps:
// - a device idles only when it is started and in D0, has idle settings that are enabled,
//   holds no power reference, the system is not asleep, and none of its children is in D0;
// - its idle timer runs from the moment all of that became true; any change back cancels it;
// - a device comes back to D0 when a power reference is taken, when a child needs D0
//   (parents first), or when the bus below signals a remote wake.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "device.h"

// Returned by the power-policy calls for a power state the device or its bus cannot do.
#ifndef STATUS_POWER_STATE_INVALID
#define STATUS_POWER_STATE_INVALID ((NTSTATUS)0xC00002D3L)
#endif

namespace platform {

// ---- Platform clock (lab-facing) ----------------------------------------------------------------
// Milliseconds on the platform clock. Manual by default: it moves only with advance_clock(),
// so tests are deterministic. In real-time mode it also follows the real clock, divided by the
// time scale (set_time_scale: 0.01 makes a 3000 ms idle time pass in 30 ms of real time; a
// scale of 0 leaves only advance_clock()).
uint64_t clock_ms();
// Moves the clock on by ms and fires every idle timer that falls due on the way, in due order,
// each at its own due time (a bus whose children idle at t starts its own timer at t).
// Returns when the transitions are done.
void advance_clock(uint64_t ms);
// Fires the idle timers due at the current clock time.
void run_idle_timers();
void set_clock_real_time(bool real_time);
bool clock_real_time();
// Back to time 0, manual mode.
void reset_clock();

// When the node's idle timer fires, if it runs.
std::optional<uint64_t> idle_due(const DevNode& node);

// ---- Power requests (lab-facing) ------------------------------------------------------------
// The bus below signals a remote wake of an idle device: it comes back to D0 (parents first).
NTSTATUS remote_wake(DevNode* node);
// A child's function driver lets its child leave D0 / brings it back (ChildContext uses these).
NTSTATUS child_power_down(DevNode* child, DEVICE_POWER_STATE state);
NTSTATUS child_power_up(DevNode* child);
// Arms a wait-wake on a child (its function driver's wait-wake request, pending at the bus).
void arm_wait_wake(DevNode* child);

// ---- Used by the PnP manager -------------------------------------------------------------------
namespace power_detail {
// Re-evaluates the node's idle timer after a change (state lock held).
void reevaluate_locked(DevNode& node);
// Cancels the node's timer (state lock held).
void cancel_locked(DevNode& node);
// For the PnP thread's wait: the real time at which the next timer falls due (real-time mode).
std::optional<std::chrono::steady_clock::time_point> next_real_deadline();
// Fires due timers (PnP thread).
void fire_due_timers();
// The DEVICE_POWER_STATE / WDF_POWER_DEVICE_STATE mapping for D1..D3.
WDF_POWER_DEVICE_STATE to_wdf(DEVICE_POWER_STATE s);
} // namespace power_detail

// Access to a node's private bookkeeping for the framework emulation's parts.
struct PnpAccess {
    static NodePower& power(DevNode& n) { return n.power_; }
    static const NodePower& power(const DevNode& n) { return n.power_; }
    static bool& prepared(DevNode& n) { return n.prepared_; }
    static std::unique_ptr<ChildContext>& binding(DevNode& n) { return n.binding_; }
    static std::string& driver_name(DevNode& n) { return n.driver_name_; }
    static std::vector<std::string>& reports(DevNode& n) { return n.reports_; }
    static bool& function_started(DevNode& n) { return n.function_started_; }
};

} // namespace platform
