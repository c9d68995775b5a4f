// The entry checks behind platform/include/kx_irql.h.
#include "kx_irql.h"

#include <string>

#include "platform.h"

VOID KxIrqlCheckEntry(KIRQL max_irql, PCSTR routine, PCSTR what, std::source_location loc) {
    const KIRQL irql = platform::current_irql();
    if (irql <= max_irql)
        return;
    platform::verifier_report(
        "irql",
        std::string(routine) + " entered at IRQL " + std::to_string(irql) + " (" + what + ")", loc);
}
