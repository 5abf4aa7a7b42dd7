#include "frame/run.h"

#include <cstdio>

#include "buildnumber/build_number.h"
#include "frame/run_state.h"
#include "platform/number.h"
#include "rewrite/process_file.h"
#include "rules/rule_list.h"

namespace tagsmith {

void PrintUsage() {
    std::fputs(
        "Tagsmith FileWithRules FileToRead FileToWrite [Number]\n"
        "\n"
        "FileWithRules contains rules (lines beginning with # are comments)\n"
        "first line that is not empty specifies the file where the current\n"
        "build nr is saved.\n"
        "following lines have the format 'PATTERN->:LINE'.\n"
        "FileToRead will be searched and every line with PATTERN in it\n"
        "will be replaced by LINE. Any occurance of '{BuildNr}' in LINE\n"
        "will be replaced by the current build number.\n"
        "FileToRead will not be changed directly, but all output is\n"
        "written to FileToWrite.\n",
        stdout);
    std::fflush(stdout);
}

int RunTagsmith(int argc, const char* const* argv) {
    const int args = argc - 1;
    if (args < 3 || args > 4) {
        PrintUsage();
        return 1;
    }
    ReadRules(argv[1]);
    {
        const CBuildNumberLock lock;
        LoadBuildNumber();
        ++g_dwBuildNumber;  // unsigned: 4294967295 becomes 0
        if (args == 4) g_dwBuildNumber = AtoiU32(argv[4]);
        ProcessFile(argv[2], argv[3]);
        SaveBuildNumber();
    }
    FreeRules();
    return 0;
}

}  // namespace tagsmith
