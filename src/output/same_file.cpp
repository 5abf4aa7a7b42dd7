#include "output/same_file.h"

#include <algorithm>
#include <vector>

#include "platform/file_error.h"
#include "text/text_file.h"

namespace tagsmith {

namespace {

std::string NameOf(std::string_view path, const std::string& dir) {
    std::string_view name = path.substr(std::min(dir.size(), path.size()));
    while (!name.empty() && (name.front() == '/' || name.front() == '\\')) name.remove_prefix(1);
    return std::string(name);
}

std::string Within(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    const char last = dir.back();
    return last == '/' || last == '\\' || last == ':' ? dir + name : dir + "/" + name;
}

std::string AsciiLower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool Present(const std::string& path, std::string_view role) {
    try {
        return os::Inspect(path, role).kind != os::Kind::kMissing;
    } catch (const FileError&) {
        return false;
    }
}

// Whether two files of one size and time hold the same bytes.
bool SameContent(const std::string& a, const std::string& b, std::string_view role) {
    const os::Handle x = os::OpenShared(a, role);
    os::Handle y = os::kNoHandle;
    try {
        y = os::OpenShared(b, role);
        std::vector<char> p(1 << 16), q(1 << 16);
        for (;;) {
            const std::size_t n = os::Read(x, p.data(), p.size(), role, a);
            const std::size_t m = os::Read(y, q.data(), q.size(), role, b);
            if (n != m || !std::equal(p.begin(), p.begin() + static_cast<long>(n), q.begin())) {
                os::CloseQuietly(x), os::CloseQuietly(y);
                return false;
            }
            if (n == 0) break;
        }
    } catch (...) {
        os::CloseQuietly(x), os::CloseQuietly(y);
        throw;
    }
    os::CloseQuietly(x), os::CloseQuietly(y);
    return true;
}

// Whether the output (target) and a file being read that shows its size and time are one file
// under two identities. A name made beside the output that shows beside the input proves one
// directory, seen by two paths; the two names then lead to one file where they are equal, or
// equal but for case where the directory ignores case. Where no such name can be made, only
// different bytes prove two files.
enum class Verdict { kTwo, kOne, kInDoubt };

// Whether the file system under path makes identities up.
bool IdentitiesMayLie(const std::string& path, std::string_view role) {
    try {
        const os::Handle h = os::OpenShared(path, role);
        bool lie = true;
        try {
            lie = !os::VolumeOf(h, role, path).identities;
        } catch (const FileError&) {
        }
        os::CloseQuietly(h);
        return lie;
    } catch (const FileError&) {
        return true;  // a file this user cannot read: nothing tells
    }
}

Verdict OneFile(const FileBeingRead& read, const os::Node& node, std::string_view role) {
    if (!IdentitiesMayLie(node.target, role) && !IdentitiesMayLie(read.path, role))
        return Verdict::kTwo;
    // The input as the file it names, a link into a mirror followed.
    FileBeingRead input = read;
    try {
        input.path = os::Inspect(read.path, role).target;
    } catch (const FileError&) {
    }
    const std::string outDir = os::ParentOf(node.target), inDir = os::ParentOf(input.path);
    const std::string outName = NameOf(node.target, outDir), inName = NameOf(input.path, inDir);
    const std::string probe = ".tagsmith-probe-" + std::to_string(node.id.inode) + "-a";
    const std::string made = Within(outDir, probe);
    os::Handle h = os::kNoHandle;
    try {
        h = os::CreateExclusive(made, 0600, role);
    } catch (const FileError&) {
        return SameContent(input.path, node.target, role) ? Verdict::kInDoubt : Verdict::kTwo;
    }
    os::CloseQuietly(h);
    const bool oneDirectory = Present(Within(inDir, probe), role);
    std::string upper = probe;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const bool ignoresCase = oneDirectory && Present(Within(inDir, upper), role);
    try {
        os::Remove(made, role);
    } catch (const FileError&) {
    }
    if (!oneDirectory) return Verdict::kTwo;
    if (inName == outName) return Verdict::kOne;
    if (!ignoresCase) return Verdict::kTwo;
    if (AsciiLower(inName) == AsciiLower(outName)) return Verdict::kOne;
    // Beyond ASCII the volume's own folding decides, which is not known here.
    const bool ascii = std::all_of(inName.begin(), inName.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return !ascii && SameContent(input.path, node.target, role) ? Verdict::kInDoubt : Verdict::kTwo;
}

}  // namespace

void RefuseIfBeingRead(const os::Node& node, std::string_view role, std::string_view path) {
    for (const FileBeingRead& f : FilesBeingRead()) {
        const bool lookAlike = node.kind == os::Kind::kRegular && f.size && *f.size == node.size &&
                               f.modified != 0 && f.modified == node.modified;
        const Verdict verdict = f.id == node.id ? Verdict::kOne
                                : lookAlike     ? OneFile(f, node, role)
                                                : Verdict::kTwo;
        if (verdict == Verdict::kOne)
            throw FileError("create", role, path, "it is the same file as the " + f.role);
        if (verdict == Verdict::kInDoubt)
            throw FileError("create", role, path,
                            "it may be the same file as the " + f.role +
                                " (the same size, time and bytes), and nothing can tell");
    }
}

}  // namespace tagsmith
