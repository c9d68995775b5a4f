// Handle validation from many threads: each iteration resolves the handle of a live object
// through the framework's public path (a typed-context look-up), on an object of the thread's
// own. The handle table takes no lock, so CPU time per call with 8 threads should stay close
// to that with 1.
#include <benchmark/benchmark.h>

#include "wdf.h"

namespace {

struct LookupItem {
    int n;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(LookupItem, get_lookup_item)

void BM_HandleLookup(benchmark::State& state) {
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, LookupItem);
    WDFCOLLECTION own = nullptr;
    if (!NT_SUCCESS(WdfCollectionCreate(&a, &own))) {
        state.SkipWithError("WdfCollectionCreate");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(get_lookup_item(own));
    WdfObjectDelete(own);
}
BENCHMARK(BM_HandleLookup)->Threads(1)->Threads(8);

} // namespace
