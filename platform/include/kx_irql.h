// Execution-level contracts as checks: the first statement of a routine states the highest IRQL
// it may be entered at, and the platform's verifier reports an entry above it ("irql").
//   KX_IRQL_REQUIRES_MAX(DISPATCH_LEVEL);  entered at DISPATCH_LEVEL or below
//   KX_IRQL_REQUIRES_PASSIVE();            PASSIVE_LEVEL only
//   PAGED_CODE();                          pageable: at APC_LEVEL or below (the kernel asserts
//                                          above it)
// Each checks the level only where it runs, at entry; a later raise is the spin locks' and the
// callbacks' own checks to catch.
#pragma once

#include <source_location>

#include "ntkernel.h"

// Reports a verifier "irql" violation naming routine when the calling thread runs above
// max_irql; what says which contract it was ("PASSIVE_LEVEL only", ...). The report points at
// the routine's own check (loc).
VOID KxIrqlCheckEntry(KIRQL max_irql, PCSTR routine, PCSTR what,
                      std::source_location loc = std::source_location::current());

#define KX_IRQL_REQUIRES_MAX(level) KxIrqlCheckEntry((level), __func__, "up to " #level)
#define KX_IRQL_REQUIRES_PASSIVE() KxIrqlCheckEntry(PASSIVE_LEVEL, __func__, "PASSIVE_LEVEL only")
#define PAGED_CODE() KxIrqlCheckEntry(APC_LEVEL, __func__, "pageable code")
