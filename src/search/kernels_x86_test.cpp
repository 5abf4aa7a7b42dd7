#include <gtest/gtest.h>

#include "search/kernels.h"
#include "search/search.h"

namespace tagsmith {
namespace {

// The search asks the CPU itself; the compiler's runtime answers the same questions its own way.
// A variant taken that the CPU cannot run would end the run on an illegal instruction, and one
// refused would leave the fast code unused.
TEST(SearchKernels, RunWhatTheCpuRunsAndNothingElse) {
    EXPECT_TRUE(CanRun(SearchVariant::kPortable));
    EXPECT_EQ(CanRun(SearchVariant::kSse2), __builtin_cpu_supports("sse2") != 0);
    EXPECT_EQ(CanRun(SearchVariant::kSsse3), __builtin_cpu_supports("ssse3") != 0);
    for (const SearchVariant v : {SearchVariant::kAvx2, SearchVariant::kAvx2Rare}) {
        if (KernelsOf(v))
            EXPECT_EQ(CanRun(v), __builtin_cpu_supports("avx2") != 0);
        else
            EXPECT_FALSE(CanRun(v));  // a build without the AVX2 loops
    }
}

}  // namespace
}  // namespace tagsmith
