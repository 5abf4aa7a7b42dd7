/*
 * Admits only the portable variant; null kernels send searches to plain loops.
 */
#include "search/kernels.h"

namespace tagsmith {

bool CanRun(SearchVariant v) {
    return v == SearchVariant::kPortable;
}

const SearchKernels* KernelsOf(SearchVariant) {
    return nullptr;
}

}  // namespace tagsmith
