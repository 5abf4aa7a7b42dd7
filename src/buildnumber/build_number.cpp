#include "buildnumber/build_number.h"

#include <algorithm>

#include "number/number.h"
#include "platform/file_error.h"
#include "platform/host.h"
#include "state/run_state.h"
#include "text/text_file.h"
#include "unicode/utf16.h"

namespace tagsmith {

namespace {
constexpr std::string_view kRole = "build-number file";

// The path as written in the rules file, in the form the file operations take.
std::string BuildNumberPath() {
    if (g_strBuildNumberFile.empty())
        throw FileError("open", kRole, "", "the rules file names no build-number file");
    return host::PathFromText(g_strBuildNumberFile);
}

// Runs a file operation on the build-number file; its error shows the path as the rules file
// has it, read in the code page it was written in (on Windows the ANSI code page), not as
// converted for the file system, so that the message shows what the user wrote.
template <class Operation>
auto AsWritten(Operation operation) {
    try {
        return operation();
    } catch (const FileError& e) {
        const std::string shown = host::TextForMessage(g_strBuildNumberFile);
        if (e.Path() == shown) throw;
        throw FileError(e.Operation(), e.Role(), shown, e.Reason(), e.GetKind());
    }
}

std::string Holder(const os::LockHolder& holder) {
    return "process " + std::to_string(holder.pid) +
           (holder.program.empty() ? "" : ", " + EscapeForMessage(holder.program));
}

// Says once that the run waits, and for whom where the system says. A lock of the run's own
// caller that only the caller can let go (a record lock over the whole file, as fcntl and lockf
// take one) would be waited for forever while the caller waits for the run: that ends the run.
void SayWhomWeWaitFor(std::string_view path, std::string_view role,
                      const std::optional<os::LockHolder>& holder, bool first) {
    if (first) {
        if (holder && holder->ownedByProcess && holder->pid == os::ParentProcess())
            throw FileError("lock", role, path,
                            "the process that started this run (" + Holder(*holder) +
                                ") holds a record lock on it (fcntl, lockf) that covers the "
                                "byte runs take turns on, and would wait for this run forever; "
                                "let it release the lock first, or lock only the file's data");
        return;
    }
    host::PrintError("tagsmith: waiting for another run to release the " + std::string(role) +
                     " '" + PathForMessage(host::TextForMessage(g_strBuildNumberFile)) + "'" +
                     (holder ? " (held by " + Holder(*holder) + ")" : ""));
}

// The number rule applied to the file's bytes, in the encoding its byte-order mark names, which
// the first piece shows. A marked file that shows no number is read as an unmarked one is.
class MarkedScan {
  public:
    bool Feed(std::string_view piece) {
        if (m_bFirst) {
            m_bFirst = false;
            m_Marked = MarkOf(piece);
            piece.remove_prefix(m_Marked.MarkSize());
        }
        if (m_Marked.form != Marked::Form::kUtf16) {
            for (const char c : piece)
                if (!FeedFirstLine(c)) return false;
            return true;
        }
        for (const char c : piece) {
            m_Unit += c;
            if (m_Unit.size() < 2) continue;
            const char16_t unit = Utf16Units(m_Unit, m_Marked.order)[0];
            m_Unit.clear();
            // Beyond ASCII no unit is a digit, a blank or a sign.
            if (!FeedFirstLine(unit < 0x80 ? static_cast<char>(unit) : 'x')) return false;
        }
        return true;
    }
    std::uint32_t Value() const { return m_Number.Value(); }
    Marked Encoding() const { return m_Number.SawDigits() ? m_Marked : Marked{}; }

  private:
    // The number is the first line's: its LF ends it, among the leading blanks too, where the
    // rule would read on.
    bool FeedFirstLine(char c) { return c != '\n' && m_Number.Feed(c); }

    NumberParser m_Number;
    Marked m_Marked;
    std::string m_Unit;  // the bytes of a code unit not yet complete
    bool m_bFirst = true;
};

// Reads the number from h: at offsets for a file, as it comes for a stream; never further than
// the number goes, and for a file of known size no further than that, so that a short file
// takes one read. The file's first bytes go to head, and its size to size when the first block
// held all of it.
MarkedScan ReadNumber(os::Handle h, std::optional<std::uint64_t> known, bool file,
                      const std::string& path, std::string& head,
                      std::optional<std::uint64_t>& size) {
    MarkedScan scan;
    char block[4096];
    const std::uint64_t expected = known.value_or(0);  // 0: unknown, or said so by /proc
    for (std::uint64_t at = 0;;) {
        const std::size_t want =
            at == 0 && expected
                ? static_cast<std::size_t>(std::min<std::uint64_t>(expected, sizeof block))
                : sizeof block;
        const std::size_t n = file ? os::ReadAt(h, block, want, at, kRole, path)
                                   : os::Read(h, block, sizeof block, kRole, path);
        if (at == 0) {
            head.assign(block, std::min<std::size_t>(n, 32));
            // A read at offsets stops short at the end only; a first read of all the size known
            // reached it too.
            if (file && (n < want || (n == expected && n < sizeof block))) size = n;
        }
        if (n == 0 || !scan.Feed(std::string_view(block, n))) return scan;
        at += n;
    }
}
}  // namespace

CBuildNumberFile::CBuildNumberFile()
    : m_strPath(AsWritten(BuildNumberPath)),
      m_Lock(AsWritten([&] { return os::LockedFile(m_strPath, kRole, SayWhomWeWaitFor); })) {}

void CBuildNumberFile::Load() {
    m_bLoaded = true;
    AsWritten([&] {
        if (m_Lock.Get() != os::kNoHandle) {
            const MarkedScan scan =
                ReadNumber(m_Lock.Get(), m_Lock.Size(), true, m_strPath, m_strOldHead, m_nOldSize);
            g_dwBuildNumber = scan.Value();
            m_Encoding = scan.Encoding();
            return;
        }
        const os::Handle h = os::OpenForReading(m_strPath, kRole);  // a device or a FIFO
        try {
            std::string head;
            std::optional<std::uint64_t> size;
            const MarkedScan scan = ReadNumber(h, std::nullopt, false, m_strPath, head, size);
            g_dwBuildNumber = scan.Value();
            m_Encoding = scan.Encoding();
        } catch (...) {
            os::CloseQuietly(h);
            throw;
        }
        os::CloseQuietly(h);  // only read: closing loses nothing
    });
}

std::string CBuildNumberFile::SavedBytes() const {
    std::string text(FormatLu(g_dwBuildNumber).View());
    text += os::kLineEnd;
    switch (m_Encoding.form) {
        case Marked::Form::kNone:
            return text;
        case Marked::Form::kUtf8:
            return std::string(kUtf8Mark) + text;
        case Marked::Form::kUtf16:
            break;
    }
    // ASCII only: each byte is its code unit.
    return Utf16Bytes(u"\uFEFF" + std::u16string(text.begin(), text.end()), m_Encoding.order);
}

void CBuildNumberFile::Save() {
    if (!m_bLoaded && m_Lock.Get() != os::kNoHandle) {
        // Saved without a load: in the file's encoding all the same.
        const std::uint32_t number = g_dwBuildNumber;
        Load();
        g_dwBuildNumber = number;
    }
    AsWritten([&] {
        const std::string bytes = SavedBytes();
        if (m_Lock.Get() == os::kNoHandle || !m_Lock.Writable()) {
            // A device, or a file this user may only read: opened as a plain write would, which
            // says why it fails.
            TextWriter file(m_strPath, kRole);
            file.WriteHostText(bytes);
            file.Close();
            return;
        }
        const os::Handle h = m_Lock.Writer();
        // What the load saw, when its first block reached the end: nothing else changes the
        // file while the lock is held.
        if (!m_nOldSize) {
            m_nOldSize = os::SizeOf(h, kRole, m_strPath);
            m_strOldHead.resize(bytes.size());
            m_strOldHead.resize(
                os::ReadAt(h, m_strOldHead.data(), bytes.size(), 0, kRole, m_strPath));
        }
        m_bSaved = true;  // from here on, Restore has something to undo
        os::WriteAt(h, bytes.data(), bytes.size(), 0, kRole, m_strPath);
    });
}

void CBuildNumberFile::Restore() noexcept {
    if (!m_bSaved) return;
    try {
        const os::Handle h = m_Lock.Writer();
        const std::size_t overwritten = std::min(m_strOldHead.size(), SavedBytes().size());
        os::WriteAt(h, m_strOldHead.data(), overwritten, 0, kRole, m_strPath);
        if (*m_nOldSize < SavedBytes().size()) os::SetLength(h, *m_nOldSize, kRole, m_strPath);
    } catch (const FileError&) {
        // The run ends with the output's error, which says more.
    }
    m_bSaved = false;
}

}  // namespace tagsmith
