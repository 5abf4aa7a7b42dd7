// A whole run that waits for its turn on the build-number file, in this process, with a step
// failing after the wait.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "frame/main.h"
#include "platform/fault.h"
#include "platform/os.h"
#include "state/run_state.h"
#include "test_util.h"

namespace tagsmith {

// A run that waited for its turn restores, after a failed placement, the number file as it was
// when the turn came, not as it was when the run first opened it: the run before it wrote a
// longer number meanwhile.
TEST(BuildNumberWait, AFailedRunPutsBackTheNumberFileAsItsTurnFoundIt) {
    test::TempDir dir;
    const std::string number = dir / "version.txt";
    test::Populate(dir, {{"rules.txt", number + "\nBuild:->:Build: {BuildNr}\n"},
                         {"version.txt", "41\n"},
                         {"in.txt", "Build: 0\n"}});
    auto before = std::make_unique<os::LockedFile>(number, "build-number file");
    os::fault::SetHook([](const char* step) {
        return std::string_view(step) == "replace" ? os::fault::Effect::kIoError
                                                   : os::fault::Effect::kNone;
    });
    const std::string rules = dir / "rules.txt", in = dir / "in.txt", out = dir / "out.txt";
    int status = -1;
    testing::internal::CaptureStderr();
    std::thread run([&] {
        const char* argv[] = {"tagsmith", rules.c_str(), in.c_str(), out.c_str(), nullptr};
        status = Main(4, argv);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the run waits for its turn
    const std::string longer = "1000000\n";
    os::WriteAt(before->Writer(), longer.data(), longer.size(), 0, "build-number file", number);
    before.reset();
    run.join();
    const std::string err = testing::internal::GetCapturedStderr();
    os::fault::SetHook(nullptr);
    g_strBuildNumberFile.clear();
    EXPECT_EQ(status, 2) << err;
    EXPECT_EQ(test::ReadFile(number), longer);
}

}  // namespace tagsmith
