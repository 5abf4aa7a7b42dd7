// POSIX: the requests to end the run, as signals, that wait while a file is being changed and
// remove this run's temporary file before they end it (see os.h, signals.h).

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstddef>

#include "platform/os.h"
#include "platform/signals.h"

namespace tagsmith::os {

namespace {

// The names of this run's temporary files that have one, in slots the handler can read at any
// moment: it removes them and ends the run as the signal would have. An output has one such file
// at a time, and a run that stamps several files keeps every output's until the end: a slot an
// output. Past this many (each also takes a descriptor, of which a process is usually given 1024)
// a name is left to the next run for its target, which removes a file whose run has ended.
constexpr std::size_t kNameSlots = 1024;
std::atomic<const char*> g_Names[kNameSlots];
constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void RemoveTempsAndEnd(int sig) {
    for (auto& slot : g_Names)
        if (const char* name = slot.load()) ::unlink(name);
    ::raise(sig);  // SA_RESETHAND put the default action back: it acts once the handler returns
}

int g_nDeferrers = 0;
sigset_t g_OldMask;

}  // namespace

void CatchEndRequests() {
    static bool caught = false;
    if (caught) return;
    caught = true;
    for (const int sig : kEndSignals) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;  // nohup
        struct sigaction sa {};
        sa.sa_handler = RemoveTempsAndEnd;
        sa.sa_flags = SA_RESETHAND;
        sigemptyset(&sa.sa_mask);
        for (const int other : kEndSignals) sigaddset(&sa.sa_mask, other);
        ::sigaction(sig, &sa, nullptr);
    }
}

void RemoveOnEnd(const char* name) noexcept {
    for (auto& slot : g_Names) {
        const char* empty = nullptr;
        if (slot.compare_exchange_strong(empty, name)) return;
    }
}

void ForgetOnEnd(const char* name) noexcept {
    for (auto& slot : g_Names) {
        const char* mine = name;
        if (slot.compare_exchange_strong(mine, nullptr)) return;
    }
}

DeferredEndRequests::DeferredEndRequests() {
    if (g_nDeferrers++ > 0) return;
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : kEndSignals) sigaddset(&set, sig);
    ::sigprocmask(SIG_BLOCK, &set, &g_OldMask);
}

DeferredEndRequests::~DeferredEndRequests() {
    if (--g_nDeferrers > 0) return;
    ::sigprocmask(SIG_SETMASK, &g_OldMask, nullptr);  // one that came meanwhile acts now
}

}  // namespace tagsmith::os
