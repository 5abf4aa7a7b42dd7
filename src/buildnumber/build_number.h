#pragma once

#include "platform/os.h"

namespace tagsmith {

// Reads the first line of g_strBuildNumberFile into g_dwBuildNumber (an empty file reads as 0).
void LoadBuildNumber();

// Writes g_dwBuildNumber and a line end into the existing g_strBuildNumberFile from its first
// byte, without creating or emptying it; old bytes after the new text stay.
void SaveBuildNumber();

// Holds an exclusive lock on g_strBuildNumberFile from before the load until after the save, so
// that runs sharing the file take turns and never use the same number twice. It does not hinder
// this process's own reading and writing of the file.
class CBuildNumberLock {
  public:
    CBuildNumberLock();
    ~CBuildNumberLock();
    CBuildNumberLock(const CBuildNumberLock&) = delete;
    CBuildNumberLock& operator=(const CBuildNumberLock&) = delete;

  private:
    os::Handle m_hLock;
};

}  // namespace tagsmith
