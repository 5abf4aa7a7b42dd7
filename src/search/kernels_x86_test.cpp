#include <gtest/gtest.h>

#include "platform/host.h"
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
    if (KernelsOf(SearchVariant::kAvx2))
        EXPECT_EQ(CanRun(SearchVariant::kAvx2), __builtin_cpu_supports("avx2") != 0);
    else
        EXPECT_FALSE(CanRun(SearchVariant::kAvx2));  // a build without the AVX2 loops
}

// Where the C runtime tells what the CPU lets run, it tells what the CPU says.
TEST(SearchKernels, TheCRuntimesWordIsTheCpus) {
    const auto found = host::CpuFeaturesFound();
    if (!found) GTEST_SKIP() << "this C runtime does not tell";
    EXPECT_EQ(found->sse2, __builtin_cpu_supports("sse2") != 0);
    EXPECT_EQ(found->ssse3, __builtin_cpu_supports("ssse3") != 0);
    EXPECT_EQ(found->avx2, __builtin_cpu_supports("avx2") != 0);
}

// The word given is taken instead of the CPU's: a feature it leaves out is not run, even where
// the CPU has it.
TEST(SearchKernels, TheWordGivenIsTakenForTheCpus) {
    const bool sse2 = CanRun(SearchVariant::kSse2), ssse3 = CanRun(SearchVariant::kSsse3),
               avx2 = CanRun(SearchVariant::kAvx2);
    struct Case {
        bool sse2, ssse3, avx2;
    };
    for (const Case c : {Case{true, false, false}, Case{true, true, false},
                         Case{false, false, false}, Case{sse2, ssse3, avx2}}) {
        UseCpuFeatures(c.sse2, c.ssse3, c.avx2);
        EXPECT_EQ(CanRun(SearchVariant::kSse2), c.sse2);
        EXPECT_EQ(CanRun(SearchVariant::kSsse3), c.ssse3);
        EXPECT_EQ(CanRun(SearchVariant::kAvx2), c.avx2 && KernelsOf(SearchVariant::kAvx2));
    }
}

}  // namespace
}  // namespace tagsmith
