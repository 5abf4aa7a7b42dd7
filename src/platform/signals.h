#pragma once

// The requests to end the run (signals on POSIX, Ctrl+C and Ctrl+Break on Windows) as the
// temporary files need them; included by the host files of platform/ only. DeferredEndRequests
// (os.h) is implemented beside these, in signals_<host>.cpp.

namespace tagsmith::os {

// From the first call on, a request to end the run removes the file RemoveOnEnd names, then ends
// the run as it would have ended (a request the run ignores, as under nohup, stays ignored).
void CatchEndRequests();
// The name of this run's temporary file while it has one (it must outlive the call), or nullptr.
void RemoveOnEnd(const char* name) noexcept;

}  // namespace tagsmith::os
