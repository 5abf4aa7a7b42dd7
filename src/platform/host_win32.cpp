// The Windows host: the ANSI code page's double-byte characters, console output, and paths
// written in the ANSI code page.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdio>

#include "platform/host.h"
#include "platform/wtf8.h"

namespace tagsmith::host {

namespace {
std::array<bool, 256> g_LeadBytes{};
bool g_DoubleByte = false;
}  // namespace

// A standard handle the caller closed needs nothing here, unlike a POSIX descriptor: a handle the
// run opens never becomes a standard handle, and the C runtime takes one that is not valid at the
// start for closed, so no message can land in a file that later gets its value.
void Start() {
    // Single-byte code pages and UTF-8 (65001, whose characters take up to four bytes) are
    // searched byte-wise; double-byte ones (932, 936, 949, 950) character by character.
    const UINT codePage = ::GetACP();
    CPINFO info{};
    if (!::GetCPInfo(codePage, &info) || info.MaxCharSize != 2) return;
    for (int b = 0; b < 256; ++b)
        g_LeadBytes[b] = ::IsDBCSLeadByteEx(codePage, static_cast<BYTE>(b)) != 0;
    g_DoubleByte = true;
}

// The C runtime keeps no answers to share, and IsProcessorFeaturePresent knows AVX2 only from
// Windows 10 on: the search asks the CPU.
std::optional<CpuFeatures> CpuFeaturesFound() {
    return std::nullopt;
}

const std::array<bool, 256>* LeadBytes() {
    return g_DoubleByte ? &g_LeadBytes : nullptr;
}

void PrintError(std::string_view line) {
    const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (err && err != INVALID_HANDLE_VALUE && ::GetConsoleMode(err, &mode)) {
        if (const auto wide = Wtf8ToUtf16(line)) {
            const std::u16string text = *wide + u"\r\n";
            DWORD written = 0;
            if (::WriteConsoleW(err, text.data(), static_cast<DWORD>(text.size()), &written,
                                nullptr))
                return;
        }
    }
    // Redirected to a file or a pipe: UTF-8, which loses nothing.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
}

std::u16string Utf16FromText(std::string_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int n = ::MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
    std::u16string wide(static_cast<std::size_t>(n > 0 ? n : 0), u'\0');
    if (n > 0)
        ::MultiByteToWideChar(CP_ACP, 0, text.data(), size, reinterpret_cast<wchar_t*>(wide.data()),
                              n);
    return wide;
}

std::optional<std::string> TextFromUtf16(std::u16string_view text) {
    if (text.empty()) return std::string();
    const UINT codePage = ::GetACP();
    if (codePage == CP_UTF8) return Utf16ToWtf8(text);
    const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
    const int size = static_cast<int>(text.size());
    BOOL lost = FALSE;
    const int n = ::WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide, size, nullptr, 0,
                                        nullptr, &lost);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        ::WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide, size, out.data(), n, nullptr,
                              &lost);
    if (n <= 0 || lost) return std::nullopt;
    return out;
}

std::string TextForMessage(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out += text[i++];
            continue;
        }
        const std::size_t n = ::IsDBCSLeadByteEx(CP_ACP, b) && i + 1 < text.size() ? 2 : 1;
        wchar_t wide[2];
        const int got = ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data() + i,
                                              static_cast<int>(n), wide, 2);
        // 1252 maps its five unused bytes to C1 controls: no character to show either.
        const bool shown = got == 1 && !(wide[0] >= 0x80 && wide[0] <= 0x9F) && wide[0] != 0xFFFD;
        if (shown)
            out += Utf16ToWtf8(std::u16string_view(reinterpret_cast<const char16_t*>(wide), 1));
        else
            out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

std::string PathFromText(std::string_view text) {
    return Utf16ToWtf8(Utf16FromText(text));
}

}  // namespace tagsmith::host
