// Running the tool on Windows: CreateProcessW, with standard output and error in files.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include "test_util_win32.h"

#include <windows.h>

#include <stdexcept>

#include "platform/os.h"
#include "platform/wtf8.h"
#include "test_util.h"

namespace tagsmith::test {

// Starts programs from a command line quoted here and hands them inheritable handles for output
// and error. RunTool sends these to files, waits, and reads the files back; SpawnTool sends them
// to NUL and returns the process handle as a Process, which WaitAll waits on and closes. Text is
// UTF-8 outside and is widened just before each system call. Options and signals that exist only
// on POSIX end in a logic_error.
const char kHostLineEnd[] = "\r\n";

namespace {

std::wstring Wide(const std::string& text) {
    const auto wide = Wtf8ToUtf16(text);
    if (!wide) throw std::runtime_error("not UTF-8: " + text);
    return std::wstring(wide->begin(), wide->end());
}

// One argument quoted so that the C runtime's parser gives it back unchanged.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
    // Backslashes alone need no quoting, but an empty argument does, or it would vanish from the
    // line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') ++i, ++backslashes;
        if (i == arg.size()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += arg[i];
    }
    line += L'"';
}

HANDLE Inheritable(const std::wstring& path, DWORD disposition) {
    // The TRUE makes the handle inheritable; without it the child could not use it as standard
    // output or error.
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open a capture file");
    return h;
}

// The caller owns the returned process handle and must close it, which ExitStatus does.
HANDLE Start(const std::vector<std::string>& words, const std::string& cwd, HANDLE out,
             HANDLE err) {
    std::wstring line;
    for (const auto& w : words) {
        if (!line.empty()) line += L' ';
        AppendQuoted(line, Wide(w));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION info{};
    const std::wstring dir = Wide(cwd);
    // Under Wine a start fails now and then when many processes start at once; it is retried.
    for (int attempt = 0;; ++attempt) {
        // The line is passed through data() because CreateProcessW may write to that buffer.
        // Handle inheritance has to be on for the standard handles in startup to reach the child.
        if (::CreateProcessW(Wide(words[0]).c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                             nullptr, dir.c_str(), &startup, &info))
            break;
        const DWORD error = ::GetLastError();
        // Attempts run from 0 to 10, so the error is thrown after eleven tries and ten pauses,
        // about one second in all.
        if (attempt == 10)
            throw std::runtime_error("cannot start " + words[0] + ": " + WindowsErrorText(error));
        ::Sleep(100);
    }
    ::CloseHandle(info.hThread);
    return info.hProcess;
}

// Closes the handle, so it can be used once per process. Codes above the int range turn negative:
// 0xC0000005 comes back as -1073741819.
int ExitStatus(HANDLE process) {
    ::WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    ::CloseHandle(process);
    return static_cast<int>(code);
}

}  // namespace

std::string WindowsErrorText(unsigned long error) {
    return os::ErrorText(static_cast<int>(error));
}

std::string SystemText(Failure failure) {
    switch (failure) {
        case Failure::kNoSuchFile:
            return WindowsErrorText(ERROR_FILE_NOT_FOUND);
        case Failure::kNameOfNoFile:
            return WindowsErrorText(ERROR_INVALID_NAME);
    }
    return {};
}

// Depends on the active code page: under 932 the byte 0x81 is a lead byte and 0x41 is not.
bool LeadByte(unsigned char byte) {
    return ::IsDBCSLeadByteEx(::GetACP(), byte) != 0;
}

bool DoubleByteCodePage() {
    CPINFO info{};
    // A maximum of 2 singles out the double-byte pages; 1252 has 1 and UTF-8 has 4.
    return ::GetCPInfo(::GetACP(), &info) && info.MaxCharSize == 2;
}

RunResult RunTool(const std::vector<std::string>& args, const std::string& cwd,
                  const RunOptions& options) {
    // Refusing these options keeps a test from passing without the limit it asked for.
    if (options.fileSizeLimit >= 0 || options.memoryLimit >= 0 || options.ignoreSigxfsz ||
        options.uid >= 0)
        throw std::logic_error("a POSIX-only run option on Windows");
    TempDir capture;
    const std::string outPath = capture / "out", errPath = capture / "err";
    const HANDLE out = Inheritable(Wide(outPath), CREATE_ALWAYS);
    const HANDLE err = Inheritable(Wide(errPath), CREATE_ALWAYS);
    const auto words = CommandLine(args, options.useWrapper,
                                   options.executable.empty() ? TAGSMITH_EXE : options.executable);
    RunResult r;
    // Start may throw, and the parent's handles must be closed on that path too; Windows does not
    // let the files be deleted while these handles are open.
    try {
        r.status = ExitStatus(Start(words, cwd, out, err));
    } catch (...) {
        ::CloseHandle(out);
        ::CloseHandle(err);
        throw;
    }
    ::CloseHandle(out);
    ::CloseHandle(err);
    r.out = ReadFile(outPath);
    r.err = ReadFile(errPath);
    return r;
}

Process SpawnTool(const std::vector<std::string>& args, const std::string& cwd) {
    const HANDLE null = Inheritable(L"NUL", OPEN_EXISTING);
    // The child gets its own inherited copy of the handle, so the parent can close its copy while
    // the child is still running.
    const HANDLE process = Start(CommandLine(args, false), cwd, null, null);
    ::CloseHandle(null);
    return reinterpret_cast<Process>(process);
}

int WaitAll(const std::vector<Process>& processes) {
    int failed = 0;
    for (const Process p : processes) failed += ExitStatus(reinterpret_cast<HANDLE>(p)) != 0;
    return failed;
}

std::string SelfPath() {
    std::wstring path(32768, L'\0');
    // n leaves out the terminating null, so it cuts the buffer down to the path itself.
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), 32768);
    return Utf16ToWtf8(std::u16string_view(reinterpret_cast<const char16_t*>(path.data()), n));
}

// A null pointer deletes the variable. The widened temporaries live until the call returns.
void SetEnvironment(const std::string& name, const std::string& value) {
    ::SetEnvironmentVariableW(Wide(name).c_str(), value.empty() ? nullptr : Wide(value).c_str());
}

void RequestEnd() {
    throw std::logic_error("no end request by signal on Windows");
}

void HangUp() {
    throw std::logic_error("no hangups on Windows");
}

void IgnoreHangupsInChildren(bool) {
    throw std::logic_error("no hangups on Windows");
}

int OpenHandleCount() {
    DWORD n = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &n);
    return static_cast<int>(n);
}

GuardedPage::GuardedPage() {
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    m_nPage = info.dwPageSize;
    void* p = ::VirtualAlloc(nullptr, 2 * m_nPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!p) return;
    m_pBase = static_cast<char*>(p);
    // VirtualProtect fails without a place to store the old protection, even though it is not used
    // here.
    DWORD was = 0;
    if (!::VirtualProtect(m_pBase + m_nPage, m_nPage, PAGE_NOACCESS, &was)) {
        ::VirtualFree(m_pBase, 0, MEM_RELEASE);
        m_pBase = nullptr;
    }
}

GuardedPage::~GuardedPage() {
    // MEM_RELEASE requires a size of 0 and frees the whole reservation, both pages together.
    if (m_pBase) ::VirtualFree(m_pBase, 0, MEM_RELEASE);
}

}  // namespace tagsmith::test
