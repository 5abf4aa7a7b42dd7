#include "buildnumber/build_number.h"

#include "frame/run_state.h"
#include "platform/file_error.h"
#include "platform/host.h"
#include "number/number.h"
#include "platform/text_file.h"

namespace tagsmith {

namespace {
constexpr std::string_view kRole = "build-number file";

// The path as written in the rules file, in the form the file operations take.
std::string BuildNumberPath() {
    if (g_strBuildNumberFile.empty())
        throw FileError("open", kRole, "", "the rules file names no build-number file");
    return host::PathFromText(g_strBuildNumberFile);
}

// Runs a file operation on the build-number file; its error shows the path as the rules file
// has it, byte for byte, not as converted for the file system (on Windows from the ANSI code
// page), so that the message escapes exactly what the user wrote.
template <class Operation>
auto AsWritten(Operation operation) {
    try {
        return operation(BuildNumberPath());
    } catch (const FileError& e) {
        if (e.Path() == g_strBuildNumberFile) throw;
        throw FileError(e.Operation(), e.Role(), g_strBuildNumberFile, e.Reason());
    }
}

void SayWhomWeWaitFor(std::string_view, std::string_view role) {
    host::PrintError("tagsmith: waiting for another run to release the " + std::string(role) +
                     " '" + EscapeForMessage(g_strBuildNumberFile) + "'");
}
}  // namespace

void LoadBuildNumber() {
    AsWritten([](const std::string& path) {
        TextReader file(path, kRole);
        std::string_view line;
        file.ReadLine(line);  // at the end of an empty file the line is empty, which reads as 0
        g_dwBuildNumber = AtoiU32(line);
    });
}

std::string SavedText() {
    std::string text(FormatLu(g_dwBuildNumber).View());
    text += '\n';
    return text;
}

void SaveBuildNumber() {
    AsWritten([](const std::string& path) {
        TextWriter file(path, kRole, TextWriter::Mode::kWriteExisting);
        file.WriteString(SavedText());
        file.Close();
    });
}

CBuildNumberLock::CBuildNumberLock()
    : m_Lock(AsWritten(
          [](const std::string& path) { return FileLock(path, kRole, SayWhomWeWaitFor); })) {}

}  // namespace tagsmith
