#include "frame/message.h"

#include <optional>

#include "platform/host.h"
#include "platform/os.h"
#include "platform/wtf8.h"
#include "state/run_state.h"

namespace tagsmith {

namespace {

std::string Quoted(std::string_view path) {
    std::string quoted(1, '\'');
    quoted += PathForMessage(path);
    quoted += '\'';
    return quoted;
}

// The system says only that no such file is; the user needs to know that a directory is missing.
std::optional<std::string> MissingDirectory(const FileError& e) {
    if (e.Role() != "output file" || e.GetKind() != FileError::Kind::kNotFound) return {};
    const std::string dir = os::ParentOf(e.Path());
    if (dir.empty()) return {};
    try {
        const os::Node node = os::Inspect(dir, e.Role());
        if (node.kind == os::Kind::kMissing)
            return "the directory " + Quoted(dir) + " does not exist";
        if (node.kind != os::Kind::kDirectory) return Quoted(dir) + " is not a directory";
    } catch (const FileError&) {
    }
    return {};
}

// Whether text is UTF-8 beyond ASCII that the host takes for another encoding (on Windows the
// rules file is read in the ANSI code page, while Notepad saves UTF-8).
bool ReadAsAnotherEncoding(std::string_view text) {
    bool beyondAscii = false;
    for (std::string_view rest = text; !rest.empty();) {
        const auto decoded = DecodeUtf8(rest);
        if (!decoded) return false;
        beyondAscii = beyondAscii || decoded->length > 1;
        rest.remove_prefix(decoded->length);
    }
    return beyondAscii && host::PathFromText(text) != text;
}

// A name that is not found is most often a rules file whose first line is not the path (a rule,
// swapped arguments), or a relative path run from another directory than meant.
std::optional<std::string> WhereTheNameCameFrom(const FileError& e, std::string_view rulesFile) {
    if (e.Role() != "build-number file" || g_nBuildNumberFileLine == 0) return {};
    if (e.GetKind() != FileError::Kind::kNotFound) return {};
    std::string note = " (named on line " + std::to_string(g_nBuildNumberFileLine) +
                       " of the rules file " + Quoted(rulesFile);
    if (g_strBuildNumberFile.find("->:") != std::string::npos)
        note += ", a line that looks like a rule, where the build-number file's path belongs";
    if (ReadAsAnotherEncoding(g_strBuildNumberFile))
        note +=
            ", in UTF-8, which this system reads in its ANSI code page: save the rules file in "
            "that code page, or give the file an ASCII name";
    if (os::IsRelative(g_strBuildNumberFile)) {
        const std::string here = os::CurrentDirectory();
        if (!here.empty()) note += "; looked up from " + Quoted(here);
    }
    return note + ")";
}

}  // namespace

std::string MessageFor(const FileError& error, std::string_view rulesFile) {
    if (const auto reason = MissingDirectory(error))
        return FileError(error.Operation(), error.Role(), error.Path(), *reason).what();
    if (const auto note = WhereTheNameCameFrom(error, rulesFile)) return error.what() + *note;
    return error.what();
}

}  // namespace tagsmith
