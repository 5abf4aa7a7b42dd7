#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/os.h"

namespace tagsmith {

// A file's new content, built aside and put in place in one step by Commit; destroyed without
// Commit, it leaves the file as it was. How it is put in place is the host's choice:
//
// - replaced: a new file beside the target takes its name, when that keeps everything a user sees
//   of the file (one link, the owner and mode, the same file system, a name the system lets go);
// - in place: otherwise the finished text is copied into the file itself, byte ranges that differ
//   only, and the file is cut to the new length;
// - written through: a device, a FIFO or a descriptor the process holds (/dev/stdout) gets the
//   bytes as they come, as a plain write would.
//
// An identical text leaves the file untouched, timestamp included. Nothing here knows what the
// file is used for: callers decide what goes into it and when it is committed.
class AtomicOutput {
  public:
    // Fails before anything is made when the path can be seen to be unwritable: empty, a
    // directory, a read-only file, a missing directory.
    AtomicOutput(std::string_view path, std::string_view role);
    ~AtomicOutput();
    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;

    void Write(const char* data, std::size_t size);

    // Whether the text is being built aside, so that Overwrite can change it before Commit.
    bool Prepared() const;
    // Writes data over the prepared text from offset, extending it when it is shorter.
    void Overwrite(std::uint64_t offset, std::string_view data);

    // Whether the bytes go to a device or a FIFO rather than into a file's pages, so that where
    // in memory a write comes from costs nothing.
    bool ToStream() const;

    // The file the output goes to, when it exists already.
    std::optional<os::FileId> TargetId() const;

    // Does the slow part of Commit ahead of it (comparing the text with the file), so that Commit
    // is one quick step; optional, and undone by a later Overwrite.
    void Prepare();

    // Puts the complete text in place. Any failure is a FileError; a replaced file then stays as
    // it was.
    void Commit();

    struct Impl;

  private:
    std::unique_ptr<Impl> m_pImpl;
};

}  // namespace tagsmith
