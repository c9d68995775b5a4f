// Driver and device objects, device initialisation, device properties and interfaces, and
// the plug-and-play manager: its PnP thread, and the start, stop, removal, surprise removal,
// sleep and resume sequences of device nodes.
#include "device.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>

#include "child_list.h"
#include "core.h"
#include "format.h"
#include "function_driver.h"
#include "platform.h"
#include "power.h"
#include "registry.h"

namespace platform {

namespace {

// Non-zero on a PnP thread: the worker, or a thread that runs one subtree of a system power
// transition. Work asked for on such a thread runs inline.
thread_local int t_pnp_thread = 0;

class PnpThreadScope {
  public:
    PnpThreadScope() { ++t_pnp_thread; }
    ~PnpThreadScope() { --t_pnp_thread; }
    PnpThreadScope(const PnpThreadScope&) = delete;
    PnpThreadScope& operator=(const PnpThreadScope&) = delete;
};

// Marks one of the node's callbacks running on this thread, at PASSIVE_LEVEL, and checks the
// driver came back at PASSIVE_LEVEL (a spin lock left held shows here).
class CallbackScope {
  public:
    CallbackScope(DevNode& node, std::atomic<int>& depth, std::atomic<std::thread::id>& thread,
                  const char* name)
        : depth_(depth), thread_(thread), name_(name), irql_(PASSIVE_LEVEL) {
        previous_ = thread_.load();
        thread_.store(std::this_thread::get_id());
        depth_.fetch_add(1);
        (void)node;
    }
    ~CallbackScope() {
        if (current_irql() != PASSIVE_LEVEL)
            verifier_report("irql", std::string(name_) + " returned at IRQL " +
                                        std::to_string(current_irql()) + " (a lock still held?)");
        depth_.fetch_sub(1);
        thread_.store(previous_);
    }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

  private:
    std::atomic<int>& depth_;
    std::atomic<std::thread::id>& thread_;
    std::thread::id previous_;
    const char* name_;
    IrqlScope irql_;
};

std::string with_state(const char* callback, WDF_POWER_DEVICE_STATE s) {
    return std::string(callback) + "(" + wdf_power_state_name(s) + ")";
}

} // namespace

const char* node_state_name(NodeState s) {
    switch (s) {
        case NodeState::Created:
            return "created";
        case NodeState::Added:
            return "added";
        case NodeState::Started:
            return "started";
        case NodeState::Stopped:
            return "stopped";
        case NodeState::SurpriseRemoved:
            return "surprise-removed";
        case NodeState::Removed:
            return "removed";
        case NodeState::Failed:
            return "failed";
    }
    return "?";
}

const char* wdf_power_state_name(WDF_POWER_DEVICE_STATE s) {
    switch (s) {
        case WdfPowerDeviceInvalid:
            return "WdfPowerDeviceInvalid";
        case WdfPowerDeviceD0:
            return "WdfPowerDeviceD0";
        case WdfPowerDeviceD1:
            return "WdfPowerDeviceD1";
        case WdfPowerDeviceD2:
            return "WdfPowerDeviceD2";
        case WdfPowerDeviceD3:
            return "WdfPowerDeviceD3";
        case WdfPowerDeviceD3Final:
            return "WdfPowerDeviceD3Final";
        case WdfPowerDevicePrepareForHibernation:
            return "WdfPowerDevicePrepareForHibernation";
        case WdfPowerDeviceMaximum:
            return "WdfPowerDeviceMaximum";
    }
    return "WdfPowerDevice?";
}

std::u16string guid_to_string(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return utf8_to_utf16(text);
}

// ---- Device nodes -----------------------------------------------------------------------------

DevNode::DevNode(uint64_t id, NodeFacts facts, DevNode* parent)
    : id_(id), facts_(std::move(facts)), parent_(parent) {}

DevNode::~DevNode() = default;

std::u16string DevNode::instance_path_w() const {
    return facts_.enumerator + u"\\" + facts_.device_id + u"\\" + facts_.instance_segment;
}

std::string DevNode::instance_path() const {
    return utf16_to_utf8(instance_path_w());
}

std::u16string DevNode::interface_link(const GUID& guid, std::u16string_view reference) const {
    std::u16string link = u"\\??\\" + instance_path_w();
    for (size_t i = 4; i < link.size(); ++i)
        if (link[i] == u'\\')
            link[i] = u'#';
    link += u"#" + guid_to_string(guid);
    if (!reference.empty()) {
        link += u"\\";
        link += reference;
    }
    return link;
}

NodeState DevNode::current_state() const {
    std::lock_guard lock(PnpManager::instance().state_mutex());
    return state;
}

WDF_POWER_DEVICE_STATE DevNode::power_state() const {
    std::lock_guard lock(PnpManager::instance().state_mutex());
    return power_.state;
}

NodePower DevNode::power() const {
    std::lock_guard lock(PnpManager::instance().state_mutex());
    return power_;
}

std::vector<DevNode*> DevNode::child_nodes() const {
    std::lock_guard lock(PnpManager::instance().state_mutex());
    std::vector<DevNode*> out;
    for (const auto& c : children)
        out.push_back(c.get());
    return out;
}

std::vector<std::string> DevNode::trace() const {
    std::lock_guard lock(PnpManager::instance().state_mutex());
    return trace_;
}

void DevNode::clear_trace() {
    std::lock_guard lock(PnpManager::instance().state_mutex());
    trace_.clear();
}

std::string DevNode::function_driver() const {
    std::lock_guard lock(PnpManager::instance().state_mutex());
    return driver_name_;
}

std::vector<std::string> DevNode::function_reports() const {
    std::lock_guard lock(PnpManager::instance().state_mutex());
    return reports_;
}

const DevNode::Text* DevNode::default_text() const {
    for (const Text& t : texts)
        if (t.locale == default_locale)
            return &t;
    return texts.empty() ? nullptr : &texts.front();
}

DeviceObject::DeviceObject(DevNode& node, DriverObject* driver, const WDFDEVICE_INIT& init)
    : Object(ObjectKind::Device), node_(node), driver_(driver), pdo_(init.pdo),
      bus_(init.pdo ? init.parent : nullptr), pnp_(init.pnp), io_type_(init.io_type),
      has_child_list_config_(init.has_child_list_config),
      child_list_config_(init.child_list_config), device_type_(init.device_type) {
    set_owner_id(node.id());
}

// ---- The PnP thread -----------------------------------------------------------------------------

struct PnpManager::Worker {
    std::mutex mutex;
    std::condition_variable work; // work queued, or stop
    std::condition_variable idle; // a task finished
    std::deque<std::function<void()>> queue;
    bool busy = false;
    bool stopping = false;
    std::thread thread;

    ~Worker() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        work.notify_all();
        if (thread.joinable())
            thread.join();
    }

    // Caller holds mutex.
    void ensure_started() {
        if (!thread.joinable())
            thread = std::thread([this] { loop(); });
    }

    void loop() {
        PnpThreadScope pnp_thread;
        std::unique_lock lock(mutex);
        for (;;) {
            if (stopping)
                return;
            if (queue.empty()) {
                lock.unlock();
                auto deadline = power_detail::next_real_deadline();
                lock.lock();
                if (stopping)
                    return;
                if (queue.empty()) {
                    if (!deadline) {
                        work.wait(lock);
                        continue;
                    }
                    if (work.wait_until(lock, *deadline) == std::cv_status::no_timeout ||
                        !queue.empty())
                        continue;
                    // The next idle timer is due in real time.
                    queue.emplace_back([] { power_detail::fire_due_timers(); });
                }
            }
            std::function<void()> task = std::move(queue.front());
            queue.pop_front();
            busy = true;
            lock.unlock();
            task();
            lock.lock();
            busy = false;
            idle.notify_all();
        }
    }
};

PnpManager& PnpManager::instance() {
    static PnpManager manager;
    return manager;
}

PnpManager::PnpManager() : worker_(std::make_unique<Worker>()) {}

PnpManager::~PnpManager() = default;

bool PnpManager::on_pnp_thread() const {
    return t_pnp_thread > 0;
}

void PnpManager::run_sync(std::function<void()> fn) {
    if (on_pnp_thread()) {
        fn();
        return;
    }
    std::exception_ptr error;
    bool done = false;
    Worker& w = *worker_;
    std::unique_lock lock(w.mutex);
    w.ensure_started();
    w.queue.emplace_back([&] {
        try {
            fn();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard l(w.mutex);
        done = true;
    });
    w.work.notify_one();
    // Tasks run in order, so once ours is done and the queue is empty, everything it queued is
    // done too.
    w.idle.wait(lock, [&] { return done && w.queue.empty() && !w.busy; });
    lock.unlock();
    if (error)
        std::rethrow_exception(error);
}

void PnpManager::post(std::function<void()> fn) {
    Worker& w = *worker_;
    {
        std::lock_guard lock(w.mutex);
        w.ensure_started();
        w.queue.emplace_back([fn = std::move(fn)] {
            try {
                fn();
            } catch (const std::exception& e) {
                verifier_report("pnp", std::string("exception in queued PnP work: ") + e.what());
            } catch (...) {
                verifier_report("pnp", "exception in queued PnP work");
            }
        });
    }
    w.work.notify_one();
}

void PnpManager::drain() {
    Worker& w = *worker_;
    if (on_pnp_thread()) {
        // On the worker: run what is queued now (a subtree thread leaves it to the worker).
        if (w.thread.get_id() != std::this_thread::get_id())
            return;
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(w.mutex);
                if (w.queue.empty())
                    return;
                task = std::move(w.queue.front());
                w.queue.pop_front();
            }
            task();
        }
    }
    std::unique_lock lock(w.mutex);
    w.idle.wait(lock, [&] { return w.queue.empty() && !w.busy; });
}

void PnpManager::notify_power_change() {
    power_changed_.notify_all();
}

void PnpManager::wait_power_change(std::unique_lock<std::mutex>& lock) {
    power_changed_.wait(lock);
}

// ---- Bookkeeping ------------------------------------------------------------------------------

void PnpManager::record(DevNode& node, std::string event) {
    std::lock_guard lock(state_mutex_);
    events_.push_back(PnpEvent{node.id(), node.instance_path(), event});
    node.trace_.push_back(std::move(event));
}

void PnpManager::set_state(DevNode& node, NodeState state) {
    {
        std::lock_guard lock(state_mutex_);
        node.state = state;
        power_detail::reevaluate_locked(node);
        if (node.parent() != nullptr)
            power_detail::reevaluate_locked(*node.parent());
    }
    notify_power_change();
}

void PnpManager::set_power(DevNode& node, WDF_POWER_DEVICE_STATE state) {
    {
        std::lock_guard lock(state_mutex_);
        node.power_.state = state;
        power_detail::reevaluate_locked(node);
        if (node.parent() != nullptr)
            power_detail::reevaluate_locked(*node.parent());
    }
    notify_power_change();
}

bool PnpManager::in_own_callback(const DevNode& node) const {
    return node.callback_depth_.load() > 0 &&
           node.callback_thread_.load() == std::this_thread::get_id();
}

uint64_t PnpManager::allocate_node_id() {
    std::lock_guard lock(state_mutex_);
    return next_id_++;
}

void PnpManager::adopt_child(DevNode& bus, std::unique_ptr<DevNode> child) {
    std::lock_guard lock(state_mutex_);
    child->state = NodeState::Added;
    bus.children.push_back(std::move(child));
}

void PnpManager::retire(std::unique_ptr<DevNode> node) {
    std::lock_guard lock(state_mutex_);
    removed_.push_back(std::move(node));
}

void PnpManager::run_callback(DevNode& node, std::string trace, const std::function<void()>& fn) {
    record(node, trace);
    CallbackScope scope(node, node.callback_depth_, node.callback_thread_, trace.c_str());
    fn();
}

void PnpManager::detach(DevNode& node) {
    std::lock_guard lock(state_mutex_);
    auto& list = node.parent() ? node.parent()->children : nodes_;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->get() == &node) {
            removed_.push_back(std::move(*it));
            list.erase(it);
            return;
        }
    }
}

bool PnpManager::known(const DevNode* node) const {
    if (node == nullptr)
        return false;
    std::lock_guard lock(state_mutex_);
    std::vector<const DevNode*> stack;
    for (const auto& n : nodes_)
        stack.push_back(n.get());
    for (const auto& n : removed_)
        if (n.get() == node)
            return true;
    while (!stack.empty()) {
        const DevNode* n = stack.back();
        stack.pop_back();
        if (n == node)
            return true;
        for (const auto& c : n->children)
            stack.push_back(c.get());
    }
    return false;
}

int PnpManager::add_surprise_removal_hook(std::function<void(DevNode&)> hook) {
    std::lock_guard lock(state_mutex_);
    hooks_.push_back(Hook{next_hook_, false, std::move(hook)});
    return next_hook_++;
}

int PnpManager::add_before_delete_hook(std::function<void(DevNode&)> hook) {
    std::lock_guard lock(state_mutex_);
    hooks_.push_back(Hook{next_hook_, true, std::move(hook)});
    return next_hook_++;
}

void PnpManager::remove_surprise_removal_hook(int id) {
    std::lock_guard lock(state_mutex_);
    std::erase_if(hooks_, [id](const Hook& h) { return h.id == id; });
}

void PnpManager::remove_before_delete_hook(int id) {
    remove_surprise_removal_hook(id);
}

void PnpManager::run_hooks(DevNode& node, bool before_delete) {
    std::vector<std::function<void(DevNode&)>> fns;
    {
        std::lock_guard lock(state_mutex_);
        for (const Hook& h : hooks_)
            if (h.before_delete == before_delete)
                fns.push_back(h.fn);
    }
    IrqlScope passive(PASSIVE_LEVEL);
    for (auto& fn : fns)
        fn(node);
}

std::vector<DevNode*> PnpManager::nodes() const {
    std::lock_guard lock(state_mutex_);
    std::vector<DevNode*> out;
    for (const auto& n : nodes_)
        out.push_back(n.get());
    return out;
}

std::vector<DevNode*> PnpManager::all_nodes() const {
    std::lock_guard lock(state_mutex_);
    std::vector<DevNode*> out;
    std::function<void(DevNode*)> walk = [&](DevNode* n) {
        out.push_back(n);
        for (const auto& c : n->children)
            walk(c.get());
    };
    for (const auto& n : nodes_)
        walk(n.get());
    return out;
}

DevNode* PnpManager::find_node(uint64_t id) const {
    for (DevNode* n : all_nodes())
        if (n->id() == id)
            return n;
    return nullptr;
}

std::vector<PnpEvent> PnpManager::events() const {
    std::lock_guard lock(state_mutex_);
    return events_;
}

bool PnpManager::system_sleeping() const {
    return sleeping_.load();
}

void PnpManager::attach_driver(DriverObject* driver) {
    driver_ = driver;
    ObjectTree::instance().set_default_parent(driver);
}

// ---- Driver load and unload -------------------------------------------------------------------

NTSTATUS PnpManager::load_driver(const LAB_DRIVER_IMAGE& image) {
    NTSTATUS status = STATUS_SUCCESS;
    run_sync([&] {
        if (driver_ != nullptr)
            unload_locked();
        if (image.LoadImage != nullptr)
            image.LoadImage();
        std::string service = image.ServiceName ? image.ServiceName : "driver";
        // A service name the registry cannot hold leaves the key absent: the driver's own open
        // of it then fails, as it would on the system.
        (void)registry().create_key("HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + service);
        pending_service_ = service;
        std::u16string path =
            u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\" + utf8_to_utf16(service);
        pending_wdm_ = DRIVER_OBJECT{};
        UNICODE_STRING registry_path{};
        RtlInitUnicodeString(&registry_path, path.c_str());
        {
            IrqlScope passive(PASSIVE_LEVEL);
            status = image.DriverEntry(&pending_wdm_, &registry_path);
        }
        if (!NT_SUCCESS(status) && driver_ != nullptr) {
            // A failed DriverEntry unloads: the framework driver object goes with its children.
            DriverObject* d = driver_;
            driver_ = nullptr;
            ObjectTree::instance().set_default_parent(nullptr);
            ObjectTree::instance().remove(d);
        }
    });
    return status;
}

void PnpManager::unload_locked() {
    for (;;) {
        DevNode* last = nullptr;
        {
            std::lock_guard lock(state_mutex_);
            if (!nodes_.empty())
                last = nodes_.back().get();
        }
        if (last == nullptr)
            break;
        remove_sequence(*last, false);
    }
    if (driver_ != nullptr) {
        DriverObject* d = driver_;
        driver_ = nullptr;
        ObjectTree::instance().set_default_parent(nullptr);
        IrqlScope passive(PASSIVE_LEVEL);
        ObjectTree::instance().remove(d);
    }
}

void PnpManager::unload_driver() {
    run_sync([&] { unload_locked(); });
}

void PnpManager::reset() {
    run_sync([&] {
        unload_locked();
        std::lock_guard lock(state_mutex_);
        removed_.clear();
        events_.clear();
        hooks_.clear();
        next_pdo_ = 1;
        sleeping_ = false;
        parallel_power_ = true;
    });
    drain();
    function_drivers().clear();
    reset_clock();
}

// ---- Device add -------------------------------------------------------------------------------

DevNode* PnpManager::add_node(NodeFacts facts) {
    DevNode* node = nullptr;
    run_sync([&] {
        if (facts.pdo_name.empty()) {
            std::string name = facts.enumerator == u"USB" ? "\\Device\\USBPDO-" : "\\Device\\";
            char num[16];
            std::snprintf(num, sizeof num, facts.enumerator == u"USB" ? "%u" : "%08x", next_pdo_++);
            facts.pdo_name = utf8_to_utf16(name + num);
        }
        {
            std::lock_guard lock(state_mutex_);
            nodes_.push_back(std::make_unique<DevNode>(next_id_++, std::move(facts), nullptr));
            node = nodes_.back().get();
        }
        // Refused only for an instance path the registry cannot hold; the driver's open of the
        // key then fails, as it would on the system.
        (void)registry().create_key(device_hardware_key(node->instance_path()));
        if (driver_ != nullptr)
            add_device_locked(*node);
    });
    return node;
}

DevNode* PnpManager::plug_node(NodeFacts facts) {
    DevNode* node = add_node(std::move(facts));
    start_node(node);
    return node;
}

NTSTATUS PnpManager::add_device(DevNode& node) {
    NTSTATUS status = STATUS_SUCCESS;
    run_sync([&] { status = add_device_locked(node); });
    return status;
}

NTSTATUS PnpManager::add_device_locked(DevNode& node) {
    std::lock_guard transition(node.transition_);
    if (node.is_child() || node.device != nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    if (driver_ == nullptr || driver_->config().EvtDriverDeviceAdd == nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    WDFDEVICE_INIT init;
    init.node = &node;
    NTSTATUS status;
    record(node, "EvtDriverDeviceAdd");
    {
        CallbackScope scope(node, node.callback_depth_, node.callback_thread_,
                            "EvtDriverDeviceAdd");
        status = driver_->config().EvtDriverDeviceAdd(
            reinterpret_cast<WDFDRIVER>(driver_->handle()), &init);
    }
    node.add_status = status;
    if (!NT_SUCCESS(status)) {
        // The framework abandons the node and deletes a device object created for it.
        delete_device(node);
        set_state(node, NodeState::Failed);
        return status;
    }
    if (node.device == nullptr) {
        verifier_report("device", "EvtDriverDeviceAdd succeeded without creating a device object");
        node.add_status = STATUS_UNSUCCESSFUL;
        set_state(node, NodeState::Failed);
        return STATUS_UNSUCCESSFUL;
    }
    set_state(node, NodeState::Added);
    return status;
}

// ---- Callback invocation ----------------------------------------------------------------------

NTSTATUS PnpManager::call_prepare(DevNode& node) {
    DeviceObject* d = node.device;
    node.prepared_ = true; // release hardware follows even a failed preparation
    if (d == nullptr || d->pnp_callbacks().EvtDevicePrepareHardware == nullptr)
        return STATUS_SUCCESS;
    record(node, "EvtDevicePrepareHardware");
    CallbackScope scope(node, node.callback_depth_, node.callback_thread_,
                        "EvtDevicePrepareHardware");
    return d->pnp_callbacks().EvtDevicePrepareHardware(d->wdf(), nullptr, nullptr);
}

NTSTATUS PnpManager::call_release(DevNode& node) {
    DeviceObject* d = node.device;
    if (!node.prepared_)
        return STATUS_SUCCESS;
    node.prepared_ = false;
    if (d == nullptr || d->pnp_callbacks().EvtDeviceReleaseHardware == nullptr)
        return STATUS_SUCCESS;
    record(node, "EvtDeviceReleaseHardware");
    CallbackScope scope(node, node.callback_depth_, node.callback_thread_,
                        "EvtDeviceReleaseHardware");
    return d->pnp_callbacks().EvtDeviceReleaseHardware(d->wdf(), nullptr);
}

NTSTATUS PnpManager::call_d0_entry(DevNode& node, WDF_POWER_DEVICE_STATE previous) {
    DeviceObject* d = node.device;
    if (d == nullptr || d->pnp_callbacks().EvtDeviceD0Entry == nullptr)
        return STATUS_SUCCESS;
    record(node, with_state("EvtDeviceD0Entry", previous));
    CallbackScope scope(node, node.callback_depth_, node.callback_thread_, "EvtDeviceD0Entry");
    return d->pnp_callbacks().EvtDeviceD0Entry(d->wdf(), previous);
}

NTSTATUS PnpManager::call_d0_exit(DevNode& node, WDF_POWER_DEVICE_STATE target) {
    DeviceObject* d = node.device;
    if (d == nullptr || d->pnp_callbacks().EvtDeviceD0Exit == nullptr)
        return STATUS_SUCCESS;
    record(node, with_state("EvtDeviceD0Exit", target));
    CallbackScope scope(node, node.callback_depth_, node.callback_thread_, "EvtDeviceD0Exit");
    return d->pnp_callbacks().EvtDeviceD0Exit(d->wdf(), target);
}

// ---- Start ------------------------------------------------------------------------------------

NTSTATUS PnpManager::start_node(DevNode* node) {
    if (!known(node)) {
        verifier_report("pnp", "start_node: not a device node of this PnP manager");
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_SUCCESS;
    run_sync([&] { status = start_sequence(*node); });
    return status;
}

NTSTATUS PnpManager::start_child(DevNode& child) {
    return start_sequence(child);
}

NTSTATUS PnpManager::start_sequence(DevNode& node) {
    // Locks go ancestors first: a child's bus comes up before the child's own lock is taken.
    if (node.is_child()) {
        DevNode& bus = *node.parent();
        NodeState st = node.current_state();
        if (st == NodeState::Started)
            return STATUS_SUCCESS;
        if (st == NodeState::Removed || st == NodeState::SurpriseRemoved)
            return STATUS_NO_SUCH_DEVICE;
        if (node.device == nullptr || bus.current_state() != NodeState::Started)
            return STATUS_INVALID_DEVICE_STATE;
        // A child starts only with a function driver loaded on it.
        if (!function_detail::bind(node)) {
            node.start_status = STATUS_NOT_FOUND;
            return STATUS_NOT_FOUND;
        }
        NTSTATUS up = power_up(bus);
        if (!NT_SUCCESS(up)) {
            node.start_status = up;
            return up;
        }
    }
    std::lock_guard transition(node.transition_);
    switch (node.state) {
        case NodeState::Started:
            return STATUS_SUCCESS;
        case NodeState::Removed:
        case NodeState::SurpriseRemoved:
            return STATUS_NO_SUCH_DEVICE;
        default:
            break;
    }
    if (!node.is_child() && node.device == nullptr) {
        NTSTATUS added = add_device_locked(node);
        if (!NT_SUCCESS(added)) {
            node.start_status = added;
            return added;
        }
    }

    NTSTATUS status = call_prepare(node);
    if (!NT_SUCCESS(status)) {
        call_release(node);
        fail_start(node, status);
        return status;
    }
    status = call_d0_entry(node, WdfPowerDeviceD3Final);
    if (!NT_SUCCESS(status)) {
        // No D0 exit after a failed D0 entry; release hardware still runs.
        call_release(node);
        fail_start(node, status);
        return status;
    }
    DeviceObject* d = node.device;
    if (d != nullptr && !d->self_managed_io_initialized) {
        d->self_managed_io_initialized = true;
        if (auto init = d->pnp_callbacks().EvtDeviceSelfManagedIoInit) {
            record(node, "EvtDeviceSelfManagedIoInit");
            NTSTATUS smio;
            {
                CallbackScope scope(node, node.callback_depth_, node.callback_thread_,
                                    "EvtDeviceSelfManagedIoInit");
                smio = init(d->wdf());
            }
            if (!NT_SUCCESS(smio)) {
                call_d0_exit(node, WdfPowerDeviceD3Final);
                call_release(node);
                fail_start(node, smio);
                return smio;
            }
        }
    }
    node.start_status = STATUS_SUCCESS;
    set_power(node, WdfPowerDeviceD0);
    set_state(node, NodeState::Started);

    bus_entered_d0(node);
    // Children stopped with this bus come back with it.
    for (DevNode* child : node.child_nodes())
        if (child->current_state() == NodeState::Stopped)
            start_sequence(*child);

    if (node.is_child()) {
        NTSTATUS fs = start_function_driver(node);
        if (!NT_SUCCESS(fs)) {
            // The stack above the child failed to start: the child stops and keeps its PDO.
            if (node.power_.state == WdfPowerDeviceD0)
                call_d0_exit(node, WdfPowerDeviceD3Final);
            call_release(node);
            set_power(node, WdfPowerDeviceD3Final);
            fail_start(node, fs);
            return fs;
        }
    }
    return STATUS_SUCCESS;
}

void PnpManager::fail_start(DevNode& node, NTSTATUS status) {
    node.start_status = status;
    set_power(node, WdfPowerDeviceD3Final);
    // A function node's stack is torn down (device add runs again at the next start); the
    // framework keeps a child's PDO until the child is physically gone.
    if (!node.is_child())
        delete_device(node);
    set_state(node, NodeState::Failed);
}

void PnpManager::bus_entered_d0(DevNode& node) {
    DeviceObject* d = node.device;
    ChildListObject* list = d ? d->child_list() : nullptr;
    if (list == nullptr)
        return;
    if (auto scan = list->config().EvtChildListScanForChildren) {
        record(node, "EvtChildListScanForChildren");
        CallbackScope scope(node, node.callback_depth_, node.callback_thread_,
                            "EvtChildListScanForChildren");
        scan(list->wdf());
    }
    list->enumerate();
}

NTSTATUS PnpManager::start_function_driver(DevNode& child) {
    return function_detail::start(child);
}

void PnpManager::stop_function_driver(DevNode& child) {
    function_detail::stop(child);
}

// ---- Stop -------------------------------------------------------------------------------------

NTSTATUS PnpManager::stop_node(DevNode* node) {
    if (!known(node)) {
        verifier_report("pnp", "stop_node: not a device node of this PnP manager");
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_SUCCESS;
    run_sync([&] { status = stop_sequence(*node); });
    return status;
}

NTSTATUS PnpManager::stop_sequence(DevNode& node) {
    std::lock_guard transition(node.transition_);
    if (node.state == NodeState::Stopped)
        return STATUS_SUCCESS;
    if (node.state != NodeState::Started)
        return STATUS_INVALID_DEVICE_STATE;
    std::vector<DevNode*> kids = node.child_nodes();
    for (auto it = kids.rbegin(); it != kids.rend(); ++it)
        if ((*it)->current_state() == NodeState::Started)
            stop_sequence(**it);
    if (node.is_child())
        stop_function_driver(node);
    if (node.power_state() == WdfPowerDeviceD0)
        call_d0_exit(node, WdfPowerDeviceD3Final);
    set_power(node, WdfPowerDeviceD3Final);
    call_release(node);
    set_state(node, NodeState::Stopped);
    // Children reported missing by the release go now.
    if (node.device != nullptr && node.device->child_list() != nullptr)
        node.device->child_list()->enumerate();
    return STATUS_SUCCESS;
}

// ---- Removal ----------------------------------------------------------------------------------

void PnpManager::remove_node(DevNode* node) {
    if (!known(node)) {
        verifier_report("pnp", "remove_node: not a device node of this PnP manager");
        return;
    }
    run_sync([&] { remove_sequence(*node, false); });
}

void PnpManager::remove_child(DevNode& child) {
    remove_sequence(child, true);
}

void PnpManager::remove_sequence(DevNode& node, bool from_list) {
    std::lock_guard transition(node.transition_);
    if (node.state == NodeState::Removed)
        return;
    // Children go first, as the framework removes them.
    for (;;) {
        DevNode* last = nullptr;
        {
            std::lock_guard lock(state_mutex_);
            if (!node.children.empty())
                last = node.children.back().get();
        }
        if (last == nullptr)
            break;
        remove_sequence(*last, false);
    }
    if (node.state == NodeState::Started) {
        if (node.is_child())
            stop_function_driver(node);
        if (node.power_state() == WdfPowerDeviceD0)
            call_d0_exit(node, WdfPowerDeviceD3Final);
        set_power(node, WdfPowerDeviceD3Final);
        call_release(node);
    } else if (node.is_child()) {
        stop_function_driver(node);
    }
    if (node.is_child() && !from_list) {
        DeviceObject* bus = node.parent()->device;
        if (bus != nullptr && bus->child_list() != nullptr)
            bus->child_list()->forget(node);
    }
    delete_device(node);
    set_power(node, WdfPowerDeviceD3Final);
    set_state(node, NodeState::Removed);
    {
        std::lock_guard lock(state_mutex_);
        power_detail::cancel_locked(node);
    }
    detach(node);
}

void PnpManager::delete_device(DevNode& node) {
    DeviceObject* d = node.device;
    if (d == nullptr)
        return;
    run_hooks(node, true);
    {
        std::lock_guard lock(state_mutex_);
        node.device = nullptr;
    }
    {
        IrqlScope passive(PASSIVE_LEVEL);
        ObjectTree::instance().remove(d);
    }
    std::vector<Object*> left = ObjectTree::instance().live_objects_for_owner(node.id());
    if (!left.empty()) {
        std::string kinds;
        for (Object* o : left)
            kinds += std::string(kinds.empty() ? "" : ", ") + kind_name(o->kind());
        verifier_report("object", std::to_string(left.size()) + " object(s) of removed device " +
                                      node.instance_path() + " still alive: " + kinds);
    }
}

// ---- Surprise removal -------------------------------------------------------------------------

void PnpManager::surprise_remove_node(DevNode* node) {
    if (!known(node)) {
        verifier_report("pnp", "surprise_remove_node: not a device node of this PnP manager");
        return;
    }
    run_sync([&] {
        if (node->state == NodeState::Removed)
            return;
        // The hardware of the whole subtree is gone at once.
        std::vector<DevNode*> subtree;
        std::function<void(DevNode*)> walk = [&](DevNode* n) {
            subtree.push_back(n);
            for (DevNode* c : n->child_nodes())
                walk(c);
        };
        walk(node);
        for (DevNode* n : subtree) {
            n->surprise_removed_ = true;
            run_hooks(*n, false);
        }
        surprise_subtree(*node);
        remove_sequence(*node, false);
    });
}

void PnpManager::surprise_subtree(DevNode& node) {
    std::lock_guard transition(node.transition_);
    NodeState before = node.state;
    if (before == NodeState::Removed)
        return;
    set_state(node, NodeState::SurpriseRemoved);
    std::vector<DevNode*> kids = node.child_nodes();
    for (auto it = kids.rbegin(); it != kids.rend(); ++it)
        surprise_subtree(**it);
    if (node.is_child())
        stop_function_driver(node);
    DeviceObject* d = node.device;
    bool was_started = before == NodeState::Started || before == NodeState::Stopped;
    if (d != nullptr && was_started) {
        if (auto cb = d->pnp_callbacks().EvtDeviceSurpriseRemoval) {
            record(node, "EvtDeviceSurpriseRemoval");
            CallbackScope scope(node, node.callback_depth_, node.callback_thread_,
                                "EvtDeviceSurpriseRemoval");
            cb(d->wdf());
        }
    }
    if (node.power_state() == WdfPowerDeviceD0)
        call_d0_exit(node, WdfPowerDeviceD3Final);
    set_power(node, WdfPowerDeviceD3Final);
    call_release(node);
}

// A device that fails to come back to D0 while running is reported failed: its children are
// surprise-removed and removed, it releases its hardware and its stack is torn down.
void PnpManager::fail_running(DevNode& node, NTSTATUS status) {
    std::lock_guard transition(node.transition_);
    std::vector<DevNode*> kids = node.child_nodes();
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
        surprise_subtree(**it);
        remove_sequence(**it, false);
    }
    if (node.is_child())
        stop_function_driver(node);
    call_release(node);
    fail_start(node, status);
}

// ---- Power transitions ------------------------------------------------------------------------

NTSTATUS PnpManager::power_up(DevNode& node) {
    if (node.power_state() == WdfPowerDeviceD0)
        return STATUS_SUCCESS;
    // The bus first, before this node's lock (ancestors are always locked first).
    if (node.parent() != nullptr && node.parent()->power_state() != WdfPowerDeviceD0) {
        NTSTATUS up = power_up(*node.parent());
        if (!NT_SUCCESS(up))
            return up;
    }
    std::lock_guard transition(node.transition_);
    if (node.power_state() == WdfPowerDeviceD0)
        return STATUS_SUCCESS;
    if (node.current_state() != NodeState::Started)
        return STATUS_INVALID_DEVICE_STATE;
    if (sleeping_.load())
        return STATUS_INVALID_DEVICE_STATE;
    WDF_POWER_DEVICE_STATE previous = node.power_state();
    NTSTATUS status = call_d0_entry(node, previous);
    if (!NT_SUCCESS(status)) {
        fail_running(node, status);
        return status;
    }
    set_power(node, WdfPowerDeviceD0);
    bus_entered_d0(node);
    return STATUS_SUCCESS;
}

void PnpManager::power_down(DevNode& node, WDF_POWER_DEVICE_STATE target) {
    std::lock_guard transition(node.transition_);
    if (node.power_state() != WdfPowerDeviceD0 || node.current_state() != NodeState::Started)
        return;
    call_d0_exit(node, target);
    set_power(node, target);
}

// ---- System sleep and resume ------------------------------------------------------------------

void PnpManager::for_each_root_subtree(const std::function<void(DevNode&)>& fn, bool reverse) {
    std::vector<DevNode*> roots = nodes();
    if (reverse)
        std::reverse(roots.begin(), roots.end());
    if (!parallel_power_.load() || roots.size() < 2) {
        for (DevNode* r : roots)
            fn(*r);
        return;
    }
    // Different device stacks change power in parallel; each subtree keeps its own order.
    std::vector<std::thread> threads;
    std::vector<std::exception_ptr> errors(roots.size());
    for (size_t i = 0; i < roots.size(); ++i) {
        threads.emplace_back([&, i] {
            PnpThreadScope pnp_thread;
            try {
                fn(*roots[i]);
            } catch (...) {
                errors[i] = std::current_exception();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    for (auto& e : errors)
        if (e)
            std::rethrow_exception(e);
}

void PnpManager::system_sleep(SYSTEM_POWER_STATE) {
    run_sync([&] {
        if (sleeping_.exchange(true))
            return;
        {
            std::lock_guard lock(state_mutex_);
            std::function<void(DevNode&)> cancel = [&](DevNode& n) {
                power_detail::cancel_locked(n);
                for (const auto& c : n.children)
                    cancel(*c);
            };
            for (const auto& n : nodes_)
                cancel(*n);
        }
        for_each_root_subtree([this](DevNode& root) { sleep_subtree(root); }, true);
    });
}

void PnpManager::sleep_subtree(DevNode& node) {
    std::lock_guard transition(node.transition_);
    std::vector<DevNode*> kids = node.child_nodes();
    for (auto it = kids.rbegin(); it != kids.rend(); ++it)
        sleep_subtree(**it);
    bool in_d0 =
        node.current_state() == NodeState::Started && node.power_state() == WdfPowerDeviceD0;
    {
        std::lock_guard lock(state_mutex_);
        node.power_.d0_before_sleep = in_d0;
    }
    if (!in_d0)
        return;
    if (node.is_child())
        function_detail::suspend(node);
    call_d0_exit(node, WdfPowerDeviceD3);
    set_power(node, WdfPowerDeviceD3);
}

void PnpManager::system_resume() {
    run_sync([&] {
        if (!sleeping_.exchange(false))
            return;
        for_each_root_subtree([this](DevNode& root) { resume_subtree(root); }, false);
        std::lock_guard lock(state_mutex_);
        std::function<void(DevNode&)> again = [&](DevNode& n) {
            power_detail::reevaluate_locked(n);
            for (const auto& c : n.children)
                again(*c);
        };
        for (const auto& n : nodes_)
            again(*n);
    });
    notify_power_change();
}

void PnpManager::resume_subtree(DevNode& node) {
    // This node first (a D0 entry that fails takes its children with it), then its children.
    enum { Done, WakeIdle, Failed } outcome = Done;
    {
        std::lock_guard transition(node.transition_);
        NodePower p = node.power();
        if (node.current_state() != NodeState::Started) {
            outcome = Done;
        } else if (p.d0_before_sleep) {
            {
                std::lock_guard lock(state_mutex_);
                node.power_.d0_before_sleep = false;
            }
            NTSTATUS status = call_d0_entry(node, WdfPowerDeviceD3);
            if (!NT_SUCCESS(status)) {
                fail_running(node, status);
                outcome = Failed;
            } else {
                set_power(node, WdfPowerDeviceD0);
                bus_entered_d0(node);
                if (node.is_child())
                    function_detail::resume(node);
            }
        } else if (p.state != WdfPowerDeviceD0 &&
                   ((p.idle_assigned && p.idle.PowerUpIdleDeviceOnSystemWake == WdfTrue) ||
                    p.power_refs > 0)) {
            outcome = WakeIdle;
        }
    }
    if (outcome == Failed)
        return;
    if (outcome == WakeIdle)
        power_up(node); // outside this node's lock: power_up locks its bus first
    for (DevNode* child : node.child_nodes())
        resume_subtree(*child);
}

} // namespace platform

using namespace platform;

// ---- Driver -----------------------------------------------------------------------------------

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                         WDFDRIVER* Driver) {
    if (Driver != nullptr)
        *Driver = nullptr;
    if (auto f = fault_point("WdfDriverCreate"))
        return *f;
    if (!require_passive("WdfDriverCreate"))
        return STATUS_INVALID_DEVICE_STATE;
    PnpManager& pnp = PnpManager::instance();
    if (DriverObject == nullptr || RegistryPath == nullptr || DriverConfig == nullptr ||
        DriverObject != pnp.pending_wdm()) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!check_size("WdfDriverCreate", "WDF_DRIVER_CONFIG", DriverConfig->Size,
                    sizeof(WDF_DRIVER_CONFIG)))
        return STATUS_INFO_LENGTH_MISMATCH;
    if (pnp.driver() != nullptr) {
        verifier_report("driver", "WdfDriverCreate called twice");
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto object = std::make_unique<platform::DriverObject>(pnp.pending_service(), *DriverConfig);
    platform::DriverObject* raw = object.get();
    NTSTATUS status = ObjectTree::instance().insert(std::move(object), DriverAttributes, nullptr,
                                                    "WdfDriverCreate");
    if (!NT_SUCCESS(status))
        return status;
    pnp.attach_driver(raw);
    if (Driver != nullptr)
        *Driver = reinterpret_cast<WDFDRIVER>(raw->handle());
    return STATUS_SUCCESS;
}

WDFDRIVER WdfDeviceGetDriver(WDFDEVICE Device) {
    auto* d = as<DeviceObject>(Device, ObjectKind::Device, "WdfDeviceGetDriver");
    return d ? reinterpret_cast<WDFDRIVER>(d->driver()->handle()) : nullptr;
}

// ---- Device initialisation --------------------------------------------------------------------

namespace {

// A property as the system stores it: REG_SZ or REG_MULTI_SZ in UTF-16 with terminators.
std::u16string property_value(const DevNode& node, DEVICE_REGISTRY_PROPERTY property, bool* found) {
    *found = true;
    auto multi = [](const std::vector<std::u16string>& ids) {
        std::u16string out;
        for (const auto& id : ids) {
            out += id;
            out.push_back(0);
        }
        out.push_back(0);
        return out;
    };
    const NodeFacts& s = node.facts();
    switch (property) {
        case DevicePropertyEnumeratorName:
            return s.enumerator + std::u16string(1, 0);
        case DevicePropertyDeviceDescription:
            return s.description + std::u16string(1, 0);
        case DevicePropertyPhysicalDeviceObjectName:
            return s.pdo_name + std::u16string(1, 0);
        case DevicePropertyHardwareID:
            return multi(s.hardware_ids);
        case DevicePropertyCompatibleIDs:
            return multi(s.compatible_ids);
        default:
            *found = false;
            return {};
    }
}

} // namespace

NTSTATUS WdfFdoInitQueryProperty(PWDFDEVICE_INIT DeviceInit,
                                 DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                 PVOID PropertyBuffer, PULONG ResultLength) {
    if (auto f = fault_point("WdfFdoInitQueryProperty"))
        return *f;
    if (DeviceInit == nullptr || DeviceInit->node == nullptr || ResultLength == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (!require_passive("WdfFdoInitQueryProperty"))
        return STATUS_INVALID_DEVICE_STATE;
    if (DeviceInit->pdo) {
        verifier_report("device", "WdfFdoInitQueryProperty on a PDO init");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    bool found = false;
    std::u16string value = property_value(*DeviceInit->node, DeviceProperty, &found);
    if (!found)
        return STATUS_INVALID_PARAMETER;
    ULONG needed = static_cast<ULONG>(value.size() * sizeof(WCHAR));
    *ResultLength = needed;
    if (BufferLength < needed || PropertyBuffer == nullptr)
        return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(PropertyBuffer, value.data(), needed);
    return STATUS_SUCCESS;
}

VOID WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                            PWDF_PNPPOWER_EVENT_CALLBACKS PnpPowerEventCallbacks) {
    if (DeviceInit == nullptr || PnpPowerEventCallbacks == nullptr)
        return;
    if (!check_size("WdfDeviceInitSetPnpPowerEventCallbacks", "WDF_PNPPOWER_EVENT_CALLBACKS",
                    PnpPowerEventCallbacks->Size, sizeof(WDF_PNPPOWER_EVENT_CALLBACKS)))
        return;
    DeviceInit->pnp = *PnpPowerEventCallbacks;
}

VOID WdfDeviceInitSetIoType(PWDFDEVICE_INIT DeviceInit, WDF_DEVICE_IO_TYPE IoType) {
    if (DeviceInit != nullptr)
        DeviceInit->io_type = IoType;
}

VOID WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT DeviceInit, ULONG DeviceType) {
    if (DeviceInit != nullptr)
        DeviceInit->device_type = DeviceType;
}

VOID WdfFdoInitSetDefaultChildListConfig(PWDFDEVICE_INIT DeviceInit, PWDF_CHILD_LIST_CONFIG Config,
                                         PWDF_OBJECT_ATTRIBUTES DefaultChildListAttributes) {
    if (DeviceInit == nullptr || Config == nullptr)
        return;
    if (DeviceInit->pdo) {
        verifier_report("device", "WdfFdoInitSetDefaultChildListConfig on a PDO init");
        return;
    }
    if (!check_size("WdfFdoInitSetDefaultChildListConfig", "WDF_CHILD_LIST_CONFIG", Config->Size,
                    sizeof(WDF_CHILD_LIST_CONFIG)))
        return;
    if (Config->IdentificationDescriptionSize <
            sizeof(WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER) ||
        Config->EvtChildListCreateDevice == nullptr ||
        (Config->AddressDescriptionSize != 0 &&
         Config->AddressDescriptionSize < sizeof(WDF_CHILD_ADDRESS_DESCRIPTION_HEADER))) {
        verifier_report("device", "WdfFdoInitSetDefaultChildListConfig: bad configuration");
        return;
    }
    if (DefaultChildListAttributes != nullptr) {
        if (!check_size("WdfFdoInitSetDefaultChildListConfig", "WDF_OBJECT_ATTRIBUTES",
                        DefaultChildListAttributes->Size, sizeof(WDF_OBJECT_ATTRIBUTES)))
            return;
        if (DefaultChildListAttributes->ParentObject != nullptr) {
            verifier_report("device", "WdfFdoInitSetDefaultChildListConfig: the child list's "
                                      "parent is the device; ParentObject must be NULL");
            return;
        }
        DeviceInit->child_list_attributes = *DefaultChildListAttributes;
        DeviceInit->has_child_list_attributes = true;
    }
    DeviceInit->has_child_list_config = true;
    DeviceInit->child_list_config = *Config;
}

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes,
                         WDFDEVICE* Device) {
    if (Device != nullptr)
        *Device = nullptr;
    if (auto f = fault_point("WdfDeviceCreate"))
        return *f;
    if (DeviceInit == nullptr || *DeviceInit == nullptr || Device == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (!require_passive("WdfDeviceCreate"))
        return STATUS_INVALID_DEVICE_STATE;
    WDFDEVICE_INIT& init = **DeviceInit;
    PnpManager& pnp = PnpManager::instance();
    if (init.node == nullptr || pnp.driver() == nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    if (init.node->device != nullptr) {
        verifier_report("device", "WdfDeviceCreate: the node already has a device object");
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (DeviceAttributes != nullptr && DeviceAttributes->Size == sizeof(WDF_OBJECT_ATTRIBUTES) &&
        DeviceAttributes->ParentObject != nullptr) {
        verifier_report("device",
                        "WdfDeviceCreate: a device object's parent is set by the framework");
        return STATUS_INVALID_PARAMETER;
    }
    if (init.pdo) {
        NTSTATUS identity = prepare_pdo_identity(init);
        if (!NT_SUCCESS(identity))
            return identity;
    }
    auto object = std::make_unique<DeviceObject>(*init.node, pnp.driver(), init);
    DeviceObject* raw = object.get();
    Object* parent = init.parent ? static_cast<Object*>(init.parent) : pnp.driver();
    NTSTATUS status = ObjectTree::instance().insert(std::move(object), DeviceAttributes, parent,
                                                    "WdfDeviceCreate");
    if (!NT_SUCCESS(status))
        return status;
    if (init.has_child_list_config) {
        status = create_default_child_list(*raw, init);
        if (!NT_SUCCESS(status)) {
            ObjectTree::instance().remove(raw);
            return status;
        }
    }
    {
        std::lock_guard lock(pnp.state_mutex());
        init.node->device = raw;
        PnpAccess::power(*init.node) = NodePower{};
    }
    if (init.pdo)
        (void)registry().create_key(device_hardware_key(init.node->instance_path())); // as above
    *Device = raw->wdf();
    *DeviceInit = nullptr;
    return STATUS_SUCCESS;
}

VOID WdfDeviceSetPnpCapabilities(WDFDEVICE Device, PWDF_DEVICE_PNP_CAPABILITIES PnpCapabilities) {
    auto* d = as<DeviceObject>(Device, ObjectKind::Device, "WdfDeviceSetPnpCapabilities");
    if (d == nullptr || PnpCapabilities == nullptr)
        return;
    if (!check_size("WdfDeviceSetPnpCapabilities", "WDF_DEVICE_PNP_CAPABILITIES",
                    PnpCapabilities->Size, sizeof(WDF_DEVICE_PNP_CAPABILITIES)))
        return;
    std::lock_guard lock(d->mutex);
    d->pnp_caps = *PnpCapabilities;
    d->pnp_caps_set = true;
}

VOID WdfDeviceSetPowerCapabilities(WDFDEVICE Device,
                                   PWDF_DEVICE_POWER_CAPABILITIES PowerCapabilities) {
    auto* d = as<DeviceObject>(Device, ObjectKind::Device, "WdfDeviceSetPowerCapabilities");
    if (d == nullptr || PowerCapabilities == nullptr)
        return;
    if (!check_size("WdfDeviceSetPowerCapabilities", "WDF_DEVICE_POWER_CAPABILITIES",
                    PowerCapabilities->Size, sizeof(WDF_DEVICE_POWER_CAPABILITIES)))
        return;
    std::lock_guard lock(d->mutex);
    d->power_caps = *PowerCapabilities;
    d->power_caps_set = true;
}

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE Device, const GUID* InterfaceClassGUID,
                                        PCUNICODE_STRING ReferenceString) {
    if (auto f = fault_point("WdfDeviceCreateDeviceInterface"))
        return *f;
    auto* d = as<DeviceObject>(Device, ObjectKind::Device, "WdfDeviceCreateDeviceInterface");
    if (d == nullptr || InterfaceClassGUID == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (!require_passive("WdfDeviceCreateDeviceInterface"))
        return STATUS_INVALID_DEVICE_STATE;
    std::u16string reference;
    if (ReferenceString != nullptr && ReferenceString->Buffer != nullptr)
        reference.assign(ReferenceString->Buffer, ReferenceString->Length / sizeof(WCHAR));
    std::lock_guard lock(d->mutex);
    for (const DeviceInterface& i : d->interfaces)
        if (IsEqualGUID(i.guid, *InterfaceClassGUID) && i.reference == reference)
            return STATUS_OBJECT_NAME_COLLISION;
    d->interfaces.push_back(DeviceInterface{
        *InterfaceClassGUID, reference, d->node().interface_link(*InterfaceClassGUID, reference)});
    return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceRetrieveDeviceInterfaceString(WDFDEVICE Device, const GUID* InterfaceClassGUID,
                                                PCUNICODE_STRING ReferenceString,
                                                WDFSTRING String) {
    if (auto f = fault_point("WdfDeviceRetrieveDeviceInterfaceString"))
        return *f;
    auto* d =
        as<DeviceObject>(Device, ObjectKind::Device, "WdfDeviceRetrieveDeviceInterfaceString");
    auto* s =
        as<StringObject>(String, ObjectKind::String, "WdfDeviceRetrieveDeviceInterfaceString");
    if (d == nullptr || s == nullptr || InterfaceClassGUID == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (!require_passive("WdfDeviceRetrieveDeviceInterfaceString"))
        return STATUS_INVALID_DEVICE_STATE;
    std::u16string reference;
    if (ReferenceString != nullptr && ReferenceString->Buffer != nullptr)
        reference.assign(ReferenceString->Buffer, ReferenceString->Length / sizeof(WCHAR));
    std::lock_guard lock(d->mutex);
    for (const DeviceInterface& i : d->interfaces) {
        if (IsEqualGUID(i.guid, *InterfaceClassGUID) && i.reference == reference) {
            s->set(i.link);
            return STATUS_SUCCESS;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

VOID WdfDeviceSetBusInformationForChildren(WDFDEVICE Device, PPNP_BUS_INFORMATION BusInformation) {
    auto* d = as<DeviceObject>(Device, ObjectKind::Device, "WdfDeviceSetBusInformationForChildren");
    if (d == nullptr || BusInformation == nullptr)
        return;
    std::lock_guard lock(d->mutex);
    d->bus_info = *BusInformation;
    d->bus_info_set = true;
}

NTSTATUS WdfDeviceAllocAndQueryProperty(WDFDEVICE Device, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                        POOL_TYPE, PWDF_OBJECT_ATTRIBUTES PropertyMemoryAttributes,
                                        WDFMEMORY* PropertyMemory) {
    if (PropertyMemory != nullptr)
        *PropertyMemory = nullptr;
    if (auto f = fault_point("WdfDeviceAllocAndQueryProperty"))
        return *f;
    auto* d = as<DeviceObject>(Device, ObjectKind::Device, "WdfDeviceAllocAndQueryProperty");
    if (d == nullptr || PropertyMemory == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (!require_passive("WdfDeviceAllocAndQueryProperty"))
        return STATUS_INVALID_DEVICE_STATE;
    bool found = false;
    std::u16string value = property_value(d->node(), DeviceProperty, &found);
    if (!found)
        return STATUS_INVALID_PARAMETER;
    return create_memory_copy("WdfDeviceAllocAndQueryProperty", value.data(),
                              value.size() * sizeof(WCHAR), PropertyMemoryAttributes, d,
                              PropertyMemory);
}
