#include "output/output_file.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "output/journal.h"
#include "output/same_file.h"
#include "platform/file_error.h"

namespace tagsmith {

namespace {

constexpr std::size_t kBlock = std::size_t{1} << 20;
// The most of a text like the old output that is withheld in memory: an unchanged output of up
// to this size writes nothing, and a longer one only where it may be compared on without being
// kept (AllowRestart). Each output of a run holds its withheld text until the run places them
// all, so a run of one output stays under 8 MiB, and one with --also takes up to this much more
// per output.
constexpr std::size_t kWithhold = std::size_t{2} << 20;
// The old output is read this much at a time while the text is withheld, so that a text that
// differs early reads and maps little of it.
constexpr std::size_t kCompareBlock = std::size_t{128} << 10;

// The permission bits a new file is made with before the umask: a text file's.
constexpr std::uint32_t kNewFileMode = 0666;

}  // namespace

OutputFile::OutputFile(std::string_view path, std::string_view role, const os::LockedFile* locked,
                       std::string_view journalDirectory)
    : m_strPath(path), m_strRole(role), m_strJournalDirectory(journalDirectory), m_pLocked(locked) {
    m_Node = os::Inspect(path, role);
    if (m_Node.kind != os::Kind::kMissing) RefuseIfBeingRead(m_Node, role, path);
    if (m_Node.borrowed != os::kNoHandle) {  // the caller's own descriptor: its position, its file
        m_State = State::kThrough;
        m_hStream = m_Node.borrowed;
        m_bExisted = true;
        return;
    }
    switch (m_Node.kind) {
        case os::Kind::kDirectory:
            throw FileError("create", role, path, kIsDirectory);
        case os::Kind::kStream:
            m_State = State::kThrough;
            m_bExisted = true;
            m_hStream = os::OpenStream(path, role);
            m_bOwnsStream = true;
            return;
        case os::Kind::kRegular:
            // A run that ended during an in-place write left its journal: the old bytes go back
            // before this run reads or writes the file.
            if (RecoverInterruptedWrite(Places(m_Node.id), path, role, m_Node))
                m_Node = os::Inspect(path, role);
            BeginExisting(locked);
            return;
        case os::Kind::kMissing:
            if (m_Node.sealedDirectory) {
                // No name there can be renamed over, nor removed: the file is made at the end,
                // and the text goes into it as into an existing one.
                m_State = State::kCreateAtPlace;
                BeginScratch();
                return;
            }
            m_Temp = os::CreateTemp(m_Node.target, kNewFileMode, role, path);
            return;
    }
}

void OutputFile::BeginExisting(const os::LockedFile* locked) {
    m_bExisted = true;
    m_bIsLocked = locked && locked->Id() && *locked->Id() == m_Node.id;
    // Before anything is made; a file this run has locked for writing needs no asking.
    if (!m_bIsLocked || !locked->Writable()) os::RefuseIfUnwritable(m_strPath, m_Node, m_strRole);
    // A new file could not stand in for this one: another name shares it, another user owns
    // it, or this run's lock on it keeps its name.
    if (m_Node.links != 1 || m_Node.foreign || m_Node.sealedDirectory ||
        (m_bIsLocked && locked->PinsName()))
        return BeginInPlace(locked);
    try {
        m_Temp = os::CreateTemp(m_Node.target, m_Node.mode, m_strRole, m_strPath);
    } catch (const FileError&) {
        BeginInPlace(locked);  // the directory takes no new file, but the file may be written
    }
}

void OutputFile::BeginInPlace(const os::LockedFile* locked) {
    m_State = State::kInPlace;
    if (m_bIsLocked && locked->Writable()) {
        m_hFile = locked->Writer();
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
        os::DropName(m_Temp);
    } catch (const FileError&) {
        m_bInMemory = true;  // no room beside the file: the text waits in memory
    }
}

OutputFile::~OutputFile() {
    Release();
}

void OutputFile::Release() noexcept {
    m_pJournal.reset();  // a journal whose output has begun to change stays for the next run
    os::Discard(m_Temp);
    m_pEndsDeferred.reset();  // a request that came meanwhile ends the run now
    os::CloseQuietly(std::exchange(m_hOld, os::kNoHandle));
    if (m_bOwnsFile) os::CloseQuietly(m_hFile);
    if (m_bOwnsStream) os::CloseQuietly(m_hStream);
    m_hFile = m_hStream = os::kNoHandle;
    m_bOwnsFile = m_bOwnsStream = false;
}

void OutputFile::EndText() {
    if (m_eMatch != Match::kSoFar) return;
    // A text like the old file's head differs if that is shorter than the file, and if the file
    // grew meanwhile (another program appended to it): its end was never compared.
    if (m_nSize != m_Node.size || os::Describe(m_hOld).regularSize != m_Node.size) {
        m_eMatch = Match::kDiffers;
        if (m_bCompareOnly) throw Restart{};
    }
    // Compared only, the old bytes' buffer holds no text: its pages go before the run's other
    // outputs are made (--also).
    if (m_bCompareOnly) m_OldBytes.Release();
}

// The text made again is not compared as it is written: it differed from the old file, and
// comparing it again would cost the restart as much once more. It replaces the old file, which
// stays open for Settle, also in the rare run whose input changed meanwhile back to the old text.
void OutputFile::StartOver() {
    m_OldBytes.Release();
    m_bCompareOnly = m_bRestartAllowed = false;
    m_nSize = m_nWithheld = 0;  // nothing went into m_Temp: it was all withheld or compared only
    m_eMatch = Match::kDiffers;
}

void OutputFile::Write(const char* data, std::size_t size) {
    if (size == 0) return;  // nothing to write or compare: the withheld text stays withheld
    if (Withhold(data, size)) {
        m_nSize += size;
        return;
    }
    if (m_State == State::kThrough) {
        os::WriteAll(m_hStream, data, size, m_strRole, m_strPath);
    } else {
        if (!m_bInMemory) WriteWithheld();  // which may turn to memory
        if (m_bInMemory) {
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
    }
    CompareWithOld(data, size);
    m_nSize += size;
}

// The withheld text goes into the temporary file, or, where it has no room, into memory.
void OutputFile::WriteWithheld() {
    if (m_nWithheld != 0) {
        try {
            os::WriteAll(m_Temp.handle, m_OldBytes.Data(), m_nWithheld, m_strRole, m_strPath);
        } catch (const FileError& e) {
            if (e.GetKind() != FileError::Kind::kNoSpace) throw;
            return ToMemory();
        }
        m_nWithheld = 0;
    }
    // A text that differs compares no more: the old bytes' pages are given back, so that they
    // add nothing to a long line's that the reader still holds (a first write that differs at
    // once may have grown them too).
    if (m_eMatch != Match::kSoFar) m_OldBytes.Release();
}

// A line that turned out to be replaced after its start was written: the text from size on goes.
void OutputFile::Rewind(std::uint64_t size) {
    // While text is withheld, or compared only, nothing is written yet: the withheld text, the
    // old file's head, ends sooner, or the comparison goes on from size.
    if (m_nWithheld != 0 || m_bCompareOnly) {
        if (!m_bCompareOnly) m_nWithheld = static_cast<std::size_t>(size);
        m_nSize = size;
        return;
    }
    if (m_bInMemory)
        m_strSpill.resize(static_cast<std::size_t>(size));
    else
        os::CutTo(m_Temp.handle, size, m_strRole, m_strPath);
    m_nSize = size;
    // What differed from the old file may have gone: the whole text is compared at the end.
    if (m_eMatch == Match::kDiffers) m_eMatch = Match::kByRead;
}

// The text so far leaves the temporary file, whose space is given back.
void OutputFile::ToMemory() {
    if (m_nWithheld != 0) {  // all of the text so far is withheld
        m_strSpill.assign(m_OldBytes.Data(), m_nWithheld);
        m_nWithheld = 0;
        return TurnToMemory();
    }
    m_strSpill.resize(static_cast<std::size_t>(m_nSize));
    const std::size_t got =
        os::ReadAt(m_Temp.handle, m_strSpill.data(), m_strSpill.size(), 0, m_strRole, m_strPath);
    if (got != m_strSpill.size())
        throw FileError("write", m_strRole, m_strPath, "the text was cut short");
    TurnToMemory();
}

void OutputFile::TurnToMemory() {
    os::Discard(m_Temp);
    m_bInMemory = true;
    if (Replaces()) TurnInPlace();
}

// The text, in the temporary file or in memory, is to go into the old file itself.
void OutputFile::TurnInPlace() {
    os::DropName(m_Temp);
    BeginInPlace(m_pLocked);
}

void OutputFile::OverwriteHead(std::string_view bytes) {
    if (!m_bInMemory) WriteWithheld();
    if (m_bInMemory) {
        if (m_strSpill.size() < bytes.size()) m_strSpill.resize(bytes.size());
        std::memcpy(m_strSpill.data(), bytes.data(), bytes.size());
    } else {
        os::WriteAt(m_Temp.handle, bytes.data(), bytes.size(), 0, m_strRole, m_strPath);
    }
    m_nSize = std::max<std::uint64_t>(m_nSize, bytes.size());
    Unsettle();  // the text changed: compare it again
    m_eMatch = Match::kByRead;
}

void OutputFile::ReadText(char* buffer, std::size_t size, std::uint64_t offset) {
    if (m_bInMemory) {
        std::memcpy(buffer, m_strSpill.data() + offset, size);
        return;
    }
    if (os::ReadAt(m_Temp.handle, buffer, size, offset, m_strRole, m_strPath) != size)
        throw FileError("write", m_strRole, m_strPath, "the text was cut short");
}

// Opens the old file to compare the text with as it is written, before its first bytes, unless
// they show it differs already; false where nothing is compared.
bool OutputFile::StartComparing(std::size_t size) {
    if (!Replaces() || !m_bExisted) return false;
    if (m_eMatch != Match::kNotStarted) return m_eMatch == Match::kSoFar;
    m_eMatch = Match::kByRead;
    if (m_nSize != 0) return false;
    if (size > m_Node.size) {  // longer than the old file: no need to open it
        m_eMatch = Match::kDiffers;
        return false;
    }
    try {
        m_hOld = os::OpenShared(m_Node.target, m_strRole);
    } catch (const FileError& e) {
        if (e.GetKind() != FileError::Kind::kRefused) throw;
        return false;  // Settle finds it refused too, and turns in place
    }
    m_OldBytes.Grow(PageBuffer::SizeFor(m_Node.size, kCompareBlock), 0);
    m_eMatch = Match::kSoFar;
    return true;
}

// Whether data equals the old file's bytes from the text's end on, read a part at a time until
// one differs. kKept: the old bytes stay in m_OldBytes after the withheld text, read a part at a
// time into a buffer grown only as far as they match; kReadOver: each part is read over the one
// before, up to as much as has matched and a block, so that a text that differs early reads little.
bool OutputFile::SameAsOldFromEnd(const char* data, std::size_t size, OldBytes where) {
    const bool keep = where == OldBytes::kKept;
    for (std::size_t at = 0; at < size;) {
        const std::uint64_t offset = m_nSize + at;
        const std::size_t n = std::min<std::size_t>(
            size - at,
            keep ? kCompareBlock : std::clamp<std::uint64_t>(offset, kCompareBlock, kBlock));
        const std::size_t into = keep ? m_nWithheld + at : 0;
        if (into + n > m_OldBytes.Size())
            m_OldBytes.Grow(PageBuffer::SizeFor(std::max(into + n, 2 * m_OldBytes.Size()),
                                                keep ? kWithhold : kBlock),
                            into);
        char* const old = m_OldBytes.Data() + into;
        if (offset + n > m_Node.size ||
            os::ReadAt(m_hOld, old, n, offset, m_strRole, m_strPath) != n ||
            std::memcmp(old, data + at, n) != 0) {
            // The old file stays open for Settle, which reads its metadata.
            m_eMatch = Match::kDiffers;
            return false;
        }
        at += n;
    }
    return true;
}

// While the text equals the old file's first bytes, up to kWithhold, it is withheld rather than
// written: the old bytes read to compare it are the text. Past that, where it may, the text is
// compared only: the withheld pages go, and a difference throws Restart. True where data is
// withheld or compared only so.
bool OutputFile::Withhold(const char* data, std::size_t size) {
    if (m_bCompareOnly) {
        if (!SameAsOldFromEnd(data, size, OldBytes::kReadOver)) throw Restart{};
        return true;
    }
    // A text like an old file too long to withhold whole, that may not be compared only, is
    // written whole anyway: its head held first would only cost pages.
    if (!StartComparing(size) || m_nWithheld != m_nSize ||
        (m_Node.size > kWithhold && !MayCompareOnly()))
        return false;
    if (m_nWithheld + size <= kWithhold) {
        if (!SameAsOldFromEnd(data, size, OldBytes::kKept)) return false;
        m_nWithheld += size;
        return true;
    }
    // A text longer than the old file differs: it is written on, not made again.
    if (!MayCompareOnly() || m_nSize + size > m_Node.size) return false;
    m_OldBytes.Release();  // the text so far is the old file's head, and is kept nowhere now
    m_nWithheld = 0;
    m_bCompareOnly = true;
    return Withhold(data, size);
}

// The text can be made again, and only a replacement over an old file it matches can be left
// alone: the locked file's text gets the number over its head (OverwriteHead).
bool OutputFile::MayCompareOnly() const {
    return m_bRestartAllowed && Replaces() && m_bExisted && !m_bIsLocked;
}

// Compares what was written (not withheld) with the old file's bytes at the same place, until one
// differs: a changed number usually differs in the first block, and then the old file is read no
// further.
void OutputFile::CompareWithOld(const char* data, std::size_t size) {
    if (m_eMatch == Match::kSoFar && Replaces()) SameAsOldFromEnd(data, size, OldBytes::kReadOver);
}

// Whether the text equals the old file's content, open as old (of the size it was found with).
bool OutputFile::SameAsOld(os::Handle old) {
    if (m_Node.size != m_nSize || m_eMatch == Match::kDiffers) return false;
    if (m_eMatch == Match::kSoFar) return true;  // every byte was compared as it came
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

bool OutputFile::Replaces() const {
    return m_State == State::kReplacing || m_State == State::kReplaceSettled ||
           m_State == State::kReplaceUnchanged;
}

void OutputFile::Unsettle() {
    if (m_State == State::kReplaceSettled || m_State == State::kReplaceUnchanged)
        m_State = State::kReplacing;
    else if (m_State == State::kInPlaceSettled || m_State == State::kInPlaceUnchanged)
        m_State = State::kInPlace;
}

void OutputFile::Settle() {
    if (m_State == State::kReplacing) SettleReplacement();  // which may turn to in place
    if (m_State == State::kInPlace) PrepareInPlace();
}

void OutputFile::SettleReplacement() {
    // A text compared only is nowhere: only the old file, unchanged, can stand for it.
    if (m_bCompareOnly && (m_eMatch != Match::kSoFar || m_nSize != m_Node.size))
        throw FileError("write", m_strRole, m_strPath, "the text was not kept to write it");
    if (m_eMatch != Match::kSoFar || m_nSize != m_Node.size) WriteWithheld();  // the text changes
    if (m_State != State::kReplacing) return;  // no room for it beside the file: in place
    if (m_bExisted) {
        os::Handle readable = std::exchange(m_hOld, os::kNoHandle);  // open since the first write
        try {
            if (readable == os::kNoHandle) readable = os::OpenShared(m_Node.target, m_strRole);
        } catch (const FileError& e) {
            if (e.GetKind() != FileError::Kind::kRefused) throw;
            return TurnInPlace();  // a file this user may write but not read: nothing to copy from
        }
        const os::ScopedHandle old(readable);
        if (SameAsOld(old.h)) {
            m_State = State::kReplaceUnchanged;
            return;
        }
        if (!os::CopyMetadata(m_Temp, old.h, m_Node))
            return TurnInPlace();  // in place, the file keeps all it has
    } else {
        os::FreshMetadata(m_Temp, m_strRole, m_strPath);
    }
    try {
        m_pEndsDeferred = std::make_unique<os::DeferredEndRequests>();
        os::GiveName(m_Temp, m_Node.target, m_strRole, m_strPath);
        m_State = State::kReplaceSettled;
    } catch (const FileError&) {
        if (!m_bExisted) throw;
        TurnInPlace();  // no name for a new file beside it, but the old one can be written
    }
}

void OutputFile::Place() {
    Settle();
    switch (m_State) {
        case State::kThrough:
            if (m_bOwnsStream) {
                m_bOwnsStream = false;
                os::Close(m_hStream, m_strRole, m_strPath);
            }
            m_hStream = os::kNoHandle;
            return;
        case State::kReplacing:  // not after Settle
        case State::kReplaceSettled:
            try {
                os::Replace(m_Temp, m_Node.target, m_strRole, m_strPath);
            } catch (const FileError& e) {
                const auto kind = e.GetKind();
                if (!m_bExisted ||
                    (kind != FileError::Kind::kRefused && kind != FileError::Kind::kInUse))
                    throw;
                TurnInPlace();  // the old name may not go (a mount point, a locked file)
                PrepareInPlace();
                return PlaceInPlace();
            }
            [[fallthrough]];
        case State::kReplaceUnchanged:
            Release();
            return;
        case State::kInPlace:  // not after Settle
        case State::kInPlaceSettled:
        case State::kInPlaceUnchanged:
        case State::kCreateAtPlace:
            return PlaceInPlace();
    }
}

JournalPlaces OutputFile::Places(const os::FileId& id) const {
    return JournalPlacesOf(m_strPath, id, m_strJournalDirectory, !m_Node.sealedDirectory);
}

// Where the text differs from the old file's first oldSize bytes, at most one range a block, and
// the old bytes beyond the text's end, which go.
std::vector<OutputFile::Range> OutputFile::Differences(std::uint64_t oldSize,
                                                       std::vector<char>& mine,
                                                       std::vector<char>& theirs) {
    std::vector<Range> ranges;
    const std::uint64_t common = std::min(oldSize, m_nSize);
    for (std::uint64_t at = 0; at < common; at += mine.size()) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(mine.size(), common - at));
        ReadText(mine.data(), n, at);
        if (os::ReadAt(m_hFile, theirs.data(), n, at, m_strRole, m_strPath) != n)
            throw FileError("read", m_strRole, m_strPath, "the file was cut short meanwhile");
        if (std::memcmp(mine.data(), theirs.data(), n) == 0) continue;
        std::size_t first = 0, last = n;
        while (mine[first] == theirs[first]) ++first;
        while (mine[last - 1] == theirs[last - 1]) --last;
        ranges.push_back({at + first, last - first});
    }
    for (std::uint64_t at = common; at < oldSize; at += mine.size())
        ranges.push_back(
            {at, static_cast<std::size_t>(std::min<std::uint64_t>(mine.size(), oldSize - at))});
    return ranges;
}

// Before the first byte of the old file changes, the journal made: where an overwrite takes new
// room (a copy-on-write file system), there must be room for every changed block, and for
// putting the old bytes back, or the write is refused now.
void OutputFile::RefuseWithoutRoom(const std::vector<Range>& ranges, std::uint64_t oldSize) {
    if (!os::VolumeOf(m_hFile, m_strRole, m_strPath).copyOnWrite) return;
    // Such a file system counts what it has not yet written as free: the text beside the file
    // (the journal is synced already) is written first, so that the free room is true.
    if (m_Temp.handle != os::kNoHandle) os::Sync(m_Temp.handle, m_strRole, m_strPath);
    const os::VolumeFacts volume = os::VolumeOf(m_hFile, m_strRole, m_strPath);
    std::uint64_t need = m_nSize > oldSize ? m_nSize - oldSize : 0;
    for (const Range& r : ranges) need += r.size;
    constexpr std::uint64_t kSlack = std::uint64_t{4} << 20;  // the file system's own blocks
    if (volume.freeBytes < 2 * need + kSlack)
        throw FileError("write", m_strRole, m_strPath,
                        "No space left on device to write it in place (on a copy-on-write file "
                        "system every changed block takes new room)",
                        FileError::Kind::kNoSpace);
}

// All that can refuse an in-place write, done before the number is saved: the ranges that change
// are found, and their old bytes go to a journal on disk, made durable and sealed, after room for
// a longer text has been reserved; a file that cannot be read needs room for all of it. Only then
// may the output change.
void OutputFile::PrepareInPlace() {
    // From the journal's making until the text is in place or the run fails, a request to end the
    // run waits, so that it leaves no journal behind.
    if (!m_pEndsDeferred) m_pEndsDeferred = std::make_unique<os::DeferredEndRequests>();
    m_pJournal.reset();  // one made for a text that has changed since
    m_nOldSize = os::SizeOf(m_hFile, m_strRole, m_strPath);
    if (!m_bReadable) {
        ReserveBlind();
        m_State = State::kInPlaceSettled;
        return;
    }
    const std::size_t chunk = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(std::max(m_nOldSize, m_nSize), 1, kBlock));
    std::vector<char> mine(chunk), theirs(chunk);
    m_Ranges = Differences(m_nOldSize, mine, theirs);
    if (m_Ranges.empty() && m_nOldSize == m_nSize) {
        m_State = State::kInPlaceUnchanged;  // left untouched, timestamp included
        return;
    }
    // Room for a longer text before the journal takes any, so that what fits as a plain write
    // would still fits; the length stays until the copy. Where nothing can be reserved, a full
    // disk fails a write, and the journal undoes what came before it.
    if (m_nSize > m_nOldSize) os::Reserve(m_hFile, m_nOldSize, m_nSize, m_strRole, m_strPath);
    m_pJournal = std::make_unique<Journal>(Places(m_Node.id), m_strRole, m_strPath, m_Node,
                                           m_nOldSize, m_nSize, m_Ranges);
    for (const Range& r : m_Ranges) {
        if (os::ReadAt(m_hFile, theirs.data(), r.size, r.offset, m_strRole, m_strPath) != r.size)
            throw FileError("read", m_strRole, m_strPath, "the file was cut short meanwhile");
        m_pJournal->Add(r.offset, theirs.data(), r.size);
    }
    m_pJournal->Seal();
    RefuseWithoutRoom(m_Ranges, m_nOldSize);
    m_State = State::kInPlaceSettled;
}

// Its old bytes cannot be kept, so a file this user may write but not read is written only once
// room for the whole new text is reserved, where no write can then fail for want of space; where
// the file system cannot promise that, it is refused unchanged.
void OutputFile::ReserveBlind() {
    const os::VolumeFacts volume = os::VolumeOf(m_hFile, m_strRole, m_strPath);
    if (volume.copyOnWrite || !os::Reserve(m_hFile, 0, m_nSize, m_strRole, m_strPath))
        throw FileError("write", m_strRole, m_strPath,
                        "it can only be written in place, its old bytes cannot be read to keep "
                        "them, and its file system cannot reserve room for the new text",
                        FileError::Kind::kRefused);
}

// Copies the prepared text into the file itself: only the ranges that differ, their old bytes in
// the journal, which a failure puts back, and so does the next run after a kill.
void OutputFile::PlaceInPlace() {
    const os::DeferredEndRequests deferred;  // a request to end the run waits for the whole text
    std::vector<char> block(static_cast<std::size_t>(
        std::clamp<std::uint64_t>(std::max(m_nOldSize, m_nSize), 1, kBlock)));
    if (m_State == State::kCreateAtPlace) {
        // A new file in a directory that lets no name go: it had no old bytes to keep, and a
        // failure leaves it as far as it got (it cannot be removed there).
        m_hFile = os::CreateNew(m_strPath, m_strRole);
        m_bOwnsFile = true;
        m_State = State::kInPlaceSettled;  // made: Place does not make it again
        CopyText(0, m_nSize, block);
        return Finished();
    }
    if (m_State == State::kInPlaceUnchanged) return Finished();
    if (!m_bReadable) {
        CopyText(0, m_nSize, block);
        if (m_nSize < m_nOldSize) os::SetLength(m_hFile, m_nSize, m_strRole, m_strPath);
    } else {
        m_pJournal->Begin();
        try {
            CopyRanges(m_Ranges, m_nOldSize, block);
            m_pJournal->Finish(m_hFile);
        } catch (...) {
            m_pJournal->Undo(m_hFile);
            throw;
        }
        m_pJournal.reset();
    }
    os::KeepMode(m_hFile, m_Node);
    Finished();
}

// The text's changed ranges into the file: room for a longer text first, then the ranges, then
// the growth, and a shorter text's length last.
void OutputFile::CopyRanges(const std::vector<Range>& ranges, std::uint64_t oldSize,
                            std::vector<char>& block) {
    if (m_nSize > oldSize) os::SetLength(m_hFile, m_nSize, m_strRole, m_strPath);
    for (const Range& r : ranges) {
        if (r.offset >= m_nSize) break;  // the old tail, which goes with the length
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(r.size, m_nSize - r.offset));
        ReadText(block.data(), n, r.offset);
        os::WriteAt(m_hFile, block.data(), n, r.offset, m_strRole, m_strPath);
    }
    CopyText(oldSize, m_nSize, block);
    if (m_nSize < oldSize) os::SetLength(m_hFile, m_nSize, m_strRole, m_strPath);
}

// The text from `from` to `to` into the file, block by block.
void OutputFile::CopyText(std::uint64_t from, std::uint64_t to, std::vector<char>& block) {
    for (std::uint64_t at = from; at < to; at += block.size()) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), to - at));
        ReadText(block.data(), n, at);
        os::WriteAt(m_hFile, block.data(), n, at, m_strRole, m_strPath);
    }
}

// The in-place text is in the file: its handle closes (a failed close says so), and the rest goes.
void OutputFile::Finished() {
    if (m_bOwnsFile) {
        m_bOwnsFile = false;
        os::Close(std::exchange(m_hFile, os::kNoHandle), m_strRole, m_strPath);
    }
    Release();
}

}  // namespace tagsmith
