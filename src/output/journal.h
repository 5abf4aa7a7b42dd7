#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os.h"

namespace tagsmith {

// Where an output's journal may be: beside it; or, where that directory takes no file that can go
// again, in the directory of the build-number file; in both named after the output's identity.
// Every run looks in both before it touches the output.
// besideMayGo: whether the output's directory lets names go (not one that is append-only).
struct JournalPlaces {
    std::string beside;     // empty where the directory lets no name go
    std::string elsewhere;  // empty when it would be the same directory
};
JournalPlaces JournalPlacesOf(std::string_view output, const os::FileId& id,
                              std::string_view otherDirectory, bool besideMayGo);

// Puts back the old bytes of an output whose in-place write a run began and did not finish (its
// journal is complete and no live run holds it), then removes the journal; removes one that holds
// nothing to put back. node: the output as found. Throws FileError, changing nothing, when a live
// run is writing the output in place; and when the old bytes cannot be put back, in which case
// the journal stays for the next run. True when old bytes were put back.
bool RecoverInterruptedWrite(const JournalPlaces& places, std::string_view output,
                             std::string_view role, const os::Node& node);

// The old bytes that an in-place write is about to cover, kept on disk until the write is
// complete: the model is a rollback journal. The entries are added and made durable, then the
// journal is sealed, and only then may the output change; so a run that ends at any step, killed
// included, leaves either an unsealed journal and an untouched output, or a sealed journal that
// the next run puts back. Memory stays the same whatever the size of the file.
class Journal {
  public:
    // A stretch of the output whose old bytes the journal keeps.
    struct Extent {
        std::uint64_t offset;
        std::size_t size;
    };
    // Creates and locks a journal at the first of the places that has room for the old bytes of
    // extents. Throws FileError, for the output, saying why none could be made.
    Journal(const JournalPlaces& places, std::string_view role, std::string_view output,
            const os::Node& node, std::uint64_t oldSize, std::uint64_t newSize,
            const std::vector<Extent>& extents);
    // A journal whose output never changed, or whose write was finished or undone, is removed;
    // one whose old bytes could not be put back stays for the next run.
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Keeps the old bytes at offset; before Seal only.
    void Add(std::uint64_t offset, const char* bytes, std::size_t size);
    // Makes the entries durable and marks the journal complete: from here on the output may
    // change.
    void Seal();
    // The output is about to change: from here on a journal not finished stays for the next run.
    void Begin() { m_bBegun = true; }
    // The write is complete: the output is made durable and the journal goes.
    void Finish(os::Handle output);
    // The write failed: the old bytes go back into output, and its old length; then the journal
    // goes. A second failure leaves it for the next run.
    void Undo(os::Handle output) noexcept;

  private:
    void WriteHeader(std::uint32_t state);
    template <class Step>
    void ForTheOutput(Step step);
    void Drop() noexcept;

    std::string m_strRole;
    std::string m_strOutput;
    std::string m_strPath;  // the journal's
    os::Handle m_hFile = os::kNoHandle;
    os::FileId m_Id;
    std::uint64_t m_nOldSize = 0;
    std::uint64_t m_nNewSize = 0;
    std::uint64_t m_nEntries = 0;
    std::uint64_t m_nEnd = 0;  // where the next entry goes
    bool m_bSealed = false;
    bool m_bBegun = false;
    bool m_bDone = false;
};

}  // namespace tagsmith
