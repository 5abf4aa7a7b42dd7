#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tagsmith {

// The one error for a failed file operation. It carries what was attempted ("open", "write" ...),
// the file's role in the run ("input file" ...), the path and the operating system's reason, and
// passes up unhandled to the entry point, which turns it into a message and exit status 2.
class FileError : public std::runtime_error {
  public:
    // What kind of failure it was, as far as the output's policy tells failures apart; the host
    // layer sorts its error codes into these.
    enum class Kind {
        kOther,
        kNoSpace,   // the disk or the quota is full
        kRefused,   // the system will not let this name go or take a new file (a mount point,
                    // another file system, a sticky or append-only directory, no permission)
        kInUse,     // another program holds the file open or mapped
        kNotFound,  // no file of that name, or a directory of the path is missing
    };

    FileError(std::string_view operation, std::string_view role, std::string_view path,
              std::string reason, Kind kind = Kind::kOther);

    const std::string& Operation() const { return m_strOperation; }
    const std::string& Role() const { return m_strRole; }
    const std::string& Path() const { return m_strPath; }
    const std::string& Reason() const { return m_strReason; }
    Kind GetKind() const { return m_Kind; }

  private:
    std::string m_strOperation;
    std::string m_strRole;
    std::string m_strPath;
    std::string m_strReason;
    Kind m_Kind;
};

// The reason every host gives for a directory where a file belongs (Windows itself would say
// only "Access is denied."), before anything is opened for writing.
inline constexpr char kIsDirectory[] = "it is a directory";

// Path text made safe to print: every byte that a terminal would not show as a visible character
// (controls, invalid UTF-8, a byte-order mark, C1 controls) becomes \xHH, and so does a backslash
// before an "x" (\x5C), so that every escape reads one way; any other backslash stays as it is.
std::string EscapeForMessage(std::string_view text);

// A path as a message shows it: escaped, and cut in the middle when it would fill screens.
std::string PathForMessage(std::string_view path);

}  // namespace tagsmith
