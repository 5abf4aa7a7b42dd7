#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tagsmith::host {

// Prepares the host before a run: on POSIX, ignores SIGPIPE and SIGXFSZ (a write then fails with
// a message) and gives the null device to any standard stream the caller closed, so that no file
// of the run takes its number; on Windows, reads which bytes of the ANSI code page start a
// double-byte character.
void Start();

// Those bytes, once Start has read them; nullptr where every character is searched byte-wise
// (single-byte code pages, UTF-8, every POSIX host). The caller hands them to the search.
const std::array<bool, 256>* LeadBytes();

// What the C runtime found of an x86 CPU as the process started, where it tells (glibc): whether
// the CPU and the system let SSE2, SSSE3 and AVX2 instructions run. Nothing where it does not
// tell (Windows, other C libraries and CPUs); the search then asks the CPU itself.
struct CpuFeatures {
    bool sse2 = false;
    bool ssse3 = false;
    bool avx2 = false;
};
std::optional<CpuFeatures> CpuFeaturesFound();

// Writes one line to standard error. On a Windows console it goes out as Unicode, so that the
// system's text and any file name show as they are; elsewhere the bytes are written as they are.
void PrintError(std::string_view line);

// A path read from a text file (the build-number file's path in the rules file) in the form the
// file operations take: on Windows the text is in the ANSI code page while paths are Unicode.
std::string PathFromText(std::string_view text);

// Text read from a text file (the build-number file's path in the rules file) as a message shows
// it: on Windows its characters in the ANSI code page, in UTF-8; a byte (or a double-byte pair)
// that is no character there stays as it is, for the message to escape. Elsewhere as it is.
std::string TextForMessage(std::string_view text);

// A UTF-16 rules file in the encoding rules files have here: the ANSI code page on Windows, and
// nothing when it has no character for one of the file's; elsewhere UTF-8 (WTF-8 for a lone
// surrogate), never nothing.
std::optional<std::string> TextFromUtf16(std::u16string_view text);

// Text of the rules file in UTF-16, for a UTF-16 input: from the ANSI code page on Windows, from
// UTF-8 elsewhere (a byte that starts no character becomes U+FFFD).
std::u16string Utf16FromText(std::string_view text);

}  // namespace tagsmith::host
