#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/os.h"
#include "unicode/utf16.h"

namespace tagsmith {

// The build-number file of one run, g_strBuildNumberFile, as one object: locked from before the
// load until after the save, so that runs sharing it take turns and never use one number twice,
// and read and written through the locked handle. A run that waits for more than a second says
// so on standard error, once.
class CBuildNumberFile {
  public:
    CBuildNumberFile();
    CBuildNumberFile(const CBuildNumberFile&) = delete;
    CBuildNumberFile& operator=(const CBuildNumberFile&) = delete;

    // Reads the first line into g_dwBuildNumber (an empty file reads as 0); only as far as the
    // number goes. A file that starts with a byte-order mark (PowerShell's "echo 41 >", Notepad's
    // "Unicode", "UTF-8 with signature") is read in the encoding it names.
    void Load();
    // Writes g_dwBuildNumber and a line end from the file's first byte, without emptying it;
    // old bytes after the new text stay. A marked file whose number the load read keeps its mark
    // and encoding.
    void Save();
    // Puts back what Save overwrote: for a run whose output failed after the save.
    void Restore() noexcept;

    // The bytes Save writes: the number and the host's line end, in the file's encoding.
    std::string SavedBytes() const;

    const os::LockedFile& Locked() const { return m_Lock; }
    // The directory the file is in, as its path names it ("" for the current one).
    std::string Directory() const { return os::ParentOf(m_strPath); }

  private:
    std::string m_strPath;  // as the file operations take it
    os::LockedFile m_Lock;
    bool m_bSaved = false;
    std::string m_strOldHead;                 // the file's first bytes, before the save
    std::optional<std::uint64_t> m_nOldSize;  // its size then, when known
    Marked m_Encoding;                        // as the load found it
    bool m_bLoaded = false;
};

}  // namespace tagsmith
