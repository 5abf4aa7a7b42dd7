#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fault.h"
#include "platform/os.h"
#include "test_util.h"

namespace tagsmith {
namespace {

using test::TempDir;

// A run that stamps several files holds a temporary file for each until the end; where they
// have names from the start (no unnamed files on the volume), a SIGTERM must remove every one,
// also after one of them has gone another way.
TEST(EndRequests, SigtermRemovesEveryNamedTemporaryFileOfTheRun) {
    const struct {
        const char* name;
        std::vector<int> discarded;  // which of the three go before the signal
    } cases[] = {
        {"three files", {}},
        {"the first discarded", {0}},
        {"the middle one discarded", {1}},
        {"the last discarded", {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            os::fault::SetHook([](const char* step) {
                return std::string_view(step) == "create unnamed temporary"
                           ? os::fault::Effect::kDenied
                           : os::fault::Effect::kNone;
            });
            std::vector<os::TempFile> temps;
            for (const char* target : {"a.txt", "b.txt", "c.txt"})
                temps.push_back(os::CreateTemp(dir / target, 0644, "output file", target));
            for (const int i : c.discarded) os::Discard(temps[static_cast<std::size_t>(i)]);
            ::raise(SIGTERM);
            ::_exit(3);  // the signal did not end the run
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
        EXPECT_TRUE(dir.Snapshot().empty()) << dir.Snapshot().begin()->first << " left behind";
    }
}

}  // namespace
}  // namespace tagsmith
