#include "search/kernels.h"

namespace tagsmith {

bool CanRun(SearchVariant v) {
    return v == SearchVariant::kPortable;
}

void UseCpuFeatures(bool, bool, bool) {}  // no vector loops to choose among

const SearchKernels* KernelsOf(SearchVariant) {
    return nullptr;
}

}  // namespace tagsmith
