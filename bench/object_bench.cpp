// The framework calls on the request pools' hot path: a spin lock round trip, a collection's
// take-first / append (the free→busy move), and a typed-context look-up.
#include <benchmark/benchmark.h>

#include "platform/platform.h"
#include "wdf.h"

namespace {

struct PoolItem {
    int n;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(PoolItem, get_pool_item)

void BM_SpinLockRoundTrip(benchmark::State& state) {
    WDFSPINLOCK lock = nullptr;
    if (!NT_SUCCESS(WdfSpinLockCreate(nullptr, &lock)))
        state.SkipWithError("WdfSpinLockCreate");
    for (auto _ : state) {
        WdfSpinLockAcquire(lock);
        WdfSpinLockRelease(lock);
    }
    WdfObjectDelete(lock);
}
BENCHMARK(BM_SpinLockRoundTrip);

// Each thread works on a lock of its own: what remains shared is the framework's handle
// table, so this measures how well handle validation scales.
void BM_SpinLockRoundTripPerThreadLock(benchmark::State& state) {
    WDFSPINLOCK lock = nullptr;
    if (!NT_SUCCESS(WdfSpinLockCreate(nullptr, &lock)))
        state.SkipWithError("WdfSpinLockCreate");
    for (auto _ : state) {
        WdfSpinLockAcquire(lock);
        WdfSpinLockRelease(lock);
    }
    WdfObjectDelete(lock);
}
BENCHMARK(BM_SpinLockRoundTripPerThreadLock)->Threads(1)->Threads(4)->UseRealTime();

void BM_CollectionMoveFirstToOther(benchmark::State& state) {
    WDFCOLLECTION from = nullptr, to = nullptr;
    (void)WdfCollectionCreate(nullptr, &from);
    (void)WdfCollectionCreate(nullptr, &to);
    std::vector<WDFMEMORY> items(static_cast<size_t>(state.range(0)));
    for (auto& m : items) {
        (void)WdfMemoryCreate(nullptr, NonPagedPool, 0, 64, &m, nullptr);
        (void)WdfCollectionAdd(from, m);
    }
    for (auto _ : state) {
        WDFOBJECT item = WdfCollectionGetFirstItem(from);
        WdfObjectReference(item);
        WdfCollectionRemoveItem(from, 0);
        (void)WdfCollectionAdd(to, item);
        WdfObjectDereference(item);
        std::swap(from, to);
        if (WdfCollectionGetCount(from) == 0)
            std::swap(from, to);
    }
    WdfObjectDelete(from);
    WdfObjectDelete(to);
    for (auto& m : items)
        WdfObjectDelete(m);
}
BENCHMARK(BM_CollectionMoveFirstToOther)->Arg(8)->Arg(64);

void BM_TypedContextLookup(benchmark::State& state) {
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, PoolItem);
    WDFCOLLECTION c = nullptr;
    (void)WdfCollectionCreate(&a, &c);
    for (auto _ : state)
        benchmark::DoNotOptimize(get_pool_item(c));
    WdfObjectDelete(c);
}
BENCHMARK(BM_TypedContextLookup);

} // namespace
