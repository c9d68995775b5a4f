// The framework object model: a tree of objects, each with a parent, typed contexts, a
// cleanup and a destroy callback, and a reference count. Deleting an object deletes its
// children first; an object's memory (and its contexts) lives until its last reference goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <unordered_set>
#include <vector>

#include "wdf.h"

namespace platform {

enum class ObjectKind : uint8_t {
    Driver,
    Device,
    Collection,
    SpinLock,
    Memory,
    String,
    Key,
    ChildList,
    Request,
    IoTarget,
    UsbDevice,
    UsbInterface,
    UsbPipe,
};
const char* kind_name(ObjectKind kind);

class Object {
public:
    explicit Object(ObjectKind kind) : kind_(kind) {}
    virtual ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    ObjectKind kind() const { return kind_; }
    Object* parent() const { return parent_; }
    WDFOBJECT handle() { return static_cast<WDFOBJECT>(this); }
    bool deleted() const { return deleted_.load(std::memory_order_acquire); }
    uint64_t owner_id() const { return owner_id_; }
    // The id of the device node whose objects this object counts among (0: the driver's).
    void set_owner_id(uint64_t id) { owner_id_ = id; }

    void* context(PCWDF_OBJECT_CONTEXT_TYPE_INFO info) const;
    NTSTATUS add_context(PCWDF_OBJECT_CONTEXT_TYPE_INFO info, size_t size_override);

    // Runs when the object is being deleted, before its cleanup callback (children first).
    // Subclasses release what they hold here (a collection its items' references).
    virtual void on_delete() {}

private:
    friend class ObjectTree;
    struct Context {
        PCWDF_OBJECT_CONTEXT_TYPE_INFO info;
        std::unique_ptr<std::byte[]> memory;
    };

    ObjectKind kind_;
    Object* parent_ = nullptr;
    std::vector<Object*> children_;
    std::vector<Context> contexts_;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup_ = nullptr;
    PFN_WDF_OBJECT_CONTEXT_DESTROY destroy_ = nullptr;
    std::atomic<LONG> refs_{1};
    std::atomic<bool> deleted_{false};
    uint64_t owner_id_ = 0;
};

// The one tree of all framework objects, and the table of valid handles.
class ObjectTree {
public:
    static ObjectTree& instance();

    // Validates the attributes (Size, parent) and links a new object under its parent:
    // attributes' ParentObject when given, else default_parent (may be null for the driver).
    // On failure the object is destroyed and the status returned.
    NTSTATUS insert(std::unique_ptr<Object> object, const WDF_OBJECT_ATTRIBUTES* attributes,
                    Object* default_parent, const char* api);

    // Looks a handle up; a handle the table does not know, or of another kind, is a verifier
    // violation and answers null.
    Object* resolve(WDFOBJECT handle, const char* api,
                    std::source_location loc = std::source_location::current());
    template <class T>
    T* resolve_as(WDFOBJECT handle, ObjectKind kind, const char* api,
                  std::source_location loc = std::source_location::current()) {
        Object* o = resolve(handle, api, loc);
        if (o == nullptr)
            return nullptr;
        if (o->kind() != kind) {
            report_kind_mismatch(o, kind, api, loc);
            return nullptr;
        }
        return static_cast<T*>(o);
    }

    // Deletes the object and its subtree: on_delete and cleanup callbacks children first, then
    // each object's creation reference goes.
    void remove(Object* object);
    void reference(Object* object);
    void dereference(Object* object, const char* api,
                     std::source_location loc = std::source_location::current());

    // The parent of objects created without one (the framework driver object), or null.
    void set_default_parent(Object* parent) { default_parent_.store(parent); }

    size_t live_count() const;
    size_t live_count_for_owner(uint64_t owner) const;
    std::vector<Object*> live_objects_for_owner(uint64_t owner) const;
    bool is_live(const Object* o) const;

private:
    void destroy(Object* object);
    void report_kind_mismatch(Object* o, ObjectKind expected, const char* api,
                              std::source_location loc);

    mutable std::mutex mutex_;
    std::atomic<Object*> default_parent_{nullptr};
    std::unordered_set<const Object*> live_;
};

// Checks a framework structure's Size member the way the framework does: a mismatch is
// refused (STATUS_INFO_LENGTH_MISMATCH) and reported to the verifier.
bool check_size(const char* api, const char* structure, ULONG got, size_t expected,
                std::source_location loc = std::source_location::current());

// Convenience: resolve with the expected kind; null on any problem (already reported).
template <class T>
T* as(WDFOBJECT handle, ObjectKind kind, const char* api,
      std::source_location loc = std::source_location::current()) {
    return ObjectTree::instance().resolve_as<T>(handle, kind, api, loc);
}

} // namespace platform
