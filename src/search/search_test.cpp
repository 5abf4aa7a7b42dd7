#include "search/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "test_util.h"

namespace tagsmith {
namespace {

// Position of the first occurrence of needle in text at or after from, or npos, by a Needle made
// for the one search.
std::size_t FindText(std::string_view text, std::string_view needle, std::size_t from = 0) {
    return Needle(needle).FindIn(text, from);
}

// The vectorised search against std::string::find, over lengths that put hits and near misses in
// every position of the 64-byte steps and in the tail after them.
TEST(FindText, AgreesWithStringFind) {
    test::ForEachSearchVariant([] {
        std::mt19937 rng(7);
        const std::string alphabet = "aAbB -\r\n\xC3\xA9{";
        for (int round = 0; round < 20000; ++round) {
            std::string text(rng() % 200, ' ');
            for (char& c : text) c = alphabet[rng() % alphabet.size()];
            std::string needle(1 + rng() % 6, ' ');
            for (char& c : needle) c = alphabet[rng() % alphabet.size()];
            if (rng() % 2 && text.size() >= needle.size())  // plant a hit now and then
                text.replace(rng() % (text.size() - needle.size() + 1), needle.size(), needle);
            const std::size_t from = text.empty() ? 0 : rng() % (text.size() + 1);
            ASSERT_EQ(FindText(text, needle, from), text.find(needle, from))
                << "text '" << text << "' needle '" << needle << "' from " << from;
        }
    });
}

// What PatternSet must find, by std::string::find over every pattern: the earliest position,
// and the lowest number among the patterns that start there.
PatternSet::Hit ExpectedHit(const std::vector<std::string>& patterns, const std::string& text,
                            std::size_t from) {
    PatternSet::Hit want{std::string::npos, std::string::npos};
    for (std::size_t id = 0; id < patterns.size(); ++id) {
        const std::size_t at =
            patterns[id].empty() ? std::string::npos : text.find(patterns[id], from);
        if (at < want.at) want = {at, id};
    }
    return want;
}

void ExpectSameHit(PatternSet& set, const std::vector<std::string>& patterns,
                   const std::string& text, std::size_t from) {
    const PatternSet::Hit want = ExpectedHit(patterns, text, from);
    const PatternSet::Hit got = set.Next(text, from);
    ASSERT_EQ(got.at, want.at) << "text '" << text << "' from " << from;
    if (want.at != std::string::npos) {
        ASSERT_EQ(got.id, want.id) << "text '" << text << "'";
    }
}

// Random patterns from a small alphabet against random texts, at every step of a walk through
// the text, with every search variant.
void CheckPatternSet(
    unsigned seed, const std::string& alphabet,
    const std::function<std::string(std::mt19937&, const std::function<std::string(std::size_t)>&)>&
        makePattern,
    int minPatterns, int extraPatterns) {
    test::ForEachSearchVariant([&] {
        std::mt19937 rng(seed);
        auto random = [&](std::size_t len) {
            std::string s(len, ' ');
            for (char& c : s) c = alphabet[rng() % alphabet.size()];
            return s;
        };
        for (int round = 0; round < 3000; ++round) {
            std::vector<std::string> owned;
            for (int i = 0, n = minPatterns + static_cast<int>(rng() % extraPatterns); i < n; ++i)
                owned.push_back(makePattern(rng, random));
            PatternSet set(std::vector<std::string_view>(owned.begin(), owned.end()));
            const std::string text = random(rng() % 300);
            std::size_t from = 0;
            for (int step = 0; step < 6 && from <= text.size(); ++step) {
                ExpectSameHit(set, owned, text, from);
                if (::testing::Test::HasFatalFailure()) return;
                const std::size_t at = ExpectedHit(owned, text, from).at;
                if (at == std::string::npos) break;
                from = at + 1 + rng() % 3;
            }
        }
    });
}

// Patterns that share anchors are searched together; the earliest hit of any of them must come
// back, whichever group it is in.
TEST(PatternSet, FindsTheEarliestOccurrenceOfAnyPattern) {
    CheckPatternSet(
        11, "AB:_ x0",
        [](std::mt19937& rng, const auto& random) {
            return rng() % 3 ? "AB_" + random(rng() % 3) + ":" : random(1 + rng() % 3);
        },
        1, 5);
}

// Many patterns of three bytes or more take the one-pass filter on CPUs that have it.
TEST(PatternSet, ManyPatternsInOnePass) {
    CheckPatternSet(
        5, "AaBb:\" \x80\xFF",
        [](std::mt19937& rng, const auto& random) { return random(3 + rng() % 4); }, 3, 20);
}

// Patterns of one group (same anchor bytes at the same places) but of different lengths: the
// group must scan as far as its shortest pattern allows, whichever comes first.
TEST(PatternSet, AGroupOfPatternsOfDifferentLengths) {
    struct Case {
        std::vector<std::string> patterns;
        std::string text;
    };
    const Case cases[] = {
        {{"ab", "abcd"}, "ab"},          {{"abcd", "ab"}, "ab"},
        {{"ab", "abcd"}, "zzab"},        {{"ab", "abcd"}, "xabcd"},
        {{"abcd", "ab"}, "xabcd"},       {{"abcd", "ab", "abc"}, std::string(70, 'z') + "ab"},
        {{"Xab", "Xa", "Xabc"}, "Xabc"}, {{"ab", "ab"}, "ab"},
    };
    test::ForEachSearchVariant([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE("text '" + c.text + "'");
            PatternSet set(std::vector<std::string_view>(c.patterns.begin(), c.patterns.end()));
            ExpectSameHit(set, c.patterns, c.text, 0);
        }
    });
}

// Hits on line after line are found ahead, many per scan: walking them one by one, in small and
// in large steps, must meet each of them, past the point where a scan's room runs out and the
// scan goes on from where it stopped.
TEST(PatternSet, WalksThroughThousandsOfHits) {
    struct Case {
        const char* what;
        std::vector<std::string> patterns;
    };
    const Case cases[] = {
        {"one group", {"Build: "}},
        {"two groups", {"Build: ", "xy"}},
        {"the one-pass filter", {"Build: ", "Version: ", "Stamp ", "Tag: "}},
    };
    test::ForEachSearchVariant([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            std::mt19937 rng(17);
            std::string text;
            while (text.size() < 20000) {
                text += std::string(rng() % 8, 'a') + c.patterns[rng() % c.patterns.size()];
                if (rng() % 4 == 0) text += "xy";
                text += "\n";
            }
            for (const std::size_t step : {std::size_t{1}, std::size_t{50}, std::size_t{3000}}) {
                PatternSet set(std::vector<std::string_view>(c.patterns.begin(), c.patterns.end()));
                std::size_t walked = 0;
                for (std::size_t from = 0; from <= text.size(); from += step) {
                    ExpectSameHit(set, c.patterns, text, from);
                    if (::testing::Test::HasFatalFailure()) return;
                    const std::size_t at = ExpectedHit(c.patterns, text, from).at;
                    if (at == std::string::npos) break;
                    if (step == 1) from = at;  // on to the hit after it
                    ++walked;
                }
                if (step == 1) {
                    EXPECT_GT(walked, 1000u);
                }
            }
        }
    });
}

// Sets of many patterns (the automaton's, in every variant): varied ones, ones that share their
// first bytes, and runs of one byte that overlap everywhere. Next and NextStart find the
// earliest hit and the lowest number there; LowestIn the lowest number of the patterns wholly
// in a stretch.
TEST(PatternSet, ManyPatternsFoundAsFewAre) {
    CheckPatternSet(
        31, "abcd", [](std::mt19937& rng, const auto& random) { return random(3 + rng() % 5); },
        PatternSet::kManyPatterns + 20, 20);
    test::ForEachSearchVariant([&] {
        std::mt19937 rng(43);
        for (int round = 0; round < 600; ++round) {
            auto random = [&](std::size_t len) {
                std::string t(len, ' ');
                for (char& c : t) c = "aab"[rng() % 3];
                return t;
            };
            // Distinct patterns, enough for the automaton in every variant.
            std::vector<std::string> owned;
            for (std::set<std::string> seen; seen.size() < PatternSet::kManyPatterns + 10;) {
                std::string p = round % 3 == 0
                                    ? std::string(1 + rng() % 90, 'a') + (rng() % 2 ? "b" : "")
                                : round % 3 == 1 ? "ab" + random(rng() % 6)
                                                 : random(1 + rng() % 8);
                if (seen.insert(p).second) owned.push_back(p);
            }
            PatternSet set(std::vector<std::string_view>(owned.begin(), owned.end()));
            ASSERT_TRUE(set.ByAutomaton());
            const std::string text =
                round % 3 == 0 ? std::string(rng() % 150, 'a') + random(9) : random(rng() % 200);
            for (int step = 0; step < 4; ++step) {
                const std::size_t from = rng() % (text.size() + 1);
                const std::size_t to = from + rng() % (text.size() - from + 1);
                set.Reset();  // from goes back and forth
                ExpectSameHit(set, owned, text, from);
                set.Reset();
                PatternSet::Walk walk;
                const PatternSet::Hit start = set.NextStart(text, from, walk);
                const PatternSet::Hit first = ExpectedHit(owned, text, from);
                ASSERT_EQ(start.at, first.at) << "text '" << text << "'";
                if (start.at != std::string::npos) {
                    // The lowest pattern there, and where it ends where the walk tells.
                    ASSERT_EQ(start.id, first.id) << "text '" << text << "' from " << from;
                    ASSERT_TRUE(walk.end == 0 || walk.end == start.at + owned[start.id].size())
                        << "text '" << text << "' from " << from;
                }
                std::size_t want = std::string::npos;
                for (std::size_t id = 0; id < owned.size() && want == std::string::npos; ++id)
                    if (text.substr(from, to - from).find(owned[id]) != std::string::npos)
                        want = id;
                ASSERT_EQ(set.LowestIn(text, from, to), want)
                    << "text '" << text << "' [" << from << ", " << to << ")";
            }
        }
    });
}

// The lowest pattern past a run that every other one overlaps: the walks in the trie stop at
// some place of the run, and the automaton must take up exactly from the next.
TEST(PatternSet, ManyPatternsOverlappingEverywhere) {
    test::ForEachSearchVariant([] {
        std::vector<std::string> owned = {std::string(60, 'a') + "b"};
        for (std::size_t k = 1; k < 60; ++k) owned.push_back(std::string(k, 'a'));
        PatternSet set(std::vector<std::string_view>(owned.begin(), owned.end()));
        for (std::size_t run = 40; run < 400; ++run) {
            std::string text(run + 2, 'a');
            text.front() = text.back() = 'b';
            ASSERT_EQ(set.LowestIn(text, 1, text.size()), run >= 60 ? 0u : 1u) << run;
            ASSERT_EQ(set.LowestIn(text, 0, text.size() - 1), 1u) << run;
        }
    });
}

// Runs of a byte that every pattern starts with and none ends in (a^k b, in either order): the
// search for starts walks the whole run at each place, unless it gives up on walks that find
// nothing and skips by the automaton. The hit stays the earliest, and the work linear.
TEST(PatternSet, StartsPastLongRunsInLinearWork) {
    test::ForEachSearchVariant([] {
        constexpr std::size_t kLongest = 300;
        for (const bool longFirst : {false, true}) {
            std::vector<std::string> owned;
            for (std::size_t k = 1; k <= kLongest; ++k)
                owned.push_back(std::string(longFirst ? kLongest + 1 - k : k, 'a') + "b");
            auto idOf = [&](std::size_t k) { return longFirst ? kLongest - k : k - 1; };
            PatternSet set(std::vector<std::string_view>(owned.begin(), owned.end()));
            ASSERT_TRUE(set.ByAutomaton());
            // One long line, with the b that ends every pattern, or without.
            for (const bool withB : {true, false}) {
                const std::string text = std::string(20000, 'a') + (withB ? "b" : "");
                set.Reset();
                const std::size_t before = set.StartWork();
                PatternSet::Walk walk;
                const PatternSet::Hit hit = set.NextStart(text, 0, walk);
                EXPECT_EQ(hit.at, withB ? 20000 - kLongest : std::string::npos);
                if (withB) {
                    EXPECT_EQ(hit.id, idOf(kLongest));
                }
                EXPECT_LE(set.StartWork() - before, 4 * text.size()) << longFirst << withB;
            }
            // Lines of a^m b, each line's first start searched from its start.
            std::string text;
            std::vector<std::size_t> starts;
            for (std::size_t m = 1; m <= 2 * kLongest; ++m) {
                starts.push_back(text.size());
                text += std::string(m, 'a') + "b\n";
            }
            set.Reset();
            const std::size_t before = set.StartWork();
            for (std::size_t m = 1; m <= 2 * kLongest; ++m) {
                PatternSet::Walk walk;
                const PatternSet::Hit hit = set.NextStart(text, starts[m - 1], walk);
                const std::size_t k = std::min(m, kLongest);
                ASSERT_EQ(hit.at, starts[m - 1] + m - k) << m;
                ASSERT_EQ(hit.id, idOf(k)) << m;
            }
            EXPECT_LE(set.StartWork() - before, 4 * text.size()) << longFirst;
        }
    });
}

// A set that watches for a byte (or two) may call a stretch clean only where neither is; and
// where its scan runs through a text without them, in a vector variant, it calls all of it clean.
TEST(PatternSet, AWatchedByteIsNeverInAStretchCalledClean) {
    test::ForEachSearchVariant([](SearchVariant v) {
        std::mt19937 rng(23);
        for (int round = 0; round < 2000; ++round) {
            std::string text(rng() % 400, ' ');
            for (char& c : text) c = "ab: x\n"[rng() % 6];
            if (round % 8 >= 4)  // no hit at all: a scan goes to the end
                for (char& c : text)
                    if (c == ':') c = 'a';
            const int crs = static_cast<int>(rng() % 3);
            for (int i = 0; i < crs && !text.empty(); ++i) text[rng() % text.size()] = '\r';
            // One pattern (its rare bytes first, or further in, where a scan's loads start past
            // the bytes it must watch), or several.
            const std::vector<std::string> patterns =
                round % 2 ? std::vector<std::string>{round / 4 % 2 ? "b:" : "  b:"}
                          : std::vector<std::string>{"ab:", "x:a", "b: b", "::x"};
            PatternSet set(std::vector<std::string_view>(patterns.begin(), patterns.end()));
            // The rewriter's two: CR alone, and CR with LF in a long line.
            const bool lfToo = round % 4 >= 2;
            const std::string_view watched = lfToo ? "\r\n" : "\r";
            if (lfToo)
                set.Watch('\r', '\n');
            else
                set.Watch('\r');
            for (std::size_t from = 0; from <= text.size();) {
                const std::size_t at = set.Next(text, from).at;
                for (int probe = 0; probe < 20; ++probe) {
                    const std::size_t x = rng() % (text.size() + 1), y = rng() % (text.size() + 1);
                    const std::size_t lo = std::min(x, y), hi = std::max(x, y);
                    if (set.Clean(lo, hi)) {
                        ASSERT_EQ(text.substr(lo, hi - lo).find_first_of(watched),
                                  std::string::npos)
                            << "text '" << text << "' [" << lo << ", " << hi << ")";
                    }
                }
                if (at == std::string::npos) break;
                from = at + 1 + rng() % 5;
            }
            // One scan watches: one pattern, or many in the one-pass filter; the automaton
            // watches nothing.
            const bool oneScan = round % 2 || v == SearchVariant::kSsse3 ||
                                 v == SearchVariant::kAvx2 || v == SearchVariant::kAvx2Rare;
            ASSERT_EQ(set.CanWatch(),
                      oneScan && v != SearchVariant::kPortable && v != SearchVariant::kAutomaton);
            if (set.CanWatch() && text.size() >= 4) {
                const std::size_t first = std::min(text.find_first_of(watched), text.size());
                set.Reset();
                if (set.Next(text, 0).at == std::string::npos) {
                    // One scan ran to the end: the stretch it saw clean ends at most a vector
                    // step short of the first watched byte (128 bytes for the rare byte's scan).
                    const std::size_t step = v == SearchVariant::kAvx2Rare ? 128 : 64;
                    ASSERT_LE(set.CleanEnd(0), first) << "text '" << text << "'";
                    ASSERT_GE(set.CleanEnd(0) + step, first) << "text '" << text << "'";
                }
                if (first == text.size()) {
                    // A walk through every hit leaves no gap between the scans.
                    set.Reset();
                    for (std::size_t from = 0, at;
                         (at = set.Next(text, from).at) != std::string::npos;)
                        from = at + 1;
                    ASSERT_TRUE(set.Clean(0, text.size())) << "text '" << text << "'";
                }
            }
        }
    });
}

// A pattern whose rarest byte is rare (uppercase, punctuation) is scanned for by that byte
// alone where the loops can, and by both anchors again once the text turns out full of it: with
// the byte now and then and everywhere, and CRs and LFs about, every hit must be found and no
// watched byte called clean; a scan that runs to the end calls clean all it can.
TEST(PatternSet, ARareAnchorNowAndThenOrEverywhere) {
    struct Case {
        const char* what;
        std::string pattern;
        std::string_view filler;  // the text's usual bytes
        std::string_view seldom;  // bytes one in fifty
    };
    const Case cases[] = {
        {"the rare byte now and then", "define BUILD_NUMBER ", "abdefine x", "BUILD_NUMBER "},
        {"the rare byte everywhere", "BU", "B", "U"},
        {"everywhere, its anchor further in", "ab:Bc", "a:b: ", "Bc"},
        {"everywhere, the other anchor before it", "x U:", "x :", "U"},
    };
    test::ForEachSearchVariant([&] {
        std::mt19937 rng(29);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            for (int round = 0; round < 150; ++round) {
                std::string text(rng() % 3000, ' ');
                for (char& ch : text)
                    ch = rng() % 50 ? c.filler[rng() % c.filler.size()]
                                    : c.seldom[rng() % c.seldom.size()];
                for (int i = 0, n = static_cast<int>(rng() % 4); i < n && !text.empty(); ++i)
                    text[rng() % text.size()] = "\r\n\n"[rng() % 3];
                if (round % 3 && text.size() >= c.pattern.size())
                    text.replace(rng() % (text.size() - c.pattern.size() + 1), c.pattern.size(),
                                 c.pattern);
                const std::string_view watched = round % 2 ? "\r\n" : "\r";
                PatternSet set(std::vector<std::string_view>{c.pattern});
                set.Watch('\r', watched.back());
                const std::vector<std::string> patterns{c.pattern};
                for (std::size_t from = 0; from <= text.size();) {
                    ExpectSameHit(set, patterns, text, from);
                    if (::testing::Test::HasFatalFailure()) return;
                    for (int probe = 0; probe < 10; ++probe) {
                        const std::size_t x = rng() % (text.size() + 1),
                                          y = rng() % (text.size() + 1);
                        const std::size_t lo = std::min(x, y), hi = std::max(x, y);
                        if (set.Clean(lo, hi)) {
                            ASSERT_EQ(text.substr(lo, hi - lo).find_first_of(watched),
                                      std::string::npos)
                                << "[" << lo << ", " << hi << ") of " << text.size();
                        }
                    }
                    const std::size_t at = text.find(c.pattern, from);
                    if (at == std::string::npos) break;
                    from = at + 1 + rng() % 3;
                }
                if (!set.CanWatch()) continue;
                const std::size_t first = std::min(text.find_first_of(watched), text.size());
                set.Reset();
                if (set.Next(text, 0).at == std::string::npos) {
                    // Short of the first watched byte by less than the longest vector step.
                    ASSERT_LE(set.CleanEnd(0), first) << "size " << text.size();
                    ASSERT_GT(set.CleanEnd(0) + 128, first) << "size " << text.size();
                }
            }
        }
    });
}

// A scan that stops because its sink is full calls clean only what its loads have seen: a
// watched byte right past the step it stopped in stays out of the clean stretch.
TEST(PatternSet, AWatchedByteJustPastAFullScan) {
    test::ForEachSearchVariant([] {
        for (const std::string_view pattern : {"BU", "x:B"})
            for (std::size_t at = 0; at < 140; at += 3)
                for (std::size_t cr = at + pattern.size(); cr < at + 300; ++cr) {
                    std::string text(at + 320, 'x');
                    text.replace(at, pattern.size(), pattern);
                    text[cr] = '\r';
                    PatternSet set(std::vector<std::string_view>{pattern});
                    set.Watch('\r');
                    ASSERT_EQ(set.Next(text, 0).at, at);  // the first scan's room is one hit
                    ASSERT_LE(set.CleanEnd(0), cr) << pattern << " at " << at << ", CR " << cr;
                }
    });
}

// A watched byte at any place of a text without a hit ends the clean stretch there, or less
// than a vector step before it, whichever byte of a step's loads it is.
TEST(PatternSet, AWatchedByteAnywhereEndsTheCleanStretch) {
    test::ForEachSearchVariant([] {
        for (const std::string_view pattern : {"BU", "x:B", "b:", "  b:"})
            for (const char watched : {'\r', '\n'})
                for (std::size_t at = 0; at < 420; ++at) {
                    std::string text(440, 'x');
                    text[at] = watched;
                    PatternSet set(std::vector<std::string_view>{pattern});
                    set.Watch('\r', '\n');
                    ASSERT_EQ(set.Next(text, 0).at, std::string::npos);
                    if (!set.CanWatch()) return;
                    ASSERT_LE(set.CleanEnd(0), at) << pattern << ", watched byte at " << at;
                    ASSERT_GT(set.CleanEnd(0) + 128, at) << pattern << ", watched byte at " << at;
                }
    });
}

// The bytes a scan starts with are watched too, wherever the pattern's rare bytes sit (a scan's
// loads start at the first of them).
TEST(PatternSet, AWatchedByteAtTheScansStartIsSeen) {
    test::ForEachSearchVariant([] {
        for (const std::string_view pattern : {"b:", " b:", "   b:"})
            for (const char watched : {'\r', '\n'})
                for (std::size_t from = 0; from < 3; ++from)
                    for (std::size_t at = from; at < from + 8; ++at)
                        for (const std::size_t size : {std::size_t{40}, std::size_t{300}}) {
                            std::string text(size, 'x');
                            text[at] = watched;
                            PatternSet set(std::vector<std::string_view>{pattern});
                            set.Watch('\r', '\n');
                            EXPECT_EQ(set.Next(text, from).at, std::string::npos);
                            EXPECT_LE(set.CleanEnd(from), at) << pattern << " from " << from;
                            EXPECT_FALSE(set.Clean(from, at + 1)) << pattern << " from " << from;
                        }
    });
}

// A stretch known clean from elsewhere joins the one a scan from inside it sees.
TEST(PatternSet, AStretchAssumedCleanJoinsTheScansOwn) {
    test::ForEachSearchVariant([](SearchVariant v) {
        if (v == SearchVariant::kPortable || v == SearchVariant::kAutomaton) return;
        const std::string text = std::string(300, 'a') + "b:" + std::string(300, 'a') + "\r";
        PatternSet set(std::vector<std::string_view>{"b:"});
        set.Watch('\r');
        set.Reset();
        set.AssumeClean(200);
        EXPECT_EQ(set.Next(text, 150).at, 300u);
        EXPECT_EQ(set.Next(text, 301).at, std::string::npos);
        EXPECT_TRUE(set.Clean(0, text.size() - 1));
        EXPECT_FALSE(set.Clean(0, text.size()));
        set.Reset();  // a stretch assumed is gone with it
        EXPECT_FALSE(set.Clean(0, 1));
    });
}

TEST(FindLastByte, AgreesWithStringRfind) {
    test::ForEachSearchVariant([] {
        std::mt19937 rng(3);
        for (int round = 0; round < 5000; ++round) {
            std::string text(rng() % 300, 'x');
            for (int i = 0, n = static_cast<int>(rng() % 3); i < n && !text.empty(); ++i)
                text[rng() % text.size()] = '\n';
            const std::size_t from = rng() % (text.size() + 1);
            const std::size_t want = text.rfind('\n');
            ASSERT_EQ(FindLastByte(text, '\n', from),
                      want != std::string::npos && want >= from ? want : std::string::npos)
                << "size " << text.size() << " from " << from;
        }
    });
}

TEST(FindText, EdgeCases) {
    test::ForEachSearchVariant([] {
        EXPECT_EQ(FindText("abc", "", 1), 1u);
        EXPECT_EQ(FindText("abc", "abcd"), std::string_view::npos);
        EXPECT_EQ(FindText("abc", "c", 3), std::string_view::npos);
        EXPECT_EQ(FindText("abc", "bc", 4), std::string_view::npos);
        const std::string big = std::string(1000, 'x') + "NEEDLE";
        EXPECT_EQ(FindText(big, "NEEDLE"), 1000u);
        EXPECT_EQ(FindText(big, "NEEDLE", 1001), std::string_view::npos);
        EXPECT_EQ(FindByte("a\0b", '\0'), std::string_view::npos);  // a C string: no NUL inside
        EXPECT_EQ(FindByte(std::string_view("a\0b", 3), '\0'), 1u);
    });
}

// Shift-JIS (code page 932): 0x81-0x9F and 0xE0-0xFC start a two-byte character.
LeadByteTable ShiftJisLeads() {
    LeadByteTable lead{};
    for (int b = 0x81; b <= 0x9F; ++b) lead[b] = true;
    for (int b = 0xE0; b <= 0xFC; ++b) lead[b] = true;
    return lead;
}

class DoubleByteSearch : public ::testing::Test {
  protected:
    void SetUp() override { UseLeadBytes(&m_Leads); }
    void TearDown() override { UseLeadBytes(nullptr); }
    LeadByteTable m_Leads = ShiftJisLeads();
};

// The simplest search there is: walk the characters, test at each one.
std::size_t CharacterWiseFind(std::string_view text, std::string_view needle, std::size_t from,
                              const LeadByteTable& lead) {
    for (std::size_t at = from; at <= text.size();
         at += lead[static_cast<unsigned char>(text[at])] ? 2 : 1) {
        if (text.substr(at).substr(0, needle.size()) == needle) return at;
        if (at == text.size()) break;
    }
    return std::string_view::npos;
}

TEST_F(DoubleByteSearch, NeverTakesASecondByteForACharacter) {
    EXPECT_EQ(FindByte("\x83{", '{'), std::string_view::npos);
    EXPECT_EQ(FindByte("\x83{{", '{'), 2u);
    EXPECT_EQ(FindByte("a{", '{'), 1u);
    EXPECT_EQ(FindText("\x83{BuildNr}", "{BuildNr}"), std::string_view::npos);
    EXPECT_EQ(FindText("\x83\x83{BuildNr}", "{BuildNr}"), 2u);  // a whole character first
    EXPECT_EQ(FindText("\x83"
                       "ab",
                       "ab"),
              std::string_view::npos);
    EXPECT_EQ(Needle("ab").FindIn("\x83"
                                  "abab"),
              3u);
    EXPECT_EQ(FindByte("x\x83", '\x83'), 1u);  // a lead byte cut off at the end is itself
    EXPECT_EQ(FindLineEnd("\x83\n", 0), 1u);   // no character has a line end as its second byte
}

TEST_F(DoubleByteSearch, AgreesWithACharacterWiseSearch) {
    test::ForEachSearchVariant([&] {
        std::mt19937 rng(11);
        const std::string alphabet = "a{-\x83\x7B\x5C\xE0\x40";
        for (int round = 0; round < 20000; ++round) {
            std::string text(rng() % 150, ' ');
            for (char& c : text) c = alphabet[rng() % alphabet.size()];
            std::string needle(1 + rng() % 4, ' ');
            for (char& c : needle) c = alphabet[rng() % alphabet.size()];
            if (rng() % 2 && text.size() >= needle.size())
                text.replace(rng() % (text.size() - needle.size() + 1), needle.size(), needle);
            // from must start a character: take one of the text's character starts
            std::size_t from = 0;
            for (unsigned steps = rng() % 20; steps > 0 && from < text.size(); --steps)
                from += m_Leads[static_cast<unsigned char>(text[from])] ? 2 : 1;
            from = std::min(from, text.size());
            const std::size_t expected = CharacterWiseFind(text, needle, from, m_Leads);
            ASSERT_EQ(FindText(text, needle, from), expected) << "from " << from;
            if (needle.size() == 1) {
                ASSERT_EQ(FindByte(text, needle[0], from), expected);
            }
        }
    });
}

// The searches' tails against the end of readable memory: a text that ends at a page boundary,
// followed by a page that may not be read, so that a vector loop reading a byte past the text
// ends the test at once, on every variant, rather than only under a sanitizer.
// Every hit of the set in text, from its start,, by the set and by std::string_view::find.
void ExpectSameHitsToTheEnd(const std::vector<std::string>& patterns, std::string_view text,
                            char watch) {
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

TEST(CopyWithCrLf, PutsACrBeforeEachLfAndStoresNoFurtherThanItsRoom) {
    test::ForEachSearchVariant([] {
        // Every length around the chunk sizes, with LFs at the start, the end, inside, and in a
        // row.
        for (std::size_t n = 0; n <= 80; ++n) {
            for (const std::size_t every : {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 81}) {
                std::string in(n, 'x');
                for (std::size_t i = 0; every && i < n; ++i)
                    if (i % every == 0 || i + 1 == n) in[i] = '\n';
                std::string want;
                for (const char c : in) want += c == '\n' ? std::string("\r\n") : std::string(1, c);
                std::string out(2 * n + 8 + 16, '#');
                const std::size_t written = CopyWithCrLf(in.data(), n, out.data());
                EXPECT_EQ(out.substr(0, written), want) << n << " " << every;
                EXPECT_EQ(out.substr(2 * n + 8), std::string(16, '#')) << n << " " << every;
            }
        }
    });
}

TEST(FindBareLf, FindsTheFirstLfWithoutACrBeforeIt) {
    test::ForEachSearchVariant([] {
        // Texts of x, CR and LF of every length around the chunk size, from a fixed sequence, with
        // CR LF across chunk boundaries among them.
        std::uint32_t seed = 1;
        for (std::size_t n = 0; n <= 48; ++n) {
            for (int round = 0; round < 40; ++round) {
                std::string text;
                for (std::size_t i = 0; i < n; ++i) {
                    seed = seed * 1103515245u + 12345u;
                    text += "xxx\r\r\n\n"[(seed >> 16) % 7];
                }
                std::size_t want = 0;
                while (want < n && !(text[want] == '\n' && (want == 0 || text[want - 1] != '\r')))
                    ++want;
                const char* got = FindBareLf(text.data(), text.data() + n);
                EXPECT_EQ(got ? static_cast<std::size_t>(got - text.data()) : n, want) << n;
            }
        }
    });
}

TEST(CopyBytes, CopiesEveryLengthAtEveryAlignmentAndMayOverlap) {
    test::ForEachSearchVariant([] {
        // Lengths around the 64-byte steps, source and destination at every offset of a vector;
        // and the overlapping copies a reader's buffer makes when it moves a line's start down.
        std::string source(400, ' ');
        for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 7 + 1);
        for (std::size_t n = 0; n <= 200; ++n) {
            for (std::size_t from = 0; from < 16; from += 5) {
                for (std::size_t to = 0; to < 16; to += 3) {
                    std::string out(n + 32, '#');
                    CopyBytes(out.data() + to, source.data() + from, n);
                    EXPECT_EQ(out.substr(to, n), source.substr(from, n)) << n << " " << from;
                    EXPECT_EQ(out.substr(0, to) + out.substr(to + n), std::string(32, '#')) << n;
                }
            }
            for (const std::size_t shift : {1, 16, 63, 64, 65}) {
                std::string down = source, up = source;
                CopyBytes(down.data(), down.data() + shift, n);
                CopyBytes(up.data() + shift, up.data(), n);
                EXPECT_EQ(down.substr(0, n), source.substr(shift, n)) << n << " " << shift;
                EXPECT_EQ(up.substr(shift, n), source.substr(0, n)) << n << " " << shift;
            }
        }
    });
}

TEST(SearchAtAPageEnd, NoVariantReadsPastTheText) {
    test::GuardedPage page;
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
                ExpectSameHitsToTheEnd(patterns, clean, 0);
                ExpectSameHitsToTheEnd(patterns, clean, '\n');
                // A pattern that ends the text, and one cut short by the end.
                std::string ending(length, '.');
                const std::string& last = patterns.back();
                if (last.size() <= length) ending.replace(length - last.size(), last.size(), last);
                ExpectSameHitsToTheEnd(patterns, page.Place(ending), '\r');
                std::string cut(length, '.');
                const std::size_t part = std::min(length, last.size() - 1);
                cut.replace(length - part, part, last.substr(0, part));
                ExpectSameHitsToTheEnd(patterns, page.Place(cut), 0);
                EXPECT_EQ(FindText(page.Place(cut), last), std::string_view::npos);
            }
        }
    });
}

// A text full of a pattern's rare byte takes the scan for that byte past its first steps, then
// the pairs loop to the text's end: neither may read past it.
TEST(SearchAtAPageEnd, ARareByteEverywhereReadsNoFurther) {
    test::GuardedPage page;
    if (!page.Ready()) GTEST_SKIP() << "no memory to map with a guard page";
    test::ForEachSearchVariant([&] {
        for (std::size_t length = 1000; length <= 4000; length += 37) {
            // Each pattern with its rarest byte as the text's every byte.
            for (const auto& [pattern, rare] : {std::pair<std::string_view, char>{"BU", 'B'},
                                                {"Build:", ':'},
                                                {"UB:", ':'},
                                                {"x:B", ':'}}) {
                std::string text(length, rare);
                SCOPED_TRACE("length " + std::to_string(length) + ", pattern " +
                             std::string(pattern));
                ExpectSameHitsToTheEnd({std::string(pattern)}, page.Place(text), '\r');
                text.replace(length - pattern.size(), pattern.size(), pattern);
                ExpectSameHitsToTheEnd({std::string(pattern)}, page.Place(text), 0);
            }
        }
    });
}

}  // namespace
}  // namespace tagsmith
