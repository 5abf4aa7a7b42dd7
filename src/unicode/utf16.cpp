/*
 * Recognises the byte-order mark at the start of a text and converts between bytes and UTF-16 code
 * units one unit at a time, so the halves of a surrogate pair pass through unchecked. MarkOf tries
 * the UTF-16 marks through Utf16ByteOrder before the UTF-8 one. The converters treat a mark like
 * any other unit.
 */
#include "unicode/utf16.h"

namespace tagsmith {

// Leaves order untouched on false, so MarkOf keeps its default.
bool Utf16ByteOrder(std::string_view text, ByteOrder& order) {
    if (text.size() < 2) return false;
    if (text[0] == '\xFF' && text[1] == '\xFE') {
        order = ByteOrder::kLittleEndian;
        return true;
    }
    if (text[0] == '\xFE' && text[1] == '\xFF') {
        order = ByteOrder::kBigEndian;
        return true;
    }
    return false;
}

std::u16string Utf16Units(std::string_view bytes, ByteOrder order) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    // Written i + 1 < size because size - 1 would wrap around on empty input.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto first = static_cast<unsigned char>(bytes[i]);
        const auto second = static_cast<unsigned char>(bytes[i + 1]);
        units += static_cast<char16_t>(order == ByteOrder::kLittleEndian ? second << 8 | first
                                                                         : first << 8 | second);
    }
    return units;
}

std::string Utf16Bytes(std::u16string_view units, ByteOrder order) {
    std::string bytes;
    bytes.reserve(2 * units.size());
    for (const char16_t unit : units) {
        const char low = static_cast<char>(unit & 0xFF), high = static_cast<char>(unit >> 8);
        bytes += order == ByteOrder::kLittleEndian ? low : high;
        bytes += order == ByteOrder::kLittleEndian ? high : low;
    }
    return bytes;
}

Marked MarkOf(std::string_view text) {
    Marked marked;
    if (Utf16ByteOrder(text, marked.order))
        marked.form = Marked::Form::kUtf16;
    else if (text.substr(0, kUtf8Mark.size()) == kUtf8Mark)
        marked.form = Marked::Form::kUtf8;
    return marked;
}

}  // namespace tagsmith
