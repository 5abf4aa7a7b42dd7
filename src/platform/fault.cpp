/*
 * Holds the process-wide hook that Next consults.
 */
#include "platform/fault.h"

namespace tagsmith::os::fault {

namespace detail {
Hook g_Hook = nullptr;
}

// Passing null turns injection off again.
void SetHook(Hook hook) {
    detail::g_Hook = hook;
}

}  // namespace tagsmith::os::fault
