#pragma once

// UTF-16 text as bytes in a file: its byte order, known by the byte-order mark at its start, and
// its code units.

#include <string>
#include <string_view>

namespace tagsmith {

enum class ByteOrder { kLittleEndian, kBigEndian };

// The order a UTF-16 byte-order mark at the start of text gives, or false when there is none.
bool Utf16ByteOrder(std::string_view text, ByteOrder& order);

// The code units of bytes in that order; a last byte that makes no code unit is left out.
std::u16string Utf16Units(std::string_view bytes, ByteOrder order);

}  // namespace tagsmith
