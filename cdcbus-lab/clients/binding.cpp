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
