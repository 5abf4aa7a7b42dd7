// The process entry on Windows: arguments arrive as UTF-16 (wmain), so that any file name works,
// and become the tool's path form (WTF-8; see wtf8.h).

#include <string>
#include <vector>

#include "frame/main.h"
#include "platform/wtf8.h"

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i)
        args.push_back(tagsmith::Utf16ToWtf8(reinterpret_cast<const char16_t*>(argv[i])));
    std::vector<const char*> pointers;
    for (const std::string& a : args) pointers.push_back(a.c_str());
    pointers.push_back(nullptr);
    return tagsmith::Main(argc, pointers.data());
}
