#pragma once

// How a lock is waited for on every host; included by the host's lock file only.

#include <algorithm>
#include <chrono>
#include <thread>

namespace tagsmith::os {

// Takes a lock by attempt(wait), which returns what the attempt gave, `busy` while another holds
// the lock. notice(true) follows the first attempt that finds it held. The first second is spent
// in short tries that do not wait, so that no signal or timer of the process is needed to say,
// once, by notice(false), that the run waits; then the attempt waits as long as it takes. A lock
// that is free at once (most runs) costs one attempt and no look at the clock.
template <class Attempt, class Result, class Notice>
Result TakeWaiting(Attempt attempt, Result busy, Notice notice) {
    using namespace std::chrono;
    Result got = attempt(false);
    if (got != busy) return got;
    notice(true);
    const auto start = steady_clock::now();
    for (auto pause = microseconds(200);;) {
        std::this_thread::sleep_for(pause);
        pause = std::min<microseconds>(pause * 2, milliseconds(20));
        if (steady_clock::now() - start >= seconds(1)) break;
        got = attempt(false);
        if (got != busy) return got;
    }
    notice(false);
    return attempt(true);
}

}  // namespace tagsmith::os
