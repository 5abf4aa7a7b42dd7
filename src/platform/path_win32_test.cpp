// Which owners make a file another's, for the sake of Inspect's foreign.

#include <gtest/gtest.h>

#include <vector>

#include "platform/win32.h"

namespace tagsmith::os::win32 {
namespace {

std::vector<BYTE> WellKnown(WELL_KNOWN_SID_TYPE type) {
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    EXPECT_TRUE(::CreateWellKnownSid(type, nullptr, sid.data(), &size)) << type;
    sid.resize(size);
    return sid;
}

// An owner the token names is this process's own, the user as much as the default owner (an
// elevated process's Administrators); any other is another's, and an owner not known is none.
TEST(OwnedByAnother, ComparesTheOwnerWithTheTokensUserAndDefaultOwner) {
    auto user = WellKnown(WinLocalServiceSid);  // stands in for a user's SID
    auto admins = WellKnown(WinBuiltinAdministratorsSid);
    auto users = WellKnown(WinBuiltinUsersSid);
    auto system = WellKnown(WinLocalSystemSid);
    auto copy = user;  // equal bytes elsewhere: SIDs are compared, not pointers
    const PSID none = nullptr;
    const struct {
        const char* name;
        PSID owner, user, defaultOwner;
        bool another;
    } cases[] = {
        {"the user, who is the default owner", user.data(), user.data(), user.data(), false},
        {"the user, as a copy", copy.data(), user.data(), user.data(), false},
        {"the user, in an elevated process", user.data(), user.data(), admins.data(), false},
        {"the elevated default owner", admins.data(), user.data(), admins.data(), false},
        {"another group", users.data(), user.data(), admins.data(), true},
        {"Administrators, where the user owns new files", admins.data(), user.data(), user.data(),
         true},
        {"the system", system.data(), user.data(), user.data(), true},
        {"only the default owner known", user.data(), none, admins.data(), true},
        {"only the user known", users.data(), user.data(), none, true},
        {"an owner not known", none, user.data(), user.data(), false},
        {"a token that says nothing", users.data(), none, none, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OwnedByAnother(c.owner, c.user, c.defaultOwner), c.another) << c.name;
}

}  // namespace
}  // namespace tagsmith::os::win32
