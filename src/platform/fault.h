#pragma once

// Fault injection at the host primitives' boundary, for the tests that fail every step of a run
// in turn. Every primitive of os.h that touches a file asks Next before it acts; with no hook set
// (every real run) that is one test of a pointer.

namespace tagsmith::os::fault {

// The hosts map these, in this order, to their error codes.
enum class Effect {
    kNone,
    kNoSpace,   // the disk is full
    kIoError,   // the device failed
    kDenied,    // no permission
    kInUse,     // another program holds the file (a sharing violation on Windows)
    kMapped,    // another program has the file mapped
    kEndOfRun,  // the process ends here, as if killed
};

// Tells, for each primitive step in turn, what befalls it. Set by tests only.
using Hook = Effect (*)(const char* step);
void SetHook(Hook hook);

namespace detail {
extern Hook g_Hook;
}

inline Effect Next(const char* step) {
    return detail::g_Hook ? detail::g_Hook(step) : Effect::kNone;
}

}  // namespace tagsmith::os::fault
