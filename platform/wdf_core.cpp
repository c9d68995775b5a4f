// Collections, spin locks, memory objects and string objects.
#include "core.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform.h"

namespace platform {

void CollectionObject::on_delete() {
    std::vector<Object*> held;
    {
        std::lock_guard lock(mutex);
        held.swap(items);
    }
    for (Object* o : held)
        ObjectTree::instance().dereference(o, "WdfCollection (delete)");
}

void SpinLockObject::acquire() {
    std::thread::id self = std::this_thread::get_id();
    if (owner_.load(std::memory_order_acquire) == self) {
        // Acquiring a spin lock the thread already holds deadlocks on real hardware.
        verifier_report("spinlock", "WdfSpinLockAcquire: lock already held by this thread");
        return;
    }
    KIRQL old = current_irql();
    set_irql(DISPATCH_LEVEL);
    while (flag_.test_and_set(std::memory_order_acquire)) {
        while (flag_.test(std::memory_order_relaxed))
            std::this_thread::yield();
    }
    owner_.store(self, std::memory_order_release);
    saved_irql_ = old;
}

void SpinLockObject::release() {
    std::thread::id self = std::this_thread::get_id();
    if (owner_.load(std::memory_order_acquire) != self) {
        verifier_report("spinlock", "WdfSpinLockRelease: lock not held by this thread");
        return;
    }
    KIRQL restore = saved_irql_;
    owner_.store(std::thread::id{}, std::memory_order_release);
    flag_.clear(std::memory_order_release);
    set_irql(restore);
}

MemoryObject::MemoryObject(size_t size, ULONG tag, POOL_TYPE)
    : Object(ObjectKind::Memory), size_(size), tag_(tag) {
    owned_ = new (std::align_val_t{16}, std::nothrow) std::byte[size ? size : 1];
    if (owned_ != nullptr)
        std::fill_n(owned_, size ? size : 1, kFreshMemoryFill);
    buffer_ = owned_;
}

MemoryObject::MemoryObject(void* buffer, size_t size)
    : Object(ObjectKind::Memory), buffer_(buffer), size_(size) {}

MemoryObject::~MemoryObject() {
    if (owned_ != nullptr)
        ::operator delete[](owned_, std::align_val_t{16});
}

NTSTATUS create_memory_copy(const char* api, const void* data, size_t size,
                            PWDF_OBJECT_ATTRIBUTES attributes, Object* default_parent,
                            WDFMEMORY* memory) {
    auto object = std::make_unique<MemoryObject>(size, 0, NonPagedPool);
    if (object->buffer() == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (size)
        std::memcpy(object->buffer(), data, size);
    MemoryObject* raw = object.get();
    NTSTATUS status =
        ObjectTree::instance().insert(std::move(object), attributes, default_parent, api);
    if (NT_SUCCESS(status))
        *memory = reinterpret_cast<WDFMEMORY>(raw->handle());
    return status;
}

} // namespace platform

using namespace platform;

namespace {
template <class Handle, class T>
NTSTATUS insert_new(std::unique_ptr<T> object, PWDF_OBJECT_ATTRIBUTES attributes, const char* api,
                    Handle* out) {
    T* raw = object.get();
    NTSTATUS status = ObjectTree::instance().insert(std::move(object), attributes, nullptr, api);
    if (NT_SUCCESS(status))
        *out = reinterpret_cast<Handle>(raw->handle());
    return status;
}
} // namespace

// ---- Collections ------------------------------------------------------------------------------

NTSTATUS WdfCollectionCreate(PWDF_OBJECT_ATTRIBUTES CollectionAttributes,
                             WDFCOLLECTION* Collection) {
    if (Collection == nullptr)
        return STATUS_INVALID_PARAMETER;
    *Collection = nullptr;
    if (auto f = fault_point("WdfCollectionCreate"))
        return *f;
    return insert_new(std::make_unique<CollectionObject>(), CollectionAttributes,
                      "WdfCollectionCreate", Collection);
}

ULONG WdfCollectionGetCount(WDFCOLLECTION Collection) {
    auto* c = as<CollectionObject>(Collection, ObjectKind::Collection, "WdfCollectionGetCount");
    if (c == nullptr)
        return 0;
    std::lock_guard lock(c->mutex);
    return static_cast<ULONG>(c->items.size());
}

NTSTATUS WdfCollectionAdd(WDFCOLLECTION Collection, WDFOBJECT Object) {
    if (auto f = fault_point("WdfCollectionAdd"))
        return *f;
    auto* c = as<CollectionObject>(Collection, ObjectKind::Collection, "WdfCollectionAdd");
    platform::Object* item = ObjectTree::instance().resolve(Object, "WdfCollectionAdd");
    if (c == nullptr || item == nullptr)
        return STATUS_INVALID_PARAMETER;
    ObjectTree::instance().reference(item);
    std::lock_guard lock(c->mutex);
    c->items.push_back(item);
    return STATUS_SUCCESS;
}

VOID WdfCollectionRemove(WDFCOLLECTION Collection, WDFOBJECT Item) {
    auto* c = as<CollectionObject>(Collection, ObjectKind::Collection, "WdfCollectionRemove");
    if (c == nullptr)
        return;
    platform::Object* found = nullptr;
    {
        std::lock_guard lock(c->mutex);
        auto it = std::find(c->items.begin(), c->items.end(), static_cast<platform::Object*>(Item));
        if (it != c->items.end()) {
            found = *it;
            c->items.erase(it);
        }
    }
    if (found == nullptr) {
        verifier_report("collection", "WdfCollectionRemove: item is not in the collection");
        return;
    }
    ObjectTree::instance().dereference(found, "WdfCollectionRemove");
}

VOID WdfCollectionRemoveItem(WDFCOLLECTION Collection, ULONG Index) {
    auto* c = as<CollectionObject>(Collection, ObjectKind::Collection, "WdfCollectionRemoveItem");
    if (c == nullptr)
        return;
    platform::Object* found = nullptr;
    {
        std::lock_guard lock(c->mutex);
        if (Index < c->items.size()) {
            found = c->items[Index];
            c->items.erase(c->items.begin() + Index);
        }
    }
    if (found == nullptr) {
        verifier_report("collection", "WdfCollectionRemoveItem: index out of range");
        return;
    }
    ObjectTree::instance().dereference(found, "WdfCollectionRemoveItem");
}

WDFOBJECT WdfCollectionGetItem(WDFCOLLECTION Collection, ULONG Index) {
    auto* c = as<CollectionObject>(Collection, ObjectKind::Collection, "WdfCollectionGetItem");
    if (c == nullptr)
        return nullptr;
    std::lock_guard lock(c->mutex);
    return Index < c->items.size() ? c->items[Index]->handle() : nullptr;
}

WDFOBJECT WdfCollectionGetFirstItem(WDFCOLLECTION Collection) {
    return WdfCollectionGetItem(Collection, 0);
}

WDFOBJECT WdfCollectionGetLastItem(WDFCOLLECTION Collection) {
    auto* c = as<CollectionObject>(Collection, ObjectKind::Collection, "WdfCollectionGetLastItem");
    if (c == nullptr)
        return nullptr;
    std::lock_guard lock(c->mutex);
    return c->items.empty() ? nullptr : c->items.back()->handle();
}

// ---- Spin locks -------------------------------------------------------------------------------

NTSTATUS WdfSpinLockCreate(PWDF_OBJECT_ATTRIBUTES SpinLockAttributes, WDFSPINLOCK* SpinLock) {
    if (SpinLock == nullptr)
        return STATUS_INVALID_PARAMETER;
    *SpinLock = nullptr;
    if (auto f = fault_point("WdfSpinLockCreate"))
        return *f;
    return insert_new(std::make_unique<SpinLockObject>(), SpinLockAttributes, "WdfSpinLockCreate",
                      SpinLock);
}

// The handle is the driver's capability; the lock behind it is the object's own (the analysis
// cannot follow the handle to it).
VOID WdfSpinLockAcquire(WDFSPINLOCK SpinLock) KX_NO_THREAD_SAFETY_ANALYSIS {
    auto* l = as<SpinLockObject>(SpinLock, ObjectKind::SpinLock, "WdfSpinLockAcquire");
    if (l != nullptr)
        l->acquire();
}

VOID WdfSpinLockRelease(WDFSPINLOCK SpinLock) KX_NO_THREAD_SAFETY_ANALYSIS {
    auto* l = as<SpinLockObject>(SpinLock, ObjectKind::SpinLock, "WdfSpinLockRelease");
    if (l != nullptr)
        l->release();
}

// ---- Memory -----------------------------------------------------------------------------------

NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES Attributes, POOL_TYPE PoolType, ULONG PoolTag,
                         size_t BufferSize, WDFMEMORY* Memory, PVOID* Buffer) {
    if (Memory == nullptr)
        return STATUS_INVALID_PARAMETER;
    *Memory = nullptr;
    if (Buffer != nullptr)
        *Buffer = nullptr;
    if (auto f = fault_point("WdfMemoryCreate"))
        return *f;
    if (BufferSize == 0)
        return STATUS_INVALID_PARAMETER;
    if (PoolType == PagedPool && !require_passive("WdfMemoryCreate (paged pool)"))
        return STATUS_INVALID_DEVICE_STATE;
    auto object = std::make_unique<MemoryObject>(BufferSize, PoolTag, PoolType);
    if (object->buffer() == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    void* buffer = object->buffer();
    NTSTATUS status = insert_new(std::move(object), Attributes, "WdfMemoryCreate", Memory);
    if (NT_SUCCESS(status) && Buffer != nullptr)
        *Buffer = buffer;
    return status;
}

NTSTATUS WdfMemoryCreatePreallocated(PWDF_OBJECT_ATTRIBUTES Attributes, PVOID Buffer,
                                     size_t BufferSize, WDFMEMORY* Memory) {
    if (Memory == nullptr)
        return STATUS_INVALID_PARAMETER;
    *Memory = nullptr;
    if (auto f = fault_point("WdfMemoryCreatePreallocated"))
        return *f;
    if (Buffer == nullptr || BufferSize == 0)
        return STATUS_INVALID_PARAMETER;
    return insert_new(std::make_unique<MemoryObject>(Buffer, BufferSize), Attributes,
                      "WdfMemoryCreatePreallocated", Memory);
}

NTSTATUS WdfMemoryAssignBuffer(WDFMEMORY Memory, PVOID Buffer, size_t BufferSize) {
    auto* m = as<MemoryObject>(Memory, ObjectKind::Memory, "WdfMemoryAssignBuffer");
    if (m == nullptr || Buffer == nullptr || BufferSize == 0)
        return STATUS_INVALID_PARAMETER;
    if (!m->preallocated()) {
        // Only a memory object that describes a caller's buffer can be re-pointed.
        verifier_report("memory", "WdfMemoryAssignBuffer on a memory object with its own buffer");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (m->outstanding_io.load(std::memory_order_acquire) != 0) {
        // The lower driver is reading or writing the old buffer right now.
        verifier_report("memory",
                        "WdfMemoryAssignBuffer on a memory object an outstanding request uses");
        return STATUS_INVALID_DEVICE_STATE;
    }
    m->assign(Buffer, BufferSize);
    return STATUS_SUCCESS;
}

PVOID WdfMemoryGetBuffer(WDFMEMORY Memory, size_t* BufferSize) {
    auto* m = as<MemoryObject>(Memory, ObjectKind::Memory, "WdfMemoryGetBuffer");
    if (m == nullptr) {
        if (BufferSize)
            *BufferSize = 0;
        return nullptr;
    }
    if (BufferSize)
        *BufferSize = m->size();
    return m->buffer();
}

// ---- Strings ----------------------------------------------------------------------------------

NTSTATUS WdfStringCreate(PCUNICODE_STRING UnicodeString, PWDF_OBJECT_ATTRIBUTES StringAttributes,
                         WDFSTRING* String) {
    if (String == nullptr)
        return STATUS_INVALID_PARAMETER;
    *String = nullptr;
    if (auto f = fault_point("WdfStringCreate"))
        return *f;
    auto object = std::make_unique<StringObject>();
    if (UnicodeString != nullptr && UnicodeString->Buffer != nullptr)
        object->set(std::u16string(UnicodeString->Buffer, UnicodeString->Length / sizeof(WCHAR)));
    return insert_new(std::move(object), StringAttributes, "WdfStringCreate", String);
}

VOID WdfStringGetUnicodeString(WDFSTRING String, PUNICODE_STRING UnicodeString) {
    auto* s = as<StringObject>(String, ObjectKind::String, "WdfStringGetUnicodeString");
    if (s == nullptr || UnicodeString == nullptr)
        return;
    // The text is kept NUL-terminated so that callers may treat the buffer as a C string.
    std::u16string& text = s->text();
    UnicodeString->Buffer = text.data();
    UnicodeString->Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    UnicodeString->MaximumLength = static_cast<USHORT>((text.size() + 1) * sizeof(WCHAR));
}
