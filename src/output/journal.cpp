#include "output/journal.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/file_error.h"

namespace tagsmith {

namespace {

constexpr char kMagic[16] = {'t', 'a', 'g', 's', 'm', 'i', 't', 'h',
                             ' ', 'j', 'o', 'u', 'r', 'n', 'a', 'l'};
constexpr std::uint32_t kVersion = 1;

// A journal is open while its entries are written, sealed once the output may change, finished
// once the output holds the new text or the old again.
enum State : std::uint32_t { kOpen = 0, kSealed = 1, kFinished = 2 };

// The journal's first bytes, then its entries, each an EntryHead and the old bytes. The journal
// is read only by the machine that wrote it, in the byte order it wrote.
struct Header {
    char magic[16];
    std::uint32_t version;
    std::uint32_t state;
    std::uint64_t oldSize;
    std::uint64_t device;
    std::uint64_t inode;
    std::uint64_t entries;
    std::uint64_t end;  // the offset after the last entry
    std::uint64_t newSize;
};
static_assert(sizeof(Header) == 72);

struct EntryHead {
    std::uint64_t offset;
    std::uint64_t size;
};
static_assert(sizeof(EntryHead) == 16);

constexpr std::size_t kPiece = std::size_t{1} << 20;

std::string Hex(std::uint64_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), kDigits[value % 16]);
        value /= 16;
    } while (value);
    return text;
}

// A directory as the start of a path of a file in it: "" for the current one, the root and a
// drive's current directory ("C:") as they are, else with a separator after it.
std::string Within(const std::string& dir) {
    if (dir.empty()) return dir;
    const char last = dir.back();
    return last == '/' || last == '\\' || last == ':' ? dir : dir + '/';
}

[[noreturn]] void Damaged(std::string_view role, std::string_view output, std::string_view path) {
    throw FileError("write", role, output,
                    "the journal of an unfinished in-place write, '" + PathForMessage(path) +
                        "', is damaged; the file may hold new text over part of the old: "
                        "check it, then remove the journal");
}

// Writes a sealed journal's old bytes back into the output and gives it its old length.
void PutBack(os::Handle journal, const Header& header, os::Handle out, std::string_view role,
             std::string_view output, std::string_view path) {
    std::vector<char> piece(static_cast<std::size_t>(
        std::clamp<std::uint64_t>(header.end - sizeof(Header), 1, kPiece)));
    std::uint64_t at = sizeof(Header);
    for (std::uint64_t i = 0; i < header.entries; ++i) {
        EntryHead entry{};
        if (os::ReadAt(journal, reinterpret_cast<char*>(&entry), sizeof entry, at, role, path) !=
                sizeof entry ||
            entry.size > header.end - at - sizeof entry)
            Damaged(role, output, path);
        at += sizeof entry;
        for (std::uint64_t done = 0; done < entry.size;) {
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), entry.size - done));
            if (os::ReadAt(journal, piece.data(), n, at + done, role, path) != n)
                Damaged(role, output, path);
            os::WriteAt(out, piece.data(), n, entry.offset + done, role, output);
            done += n;
        }
        at += entry.size;
    }
    os::SetLength(out, header.oldSize, role, output);
    os::Sync(out, role, output);
}

// The journal at path, or kNoHandle where none is; one this run may not open is said as such.
os::Handle OpenJournal(const std::string& path, std::string_view output, std::string_view role) {
    try {
        return os::OpenIfPresent(path, role);
    } catch (const FileError& e) {
        throw FileError("write", role, output,
                        "an unfinished in-place write left its journal '" + PathForMessage(path) +
                            "', which this run cannot open (" + e.Reason() +
                            "); a run of the user who made it puts the old bytes back",
                        e.GetKind());
    }
}

bool RecoverAt(const std::string& path, std::string_view output, std::string_view role,
               const os::Node& node) {
    os::ScopedHandle journal(OpenJournal(path, output, role));
    if (journal.h == os::kNoHandle) return false;  // the usual case: no run of it ended early
    if (!os::TryLockExclusive(journal.h, role, path))
        throw FileError("write", role, output,
                        "another run is writing it in place (it holds the journal '" +
                            PathForMessage(path) + "')",
                        FileError::Kind::kInUse);
    // Another run may have removed it and made its own meanwhile, locked a moment later: that
    // one is not this run's to judge.
    if (!os::StillNames(path, journal.h)) return false;
    Header header{};
    const std::size_t got =
        os::ReadAt(journal.h, reinterpret_cast<char*>(&header), sizeof header, 0, role, path);
    // A sealed journal of this very file, whose length is still the old or the new one: a file
    // changed since (or another that took its identity) has nothing to do with it.
    const bool hot = got == sizeof header && std::memcmp(header.magic, kMagic, 16) == 0 &&
                     header.version == kVersion && header.state == kSealed &&
                     node.kind == os::Kind::kRegular && header.device == node.id.device &&
                     header.inode == node.id.inode &&
                     (node.size == header.oldSize || node.size == header.newSize);
    if (hot) {
        bool readable = true;
        const os::Handle out = os::OpenForUpdate(output, role, readable);
        try {
            PutBack(journal.h, header, out, role, output, path);
        } catch (...) {
            os::CloseQuietly(out);
            throw;
        }
        os::Close(out, role, output);
    }
    // An unsealed journal was cut short before the output changed; a finished one, or one of
    // another file that has since taken the identity, has nothing to put back. It goes while
    // locked; one that cannot go (a directory that lets no name go) is marked finished, since one
    // that stayed hot would later put these old bytes back over newer text.
    try {
        os::RemoveAndClose(journal.h, path, role);
        journal.h = os::kNoHandle;
    } catch (const FileError&) {
        header.state = kFinished;
        if (hot)
            os::WriteAt(journal.h, reinterpret_cast<const char*>(&header), sizeof header, 0, role,
                        path);
    }
    return hot;
}

}  // namespace

JournalPlaces JournalPlacesOf(std::string_view output, const os::FileId& id,
                              std::string_view otherDirectory, bool besideMayGo) {
    // Named after the file, not the name: a run through any name of it in either place finds it.
    const std::string name = ".tagsmith-journal-" + Hex(id.device) + "-" + Hex(id.inode);
    const auto same = [](const std::string& dir) { return dir == "." ? std::string() : dir; };
    const std::string dir = same(os::ParentOf(output)), other = same(std::string(otherDirectory));
    JournalPlaces places;
    if (besideMayGo) places.beside = Within(dir) + name;
    if (other != dir || !besideMayGo) places.elsewhere = Within(other) + name;
    if (places.elsewhere == places.beside) places.elsewhere.clear();
    return places;
}

bool RecoverInterruptedWrite(const JournalPlaces& places, std::string_view output,
                             std::string_view role, const os::Node& node) {
    bool putBack = !places.beside.empty() && RecoverAt(places.beside, output, role, node);
    if (!places.elsewhere.empty())
        putBack = RecoverAt(places.elsewhere, output, role, node) || putBack;
    return putBack;
}

Journal::Journal(const JournalPlaces& places, std::string_view role, std::string_view output,
                 const os::Node& node, std::uint64_t oldSize, std::uint64_t newSize,
                 const std::vector<Extent>& extents)
    : m_strRole(role),
      m_strOutput(output),
      m_Id(node.id),
      m_nOldSize(oldSize),
      m_nNewSize(newSize) {
    std::uint64_t size = sizeof(Header);
    for (const Extent& e : extents) size += sizeof(EntryHead) + e.size;
    std::string why;
    for (const std::string* place : {&places.beside, &places.elsewhere}) {
        if (place->empty()) continue;
        try {
            // Readable by those who may read the output, whose bytes it holds, and by no one else:
            // a later run of any of them can put them back.
            m_hFile = os::CreateExclusive(*place, node.mode & 0666, role);
            m_strPath = *place;
            if (!os::TryLockExclusive(m_hFile, role, m_strPath) ||
                !os::StillNames(m_strPath, m_hFile))
                throw FileError("lock", role, m_strPath, "another run holds it");
            // The room for every entry first: where there is none, the next place may have it.
            os::Reserve(m_hFile, 0, size, role, m_strPath);
            WriteHeader(kOpen);
            m_nEnd = sizeof(Header);
            return;
        } catch (const FileError& e) {
            if (m_hFile != os::kNoHandle) Drop();
            if (why.empty()) why = e.Reason();
        } catch (...) {  // out of memory: no journal, and no handle left open
            if (m_hFile != os::kNoHandle) Drop();
            throw;
        }
    }
    throw FileError("write", role, output,
                    "it can only be written in place, and no journal of its old bytes can be "
                    "made beside it or beside the build-number file (" +
                        why + ")",
                    FileError::Kind::kNoSpace);
}

Journal::~Journal() {
    if (m_hFile == os::kNoHandle) return;
    if (!m_bBegun || m_bDone) {
        Drop();
    } else {
        os::CloseQuietly(m_hFile);  // hot: the next run puts the old bytes back
    }
}

void Journal::WriteHeader(std::uint32_t state) {
    Header header{};
    std::memcpy(header.magic, kMagic, sizeof kMagic);
    header.version = kVersion;
    header.state = state;
    header.oldSize = m_nOldSize;
    header.device = m_Id.device;
    header.inode = m_Id.inode;
    header.entries = m_nEntries;
    header.end = std::max<std::uint64_t>(m_nEnd, sizeof(Header));
    header.newSize = m_nNewSize;
    os::WriteAt(m_hFile, reinterpret_cast<const char*>(&header), sizeof header, 0, m_strRole,
                m_strPath);
}

void Journal::Add(std::uint64_t offset, const char* bytes, std::size_t size) {
    ForTheOutput([&] {
        const EntryHead entry{offset, size};
        os::WriteAt(m_hFile, reinterpret_cast<const char*>(&entry), sizeof entry, m_nEnd, m_strRole,
                    m_strPath);
        os::WriteAt(m_hFile, bytes, size, m_nEnd + sizeof entry, m_strRole, m_strPath);
    });
    m_nEnd += sizeof(EntryHead) + size;
    ++m_nEntries;
}

void Journal::Seal() {
    ForTheOutput([&] {
        os::Sync(m_hFile, m_strRole,
                 m_strPath);  // the entries before the mark that makes them count
        WriteHeader(kSealed);
        os::Sync(m_hFile, m_strRole, m_strPath);
    });
    m_bSealed = true;
}

// A failure of the journal is said as the output's: the file the user asked for.
template <class Step>
void Journal::ForTheOutput(Step step) {
    try {
        step();
    } catch (const FileError& e) {
        if (e.Path() != m_strPath) throw;
        throw FileError(e.Operation(), m_strRole, m_strOutput,
                        e.Reason() + " (in its journal '" + PathForMessage(m_strPath) + "')",
                        e.GetKind());
    }
}

void Journal::Finish(os::Handle output) {
    // The new text is on the device before the old bytes go; until then a failure here leaves a
    // hot journal that the next run trusts.
    os::Sync(output, m_strRole, m_strOutput);
    m_bDone = true;
    Drop();
}

void Journal::Undo(os::Handle output) noexcept {
    try {
        Header header{};
        if (os::ReadAt(m_hFile, reinterpret_cast<char*>(&header), sizeof header, 0, m_strRole,
                       m_strPath) != sizeof header)
            return;
        PutBack(m_hFile, header, output, m_strRole, m_strOutput, m_strPath);
        m_bDone = true;
    } catch (...) {
        // The run ends with the first failure; the journal stays hot for the next run.
    }
}

// Removes the journal while it is locked, so that no run that opens it meanwhile finds it unlocked
// by its name.
void Journal::Drop() noexcept {
    try {
        os::RemoveAndClose(m_hFile, m_strPath, m_strRole);
        m_hFile = os::kNoHandle;
        return;
    } catch (...) {
    }
    // A journal whose name cannot go (a directory that lets none go) is marked finished, so that
    // it puts nothing back.
    try {
        if (m_bSealed) WriteHeader(kFinished);
    } catch (...) {
    }
    os::CloseQuietly(m_hFile);
    m_hFile = os::kNoHandle;
}

}  // namespace tagsmith
