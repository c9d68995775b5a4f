// Heap allocations made by the whole benchmark program so far: the one replacement of the
// global operator new and delete (alloc_counter.cpp) counts them for every benchmark.
#pragma once

#include <cstdint>

namespace bench {
uint64_t allocations();
} // namespace bench
