#include "buildnumber/build_number.h"

#include "frame/run_state.h"
#include "platform/file_error.h"
#include "platform/host.h"
#include "platform/number.h"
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

void SayWhomWeWaitFor(std::string_view path, std::string_view role) {
    host::PrintError("tagsmith: waiting for another run to release the " + std::string(role) +
                     " '" + EscapeForMessage(path) + "'");
}
}  // namespace

void LoadBuildNumber() {
    TextReader file(BuildNumberPath(), kRole);
    std::string_view line;
    file.ReadLine(line);  // at the end of an empty file the line is empty, which reads as 0
    g_dwBuildNumber = AtoiU32(line);
}

std::string SavedText() {
    std::string text(FormatLu(g_dwBuildNumber).View());
    text += '\n';
    return text;
}

void SaveBuildNumber() {
    TextWriter file(BuildNumberPath(), kRole, TextWriter::Mode::kWriteExisting);
    file.WriteString(SavedText());
    file.Close();
}

CBuildNumberLock::CBuildNumberLock() : m_Lock(BuildNumberPath(), kRole, SayWhomWeWaitFor) {}

}  // namespace tagsmith
