#pragma once

#include <optional>
#include <string>

#include "platform/file_lock.h"

namespace tagsmith {

// Reads the first line of g_strBuildNumberFile into g_dwBuildNumber (an empty file reads as 0).
void LoadBuildNumber();

// Writes g_dwBuildNumber and a line end into the existing g_strBuildNumberFile from its first
// byte, without creating or emptying it; old bytes after the new text stay.
void SaveBuildNumber();

// The text that SaveBuildNumber writes ("\n" for the line end).
std::string SavedText();

// Holds an exclusive lock on g_strBuildNumberFile from before the load until after the save, so
// that runs sharing the file take turns and never use the same number twice. It does not hinder
// this process's own reading and writing of the file. A run that waits for more than a second
// says so on standard error, once.
class CBuildNumberLock {
  public:
    CBuildNumberLock();
    // The build-number file as it was when locked.
    std::optional<os::FileId> Id() const { return m_Lock.Id(); }

  private:
    FileLock m_Lock;
};

}  // namespace tagsmith
