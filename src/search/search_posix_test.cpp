// The searches' tails against the end of mapped memory: a text that ends at a page boundary,
// followed by a page that may not be read, so that a vector loop reading a byte past the text
// ends the test at once, on every variant, rather than only under a sanitizer.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "search/search.h"
#include "test_util.h"

namespace tagsmith {
namespace {

// Two pages, the second unreadable: Place puts a text's last byte right before it.
class GuardedPage {
  public:
    GuardedPage() : m_nPage(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {
        void* p = ::mmap(nullptr, 2 * m_nPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                         -1, 0);
        if (p == MAP_FAILED) return;
        m_pBase = static_cast<char*>(p);
        if (::mprotect(m_pBase + m_nPage, m_nPage, PROT_NONE) != 0) {
            ::munmap(m_pBase, 2 * m_nPage);
            m_pBase = nullptr;
        }
    }
    ~GuardedPage() {
        if (m_pBase) ::munmap(m_pBase, 2 * m_nPage);
    }
    GuardedPage(const GuardedPage&) = delete;
    GuardedPage& operator=(const GuardedPage&) = delete;

    bool Ready() const { return m_pBase != nullptr; }
    std::size_t Size() const { return m_nPage; }
    std::string_view Place(std::string_view text) {
        char* at = m_pBase + m_nPage - text.size();
        std::memcpy(at, text.data(), text.size());
        return {at, text.size()};
    }

  private:
    std::size_t m_nPage;
    char* m_pBase = nullptr;
};

// Every hit of the set in text, from its start, by the set and by std::string_view::find.
void ExpectSameHits(const std::vector<std::string>& patterns, std::string_view text, char watch) {
    const std::vector<std::string_view> views(patterns.begin(), patterns.end());
    PatternSet set(views);
    if (watch) set.Watch(watch);
    set.Reset();
    for (std::size_t from = 0; from <= text.size();) {
        std::size_t want = std::string_view::npos, id = 0;
        for (std::size_t i = 0; i < patterns.size(); ++i)
            if (const std::size_t at = text.find(patterns[i], from); at < want) want = at, id = i;
        const PatternSet::Hit hit = set.Next(text, from);
        ASSERT_EQ(hit.at, want) << "from " << from;
        if (want == std::string_view::npos) return;
        EXPECT_EQ(hit.id, id) << "at " << want;
        from = want + 1;
    }
}

TEST(SearchAtAPageEnd, NoVariantReadsPastTheText) {
    GuardedPage page;
    if (!page.Ready()) GTEST_SKIP() << "no memory to map with a guard page";
    // One pattern, a pair of patterns, a group, and many (the one-pass filter where the CPU has
    // it), their bytes near the end or not at all.
    const std::vector<std::vector<std::string>> sets = {
        {"B"},
        {"Build:"},
        {"xy", "zq"},
        {"define VERSION_MAJOR ", "define VERSION_MINOR "},
        {"Build:", "Stamp", "Version", "abc", "zzz", "#define", "qwe", "rty", "uio", "asd"},
    };
    test::ForEachSearchVariant([&] {
        for (std::size_t length = 0; length <= 300; ++length) {
            for (const auto& patterns : sets) {
                // No byte of any pattern: every scan runs to the very end.
                const std::string_view clean = page.Place(std::string(length, '.'));
                SCOPED_TRACE("length " + std::to_string(length) + ", first pattern " + patterns[0]);
                EXPECT_EQ(FindByte(clean, 'B'), std::string_view::npos);
                EXPECT_EQ(FindText(clean, patterns[0]), std::string_view::npos);
                EXPECT_EQ(Needle(patterns[0]).FindIn(clean), std::string_view::npos);
                ExpectSameHits(patterns, clean, 0);
                ExpectSameHits(patterns, clean, '\n');
                // A pattern that ends the text, and one cut short by the end.
                std::string ending(length, '.');
                const std::string& last = patterns.back();
                if (last.size() <= length) ending.replace(length - last.size(), last.size(), last);
                ExpectSameHits(patterns, page.Place(ending), '\r');
                std::string cut(length, '.');
                const std::size_t part = std::min(length, last.size() - 1);
                cut.replace(length - part, part, last.substr(0, part));
                ExpectSameHits(patterns, page.Place(cut), 0);
                EXPECT_EQ(FindText(page.Place(cut), last), std::string_view::npos);
            }
        }
    });
}

}  // namespace
}  // namespace tagsmith
