// Windows: what a path names (see Inspect in os.h).

#include <aclapi.h>

#include <string>
#include <vector>

#include "platform/file_error.h"
#include "platform/os.h"
#include "platform/win32.h"
#include "platform/wtf8.h"

namespace tagsmith::os {

using namespace win32;

namespace {

// Opens what w names without any access to its data, so that no share mode is disturbed; a
// reparse point (a symbolic link) itself when asked. The owner is read through it too, where the
// file's access list lets this user read that.
HANDLE Probe(const std::wstring& w, bool linkItself) {
    const DWORD flags =
        FILE_FLAG_BACKUP_SEMANTICS | (linkItself ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    const HANDLE h = ::CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll,
                                   nullptr, OPEN_EXISTING, flags, nullptr);
    if (h != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_ACCESS_DENIED) return h;
    return ::CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags,
                         nullptr);
}

// A SID's bytes, or none.
std::vector<BYTE> CopyOf(PSID sid) {
    if (!sid || !::IsValidSid(sid)) return {};
    return std::vector<BYTE>(static_cast<BYTE*>(sid),
                             static_cast<BYTE*>(sid) + ::GetLengthSid(sid));
}

// What the process token says of the owners of new files: the user, and the default owner new
// objects get (the user, or the Administrators group in an elevated process). Asked once.
struct TokenOwners {
    std::vector<BYTE> user, owner;
};
const TokenOwners& Token() {
    static const TokenOwners token = [] {
        TokenOwners t;
        HANDLE h = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &h)) return t;
        std::vector<BYTE> buffer(sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE);
        DWORD size = 0;
        const DWORD room = static_cast<DWORD>(buffer.size());
        if (::GetTokenInformation(h, TokenUser, buffer.data(), room, &size))
            t.user = CopyOf(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
        if (::GetTokenInformation(h, TokenOwner, buffer.data(), room, &size))
            t.owner = CopyOf(reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner);
        ::CloseHandle(h);
        return t;
    }();
    return token;
}

// Whether h is owned by another than this process: replacing it would change its owner. False
// where the owner cannot be read (no READ_CONTROL, a file system without security, a share that
// does not say). One system call; the token is asked once.
bool Foreign(HANDLE h) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                          nullptr, &sd) != ERROR_SUCCESS)
        return false;
    const TokenOwners& token = Token();
    const bool foreign =
        OwnedByAnother(owner, token.user.empty() ? nullptr : PSID(token.user.data()),
                       token.owner.empty() ? nullptr : PSID(token.owner.data()));
    ::LocalFree(sd);
    return foreign;
}

}  // namespace

bool win32::OwnedByAnother(PSID owner, PSID user, PSID defaultOwner) {
    if (!owner || !::IsValidSid(owner) || (!user && !defaultOwner)) return false;
    const auto same = [owner](PSID sid) {
        return sid && ::IsValidSid(sid) && ::EqualSid(owner, sid);
    };
    return !same(user) && !same(defaultOwner);
}

namespace {

std::string FinalPath(HANDLE h) {
    std::wstring final(32768, L'\0');
    const DWORD n = ::GetFinalPathNameByHandleW(h, final.data(), 32768, 0);
    if (n == 0 || n >= 32768) return {};
    return Utf16ToWtf8(std::u16string_view(reinterpret_cast<const char16_t*>(final.data()), n));
}

void FillNode(Node& node, HANDLE h) {
    if (::GetFileType(h) != FILE_TYPE_DISK) {
        node.kind = Kind::kStream;
        return;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) {
        node.kind = Kind::kStream;  // a device that answers no questions: written as it comes
        return;
    }
    node.id = IdOfInfo(info);
    node.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    node.links = info.nNumberOfLinks;
    node.modified = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
        info.ftLastWriteTime.dwLowDateTime);
    node.mode = info.dwFileAttributes;
    node.kind =
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? Kind::kDirectory : Kind::kRegular;
    node.foreign = Foreign(h);
}

}  // namespace

Node Inspect(std::string_view path, std::string_view role) {
    Step("inspect", "create", role, path);
    const std::wstring w = WidePath(path, "create", role);
    Node node;
    node.target = std::string(path);
    HANDLE h = Probe(w, true);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) return node;
        ThrowOsError(error, "create", role, path);
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    node.link = ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
                (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                tag.ReparseTag == IO_REPARSE_TAG_SYMLINK;
    if (node.link) {
        // The link stays; the file it names is described, and replaced.
        ::CloseHandle(h);
        h = Probe(w, false);
        if (h == INVALID_HANDLE_VALUE) {
            // A link to nothing: the system makes its target when the path is opened to write.
            node.kind = Kind::kStream;
            return node;
        }
        node.target = FinalPath(h);
        if (node.target.empty()) node.target = std::string(path);
    }
    FillNode(node, h);
    ::CloseHandle(h);
    return node;
}

void RefuseIfUnwritable(std::string_view path, const Node&, std::string_view role) {
    Step("refuse if unwritable", "create", role, path);
    const std::wstring w = WidePath(path, "create", role);
    const DWORD attributes = ::GetFileAttributesW(w.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        ThrowOsError(ERROR_ACCESS_DENIED, "create", role, path);
    // A file that another program holds open, sharing no writing, is reported as in use before
    // anything is made, rather than after the whole input was read.
    const HANDLE h = Open(w, GENERIC_WRITE, kShareAll, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (Transient(error)) ThrowOsError(error, "create", role, path);
        return;  // any other reason shows where it matters
    }
    ::CloseHandle(h);
}

std::string ParentOf(std::string_view path) {
    const auto slash = path.find_last_of("/\\");
    if (slash == std::string_view::npos) {
        // "C:name" is a name in drive C's current directory
        return path.size() > 2 && path[1] == ':' ? std::string(path.substr(0, 2)) : std::string();
    }
    const bool root = slash == 0 || (slash == 2 && path[1] == ':');
    return std::string(path.substr(0, root ? slash + 1 : slash));
}

bool NamesOwnDescriptor(std::string_view) {
    return false;
}

bool IsRelative(std::string_view path) {
    if (path.size() >= 1 && (path[0] == '\\' || path[0] == '/')) return false;
    return !(path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/'));
}

std::string CurrentDirectory() {
    if (!QuietStep("current directory")) return {};
    const DWORD size = ::GetCurrentDirectoryW(0, nullptr);
    if (size == 0) return {};
    std::wstring buffer(size, L'\0');
    const DWORD length = ::GetCurrentDirectoryW(size, buffer.data());
    if (length == 0 || length >= size) return {};
    buffer.resize(length);
    return Utf16ToWtf8(
        std::u16string_view(reinterpret_cast<const char16_t*>(buffer.data()), length));
}

}  // namespace tagsmith::os
