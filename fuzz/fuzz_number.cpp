// The build-number conversion against a model that computes in arbitrary precision by keeping
// the exact value's residue, and the round trip through its decimal text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "number/number.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                               text[i] == '\v' || text[i] == '\f' || text[i] == '\r'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    std::uint64_t residue = 0;  // the digits' value modulo 2^32, computed in 64 bits
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        residue = (residue * 10 + static_cast<std::uint64_t>(text[i] - '0')) % 4294967296ull;
    const std::uint64_t expected = negative ? (4294967296ull - residue) % 4294967296ull : residue;

    const std::uint32_t got = tagsmith::AtoiU32(text);
    if (got != expected) std::abort();
    if (tagsmith::AtoiU32(tagsmith::FormatLu(got).View()) != got) std::abort();
    return 0;
}
