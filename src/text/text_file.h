#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os.h"
#include "platform/page_buffer.h"

namespace tagsmith {

// Looks at a line longer than a quarter block while it is read (the rewriter: it searches the
// line for PATTERNs then, in a pass that finds the line's end on the way, where the reader's own
// search for the end would cost a pass more).
class LineWatcher {
  public:
    // line: the line so far, from its start (its place in memory may change between calls), of
    // which [0, noLf) is known to hold no LF. Returns the length of its start now known to hold
    // no LF: at least noLf, at most line.size(); where the line's end was found, the LF's place.
    virtual std::size_t Look(std::string_view line, std::size_t noLf) = 0;

    // The length from which a line is given to TakePiece a piece at a time, rather than held
    // whole: line is what the buffer holds of it (no LF in it). 0: it is held whole.
    virtual std::size_t PieceSize(std::string_view line) const = 0;
    // The next bytes of a line given in pieces, from its start on, none of them its line end (a
    // CR that may start one stays for the next piece). What is left of the line starts the next
    // block, or, at the end of the text, nothing is left.
    virtual void TakePiece(std::string_view piece) = 0;

  protected:
    ~LineWatcher() = default;
};

// Reading rules for every host: LF ends a line, and one CR right before it belongs to the line
// end; any other CR is an ordinary byte, as are NUL and Ctrl-Z. A last line without a line end is
// still a line; a line end at the very end starts no further line. Lines have no length limit:
// the buffer grows to hold the longest one and no further, unless a watcher takes long lines in
// pieces.
class TextReader {
  public:
    // Opens an existing file for reading; role names it in errors ("rules file" ...).
    TextReader(std::string_view path, std::string_view role, std::size_t maxBlock = kMaxBlock);
    ~TextReader();
    TextReader(const TextReader&) = delete;
    TextReader& operator=(const TextReader&) = delete;

    // The next run of whole lines as they stand in the file, line ends included: every line in
    // it ends with LF, except the last line of a file that has no final line end. Valid until
    // the next read. A watcher, if given, looks at the block's first line while it is read when
    // that line is long.
    bool ReadBlock(std::string_view& block, LineWatcher* watcher = nullptr);

    // Whether a new open of the path reads the same kind of file again from its start: a regular
    // file, not named through a descriptor of this process (whose position a new open may share).
    bool Rereadable() const { return m_bRegular && !os::NamesOwnDescriptor(m_strPath); }

    static constexpr std::size_t kMaxBlock = std::size_t{1} << 20;

  private:
    bool Fill();  // false at the end of the file
    void GivePieces(LineWatcher& watcher);

    std::string m_strPath;
    std::string m_strRole;
    os::Handle m_hFile = os::kNoHandle;
    std::size_t m_nMaxBlock;
    PageBuffer m_Buffer;
    std::size_t m_nBegin = 0;  // unread data is [m_nBegin, m_nEnd)
    std::size_t m_nEnd = 0;
    std::size_t m_nNoLineEnd = 0;  // bytes from m_nBegin known to hold no LF
    bool m_bEof = false;
    // A regular file's bytes not yet read, by the size it had when opened: once they are in, the
    // end is known without another read. 0 where the size says nothing (a stream; some files in
    // /proc are regular and say 0).
    std::uint64_t m_nUnread = 0;
    bool m_bRegular = false;
};

// The files this process has open through a TextReader, as they were when opened: what an output
// must not be, whatever form its path takes.
struct FileBeingRead {
    os::FileId id;
    std::optional<std::uint64_t> size;  // a regular file's
    std::int64_t modified = 0;
    std::string role;
    std::string path;
};
std::vector<FileBeingRead> FilesBeingRead();

// Where a new text goes (src/output's OutputFile): bytes as they come, and the complete text put
// in place at the end.
class OutputSink {
  public:
    virtual ~OutputSink() = default;
    virtual void Write(const char* data, std::size_t size) = 0;
    // Whether the bytes go to a stream (a device, a FIFO: os::Kind::kStream) rather than into a
    // file's pages, so that where in memory a write comes from costs nothing.
    virtual bool ToStream() const = 0;
    // Whether Rewind can take back bytes written: they went into a file or memory of its own.
    virtual bool Rewindable() const { return false; }
    // Takes back the bytes from size on (size at most the bytes written); the next write follows.
    virtual void Rewind(std::uint64_t size) { (void)size; }
    virtual void Place() = 0;
};

// A text file being written: a new text into an OutputSink, put in place only by Close (dropped
// without Close, the old file stays as it was), or an existing file written from its first byte.
// "\n" becomes the host's line end.
class TextWriter {
  public:
    // An existing file, written from its first byte, not emptied.
    TextWriter(std::string_view path, std::string_view role);
    // A new text into sink, which outlives the writer.
    explicit TextWriter(OutputSink& sink);
    ~TextWriter();
    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;

    // Writes whole lines as ReadBlock gives them: each line followed by the host's line end,
    // whatever line end it had (a last line without one gains it). noCr: the caller knows that
    // the lines hold no CR, which spares the search for one.
    void WriteLines(std::string_view lines, bool noCr = false) {
        // Lines that end with LF and hold no CR go out as they are where LF is the line end:
        // the stretches between replaced lines.
        if (std::string_view(os::kLineEnd) == "\n" && noCr && !lines.empty() &&
            lines.back() == '\n')
            Put(lines.data(), lines.size());
        else
            WriteLinesConverted(lines, noCr);
    }
    // A line with the host's line end after it, to be written as it is by WriteHostText.
    static std::string HostLine(std::string_view line);
    void WriteHostText(std::string_view text) { Put(text.data(), text.size()); }

    // Whether Rewind can take back what was written: a new text into a sink that can.
    bool Rewindable() const { return m_pOutput && m_pOutput->Rewindable(); }
    // The bytes written so far.
    std::uint64_t Position() const { return m_nWritten + (m_nUsed - m_nStart); }
    // Takes back what was written from position on (at most Position()); Rewindable only.
    void Rewind(std::uint64_t position);

    // Hands every buffered byte on: the text is then complete, though not yet in place.
    void Finish();

    // Finishes and closes; a new text is put in place. Any failure is a FileError; the old file
    // then stays as it was.
    void Close();

  private:
    // Pieces up to 2 KiB (a replaced line, a few lines between hits, a line of a text whose line
    // ends change) go straight into the buffer.
    void Put(const char* data, std::size_t size) {
        if (size <= kSmallPut && size <= m_Buffer.Size() - m_nUsed && m_Buffer.Data()) {
            CopySmall(m_Buffer.Data() + m_nUsed, data, size);
            m_nUsed += size;
            return;
        }
        PutLarge(data, size);
    }
    // Copies n bytes: up to kInlineCopyMax by words, the last one overlapping the one before,
    // never beyond either end; more by memcpy.
    static void CopySmall(char* to, const char* from, std::size_t n) {
        auto word = [&](std::size_t at) {
            std::uint64_t w;
            std::memcpy(&w, from + at, 8);
            std::memcpy(to + at, &w, 8);
        };
        if (n > kInlineCopyMax) {
            std::memcpy(to, from, n);
        } else if (n >= 8) {
            for (std::size_t at = 0; at + 8 < n; at += 8) word(at);
            word(n - 8);
        } else if (n >= 4) {
            std::uint32_t head, tail;
            std::memcpy(&head, from, 4);
            std::memcpy(&tail, from + n - 4, 4);
            std::memcpy(to, &head, 4);
            std::memcpy(to + n - 4, &tail, 4);
        } else {
            for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
        }
    }
    void MakeRoom();
    void PutLarge(const char* data, std::size_t size);
    void WriteLinesConverted(std::string_view lines, bool noCr);
    void WriteLinesGainingCr(std::string_view lines);
    void Flush();
    void Send(const char* data, std::size_t size);

    std::string m_strPath;
    std::string m_strRole;
    OutputSink* m_pOutput = nullptr;     // a new text
    os::Handle m_hFile = os::kNoHandle;  // an existing file written from its start
    bool m_bOpen = true;
    bool m_bToStream = false;  // the output is a device or FIFO
    // Buffer position p holds the byte for a file offset equal to p modulo the page size, so
    // that the kernel copies between mutually aligned addresses (several times faster).
    PageBuffer m_Buffer;
    std::size_t m_nStart = 0;  // buffered bytes are [m_nStart, m_nUsed)
    std::size_t m_nUsed = 0;
    std::uint64_t m_nWritten = 0;  // bytes handed to the OS so far

    // The buffer starts small and grows to its full size as the text does.
    static constexpr std::size_t kFirstBuffer = std::size_t{4} << 10;
    static constexpr std::size_t kBufferSize = std::size_t{1} << 20;
    static constexpr std::size_t kSmallPut = 2048;
    // A span this long goes out uncopied where it is aligned as its place in the file: a block
    // of a file of a few MiB is that long.
    static constexpr std::size_t kDirectSpan = std::size_t{64} << 10;
    // The longest copy of a piece done inline rather than by a memcpy call: the host's, from CMake.
    static constexpr std::size_t kInlineCopyMax = TAGSMITH_INLINE_COPY_MAX;
};

}  // namespace tagsmith
