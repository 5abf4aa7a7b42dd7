/*
 * Converts between UTF-16 that may hold lone surrogates and its byte form. Encoding joins
 * surrogate pairs first, then picks one to four bytes by the size of the code point. Both ways
 * back share one loop that decodes a sequence at the current offset and moves on by its length; a
 * flag decides whether a failed decode ends the conversion or is marked in the output.
 */
#include "platform/wtf8.h"

namespace tagsmith {

std::string Utf16ToWtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // The bound on i + 1 lets a high surrogate at the very end fall through as a lone one.
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {  // lone surrogates included
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::optional<CodePoint> DecodeUtf8(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const auto b = static_cast<unsigned char>(text[0]);
    std::size_t length;
    char32_t c;
    if (b < 0x80) {
        length = 1, c = b;
    } else if (b >= 0xC2 && b < 0xE0) {
        length = 2, c = b & 0x1F;
    } else if (b >= 0xE0 && b < 0xF0) {
        length = 3, c = b & 0x0F;
    } else if (b >= 0xF0 && b < 0xF5) {
        length = 4, c = b & 0x07;
    } else {
        return std::nullopt;
    }
    if (text.size() < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        const auto t = static_cast<unsigned char>(text[k]);
        if ((t & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (t & 0x3F);
    }
    // Indexed by length: the least value that needs that many bytes. E0 80 AF decodes to 0x2F,
    // below 0x800, and is refused.
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kLeast[length] || c > 0x10FFFF) return std::nullopt;
    return CodePoint{c, length};
}

namespace {

// Both conversions to UTF-16: strict, nothing for text that is not WTF-8; else each byte that
// starts no sequence as U+FFFD.
std::optional<std::u16string> ToUtf16(std::string_view text, bool strict) {
    std::u16string out;
    // Enough for the whole result: no sequence gives more units than it has bytes.
    out.reserve(text.size());
    bool afterHighSurrogate = false;  // a pair written as two sequences is not WTF-8
    for (std::size_t i = 0; i < text.size();) {
        const auto decoded = DecodeUtf8(text.substr(i));
        if (!decoded && strict) return std::nullopt;
        if (!decoded) {
            out += u'\uFFFD';
            // One byte only, so that a valid character after a broken sequence is kept: E3 82 x
            // gives two marks, then x.
            ++i;
            continue;
        }
        const char32_t c = decoded->value;
        const bool low = c >= 0xDC00 && c < 0xE000;
        if (strict && low && afterHighSurrogate) return std::nullopt;
        // Not reset after a replaced byte, which is harmless as only strict mode reads it.
        afterHighSurrogate = c >= 0xD800 && c < 0xDC00;
        if (c >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
        i += decoded->length;
    }
    return out;
}

}  // namespace

std::optional<std::u16string> Wtf8ToUtf16(std::string_view text) {
    return ToUtf16(text, true);
}

std::u16string Utf8ToUtf16Replacing(std::string_view text) {
    // Never empty here: each return of nothing needs strict.
    return *ToUtf16(text, false);
}

}  // namespace tagsmith
