#pragma once

// Text as bytes in a file: the encoding its byte-order mark names (UTF-8, or UTF-16 in either
// byte order), and UTF-16 code units to and from bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace tagsmith {

enum class ByteOrder { kLittleEndian, kBigEndian };

// What "UTF-8 with signature" starts with.
inline constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

// The order a UTF-16 byte-order mark at the start of text gives, or false when there is none.
bool Utf16ByteOrder(std::string_view text, ByteOrder& order);

// The code units of bytes in that order; a last byte that makes no code unit is left out.
std::u16string Utf16Units(std::string_view bytes, ByteOrder order);
// The bytes of code units in that order.
std::string Utf16Bytes(std::u16string_view units, ByteOrder order);

// The encoding that the byte-order mark at the start of text names, and the mark's size in
// bytes; kNone (size 0) without a mark.
struct Marked {
    enum class Form { kNone, kUtf8, kUtf16 } form = Form::kNone;
    ByteOrder order = ByteOrder::kLittleEndian;  // of UTF-16
    std::size_t MarkSize() const { return form == Form::kUtf8 ? 3 : form == Form::kUtf16 ? 2 : 0; }
};
Marked MarkOf(std::string_view text);

}  // namespace tagsmith
