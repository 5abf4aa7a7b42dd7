#include "e2e.h"

namespace tagsmith::e2e {

// Used only inside tests, after every static initialiser has run.
const std::vector<std::string> kArgs = {"rules.txt", "in.txt", "out.txt"};

}  // namespace tagsmith::e2e
