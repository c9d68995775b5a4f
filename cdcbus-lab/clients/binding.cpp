#include "cdcbus-lab/clients/binding.h"

#include <map>
#include <mutex>

#include "platform/platform.h"

namespace lab {
namespace {

std::mutex g_mutex;
std::map<const platform::DevNode*, std::shared_ptr<ClientBinding>> g_bindings;

// A child driver's routines are entered at PASSIVE_LEVEL with no lock of the bus held.
void check_entry(const char* driver, const char* routine) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        platform::verifier_report("child", std::string(driver) + " " + routine +
                                               " entered above PASSIVE_LEVEL (a bus lock held?)");
}

// The control callbacks: counted; the lab restarts the I/O itself when it sees a start (a
// driver would queue that work rather than do it inside the bus's power callback).
VOID on_start_io(PVOID context) {
    check_entry("client", "start I/O callback");
    static_cast<ClientBinding*>(context)->io_starts.fetch_add(1);
}
VOID on_stop_io(PVOID context) {
    check_entry("client", "stop I/O callback");
    static_cast<ClientBinding*>(context)->io_stops.fetch_add(1);
}
VOID on_suspend_io(PVOID context) {
    check_entry("client", "suspend I/O callback");
    static_cast<ClientBinding*>(context)->io_suspends.fetch_add(1);
}
VOID on_resume_io(PVOID context) {
    check_entry("client", "resume I/O callback");
    static_cast<ClientBinding*>(context)->io_resumes.fetch_add(1);
}
BOOLEAN on_is_open(PVOID context) {
    check_entry("client", "open check");
    // Open while a program holds the port or its data channel is open.
    auto* b = static_cast<ClientBinding*>(context);
    return b->port_open.load() || (b->channel && b->channel->is_open()) ? TRUE : FALSE;
}

} // namespace

std::shared_ptr<ClientBinding> client_of(const platform::DevNode* child) {
    std::lock_guard lock(g_mutex);
    auto it = g_bindings.find(child);
    return it == g_bindings.end() ? nullptr : it->second;
}

namespace client_detail {

NTSTATUS start(platform::ChildContext& child, const char* driver) {
    check_entry(driver, "start");
    auto b = std::make_shared<ClientBinding>();
    b->driver = driver;
    b->child = &child;
    char version[] = CDC_BUS_VERSION_STRING;
    NTSTATUS status =
        child.query_interface(GUID_CDC_BUS_INTERFACE, reinterpret_cast<INTERFACE*>(&b->bus),
                              sizeof(b->bus), CDC_BUS_INTERFACE_VERSION, version);
    if (!NT_SUCCESS(status)) {
        child.report("interface: refused " + std::to_string(static_cast<uint32_t>(status)));
        return status;
    }
    child.report("interface: obtained");
    b->channel = std::make_unique<DataChannel>(b->bus);
    // Asks the bus to check whether the port is open before it lets the child go (the direct
    // variant stores nothing). The callbacks and the context are all given: it cannot refuse.
    (void)b->bus.cdc_data_io_ctrl_cbs_init(b->bus.Context, 1, on_start_io, on_stop_io, on_is_open,
                                           on_suspend_io, on_resume_io, b.get());
    child.state = b;
    std::lock_guard lock(g_mutex);
    g_bindings[&child.node()] = std::move(b);
    return STATUS_SUCCESS;
}

void stop(platform::ChildContext& child) {
    check_entry("client", "stop");
    std::shared_ptr<ClientBinding> b;
    {
        std::lock_guard lock(g_mutex);
        auto it = g_bindings.find(&child.node());
        if (it == g_bindings.end())
            return;
        b = std::move(it->second);
        g_bindings.erase(it);
    }
    // A channel the lab left open is closed as the port's last handle going would close it.
    b->channel->close();
    b->port_open = false;
    b->bus.cdc_data_io_ctrl_cbs_uninit(b->bus.Context);
    if (b->bus.InterfaceDereference != nullptr)
        b->bus.InterfaceDereference(b->bus.Context);
    child.report("interface: released");
    b->child = nullptr;
}

void surprise_removal(platform::ChildContext& child) {
    if (auto b = client_of(&child.node()))
        b->surprise_removed = true;
}

} // namespace client_detail
} // namespace lab
