#pragma once

#include <string>

namespace tagsmith::test {

// The system's text for a Windows error code, as the tool reports it: UTF-8, no final line end.
std::string WindowsErrorText(unsigned long error);

}  // namespace tagsmith::test
