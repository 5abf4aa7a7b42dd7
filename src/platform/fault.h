#pragma once

// Fault injection at the host primitives' boundary, for the tests that fail every step of a run
// in turn. Every primitive of os.h that makes a system call asks Next before it acts, under one
// of the step names of kSteps, save those that cannot fail or only release (CloseQuietly,
// StillNames, DeferredEndRequests, ParentProcess, FreePages, LockedFile's destructor); with no hook
// set (every real run) that is one test of a pointer.

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace tagsmith::os::fault {

// The hosts map these, in this order, to their error codes; the ones after kCrossDevice are
// acted out by the primitive itself.
enum class Effect {
    kNone,
    kNoSpace,      // the disk is full
    kIoError,      // the device failed
    kDenied,       // no permission
    kInUse,        // another program holds the file (ETXTBSY; a sharing violation on Windows)
    kMapped,       // another program has the file mapped
    kCrossDevice,  // the name to take is on another device (EXDEV)
    kInterrupted,  // a signal came first: the call returns EINTR, to be made again (POSIX)
    kShort,        // a read or write moves fewer bytes than asked: half of them, at least one
    kOutOfMemory,  // not a file error: memory ran out (std::bad_alloc)
    kEndOfRun,     // the process ends here, as if killed
};

// What a step is, for the effects a harness gives it: whether it moves bytes (a short transfer
// is possible), whether a signal can interrupt its call, and whether it may fail at all (a
// quiet step has no error to give: its primitive goes on without what the call would do), or
// whether memory is all it takes (it fails only as out of memory).
struct StepKind {
    std::string_view name;
    bool movesBytes = false;
    bool interruptible = false;
    bool quiet = false;
    bool memoryOnly = false;
};

// Every step name that a host primitive asks about. A harness fails on a step not here, so that
// a primitive cannot be added unseen.
inline constexpr StepKind kSteps[] = {
    {"open"},
    {"lock"},
    {"probe for writing"},  // Windows: whether the build-number file may be written
    {"read", true, true},
    {"write", true, true},
    {"read at", true, true},
    {"write at", true, true},
    {"size of"},
    {"set length", false, true},
    {"cut", false, true},
    {"close", false, true},
    {"inspect"},
    {"refuse if unwritable"},
    {"describe", false, false, true},
    {"current directory", false, false, true},
    {"create temporary"},
    {"create unnamed temporary", false, false, true},
    {"name temporary"},
    {"copy metadata", false, false, true},
    {"fresh metadata"},
    {"replace"},
    {"unname", false, false, true},
    {"discard", false, false, true},
    {"keep mode", false, false, true},
    {"allocate pages", false, false, false, true},
    // The journal of an in-place write, and what lasts on disk.
    {"open journal"},
    {"create journal"},
    {"try lock"},
    {"sync"},
    {"reserve"},
    {"remove"},
    {"volume"},
};

// The kind of a step by its name; nullptr for one not in kSteps.
inline const StepKind* KindOf(std::string_view step) {
    for (const StepKind& kind : kSteps)
        if (kind.name == step) return &kind;
    return nullptr;
}

// Tells, for each primitive step in turn, what befalls it. Set by tests only.
using Hook = Effect (*)(const char* step);
void SetHook(Hook hook);

namespace detail {
extern Hook g_Hook;
}

inline Effect Next(const char* step) {
    return detail::g_Hook ? detail::g_Hook(step) : Effect::kNone;
}

// An effect that a primitive acts out on its first system call, the others being thrown or
// ending the run in the host's Step: that call is interrupted, or moves fewer bytes.
class Acted {
  public:
    explicit Acted(Effect effect) : m_Effect(effect) {}
    // Whether the call is to be taken as failed with EINTR rather than made (errno is set).
    bool Interrupted() {
        if (m_Effect != Effect::kInterrupted) return false;
        m_Effect = Effect::kNone;
        errno = EINTR;
        return true;
    }
    // How many of size bytes the call is to be asked for.
    std::size_t Size(std::size_t size) {
        if (m_Effect != Effect::kShort) return size;
        m_Effect = Effect::kNone;
        return size > 1 ? size / 2 : size;
    }

  private:
    Effect m_Effect;
};

}  // namespace tagsmith::os::fault
