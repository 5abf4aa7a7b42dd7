// The build-number rule against a model that computes in arbitrary precision by keeping the exact
// value's residue: the parser (where it stops, whether it saw digits), the Number argument's
// conversion, the round trip through the decimal text, and the build-number file's load, which
// reads the first line in the encoding its mark names.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "buildnumber/build_number.h"
#include "fuzz_support.h"
#include "number/number.h"
#include "state/run_state.h"

namespace {

struct Expected {
    std::uint64_t value;
    std::size_t end;  // where the number ends: the first character that is no part of it
    bool digits;
};

Expected Model(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                               text[i] == '\v' || text[i] == '\f' || text[i] == '\r'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    const std::size_t first = i;
    std::uint64_t residue = 0;  // the digits' value modulo 2^32, computed in 64 bits
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        residue = (residue * 10 + static_cast<std::uint64_t>(text[i] - '0')) % 4294967296ull;
    return {negative ? (4294967296ull - residue) % 4294967296ull : residue, i, i > first};
}

// The file's characters as the load sees them: past a mark, UTF-16 units beyond ASCII as a
// character that is no digit, blank or sign; up to the first line's end.
std::string FirstLine(std::string_view bytes) {
    std::string text;
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        text = bytes.substr(3);
    } else if (bytes.size() >= 2 &&
               ((b(0) == 0xFF && b(1) == 0xFE) || (b(0) == 0xFE && b(1) == 0xFF))) {
        const bool little = b(0) == 0xFF;
        for (std::size_t k = 2; k + 1 < bytes.size(); k += 2) {
            const unsigned unit = little ? b(k + 1) << 8 | b(k) : b(k) << 8 | b(k + 1);
            text += unit < 0x80 ? static_cast<char>(unit) : 'x';
        }
    } else {
        text = bytes;
    }
    return text.substr(0, text.find('\n'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Expected expected = Model(text);

    tagsmith::NumberParser parser;
    std::size_t end = 0;
    while (end < text.size() && parser.Feed(text[end])) ++end;
    if (end != expected.end || parser.SawDigits() != expected.digits) std::abort();
    if (parser.Value() != expected.value) std::abort();
    const std::uint32_t got = tagsmith::AtoiU32(text);
    if (got != expected.value) std::abort();
    if (tagsmith::AtoiU32(tagsmith::FormatLu(got).View()) != got) std::abort();

    const std::string path = ScratchPath("number");
    WriteScratch(path, text);
    tagsmith::g_strBuildNumberFile = path;
    tagsmith::CBuildNumberFile file;
    file.Load();
    if (tagsmith::g_dwBuildNumber != Model(FirstLine(text)).value) std::abort();
    return 0;
}
