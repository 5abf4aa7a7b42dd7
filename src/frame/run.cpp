#include "frame/run.h"

#include <cstdio>

#include "buildnumber/build_number.h"
#include "frame/run_state.h"
#include "number/number.h"
#include "platform/file_error.h"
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

namespace {

// The end of a run, ordered so that a kill between two steps costs at most an unused number and
// never gives two builds one number: the new text is complete and all that could refuse it has
// been done, then the number is saved, then the text is put in place. A placement that fails
// after the save puts the old number back, so that a failed run leaves the build-number file as
// it was. When the output is the build-number file itself, the text that takes its place
// already carries the number over its first bytes, so the two are one step.
void SaveAndPlace(OutputFile& output, CBuildNumberFile& number) {
    if (output.IsHeld() && !output.Through()) {
        output.OverwriteHead(CBuildNumberFile::SavedBytes());
        output.Place();
        return;
    }
    if (output.Through()) {  // the bytes are out: the number follows them (also over them)
        output.Place();
        number.Save();
        return;
    }
    output.Settle();
    try {
        number.Save();
    } catch (const FileError&) {
        // The output is complete: it still takes its place, and the run ends with the save's
        // error.
        try {
            output.Place();
        } catch (const FileError&) {
        }
        throw;
    }
    try {
        output.Place();
    } catch (...) {  // out of memory as well: the number of a run that failed is not used
        number.Restore();
        throw;
    }
}

}  // namespace

int RunTagsmith(int argc, const char* const* argv) {
    const int args = argc - 1;
    if (args < 3 || args > 4) {
        PrintUsage();
        return 1;
    }
    ReadRules(argv[1]);
    {
        CBuildNumberFile number;  // locked until the end of this block
        number.Load();
        ++g_dwBuildNumber;  // unsigned: 4294967295 becomes 0
        if (args == 4) g_dwBuildNumber = AtoiU32(argv[4]);
        const auto output = RewriteFile(argv[2], argv[3], &number.Locked());
        SaveAndPlace(*output, number);
    }
    FreeRules();
    return 0;
}

}  // namespace tagsmith
