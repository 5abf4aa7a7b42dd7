#pragma once

// The requests to end the run (signals on POSIX, Ctrl+C and Ctrl+Break on Windows) as the
// temporary files need them; included by the host files of platform/ only. DeferredEndRequests
// (os.h) is implemented beside these, in signals_<host>.cpp.

namespace tagsmith::os {

// From the first call on, a request to end the run removes every file RemoveOnEnd named and
// ForgetOnEnd did not take back, then ends the run as it would have ended (a request the run
// ignores, as under nohup, stays ignored).
void CatchEndRequests();
// A temporary file of this run that has a name (which must stay as it is until ForgetOnEnd): a
// run that stamps several files has several at once.
void RemoveOnEnd(const char* name) noexcept;
void ForgetOnEnd(const char* name) noexcept;

}  // namespace tagsmith::os
