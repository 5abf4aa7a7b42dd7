#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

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
    for (const SearchVariant v : {SearchVariant::kAvx2, SearchVariant::kAvx2Rare}) {
        if (KernelsOf(v))
            EXPECT_EQ(CanRun(v), __builtin_cpu_supports("avx2") != 0);
        else
            EXPECT_FALSE(CanRun(v));  // a build without the AVX2 loops
    }
}

// A pair scan's hits, as its kernel gives them into a sink with room for all: each start once,
// in order, whichever step of a loop (the rare byte's first steps overlap) it falls in, and
// where the rare byte's scan gives way to the pairs loop.
TEST(SearchKernels, APairScanGivesEachHitOnceInOrder) {
    const std::string pattern = "xBU";
    const Pattern one{pattern, 0};
    std::mt19937 rng(5);
    for (const SearchVariant v : SearchVariants()) {
        const SearchKernels* kernels = KernelsOf(v);
        if (!kernels || v == SearchVariant::kAutomaton) continue;
        SCOPED_TRACE(std::string(NameOf(v)));
        for (int round = 0; round < 2000; ++round) {
            // Every other text full of the rare byte, long enough that its scan gives way.
            std::string text(rng() % (round % 2 ? 3000 : 700), 'x');
            if (round % 2)
                for (char& c : text) c = "xB"[rng() % 2];
            for (int i = 0, n = static_cast<int>(rng() % (round % 2 ? 200 : 12));
                 i < n && text.size() > 3; ++i)
                text.replace(rng() % (text.size() - 2), 3, pattern);
            const std::size_t from = rng() % (text.size() + 1);
            std::vector<std::size_t> want;
            for (std::size_t at = text.find(pattern, from); at != std::string::npos;
                 at = text.find(pattern, at + 1))
                want.push_back(at);
            if (text.size() < pattern.size()) continue;
            for (const bool rare : {false, true}) {
                const PairScan scan{1, 2, 'B', 'U', text.size() - pattern.size(), {&one, 1}, rare};
                std::vector<Hit> hits(want.size() + 1);
                HitSink sink{hits.data(), hits.size()};
                kernels->pairs(scan, text.data(), text.size(), from, sink);
                std::vector<std::size_t> got;
                for (std::size_t i = 0; i < sink.n; ++i) got.push_back(hits[i].at);
                ASSERT_EQ(got, want) << "from " << from << ", size " << text.size();
                // The rare byte one in two: its scan gives way within its first 2,000 bytes;
                // a few in 700: never.
                if (v == SearchVariant::kAvx2Rare && rare && round % 2 &&
                    text.size() - from > 2000) {
                    EXPECT_TRUE(sink.gaveWay) << "from " << from << ", size " << text.size();
                }
                if (round % 2 == 0) {
                    EXPECT_FALSE(sink.gaveWay) << "from " << from << ", size " << text.size();
                }
            }
        }
    }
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
        for (const SearchVariant v : {SearchVariant::kAvx2, SearchVariant::kAvx2Rare})
            EXPECT_EQ(CanRun(v), c.avx2 && KernelsOf(v));
    }
}

}  // namespace
}  // namespace tagsmith
