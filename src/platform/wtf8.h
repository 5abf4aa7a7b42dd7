#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tagsmith {

// Windows file names are UTF-16 strings that need not be valid: a lone surrogate is a legal name.
// Inside the tool such a name is kept as WTF-8, the UTF-8 form that also encodes lone surrogates,
// so every name survives the trip both ways and valid names are plain UTF-8.
std::string Utf16ToWtf8(std::u16string_view text);
// Nothing when text is not WTF-8 (an invalid byte, an overlong form, a surrogate pair split in
// two, a code point beyond U+10FFFF).
std::optional<std::u16string> Wtf8ToUtf16(std::string_view text);
// The one conversion to UTF-16 for text that need not be well formed: a byte that starts no
// sequence becomes U+FFFD, and a surrogate pair written in two sequences passes as the pair.
std::u16string Utf8ToUtf16Replacing(std::string_view text);

// The one UTF-8 decoder: the code point that the sequence at the start of text encodes (a
// surrogate too, as WTF-8 allows), and the sequence's length; nothing when text is empty or
// starts with no well-formed sequence (a stray or missing byte, an overlong form, a code point
// beyond U+10FFFF).
struct CodePoint {
    char32_t value;
    std::size_t length;
};
std::optional<CodePoint> DecodeUtf8(std::string_view text);

}  // namespace tagsmith
