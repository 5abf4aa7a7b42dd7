// Windows: the requests to end the run, Ctrl+C and Ctrl+Break, that wait while a file is being
// changed (see os.h, signals.h).

#include <atomic>

#include "platform/os.h"
#include "platform/signals.h"
#include "platform/win32.h"

namespace tagsmith::os {

namespace {

std::atomic<int> g_nDeferrers{0};
std::atomic<bool> g_bEndRequested{false};

BOOL WINAPI DeferEnd(DWORD) {
    if (g_nDeferrers.load() == 0) return FALSE;  // the usual end
    g_bEndRequested = true;
    return TRUE;
}

}  // namespace

// A temporary file here is marked for deletion from the start and goes with the process however
// it ends: there is nothing to catch, and no name to remove.
void CatchEndRequests() {}

void RemoveOnEnd(const char*) noexcept {}

void ForgetOnEnd(const char*) noexcept {}

DeferredEndRequests::DeferredEndRequests() {
    if (g_nDeferrers++ == 0) ::SetConsoleCtrlHandler(DeferEnd, TRUE);
}

DeferredEndRequests::~DeferredEndRequests() {
    if (--g_nDeferrers > 0) return;
    ::SetConsoleCtrlHandler(DeferEnd, FALSE);
    if (g_bEndRequested) ::ExitProcess(STATUS_CONTROL_C_EXIT);  // as Ctrl+C would have ended it
}

}  // namespace tagsmith::os
