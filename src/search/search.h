#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tagsmith {

struct SearchKernels;
struct HitSink;
class PatternAutomaton;

// Every search of the rules and the rewriter goes through here. By default text is searched
// byte-wise, which is exact for single-byte code pages and for UTF-8 (no byte of a multibyte UTF-8
// sequence equals an ASCII byte).

// A host whose code page has double-byte characters (Windows code pages 932, 936, 949, 950)
// names the bytes that start one. FindByte and Needle then step over each double-byte
// character as one unit, so that its second byte is never taken for a character of its own; the
// text searched and any `from` must start at a character. nullptr (the default) searches
// byte-wise. The table must outlive the searches.
using LeadByteTable = std::array<bool, 256>;
void UseLeadBytes(const LeadByteTable* leadBytes);
// No lead-byte table is in use: a byte-wise hit (as PatternSet gives) is then an exact one.
bool SearchIsBytewise();

// The code the pattern searches run: portable C++ (all that an MSVC build has), or the vector
// instructions of an x86 CPU. The best one the CPU can run is taken at the first search; the
// environment variable TAGSMITH_SEARCH (portable, sse2, ssse3, avx2, avx2rare) picks another that
// it can run, for the benchmark, and UseSearchVariant does so for tests. Every variant finds the
// same. kAutomaton runs the best vector loops, but a PatternSet of any size as one of many
// patterns (see PatternSet), so that tests and the benchmark reach that path with few.
// kAvx2Rare is kAvx2 with a scan for a pattern's rarest byte alone, where that byte is rare.
enum class SearchVariant { kPortable, kAutomaton, kSse2, kSsse3, kAvx2, kAvx2Rare };
// The variants this build can run on this CPU, kPortable first, the best last.
std::vector<SearchVariant> SearchVariants();
// Takes effect for Needles and PatternSets made after it; v is one of SearchVariants().
void UseSearchVariant(SearchVariant v);
std::string_view NameOf(SearchVariant v);
// Where the C runtime already found what the CPU lets run (host::CpuFeaturesFound), the search
// takes its word instead of asking the CPU, each of whose answers leaves a virtual machine's
// guest. Before the first search; the loops of a variant the word leaves out do not run.
void UseCpuFeatures(bool sse2, bool ssse3, bool avx2);

// Position of the first byte c in text at or after from, or npos.
std::size_t FindByte(std::string_view text, char c, std::size_t from = 0);

namespace detail {
// Position of the first byte c in text at or after from, or npos, byte by byte whatever the
// code page (the C library's memchr, vectorised on every host). Callers outside the search
// use FindByte or FindLineEnd.
inline std::size_t FindByteBytewise(std::string_view text, char c, std::size_t from) {
    if (from >= text.size()) return std::string_view::npos;
    const void* hit = std::memchr(text.data() + from, c, text.size() - from);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data())
               : std::string_view::npos;
}
}  // namespace detail

// Position of the first line end (LF) in text at or after from, or npos. Byte-wise on every
// host: no code page uses a byte below 0x40 as the second byte of a character, so from may be
// anywhere.
// Inline: the rewriter calls it for every line it replaces.
inline std::size_t FindLineEnd(std::string_view text, std::size_t from = 0) {
    return detail::FindByteBytewise(text, '\n', from);
}

// Position of the last byte c in text at or after from, or npos (memrchr is not portable).
// Byte-wise on every host; it serves line ends, as FindLineEnd.
std::size_t FindLastByte(std::string_view text, char c, std::size_t from = 0);

// ---- Copies of text, for the text files' buffers, by the same vector loops ------------------
// The variant in use (UseSearchVariant) picks the loops at each call; kPortable runs plain C++.

// memcpy for the writer's buffer. glibc's memcpy uses "rep movsb" for mid-sized copies, which
// some CPUs (AMD Zen among them) run several times slower when source and destination are not
// aligned alike; a plain vector loop runs at full speed either way.
// Ranges may overlap (a forward copy is safe when dst <= src; memmove serves the other case).
void CopyBytes(char* dst, const char* src, std::size_t n);

// Copies n bytes that hold no CR to out with a CR put before each LF, and returns the bytes
// written. out has room for 2 * n + 8 bytes: whole chunks are stored, past the last byte.
std::size_t CopyWithCrLf(const char* in, std::size_t n, char* out);

// The first LF in [p, end) that no CR comes right before (an LF at p counts as such), or nullptr:
// where a text's line ends are to become CR LF, the place where the next one must be added.
const char* FindBareLf(const char* p, const char* end);

// Where the two bytes that a scan looks for sit in a pattern: the rarest at `first`, the next
// rarest at `second` (the same place for a one-byte pattern).
struct Anchors {
    std::size_t first = 0, second = 0;
};

// A pattern prepared for searching many texts: the choice of its two anchor bytes is made once.
// It refers to the pattern's bytes, which must outlive it.
class Needle {
  public:
    explicit Needle(std::string_view pattern);
    // Position of the first occurrence in text at or after from, or npos. An empty pattern is
    // found at from.
    std::size_t FindIn(std::string_view text, std::size_t from = 0) const;

  private:
    std::size_t FindBytewise(std::string_view text, std::size_t from) const;

    std::string_view m_Pattern;
    Anchors m_Anchors;
};

// Finds where any of a set of non-empty patterns occurs, byte-wise on every host (a hit is a
// candidate for an exact test such as CRule::Matches), in one pass over the text for all the
// patterns that share their two rarest bytes at the same places (rules often differ only in a
// word or a number: "define VERSION_MAJOR ", "define VERSION_MINOR "), or, for many such groups
// where the CPU allows, in one pass for all. Many patterns (kManyPatterns or more) are found by
// an automaton instead, whose cost does not grow with their number.
class PatternSet {
  public:
    // patterns[i] is pattern i; a pattern given twice keeps its first number, and an empty one
    // is never found.
    explicit PatternSet(const std::vector<std::string_view>& patterns);
    ~PatternSet();
    PatternSet(const PatternSet&) = delete;
    PatternSet& operator=(const PatternSet&) = delete;

    struct Hit {
        std::size_t at;  // npos: none
        std::size_t id;  // the lowest number of the patterns that start at `at`
    };

    // Starts on a new text.
    void Reset();
    // The earliest position at or after from where a pattern occurs in text. Between Resets,
    // text stays the same and from never decreases.
    Hit Next(std::string_view text, std::size_t from) {
        // Hits found ahead by the one scan that most sets have are taken here, inline: where
        // every line holds one, this is most of the calls.
        if (m_pOnly)
            if (const Hit* hit = m_pOnly->Ahead(from)) return *hit;
        return NextScanned(text, from);
    }

    // Watches for byte c (and `also`) as well, in the same pass as the patterns (the rewriter's
    // CRs, and the LF that ends a long line, which it would otherwise look for in passes of their
    // own). Clean(from, to) then tells whether the scans have seen that text[from, to) holds
    // neither; it is false wherever they could not tell (see CanWatch), and after Reset.
    void Watch(char c) { Watch(c, c); }
    void Watch(char c, char also) {
        m_nWatch = static_cast<unsigned char>(c);
        m_nWatchAlso = static_cast<unsigned char>(also);
    }
    bool Clean(std::size_t from, std::size_t to) const {
        return m_nCleanFrom <= from && to <= m_nCleanUntil;
    }
    // The end of the stretch from `from` that the scans have seen clean (from where they have
    // not).
    std::size_t CleanEnd(std::size_t from) const {
        return Clean(from, from) ? m_nCleanUntil : from;
    }
    // Takes text[0, to) as clean, known from elsewhere: a scan that starts in it extends it.
    void AssumeClean(std::size_t to) {
        m_nCleanFrom = 0;
        m_nCleanUntil = to;
    }
    // Whether the scans watch at all: one scan, by a vector loop (not a set of many scans, a
    // pattern of one byte, nor the portable code).
    bool CanWatch() const { return m_bCanWatch; }

    // From this many distinct patterns, the automaton serves: the vector filter's buckets fill
    // up with patterns beyond it, and most places of a text pass it.
    static constexpr std::size_t kManyPatterns = 48;
    // Whether the automaton serves, and LowestIn and NextStart with it.
    bool ByAutomaton() const { return m_pAutomaton != nullptr; }
    // What NextStart learnt at its hit: where the lowest pattern there ends (0: not known), and
    // the nodes its walk took, for LowestIn's spent.
    struct Walk {
        std::size_t end = 0, nodes = 0;
    };
    // With the automaton: the earliest place at or after from where a pattern starts, with the
    // lowest number of the patterns there (which may run past a line's end in text).
    Hit NextStart(std::string_view text, std::size_t from, Walk& walk);
    // With the automaton: the lowest number of the patterns that lie wholly in text[from, to),
    // or npos, in one pass however many of them overlap there; spent: NextStart's walk.nodes where
    // its hit is at from - 1, which counts against the work the pass may give to walks.
    std::size_t LowestIn(std::string_view text, std::size_t from, std::size_t to,
                         std::size_t spent = 0) const;
    // With the automaton: the work of its search for starts (Next, NextStart) since the set was
    // made, in trie nodes walked and automaton steps, which stays linear in the text searched.
    std::size_t StartWork() const;

    struct Pattern {
        std::string_view text;  // into m_Texts
        std::size_t id;
    };

  private:
    std::unique_ptr<char[]> m_pBytes;       // the distinct patterns' bytes, one after another
    std::vector<std::string_view> m_Texts;  // each distinct pattern, into m_pBytes

    // The next hits of one scan, found ahead in one pass: where hits come line after line, the
    // scan is not entered again for each. It holds one hit at first and grows while it fills.
    struct Queue {
        std::vector<Hit> hits;
        std::size_t head = 0, count = 0;  // hits[head, count) are still to come
        std::size_t resume = 0;           // the scan goes on from here
        bool done = false;                // the scan has reached the end of the text
        // The first queued hit at or after from, or nullptr; the hits before it are dropped.
        const Hit* Ahead(std::size_t from) {
            while (head < count && hits[head].at < from) ++head;
            return head < count ? &hits[head] : nullptr;
        }
    };
    // The first hit at or after from of a scan whose patterns are at least `shortest` long;
    // scan(start, sink) scans on from start when no queued hit is left.
    template <class Scan>
    Hit Front(Queue& q, std::string_view text, std::size_t shortest, std::size_t from, Scan scan);

    struct Group {
        Anchors anchors;    // the same offsets in each pattern
        char a = 0, b = 0;  // the anchor bytes
        std::size_t shortest = 0;
        std::vector<Pattern> patterns;  // in the order of their numbers
        Queue queue;
        // A scan found the rare anchor byte common in this text: the next ones take both
        // anchors from the start.
        bool common = false;
    };
    std::vector<Group> m_Groups;

    // The first three bytes of every pattern tested at once, by nibble tables (the "Teddy"
    // filter), in eight buckets.
    struct Teddy {
        bool enabled = false;
        alignas(16) unsigned char lo[3][16] = {};  // per byte: buckets allowing a low nibble
        alignas(16) unsigned char hi[3][16] = {};  // per byte: buckets allowing a high nibble
        std::vector<Pattern> buckets[8];
        std::size_t shortest = 0;
        Queue queue;
    };
    Teddy m_Teddy;
    const SearchKernels* m_pKernels;                 // nullptr: the portable code
    std::unique_ptr<PatternAutomaton> m_pAutomaton;  // for many patterns, or nullptr

    void MakeTeddy();
    void TeddyInFront();
    Queue* m_pOnly = nullptr;  // the queue of the one scan, where there is one
    bool m_bCanWatch = false;
    int m_nWatch = -1;  // the bytes watched for, or -1
    int m_nWatchAlso = -1;
    std::size_t m_nCleanFrom = 0, m_nCleanUntil = 0;  // seen to hold no watched byte
    // Sets up the one scan's sink to watch, before the scan.
    void PrepareWatch(const Queue& q, std::size_t start, HitSink& sink) const;
    // Takes in what the scan from start saw.
    void NoteClean(std::size_t start, const HitSink& sink);

    Hit NextScanned(std::string_view text, std::size_t from);
    Hit NextOf(Group& g, std::string_view text, std::size_t from);
    Hit NextOfTeddy(std::string_view text, std::size_t from);
};

}  // namespace tagsmith
