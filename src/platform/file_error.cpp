#include "platform/file_error.h"

namespace tagsmith {

namespace {

std::string BuildMessage(std::string_view operation, std::string_view role, std::string_view path,
                         const std::string& reason) {
    std::string message = "cannot ";
    message += operation;
    message += ' ';
    message += role;
    message += " '";
    message += EscapeForMessage(path);
    message += "': ";
    message += reason;
    return message;
}

// Length of the well-formed UTF-8 sequence at the start of s that encodes a visible character,
// or 0 when the first byte must be escaped.
size_t VisibleUtf8Length(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 >= 0x20 && b0 < 0x7F) return 1;
    size_t len;
    unsigned cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0Fu;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07u;
    } else {
        return 0;
    }
    if (s.size() < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0u) != 0x80u) return 0;
        cp = (cp << 6) | (b & 0x3Fu);
    }
    const unsigned minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[len] || cp > 0x10FFFF) return 0;  // overlong or out of range
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;        // surrogates
    if (cp >= 0x80 && cp <= 0x9F) return 0;            // C1 controls
    if (cp == 0xFEFF || cp == 0x200B || (cp >= 0x200E && cp <= 0x200F) ||
        (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069))
        return 0;  // byte-order mark, zero-width and direction controls hide or reorder text
    return len;
}

}  // namespace

FileError::FileError(std::string_view operation, std::string_view role, std::string_view path,
                     std::string reason)
    : std::runtime_error(BuildMessage(operation, role, path, reason)),
      m_strOperation(operation),
      m_strRole(role),
      m_strPath(path),
      m_strReason(std::move(reason)) {}

std::string EscapeForMessage(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const size_t len = VisibleUtf8Length(text);
        if (text[0] == '\\') {
            out += "\\\\";  // so that a literal "\\x0A" cannot pass for an escaped byte
            text.remove_prefix(1);
        } else if (len > 0) {
            out.append(text.substr(0, len));
            text.remove_prefix(len);
        } else {
            const auto b = static_cast<unsigned char>(text[0]);
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
            text.remove_prefix(1);
        }
    }
    return out;
}

}  // namespace tagsmith
