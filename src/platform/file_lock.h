#pragma once

#include <optional>
#include <string_view>

#include "platform/os.h"

namespace tagsmith {

// An exclusive lock on a file, held while the object lives, that other processes wait for. It
// never hinders reading or writing the file, this process's own openings included; a device or
// FIFO needs none and gets none. The wait is silent for about a second; then onWait is called
// once, so that the caller can say whom the run waits for.
class FileLock {
  public:
    using WaitNotice = void (*)(std::string_view path, std::string_view role);
    FileLock(std::string_view path, std::string_view role, WaitNotice onWait = nullptr);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // The file locked, as it was when the lock was taken.
    std::optional<os::FileId> Id() const { return m_Id; }

  private:
    os::Handle m_hFile = os::kNoHandle;
    std::optional<os::FileId> m_Id;
};

}  // namespace tagsmith
