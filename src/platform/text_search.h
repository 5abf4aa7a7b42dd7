#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tagsmith {

// Every search of the rules and the rewriter goes through here. By default text is searched
// byte-wise, which is exact for single-byte code pages and for UTF-8 (no byte of a multibyte UTF-8
// sequence equals an ASCII byte).

// A host whose code page has double-byte characters (Windows code pages 932, 936, 949, 950)
// names the bytes that start one. FindByte, FindText and Needle then step over each double-byte
// character as one unit, so that its second byte is never taken for a character of its own; the
// text searched and any `from` must start at a character. nullptr (the default) searches
// byte-wise. The table must outlive the searches.
using LeadByteTable = std::array<bool, 256>;
void UseLeadBytes(const LeadByteTable* leadBytes);

// Position of the first byte c in text at or after from, or npos.
std::size_t FindByte(std::string_view text, char c, std::size_t from = 0);

// Position of the first line end (LF) in text at or after from, or npos. Byte-wise on every
// host: no code page uses a byte below 0x40 as the second byte of a character, so from may be
// anywhere.
std::size_t FindLineEnd(std::string_view text, std::size_t from = 0);

// Position of the last byte c in text at or after from, or npos (memrchr is not portable).
// Byte-wise on every host; it serves line ends, as FindLineEnd.
std::size_t FindLastByte(std::string_view text, char c, std::size_t from = 0);

// Position of the first occurrence of needle in text at or after from, or npos. An empty needle
// is found at from.
std::size_t FindText(std::string_view text, std::string_view needle, std::size_t from = 0);

// A pattern prepared for searching many texts: the choice of its two anchor bytes is made once.
// It refers to the pattern's bytes, which must outlive it.
class Needle {
  public:
    explicit Needle(std::string_view pattern);
    // Position of the first occurrence in text at or after from, or npos; as FindText.
    std::size_t FindIn(std::string_view text, std::size_t from = 0) const;

  private:
    std::size_t FindBytewise(std::string_view text, std::size_t from) const;

    std::string_view m_Pattern;
    std::size_t m_nFirst = 0, m_nSecond = 0;
};

// Finds where any of a set of non-empty patterns occurs, byte-wise on every host (a hit is a
// candidate for an exact test such as CRule::Matches), in one pass over the text for all the
// patterns that share their two rarest bytes at the same places (rules often differ only in a
// word or a number: "define VERSION_MAJOR ", "define VERSION_MINOR ").
class PatternSet {
  public:
    explicit PatternSet(const std::vector<std::string_view>& patterns);

    // Starts on a new text.
    void Reset();
    // The earliest position at or after from where a pattern occurs in text, or npos. Between
    // Resets, text stays the same and from never decreases.
    std::size_t Next(std::string_view text, std::size_t from);

  private:
    struct Group {
        std::size_t first = 0, second = 0;  // offsets of the two anchor bytes in each pattern
        char a = 0, b = 0;                  // the anchor bytes
        std::size_t shortest = 0;
        std::vector<std::string> patterns;
        std::size_t next = 0;  // cached result of the last search
    };
    std::vector<Group> m_Groups;

    // For many groups, where the CPU has SSSE3: one pass that tests the first three bytes of
    // every pattern at once, by nibble tables (the "Teddy" filter), in eight buckets.
    struct Teddy {
        bool enabled = false;
        alignas(16) unsigned char lo[3][16] = {};  // per byte: buckets allowing a low nibble
        alignas(16) unsigned char hi[3][16] = {};  // per byte: buckets allowing a high nibble
        std::vector<std::string> buckets[8];
        std::size_t shortest = 0;
        std::size_t next = 0;
    };
    Teddy m_Teddy;
    std::size_t TeddyScan(std::string_view text, std::size_t from) const;
};

}  // namespace tagsmith
