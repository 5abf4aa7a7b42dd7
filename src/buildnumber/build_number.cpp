#include "buildnumber/build_number.h"

#include "frame/run_state.h"
#include "platform/host.h"
#include "platform/number.h"
#include "platform/text_file.h"

namespace tagsmith {

namespace {
constexpr std::string_view kRole = "build-number file";

// The path as written in the rules file, in the form the file operations take.
std::string BuildNumberPath() {
    return host::PathFromText(g_strBuildNumberFile);
}
}  // namespace

void LoadBuildNumber() {
    TextReader file(BuildNumberPath(), kRole);
    std::string_view line;
    file.ReadLine(line);  // at the end of an empty file the line is empty, which reads as 0
    g_dwBuildNumber = AtoiU32(line);
}

void SaveBuildNumber() {
    TextWriter file(BuildNumberPath(), kRole, TextWriter::Mode::kWriteExisting);
    std::string text(FormatLu(g_dwBuildNumber).View());
    text += '\n';
    file.WriteString(text);
    file.Close();
}

CBuildNumberLock::CBuildNumberLock() : m_hLock(os::LockExclusive(BuildNumberPath(), kRole)) {}

CBuildNumberLock::~CBuildNumberLock() {
    os::ReleaseLock(m_hLock);
}

}  // namespace tagsmith
