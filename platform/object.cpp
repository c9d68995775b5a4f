#include "object.h"

#include <cstring>
#include <new>
#include <string>

#include "platform.h"

namespace platform {

const char* kind_name(ObjectKind kind) {
    switch (kind) {
        case ObjectKind::Driver: return "WDFDRIVER";
        case ObjectKind::Device: return "WDFDEVICE";
        case ObjectKind::Collection: return "WDFCOLLECTION";
        case ObjectKind::SpinLock: return "WDFSPINLOCK";
        case ObjectKind::Memory: return "WDFMEMORY";
        case ObjectKind::String: return "WDFSTRING";
        case ObjectKind::Key: return "WDFKEY";
        case ObjectKind::ChildList: return "WDFCHILDLIST";
        case ObjectKind::Request: return "WDFREQUEST";
        case ObjectKind::IoTarget: return "WDFIOTARGET";
        case ObjectKind::UsbDevice: return "WDFUSBDEVICE";
        case ObjectKind::UsbInterface: return "WDFUSBINTERFACE";
        case ObjectKind::UsbPipe: return "WDFUSBPIPE";
    }
    return "WDFOBJECT";
}

Object::~Object() = default;

void* Object::context(PCWDF_OBJECT_CONTEXT_TYPE_INFO info) const {
    if (info == nullptr)
        return nullptr;
    PCWDF_OBJECT_CONTEXT_TYPE_INFO unique = info->UniqueType ? info->UniqueType : info;
    for (const Context& c : contexts_) {
        PCWDF_OBJECT_CONTEXT_TYPE_INFO have = c.info->UniqueType ? c.info->UniqueType : c.info;
        if (have == unique)
            return c.memory.get();
    }
    return nullptr;
}

NTSTATUS Object::add_context(PCWDF_OBJECT_CONTEXT_TYPE_INFO info, size_t size_override) {
    if (info == nullptr)
        return STATUS_SUCCESS;
    if (info->Size != sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO)) {
        check_size("context type", "WDF_OBJECT_CONTEXT_TYPE_INFO", info->Size,
                   sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO));
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    if (context(info) != nullptr)
        return STATUS_OBJECT_NAME_EXISTS;
    size_t size = size_override > info->ContextSize ? size_override : info->ContextSize;
    if (size == 0)
        size = 1;
    // Contexts are zero-filled and aligned for any member type.
    auto memory = std::unique_ptr<std::byte[]>(new (std::nothrow) std::byte[size]());
    if (!memory)
        return STATUS_INSUFFICIENT_RESOURCES;
    contexts_.push_back(Context{info, std::move(memory)});
    return STATUS_SUCCESS;
}

ObjectTree& ObjectTree::instance() {
    static ObjectTree tree;
    return tree;
}

NTSTATUS ObjectTree::insert(std::unique_ptr<Object> object, const WDF_OBJECT_ATTRIBUTES* attributes,
                            Object* default_parent, const char* api) {
    Object* parent = default_parent ? default_parent : default_parent_.load();
    if (attributes != nullptr) {
        if (!check_size(api, "WDF_OBJECT_ATTRIBUTES", attributes->Size,
                        sizeof(WDF_OBJECT_ATTRIBUTES)))
            return STATUS_INFO_LENGTH_MISMATCH;
        if (attributes->ParentObject != nullptr) {
            parent = resolve(attributes->ParentObject, api);
            if (parent == nullptr)
                return STATUS_INVALID_HANDLE;
        }
        object->cleanup_ = attributes->EvtCleanupCallback;
        object->destroy_ = attributes->EvtDestroyCallback;
        NTSTATUS status =
            object->add_context(attributes->ContextTypeInfo, attributes->ContextSizeOverride);
        if (!NT_SUCCESS(status))
            return status;
    }
    std::lock_guard lock(mutex_);
    if (parent != nullptr) {
        if (parent->deleted()) {
            verifier_report("object", std::string(api) + ": parent object is being deleted");
            return STATUS_INVALID_DEVICE_STATE;
        }
        if (object->owner_id_ == 0)
            object->owner_id_ = parent->owner_id_;
        parent->children_.push_back(object.get());
    }
    object->parent_ = parent;
    live_.insert(object.get());
    object.release();
    return STATUS_SUCCESS;
}

Object* ObjectTree::resolve(WDFOBJECT handle, const char* api, std::source_location loc) {
    if (handle == nullptr) {
        verifier_report("handle", std::string(api) + ": NULL handle", loc);
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    auto* o = static_cast<Object*>(handle);
    if (live_.find(o) == live_.end()) {
        verifier_report("handle", std::string(api) + ": invalid or destroyed handle", loc);
        return nullptr;
    }
    return o;
}

void ObjectTree::report_kind_mismatch(Object* o, ObjectKind expected, const char* api,
                                      std::source_location loc) {
    verifier_report("handle",
                    std::string(api) + ": handle is a " + kind_name(o->kind()) + ", expected " +
                        kind_name(expected),
                    loc);
}

void ObjectTree::remove(Object* object) {
    std::vector<Object*> order; // children before their parents
    {
        std::lock_guard lock(mutex_);
        if (object->deleted())
            return;
        // Iterative post-order walk of the subtree.
        std::vector<std::pair<Object*, size_t>> stack{{object, 0}};
        object->deleted_.store(true, std::memory_order_release);
        while (!stack.empty()) {
            auto& [node, next] = stack.back();
            if (next < node->children_.size()) {
                Object* child = node->children_[node->children_.size() - 1 - next];
                ++next;
                if (!child->deleted()) {
                    child->deleted_.store(true, std::memory_order_release);
                    stack.push_back({child, 0});
                }
            } else {
                order.push_back(node);
                stack.pop_back();
            }
        }
        if (Object* p = object->parent_) {
            auto& siblings = p->children_;
            for (auto it = siblings.begin(); it != siblings.end(); ++it) {
                if (*it == object) {
                    siblings.erase(it);
                    break;
                }
            }
        }
        for (Object* o : order)
            o->children_.clear();
    }
    for (Object* o : order) {
        o->on_delete();
        if (o->cleanup_ != nullptr)
            o->cleanup_(o->handle());
    }
    for (Object* o : order) {
        if (o->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            destroy(o);
    }
}

void ObjectTree::reference(Object* object) { object->refs_.fetch_add(1, std::memory_order_relaxed); }

void ObjectTree::dereference(Object* object, const char* api, std::source_location loc) {
    LONG refs = object->refs_.load(std::memory_order_acquire);
    for (;;) {
        // The creation reference belongs to the object's life in the tree; only a delete gives it up.
        LONG floor = object->deleted() ? 0 : 1;
        if (refs <= floor) {
            verifier_report("reference",
                            std::string(api) + ": reference count of a " +
                                kind_name(object->kind()) + " would go below zero",
                            loc);
            return;
        }
        if (object->refs_.compare_exchange_weak(refs, refs - 1, std::memory_order_acq_rel))
            break;
    }
    if (refs - 1 == 0)
        destroy(object);
}

void ObjectTree::destroy(Object* object) {
    if (object->destroy_ != nullptr)
        object->destroy_(object->handle());
    {
        std::lock_guard lock(mutex_);
        live_.erase(object);
    }
    delete object;
}

size_t ObjectTree::live_count() const {
    std::lock_guard lock(mutex_);
    return live_.size();
}

size_t ObjectTree::live_count_for_owner(uint64_t owner) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const Object* o : live_)
        if (o->owner_id_ == owner)
            ++n;
    return n;
}

std::vector<Object*> ObjectTree::live_objects_for_owner(uint64_t owner) const {
    std::lock_guard lock(mutex_);
    std::vector<Object*> out;
    for (const Object* o : live_)
        if (o->owner_id_ == owner)
            out.push_back(const_cast<Object*>(o));
    return out;
}

bool ObjectTree::is_live(const Object* o) const {
    std::lock_guard lock(mutex_);
    return live_.count(o) != 0;
}

bool check_size(const char* api, const char* structure, ULONG got, size_t expected,
                std::source_location loc) {
    if (got == expected)
        return true;
    verifier_report("size",
                    std::string(api) + ": " + structure + ".Size is " + std::to_string(got) +
                        ", expected " + std::to_string(expected),
                    loc);
    return false;
}

size_t live_object_count() { return ObjectTree::instance().live_count(); }
size_t live_object_count_for_owner(uint64_t owner_id) {
    return ObjectTree::instance().live_count_for_owner(owner_id);
}

} // namespace platform

// ---------------------------------------------------------------------------------------------
// Object API
// ---------------------------------------------------------------------------------------------
using namespace platform;

PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo) {
    Object* o = ObjectTree::instance().resolve(Handle, "WdfObjectGetTypedContextWorker");
    if (o == nullptr)
        return nullptr;
    void* c = o->context(TypeInfo);
    if (c == nullptr)
        verifier_report("context", std::string("WdfObjectGetTypedContextWorker: ") +
                                       kind_name(o->kind()) + " has no context " +
                                       (TypeInfo && TypeInfo->ContextName ? TypeInfo->ContextName
                                                                          : "(null)"));
    return c;
}

NTSTATUS WdfObjectAllocateContext(WDFOBJECT Handle, PWDF_OBJECT_ATTRIBUTES ContextAttributes,
                                  PVOID* Context) {
    if (auto f = fault_point("WdfObjectAllocateContext"))
        return *f;
    Object* o = ObjectTree::instance().resolve(Handle, "WdfObjectAllocateContext");
    if (o == nullptr || ContextAttributes == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (!check_size("WdfObjectAllocateContext", "WDF_OBJECT_ATTRIBUTES", ContextAttributes->Size,
                    sizeof(WDF_OBJECT_ATTRIBUTES)))
        return STATUS_INFO_LENGTH_MISMATCH;
    NTSTATUS status =
        o->add_context(ContextAttributes->ContextTypeInfo, ContextAttributes->ContextSizeOverride);
    if (NT_SUCCESS(status) && Context != nullptr)
        *Context = o->context(ContextAttributes->ContextTypeInfo);
    return status;
}

VOID WdfObjectDelete(WDFOBJECT Object) {
    platform::Object* o = ObjectTree::instance().resolve(Object, "WdfObjectDelete");
    if (o == nullptr)
        return;
    if (o->kind() == ObjectKind::Driver || o->kind() == ObjectKind::Device ||
        o->kind() == ObjectKind::UsbInterface || o->kind() == ObjectKind::UsbPipe) {
        // Driver and PnP device objects, and the interfaces and pipes of a USB device,
        // belong to the framework's life cycle.
        verifier_report("object", std::string("WdfObjectDelete: a ") + kind_name(o->kind()) +
                                      " cannot be deleted by the driver");
        return;
    }
    ObjectTree::instance().remove(o);
}

VOID WdfObjectReferenceActual(WDFOBJECT Handle, PVOID, LONG, PCHAR) {
    Object* o = ObjectTree::instance().resolve(Handle, "WdfObjectReferenceActual");
    if (o != nullptr)
        ObjectTree::instance().reference(o);
}

VOID WdfObjectDereferenceActual(WDFOBJECT Handle, PVOID, LONG, PCHAR) {
    Object* o = ObjectTree::instance().resolve(Handle, "WdfObjectDereferenceActual");
    if (o != nullptr)
        ObjectTree::instance().dereference(o, "WdfObjectDereferenceActual");
}
