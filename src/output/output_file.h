#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "output/journal.h"
#include "platform/os.h"
#include "platform/page_buffer.h"
#include "text/text_file.h"

namespace tagsmith {

// A file's new content, built aside and put in place by Place; destroyed before that, it leaves
// the file as it was (but for the bytes that went through) and nothing of its own behind. The way
// it goes is chosen here, once for every host, from what the path names:
//
// - replace: a new file beside the target takes its name, when it can look the same as the old
//   one (one link, an owner this process can give, metadata it can copy, a name the system lets
//   go; a missing file, or the target of a dangling link, is made this way too);
// - in place: otherwise the finished text is copied into the file itself, only where it differs,
//   with what it overwrites kept until the copy is complete, so that a failure puts the old bytes
//   back (a file this user may write but not read has room reserved for the whole text instead);
//   requests to end the run are deferred meanwhile;
// - through: a device, a FIFO or a borrowed descriptor (/dev/stdout) gets the bytes as they come,
//   as a plain write would.
//
// An identical text leaves the file untouched, timestamp included. When there is no room for the
// text beside the file, it is kept in memory and goes in place, but only where it is seen to fit.
class OutputFile final : public OutputSink {
  public:
    // Fails before anything is made when the path can be seen to be unwritable. locked: the file
    // this run has locked (the build-number file); an output that is that file, when it goes in
    // place and this run may write it, is written through the lock's writing handle (Writer).
    // journalDirectory: where an in-place write keeps its journal when the output's own directory
    // cannot (the build-number file's); every run looks there too.
    OutputFile(std::string_view path, std::string_view role, const os::LockedFile* locked = nullptr,
               std::string_view journalDirectory = {});
    ~OutputFile() override;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Thrown by Write, and by EndText, where a text that was only compared, kept nowhere, turns
    // out to differ from the old output: it must be made again from its start, after StartOver.
    struct Restart {};
    // Lets a text that still equals the old output's head past what is withheld in memory be
    // compared only, neither written nor kept, where the text is to replace the old file and is
    // not the locked file's: an unchanged output of any size then writes nothing. The caller must
    // then be able to make the text again (Restart).
    void AllowRestart() { m_bRestartAllowed = true; }
    // The text is complete. One that matched the old file's head differs where it is shorter
    // than the file, or the file grew since it was opened; where it was compared only: Restart.
    void EndText();
    // After a Restart: back to an empty text, written as it comes, compared neither as it comes
    // nor by Settle.
    void StartOver();

    void Write(const char* data, std::size_t size) override;
    bool ToStream() const override {
        return m_State == State::kThrough && m_Node.kind == os::Kind::kStream;
    }
    // Bytes written can be taken back wherever they go into a file or memory of the output's own.
    bool Rewindable() const override { return m_State != State::kThrough; }
    void Rewind(std::uint64_t size) override;

    // The memory held for comparing the text with the old output, the withheld text's included.
    std::size_t HeldForComparing() const { return m_OldBytes.Size(); }

    // Whether the output is the locked file.
    bool IsLockedFile() const { return m_bIsLocked; }
    // Whether the bytes went out as they came: there is nothing to settle, and what goes over
    // them afterwards is written the usual way.
    bool Through() const { return m_State == State::kThrough; }

    // Writes bytes over the start of the finished text (the number over the head of the
    // build-number file). Not for an output that goes through.
    void OverwriteHead(std::string_view bytes);

    // Does all that can refuse the output short of putting it in place: compares it with the old
    // file, gives the new file the old one's metadata and a name beside it, or turns to writing
    // in place. Optional before Place; what fails here has changed nothing.
    void Settle();

    // Puts the complete text in place. A failure is a FileError; the old file is then as it was
    // (in place: its old bytes written back).
    void Place() override;

  private:
    // Which way the text goes, and how far it has got: each way is written, then settled (by
    // Settle; OverwriteHead takes it back to written), then placed. Where the text waits, in
    // m_Temp or in memory (m_bInMemory), is apart from it.
    enum class State {
        kThrough,           // the bytes go out as they come; Place closes the output
        kReplacing,         // replace: the text goes into the new file beside the target
        kReplaceSettled,    // replace: the new file has the old one's metadata and a name
        kReplaceUnchanged,  // replace: settled, the text is the old file's; Place leaves it
        kInPlace,           // in place: the text waits beside the file, or in memory
        kInPlaceSettled,    // in place: the changed ranges found, their old bytes in a journal
        kInPlaceUnchanged,  // in place: settled, nothing changes; Place leaves the file
        kCreateAtPlace,     // in place into a file that Place makes: nothing to settle
    };
    bool Replaces() const;
    void Unsettle();

    void BeginExisting(const os::LockedFile* locked);
    void BeginInPlace(const os::LockedFile* locked);
    void BeginScratch();
    void ToMemory();
    void TurnToMemory();
    void TurnInPlace();
    bool SameAsOld(os::Handle old);
    bool StartComparing(std::size_t size);
    bool Withhold(const char* data, std::size_t size);
    bool MayCompareOnly() const;
    void WriteWithheld();
    // Where SameAsOldFromEnd puts the old bytes it reads: after the withheld text, or over the
    // part read before.
    enum class OldBytes { kKept, kReadOver };
    bool SameAsOldFromEnd(const char* data, std::size_t size, OldBytes where);
    void CompareWithOld(const char* data, std::size_t size);
    void ReadText(char* buffer, std::size_t size, std::uint64_t offset);
    using Range = Journal::Extent;
    JournalPlaces Places(const os::FileId& id) const;
    std::vector<Range> Differences(std::uint64_t oldSize, std::vector<char>& mine,
                                   std::vector<char>& theirs);
    void RefuseWithoutRoom(const std::vector<Range>& ranges, std::uint64_t oldSize);
    void SettleReplacement();
    void PrepareInPlace();
    void ReserveBlind();
    void PlaceInPlace();
    void CopyRanges(const std::vector<Range>& ranges, std::uint64_t oldSize,
                    std::vector<char>& block);
    void CopyText(std::uint64_t from, std::uint64_t to, std::vector<char>& block);
    void Finished();
    void Release() noexcept;

    std::string m_strPath;
    std::string m_strRole;
    std::string m_strJournalDirectory;
    os::Node m_Node;
    State m_State = State::kReplacing;
    // Options, fixed when it opens: an old file is there; it is the locked file.
    bool m_bExisted = false;
    bool m_bIsLocked = false;
    os::TempFile m_Temp;     // replace: the new file; in place: the text so far
    std::string m_strSpill;  // in place: the text, when no file had room for it
    bool m_bInMemory = false;
    os::Handle m_hFile = os::kNoHandle;    // in place: the file itself
    bool m_bOwnsFile = false;              // m_hFile is ours to close (not the locked file's)
    bool m_bReadable = true;               // in place: m_hFile may be read too
    os::Handle m_hStream = os::kNoHandle;  // through
    bool m_bOwnsStream = false;            // m_hStream is ours to close (not borrowed)
    const os::LockedFile* m_pLocked = nullptr;
    std::uint64_t m_nSize = 0;  // bytes of the text
    // In place, once settled: the old length, the ranges that change and the journal of their
    // old bytes.
    std::uint64_t m_nOldSize = 0;
    std::vector<Range> m_Ranges;
    std::unique_ptr<Journal> m_pJournal;
    // replace over an old file: the text is compared with it as it is written, up to the first
    // difference, so that Settle need not read both back; kByRead where it must.
    enum class Match { kNotStarted, kSoFar, kDiffers, kByRead };
    Match m_eMatch = Match::kNotStarted;
    os::Handle m_hOld = os::kNoHandle;  // the old file, open while the text matches it
    // The old bytes a write is compared with; while every byte of the text so far equals the old
    // file's, the text itself, withheld here (up to its size) rather than written, so that an
    // unchanged text writes nothing.
    PageBuffer m_OldBytes;
    std::size_t m_nWithheld = 0;  // bytes of the text in m_OldBytes, none yet in m_Temp
    bool m_bRestartAllowed = false;
    // The text so far, past what could be withheld, equals the old file's head and is nowhere:
    // it is only compared on, and a difference throws Restart.
    bool m_bCompareOnly = false;
    // From the moment the new file has a name until it has taken the target's, a request to end
    // the run waits: no complete temporary file is left behind by one.
    std::unique_ptr<os::DeferredEndRequests> m_pEndsDeferred;
};

}  // namespace tagsmith
