#include "platform/file_error.h"

#include "platform/wtf8.h"

namespace tagsmith {

namespace {

std::string BuildMessage(std::string_view operation, std::string_view role, std::string_view path,
                         const std::string& reason) {
    std::string message = "cannot ";
    message += operation;
    message += ' ';
    message += role;
    message += " '";
    message += PathForMessage(path);
    message += "': ";
    message += reason;
    return message;
}

// Length of the well-formed UTF-8 sequence at the start of s that encodes a visible character,
// or 0 when the first byte must be escaped.
size_t VisibleUtf8Length(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 >= 0x20 && b0 < 0x7F) return 1;
    if (b0 < 0x80) return 0;  // a control
    const auto decoded = DecodeUtf8(s);
    if (!decoded) return 0;
    const char32_t cp = decoded->value;
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;  // surrogates
    if (cp >= 0x80 && cp <= 0x9F) return 0;      // C1 controls
    if (cp == 0xFEFF || cp == 0x200B || (cp >= 0x200E && cp <= 0x200F) ||
        (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069))
        return 0;  // byte-order mark, zero-width and direction controls hide or reorder text
    return decoded->length;
}

}  // namespace

FileError::FileError(std::string_view operation, std::string_view role, std::string_view path,
                     std::string reason, Kind kind)
    : std::runtime_error(BuildMessage(operation, role, path, reason)),
      m_strOperation(operation),
      m_strRole(role),
      m_strPath(path),
      m_strReason(std::move(reason)),
      m_Kind(kind) {}

std::string PathForMessage(std::string_view path) {
    // Longer than any path a system takes (4096 bytes on Linux), and still readable in a log.
    constexpr std::size_t kHead = 160, kTail = 80;
    if (path.size() <= kHead + kTail + 16) return EscapeForMessage(path);
    // Cut at character starts, so that no UTF-8 sequence is split into escapes.
    auto start = [&](std::size_t at) {
        while (at < path.size() && (static_cast<unsigned char>(path[at]) & 0xC0) == 0x80) ++at;
        return at;
    };
    const std::size_t headEnd = start(kHead);
    const std::size_t tailStart = start(path.size() - kTail);
    return EscapeForMessage(path.substr(0, headEnd)) + "[... " +
           std::to_string(tailStart - headEnd) + " bytes ...]" +
           EscapeForMessage(path.substr(tailStart));
}

std::string EscapeForMessage(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const size_t len = VisibleUtf8Length(text);
        if (text[0] == '\\') {
            // A backslash reads as itself, as a Windows path has it; before an "x" it is
            // escaped, so that "\x" in a message always starts an escaped byte.
            out += text.size() > 1 && text[1] == 'x' ? "\\x5C" : "\\";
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
