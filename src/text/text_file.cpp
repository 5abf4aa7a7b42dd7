#include "text/text_file.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "platform/file_error.h"
#include "search/search.h"
#include "text/line_end.h"

namespace tagsmith {

namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kMinBlock = kPage;
constexpr std::size_t kStreamBlock = std::size_t{64} << 10;  // first buffer for pipes and devices
constexpr std::size_t kFileBlock = std::size_t{128} << 10;   // the least block of a larger file

std::size_t RoundUp(std::size_t n, std::size_t to) {
    return (n + to - 1) / to * to;
}

// Files held open by a TextReader, so that creating one of them for writing is refused before
// anything is emptied, as it would be on a host that opens files for exclusive use.
struct OpenFile {
    FileBeingRead facts;
    const TextReader* reader;
};
std::vector<OpenFile>& OpenFiles() {
    static std::vector<OpenFile> files;
    return files;
}

}  // namespace

TextReader::TextReader(std::string_view path, std::string_view role, std::size_t maxBlock)
    : m_strPath(path), m_strRole(role), m_nMaxBlock(std::max(RoundUp(maxBlock, kPage), kMinBlock)) {
    os::FileFacts facts;
    m_hFile = os::OpenForReading(path, role, facts);
    try {
        // A small file gets a buffer its size; a large one, or a stream, a block at a time, of
        // an eighth of the file between 128 KiB and the largest block: a file of a few MiB then
        // maps fewer pages (1 MiB: 0.8x the time), a large one makes fewer reads.
        const auto& size = facts.regularSize;
        const std::size_t want =
            size ? static_cast<std::size_t>(std::min<std::uint64_t>(
                       *size + 1, std::min<std::uint64_t>(
                                      std::max<std::uint64_t>(*size / 8, kFileBlock), m_nMaxBlock)))
                 : kStreamBlock;
        // Page-aligned: reads into an unaligned target cost up to four times as much.
        m_Buffer.Grow(std::clamp(RoundUp(want, kPage), kMinBlock, m_nMaxBlock), 0);
        m_nUnread = size.value_or(0);
        m_bRegular = size.has_value();
        OpenFiles().push_back(
            {{facts.id, facts.regularSize, facts.modified, m_strRole, m_strPath}, this});
    } catch (...) {
        os::CloseQuietly(m_hFile);
        throw;
    }
}

TextReader::~TextReader() {
    auto& files = OpenFiles();
    std::erase_if(files, [this](const OpenFile& f) { return f.reader == this; });
    // Nothing was written through this handle, so closing it cannot lose data.
    os::CloseQuietly(m_hFile);
}

bool TextReader::Fill() {
    if (m_bEof) return false;
    const std::size_t tail = m_nEnd - m_nBegin;  // the start of a line, not yet complete
    const std::size_t enough = std::min(m_nMaxBlock, m_Buffer.Size()) / 4;
    // A buffer grown for long lines moves its tail as soon as a line of many blocks is consumed,
    // while the tail is at most a block, not when the next long line has filled the rest (10 MiB
    // lines: half a line moved each).
    const bool longLineDone = m_nBegin >= 4 * m_nMaxBlock && tail <= m_nMaxBlock;
    if (m_Buffer.Size() - m_nEnd < enough || longLineDone) {
        const std::size_t at = RoundUp(tail, kPage);
        // Move the tail to end on a page boundary when that costs no more than was consumed and
        // the tail is short, or the buffer already large; else grow, which long lines need.
        const bool cheap = tail <= m_nMaxBlock / 4 || m_Buffer.Size() >= 4 * m_nMaxBlock;
        if (tail <= m_nBegin && cheap && m_Buffer.Size() - at >= enough) {
            CopyBytes(m_Buffer.Data() + at - tail, m_Buffer.Data() + m_nBegin, tail);
            m_nBegin = at - tail;
            m_nEnd = at;
        } else {
            // A line longer than the buffer: grow it, and let the line stay where it is.
            m_Buffer.Grow(std::max(2 * m_Buffer.Size(), RoundUp(m_nEnd, kPage) + m_nMaxBlock),
                          m_nEnd);
        }
    }
    // At most a block at a time, so that the pages of a grown buffer are touched only as needed.
    std::size_t want = std::min(m_Buffer.Size() - m_nEnd, m_nMaxBlock);
    if (m_nUnread) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, m_nUnread));
    const std::size_t n = os::Read(m_hFile, m_Buffer.Data() + m_nEnd, want, m_strRole, m_strPath);
    if (n == 0) {
        m_bEof = true;
        return false;
    }
    m_nEnd += n;
    if (m_nUnread) {
        m_nUnread -= n;
        m_bEof = m_nUnread == 0;  // a file that grows meanwhile is read as it was opened
    }
    return true;
}

bool TextReader::ReadBlock(std::string_view& block, LineWatcher* watcher) {
    for (;;) {
        const char* base = m_Buffer.Data();
        const std::string_view unread(base + m_nBegin, m_nEnd - m_nBegin);
        // Bytes just read of a long line go to the watcher, which may find the line's end.
        if (watcher && m_nNoLineEnd >= m_nMaxBlock / 4 && m_nNoLineEnd < unread.size())
            m_nNoLineEnd =
                std::clamp(watcher->Look(unread, m_nNoLineEnd), m_nNoLineEnd, unread.size());
        const std::size_t last = FindLastByte(unread, '\n', m_nNoLineEnd);
        if (last != std::string_view::npos) {
            const char* lf = base + m_nBegin + last;
            block = std::string_view(base + m_nBegin,
                                     static_cast<std::size_t>(lf + 1 - base) - m_nBegin);
            m_nBegin = static_cast<std::size_t>(lf + 1 - base);
            m_nNoLineEnd = m_nEnd - m_nBegin;  // what follows the last line end has none
            return true;
        }
        m_nNoLineEnd = m_nEnd - m_nBegin;
        if (watcher) GivePieces(*watcher);
        if (!Fill()) {
            block = std::string_view(m_Buffer.Data() + m_nBegin, m_nEnd - m_nBegin);
            m_nBegin = m_nEnd;
            m_nNoLineEnd = 0;
            return !block.empty();
        }
    }
}

// A line longer than the watcher's piece goes to it a piece at a time, so that the buffer need
// not grow to hold it. The unread bytes hold no LF.
void TextReader::GivePieces(LineWatcher& watcher) {
    for (;;) {
        const std::string_view line(m_Buffer.Data() + m_nBegin, m_nNoLineEnd);
        const std::size_t piece = watcher.PieceSize(line);
        if (piece == 0 || line.size() < piece) return;
        // A CR last of all may be the start of a CR LF line end: it waits for the next byte.
        const std::size_t n = piece == line.size() && line.back() == '\r' ? piece - 1 : piece;
        if (n == 0) return;
        watcher.TakePiece(line.substr(0, n));
        m_nBegin += n;
        m_nNoLineEnd -= n;
    }
}

std::vector<FileBeingRead> FilesBeingRead() {
    std::vector<FileBeingRead> files;
    for (const OpenFile& f : OpenFiles()) files.push_back(f.facts);
    return files;
}

TextWriter::TextWriter(std::string_view path, std::string_view role)
    : m_strPath(path), m_strRole(role), m_hFile(os::OpenExistingForWriting(path, role)) {}

TextWriter::TextWriter(OutputSink& sink) : m_pOutput(&sink), m_bToStream(sink.ToStream()) {}

TextWriter::~TextWriter() {
    // An output not closed is dropped by its destructor, and the old file stays.
    os::CloseQuietly(m_hFile);
}

void TextWriter::Send(const char* data, std::size_t size) {
    if (m_pOutput)
        m_pOutput->Write(data, size);
    else
        os::WriteAll(m_hFile, data, size, m_strRole, m_strPath);
}

void TextWriter::Flush() {
    const std::size_t n = m_nUsed - m_nStart;
    if (n > 0) Send(m_Buffer.Data() + m_nStart, n);
    m_nWritten += n;
    m_nStart = m_nUsed = static_cast<std::size_t>(m_nWritten % kPage);
}

// A buffer under its full size grows, so a small output maps only the pages it fills; a full-size
// one is written out. It grows past a quarter of that size only once a full buffer's worth has
// gone out: a text of a MiB or two then maps a quarter of the pages (a 1 MiB text over an old
// output: 0.84x the time).
void TextWriter::MakeRoom() {
    if (m_Buffer.Size() < kBufferSize &&
        (m_Buffer.Size() < kBufferSize / 4 || m_nWritten >= kBufferSize))
        m_Buffer.Grow(std::min(4 * m_Buffer.Size(), kBufferSize), m_nUsed);
    else
        Flush();
}

void TextWriter::PutLarge(const char* data, std::size_t size) {
    const std::uint64_t offset = m_nWritten + (m_nUsed - m_nStart);  // where data will land
    if (size >= kDirectSpan &&
        (m_bToStream || reinterpret_cast<std::uintptr_t>(data) % kPage == offset % kPage)) {
        // A large span that is aligned as its place in the file (or that goes to a device or
        // FIFO, where alignment costs nothing) goes out without a copy. One aligned otherwise is
        // copied: sent from where it is, the kernel's copy into the file's pages costs more than
        // this copy saves (1 GiB of short lines after a replaced line that grew: 1.03x the time),
        // and a write of its own for each stretch between replaced lines more still (stretches
        // of 32 KiB: 2.1x).
        Flush();
        Send(data, size);
        m_nWritten += size;
        m_nStart = m_nUsed = static_cast<std::size_t>(m_nWritten % kPage);
        return;
    }
    if (!m_Buffer.Data()) m_Buffer.Grow(kFirstBuffer, 0);
    while (size > 0) {
        if (m_nUsed == m_Buffer.Size()) MakeRoom();
        const std::size_t n = std::min(size, m_Buffer.Size() - m_nUsed);
        CopyBytes(m_Buffer.Data() + m_nUsed, data, n);
        m_nUsed += n;
        data += n;
        size -= n;
    }
}

void TextWriter::Rewind(std::uint64_t position) {
    if (position >= m_nWritten) {  // only buffered bytes go
        m_nUsed = m_nStart + static_cast<std::size_t>(position - m_nWritten);
        return;
    }
    m_pOutput->Rewind(position);
    m_nWritten = position;
    m_nStart = m_nUsed = static_cast<std::size_t>(m_nWritten % kPage);
}

std::string TextWriter::HostLine(std::string_view line) {
    std::string text(line);
    text += os::kLineEnd;
    return text;
}

void TextWriter::WriteLinesConverted(std::string_view lines, bool noCr) {
    if (lines.empty()) return;
    constexpr std::string_view kEnd = os::kLineEnd;
    const char* p = lines.data();
    const char* const end = p + lines.size();
    if constexpr (kEnd == "\n") {
        // Lines ended by LF pass through as they are; only a CR LF needs its CR dropped.
        while (const void* hit =
                   noCr ? nullptr : std::memchr(p, '\r', static_cast<std::size_t>(end - p))) {
            const char* cr = static_cast<const char*>(hit);
            const bool lineEnd = cr + 1 != end && cr[1] == '\n';
            Put(p, static_cast<std::size_t>(cr - p) + (lineEnd ? 0 : 1));
            p = cr + 1;
        }
        Put(p, static_cast<std::size_t>(end - p));
    } else if (noCr) {
        WriteLinesGainingCr(lines);
    } else {
        // A line ended by CR LF already passes through with the lines around it, in one run;
        // a line ended by LF alone gets its CR.
        while (const char* lf = FindBareLf(p, end)) {
            Put(p, static_cast<std::size_t>(lf - p));
            Put(kEnd.data(), kEnd.size());
            p = lf + 1;
        }
        Put(p, static_cast<std::size_t>(end - p));
    }
    if (end[-1] != '\n') Put(kEnd.data(), kEnd.size());
}

// Lines without a CR, each LF written as CR LF straight into the buffer: a call per line to find
// its end and copy it cost a text without CR LF most of the run's time where CR LF is the line end.
void TextWriter::WriteLinesGainingCr(std::string_view lines) {
    constexpr std::size_t kMinRoom = 256;
    if (!m_Buffer.Data()) m_Buffer.Grow(kFirstBuffer, 0);
    while (!lines.empty()) {
        const std::size_t room = m_Buffer.Size() - m_nUsed;
        if (room < kMinRoom) {
            MakeRoom();
            continue;
        }
        const std::size_t n = std::min(lines.size(), (room - 8) / 2);
        m_nUsed += CopyWithCrLf(lines.data(), n, m_Buffer.Data() + m_nUsed);
        lines.remove_prefix(n);
    }
}

void TextWriter::Finish() {
    Flush();
}

void TextWriter::Close() {
    if (!m_bOpen) return;
    m_bOpen = false;
    Flush();  // on failure the destructor drops the output, or closes the file
    if (m_pOutput) {
        m_pOutput->Place();
    } else {
        const os::Handle h = m_hFile;
        m_hFile = os::kNoHandle;
        os::Close(h, m_strRole, m_strPath);
    }
}

}  // namespace tagsmith
