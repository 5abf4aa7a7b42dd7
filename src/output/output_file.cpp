#include "output/output_file.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform/file_error.h"

namespace tagsmith {

namespace {

constexpr std::size_t kBlock = std::size_t{1} << 20;

// The permission bits a new file is made with before the umask: a text file's.
constexpr std::uint32_t kNewFileMode = 0666;

// Closes a handle when it goes, unless it is taken.
struct ScopedHandle {
    explicit ScopedHandle(os::Handle handle) : h(handle) {}
    ~ScopedHandle() { os::CloseQuietly(h); }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    os::Handle h;
};

// Old bytes that an in-place write covered, kept until the write is complete.
struct Journal {
    struct Entry {
        std::uint64_t offset;
        std::string bytes;
    };
    std::vector<Entry> entries;
    std::uint64_t oldSize = 0;

    // Puts the old file back as well as it can: after a failed write there is nothing better to
    // do with a second failure than to report the first.
    void Undo(os::Handle h, std::string_view role, std::string_view path) noexcept {
        try {
            os::SetLength(h, oldSize, role, path);
            for (const Entry& e : entries)
                os::WriteAt(h, e.bytes.data(), e.bytes.size(), e.offset, role, path);
        } catch (const FileError&) {
        }
    }
};

}  // namespace

OutputFile::OutputFile(std::string_view path, std::string_view role, const os::LockedFile* held)
    : m_strPath(path), m_strRole(role), m_pHeld(held) {
    m_Node = os::Inspect(path, role);
    if (m_Node.kind != os::Kind::kMissing) RefuseIfReading(m_Node.id, role, path);
    if (m_Node.held != os::kNoHandle) {  // the caller's own descriptor: its position, its file
        m_Way = Way::kThrough;
        m_hStream = m_Node.held;
        m_bExisted = true;
        return;
    }
    switch (m_Node.kind) {
        case os::Kind::kDirectory: {
            // Opening it says why it cannot be written, in the system's words.
            const os::Handle h = os::OpenStream(path, role);
            os::CloseQuietly(h);
            throw FileError("create", role, path, "it is a directory");
        }
        case os::Kind::kStream:
            m_Way = Way::kThrough;
            m_bExisted = true;
            m_hStream = os::OpenStream(path, role);
            m_bOwnsStream = true;
            return;
        case os::Kind::kRegular:
            BeginExisting(held);
            return;
        case os::Kind::kMissing:
            if (m_Node.sealedDirectory) {
                // No name there can be renamed over, nor removed: the file is made at the end,
                // and the text goes into it as into an existing one.
                m_Way = Way::kInPlace;
                m_bCreateAtPlace = true;
                BeginScratch();
                return;
            }
            m_Temp = os::CreateTemp(m_Node.target, kNewFileMode, role, path);
            return;
    }
}

void OutputFile::BeginExisting(const os::LockedFile* held) {
    m_bExisted = true;
    m_bIsHeld = held && held->Id() && *held->Id() == m_Node.id;
    // Before anything is made; a file this run holds for writing needs no asking.
    if (!m_bIsHeld || !held->Writable()) os::RefuseIfUnwritable(m_strPath, m_Node, m_strRole);
    // A new file could not stand in for this one: another name shares it, another user owns
    // it, or this run holds it in a way that keeps its name.
    if (m_Node.links != 1 || m_Node.foreign || m_Node.sealedDirectory ||
        (m_bIsHeld && held->PinsName()))
        return BeginInPlace(held);
    try {
        m_Temp = os::CreateTemp(m_Node.target, m_Node.mode, m_strRole, m_strPath);
    } catch (const FileError&) {
        BeginInPlace(held);  // the directory takes no new file, but the file may be written
    }
}

void OutputFile::BeginInPlace(const os::LockedFile* held) {
    m_Way = Way::kInPlace;
    if (m_bIsHeld && held->Writable()) {
        m_hFile = held->Writer();
    } else {
        m_hFile = os::OpenForUpdate(m_strPath, m_strRole, m_bReadable);
        m_bOwnsFile = true;
    }
    try {
        BeginScratch();
    } catch (...) {  // out of memory, in the constructor too: no handle may stay open
        Release();
        throw;
    }
}

// Room for the text until it goes in place: beside the file, else in memory.
void OutputFile::BeginScratch() {
    if (m_Temp.handle != os::kNoHandle || m_bInMemory) return;  // the text has its place
    try {
        m_Temp = os::CreateTemp(m_Node.target, 0600, m_strRole, m_strPath);
        os::Unname(m_Temp);
    } catch (const FileError&) {
        m_bInMemory = true;  // no room beside the file: the text waits in memory
    }
}

OutputFile::~OutputFile() {
    Release();
}

void OutputFile::Release() noexcept {
    os::Discard(m_Temp);
    m_pEndsHeld.reset();  // a request that came meanwhile ends the run now
    if (m_bOwnsFile) os::CloseQuietly(m_hFile);
    if (m_bOwnsStream) os::CloseQuietly(m_hStream);
    m_hFile = m_hStream = os::kNoHandle;
    m_bOwnsFile = m_bOwnsStream = false;
}

void OutputFile::Write(const char* data, std::size_t size) {
    if (m_Way == Way::kThrough) {
        os::WriteAll(m_hStream, data, size, m_strRole, m_strPath);
    } else if (m_bInMemory) {
        m_strSpill.append(data, size);
    } else {
        try {
            os::WriteAll(m_Temp.handle, data, size, m_strRole, m_strPath);
        } catch (const FileError& e) {
            // No room for a second copy beside the old file: the text goes on in memory, and
            // into the old file only where it is seen to fit.
            if (e.GetKind() != FileError::Kind::kNoSpace || !m_bExisted) throw;
            ToMemory();
            m_strSpill.append(data, size);
        }
    }
    m_nSize += size;
}

// The text so far leaves the temporary file, whose space is given back.
void OutputFile::ToMemory() {
    m_strSpill.resize(static_cast<std::size_t>(m_nSize));
    const std::size_t got =
        os::ReadAt(m_Temp.handle, m_strSpill.data(), m_strSpill.size(), 0, m_strRole, m_strPath);
    if (got != m_strSpill.size())
        throw FileError("write", m_strRole, m_strPath, "the text was cut short");
    os::Discard(m_Temp);
    m_bInMemory = true;
    if (m_Way == Way::kReplace) TurnInPlace();
}

// The text, in the temporary file or in memory, is to go into the old file itself.
void OutputFile::TurnInPlace() {
    os::Unname(m_Temp);
    BeginInPlace(m_pHeld);
}

void OutputFile::OverwriteHead(std::string_view bytes) {
    if (m_bInMemory) {
        if (m_strSpill.size() < bytes.size()) m_strSpill.resize(bytes.size());
        std::memcpy(m_strSpill.data(), bytes.data(), bytes.size());
    } else {
        os::WriteAt(m_Temp.handle, bytes.data(), bytes.size(), 0, m_strRole, m_strPath);
    }
    m_nSize = std::max<std::uint64_t>(m_nSize, bytes.size());
    m_bSettled = false;  // the text changed: compare it again
}

void OutputFile::ReadText(char* buffer, std::size_t size, std::uint64_t offset) {
    if (m_bInMemory) {
        std::memcpy(buffer, m_strSpill.data() + offset, size);
        return;
    }
    if (os::ReadAt(m_Temp.handle, buffer, size, offset, m_strRole, m_strPath) != size)
        throw FileError("write", m_strRole, m_strPath, "the text was cut short");
}

// Whether the text equals the old file's content, open as old (of the size it was found with).
bool OutputFile::SameAsOld(os::Handle old) {
    if (m_Node.size != m_nSize) return false;
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(m_nSize, kBlock));
    std::vector<char> mine(chunk), theirs(chunk);
    for (std::uint64_t at = 0; at < m_nSize; at += chunk) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, m_nSize - at));
        ReadText(mine.data(), n, at);
        if (os::ReadAt(old, theirs.data(), n, at, m_strRole, m_strPath) != n ||
            std::memcmp(mine.data(), theirs.data(), n) != 0)
            return false;
    }
    return true;
}

void OutputFile::Settle() {
    if (m_bSettled || m_Way != Way::kReplace) {
        m_bSettled = true;
        return;
    }
    if (m_bExisted) {
        os::Handle readable = os::kNoHandle;
        try {
            readable = os::OpenShared(m_Node.target, m_strRole);
        } catch (const FileError& e) {
            if (e.GetKind() != FileError::Kind::kRefused) throw;
            TurnInPlace();  // a file this user may write but not read: nothing to copy from
            m_bSettled = true;
            return;
        }
        const ScopedHandle old(readable);
        m_bUnchanged = SameAsOld(old.h);
        if (!m_bUnchanged && !os::CopyMetadata(m_Temp, old.h, m_Node)) {
            TurnInPlace();  // in place, the file keeps all it has
            m_bSettled = true;
            return;
        }
    } else {
        os::FreshMetadata(m_Temp, m_strRole, m_strPath);
    }
    if (!m_bUnchanged) {
        try {
            m_pEndsHeld = std::make_unique<os::HeldEndRequests>();
            os::Name(m_Temp, m_Node.target, m_strRole, m_strPath);
        } catch (const FileError&) {
            if (!m_bExisted) throw;
            TurnInPlace();  // no name for a new file beside it, but the old one can be written
        }
    }
    m_bSettled = true;
}

void OutputFile::Place() {
    Settle();
    switch (m_Way) {
        case Way::kThrough:
            if (m_bOwnsStream) {
                m_bOwnsStream = false;
                os::Close(m_hStream, m_strRole, m_strPath);
            }
            m_hStream = os::kNoHandle;
            return;
        case Way::kReplace:
            if (!m_bUnchanged) {
                try {
                    os::Replace(m_Temp, m_Node.target, m_strRole, m_strPath);
                } catch (const FileError& e) {
                    const auto kind = e.GetKind();
                    if (!m_bExisted ||
                        (kind != FileError::Kind::kRefused && kind != FileError::Kind::kInUse))
                        throw;
                    TurnInPlace();  // the old name may not go (a mount point, a held file)
                    return PlaceInPlace();
                }
            }
            Release();
            return;
        case Way::kInPlace:
            return PlaceInPlace();
    }
}

// Copies the text into the file itself: the length first (a file that can take no other length,
// mapped by another program, fails before any byte changes), then the bytes that differ, each
// range's old bytes kept until the whole copy is done.
void OutputFile::PlaceInPlace() {
    const os::HeldEndRequests held;  // a request to end the run waits for the whole text
    if (m_bCreateAtPlace) {
        m_hFile = os::CreateNew(m_strPath, m_strRole);
        m_bOwnsFile = true;
        m_bCreateAtPlace = false;
    }
    const std::uint64_t oldSize = os::SizeOf(m_hFile, m_strRole, m_strPath);
    const std::size_t chunk =
        static_cast<std::size_t>(std::clamp<std::uint64_t>(std::max(oldSize, m_nSize), 1, kBlock));
    std::vector<char> mine(chunk), theirs(chunk);
    Journal journal;
    journal.oldSize = oldSize;
    bool changed = false;
    if (!m_bReadable) return PlaceBlind(oldSize, mine);
    try {
        for (std::uint64_t at = m_nSize; at < oldSize; at += chunk) {  // the tail that goes
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, oldSize - at));
            const std::size_t got = os::ReadAt(m_hFile, theirs.data(), n, at, m_strRole, m_strPath);
            journal.entries.push_back({at, std::string(theirs.data(), got)});
        }
        if (m_nSize != oldSize) {
            os::SetLength(m_hFile, m_nSize, m_strRole, m_strPath);
            changed = true;
        }
        for (std::uint64_t at = 0; at < m_nSize; at += chunk) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, m_nSize - at));
            ReadText(mine.data(), n, at);
            // Only what the old file had: a grown file reads as zeros beyond its old end.
            const auto had = static_cast<std::size_t>(
                at < oldSize ? std::min<std::uint64_t>(n, oldSize - at) : 0);
            const std::size_t old =
                had ? os::ReadAt(m_hFile, theirs.data(), had, at, m_strRole, m_strPath) : 0;
            if (old == n && std::memcmp(mine.data(), theirs.data(), n) == 0) continue;
            if (old > 0) journal.entries.push_back({at, std::string(theirs.data(), old)});
            os::WriteAt(m_hFile, mine.data(), n, at, m_strRole, m_strPath);
            changed = true;
        }
    } catch (...) {
        if (changed) journal.Undo(m_hFile, m_strRole, m_strPath);
        throw;
    }
    if (changed) os::KeepMode(m_hFile, m_Node);
    if (m_bOwnsFile) {
        m_bOwnsFile = false;
        const os::Handle h = std::exchange(m_hFile, os::kNoHandle);
        os::Close(h, m_strRole, m_strPath);
    }
    Release();
}

// Copies the text into a file this user may write but not read, as a plain write would: with no
// comparison and no old bytes kept, so a failure leaves it partly new.
void OutputFile::PlaceBlind(std::uint64_t oldSize, std::vector<char>& block) {
    if (m_nSize != oldSize) os::SetLength(m_hFile, m_nSize, m_strRole, m_strPath);
    for (std::uint64_t at = 0; at < m_nSize; at += block.size()) {
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), m_nSize - at));
        ReadText(block.data(), n, at);
        os::WriteAt(m_hFile, block.data(), n, at, m_strRole, m_strPath);
    }
    os::KeepMode(m_hFile, m_Node);
    if (m_bOwnsFile) {
        m_bOwnsFile = false;
        os::Close(std::exchange(m_hFile, os::kNoHandle), m_strRole, m_strPath);
    }
    Release();
}

}  // namespace tagsmith
