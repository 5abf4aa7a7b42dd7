#include "frame/run.h"

#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "buildnumber/build_number.h"
#include "frame/rewrite_file.h"
#include "number/number.h"
#include "platform/file_error.h"
#include "platform/host.h"
#include "platform/os.h"
#include "rules/rule_list.h"
#include "state/run_state.h"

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
    if (output.IsLockedFile() && !output.Through()) {
        output.OverwriteHead(number.SavedBytes());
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
    } catch (...) {  // whatever ends the placement, out of memory included
        number.Restore();
        throw;
    }
}

// A failure that is no file's (out of memory) said as one of the output's, the file the run was
// making.
template <class Step>
void AsOutputsStep(std::string_view output, Step step) {
    try {
        step();
    } catch (const std::bad_alloc&) {
        throw FileError("write", "output file", output, "out of memory");
    }
}

}  // namespace

namespace {

// One file to stamp: its rules, the file read and the file written.
struct Stamp {
    std::string_view rules, input, output;
};

// The command line: FileWithRules FileToRead FileToWrite [Number], and, as an extension, more
// files stamped in the same run with the same number, each as --also FileWithRules FileToRead
// FileToWrite. Nothing for any other form.
struct Command {
    std::vector<Stamp> stamps;
    std::optional<std::string_view> number;
};

constexpr std::string_view kAlso = "--also";

std::optional<Command> ParseCommand(int args, const char* const* argv) {
    if (args < 3) return {};
    Command command;
    command.stamps.push_back({argv[1], argv[2], argv[3]});
    int at = 4;
    if (args == 4 || (args > 4 && argv[4] != kAlso)) command.number = argv[at++];
    if (args <= 4) return command;
    while (at <= args) {
        if (argv[at] != kAlso || at + 3 > args) return {};
        command.stamps.push_back({argv[at + 1], argv[at + 2], argv[at + 3]});
        at += 4;
    }
    return command;
}

std::string g_strRulesInUse;  // the rules file a failure is about

std::string Quoted(std::string_view path) {
    return "'" + PathForMessage(path) + "'";
}

// A rules file without a build-number line is most often another file given first: a C header,
// whose every line starts with '#', or the input and the rules swapped.
void RequireBuildNumberLine(std::string_view rules) {
    if (!g_strBuildNumberFile.empty()) return;
    const std::string reason =
        g_nRulesFileLines == 0
            ? "it is empty, and its first line must name the build-number file"
            : "it names no build-number file: its " +
                  (g_nRulesFileLines == 1 ? std::string("one line is a comment or empty")
                                          : "lines (" + std::to_string(g_nRulesFileLines) +
                                                ") are all comments or empty") +
                  " (a line that starts with '#' is a comment); were the arguments swapped? The "
                  "rules file comes first: FileWithRules FileToRead FileToWrite [Number]";
    throw FileError("read", "rules file", rules, reason);
}

// Reads one rules file into g_Rules and the build-number path into the run state.
void ReadRulesOf(std::string_view rules) {
    g_strRulesInUse = rules;
    FreeRules();
    g_strBuildNumberFile.clear();
    g_nBuildNumberFileLine = 0;
    ReadRules(rules);
    RequireBuildNumberLine(rules);
}

// Whether two rules files' build-number paths name one file: the same text, or one file by
// identity.
bool SameBuildNumberFile(const std::string& a, const std::string& b) {
    if (a == b) return true;
    try {
        const os::Node one = os::Inspect(host::PathFromText(a), "build-number file");
        const os::Node two = os::Inspect(host::PathFromText(b), "build-number file");
        return one.kind != os::Kind::kMissing && one.kind == two.kind && one.id == two.id;
    } catch (const FileError&) {
        return false;
    }
}

// The run's number: the one loaded, plus one, or the one given. Whether it is the number the file
// held already: then an unchanged text is likely (a build run again with its own number).
bool NextNumber(std::optional<std::string_view> given) {
    const auto held = g_dwBuildNumber;
    ++g_dwBuildNumber;  // unsigned: 4294967295 becomes 0
    if (given) g_dwBuildNumber = AtoiU32(*given);
    return g_dwBuildNumber == held;
}

void RunOne(const Stamp& stamp, std::optional<std::string_view> given) {
    ReadRulesOf(stamp.rules);
    {
        CBuildNumberFile number;  // locked until the end of this block
        number.Load();
        const bool kept = NextNumber(given);
        AsOutputsStep(stamp.output, [&] {
            const auto output =
                RewriteFile(stamp.input, stamp.output, &number.Locked(), number.Directory(),
                            TextReader::kMaxBlock, kStreamedPiece, kept);
            SaveAndPlace(*output, number);
        });
    }
    FreeRules();
}

// The rules of every file of a group, read before the turn on the build-number file begins, as
// one run reads its rules; each must name the build-number file of the first.
std::vector<CRuleList> ReadGroupRules(const std::vector<Stamp>& stamps) {
    std::vector<CRuleList> lists;
    std::string first, firstRules;
    std::size_t firstLine = 0;
    for (const Stamp& stamp : stamps) {
        ReadRulesOf(stamp.rules);
        if (lists.empty()) {
            first = g_strBuildNumberFile, firstRules = stamp.rules;
            firstLine = g_nBuildNumberFileLine;
        } else if (!SameBuildNumberFile(first, g_strBuildNumberFile)) {
            throw FileError("read", "rules file", stamp.rules,
                            "it names the build-number file " +
                                Quoted(host::TextForMessage(g_strBuildNumberFile)) + ", and " +
                                Quoted(firstRules) + " names " +
                                Quoted(host::TextForMessage(first)) +
                                ": the files of one run are stamped with one number, from one "
                                "build-number file");
        }
        lists.push_back(std::move(g_Rules));
        g_Rules.RemoveAll();
    }
    g_strBuildNumberFile = first, g_nBuildNumberFileLine = firstLine;
    g_strRulesInUse = firstRules;
    return lists;
}

using Outputs = std::vector<std::unique_ptr<OutputFile>>;

// Each input of a group is closed once its text is made, so the refusal of a file being read
// does not see it when a later output is made: an output that is another stamp's input or rules
// file is refused here, before anything is written.
void RefuseAnotherStampsFile(const std::vector<Stamp>& stamps, std::size_t i) {
    const auto id = [](std::string_view path) -> std::optional<os::FileId> {
        try {
            const os::Node node = os::Inspect(path, "output file");
            if (node.kind == os::Kind::kRegular) return node.id;
        } catch (const FileError&) {
        }
        return std::nullopt;
    };
    const auto output = id(stamps[i].output);
    if (!output) return;
    for (const Stamp& other : stamps)
        for (const auto& [path, role] :
             {std::pair{other.input, "input file"}, std::pair{other.rules, "rules file"}})
            if (id(path) == output)
                throw FileError("create", "output file", stamps[i].output,
                                std::string("it is the same file as the ") + role + " '" +
                                    PathForMessage(path) + "'");
}

// Every text complete before any is placed; an output that is the build-number file, or one
// named twice, is refused before anything is read.
Outputs RewriteGroup(const std::vector<Stamp>& stamps, std::vector<CRuleList>& lists,
                     const CBuildNumberFile& number, bool kept) {
    Outputs outputs;
    for (std::size_t i = 0; i < stamps.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j)
            if (stamps[j].output == stamps[i].output)
                throw FileError("write", "output file", stamps[i].output,
                                "it is named twice; each file of one run is written once");
        RefuseAnotherStampsFile(stamps, i);
        g_strRulesInUse = stamps[i].rules;
        g_Rules = std::move(lists[i]);
        auto output = RewriteFile(stamps[i].input, stamps[i].output, &number.Locked(),
                                  number.Directory(), TextReader::kMaxBlock, kStreamedPiece, kept);
        lists[i] = std::move(g_Rules);
        g_Rules.RemoveAll();
        if (output->IsLockedFile())
            throw FileError("write", "output file", stamps[i].output,
                            "it is the build-number file, which a run of several files does not "
                            "write; stamp it in a run of its own");
        outputs.push_back(std::move(output));
    }
    return outputs;
}

// As SaveAndPlace, for several outputs: outputs that went out as they came are placed first,
// the others are settled, the number is saved once, then they are placed. A placement that fails
// before any output carries the number puts the old number back; once one does, the number
// stays saved, so that no later build uses it again.
void SaveAndPlaceAll(Outputs& outputs, CBuildNumberFile& number) {
    bool carried = false;
    for (auto& output : outputs)
        if (output->Through()) output->Place(), carried = true;
    for (auto& output : outputs)
        if (!output->Through()) output->Settle();
    try {
        number.Save();
    } catch (const FileError&) {
        for (auto& output : outputs) try {
                if (!output->Through()) output->Place();
            } catch (const FileError&) {
            }
        throw;
    }
    for (auto& output : outputs) {
        if (output->Through()) continue;
        try {
            output->Place();
        } catch (...) {  // whatever ends the placement, out of memory included
            if (!carried) number.Restore();
            throw;
        }
        carried = true;
    }
}

void RunGroup(const std::vector<Stamp>& stamps, std::optional<std::string_view> given) {
    std::vector<CRuleList> lists = ReadGroupRules(stamps);
    {
        CBuildNumberFile number;  // one turn for every file of the group
        number.Load();
        const bool kept = NextNumber(given);
        Outputs outputs = RewriteGroup(stamps, lists, number, kept);
        SaveAndPlaceAll(outputs, number);
    }
    FreeRules();
}

}  // namespace

const std::string& RulesFileInUse() {
    return g_strRulesInUse;
}

int RunTagsmith(int argc, const char* const* argv) {
    const int args = argc - 1;
    if (args == 1 && argv[1] == std::string_view("--version")) {
        std::fputs("Tagsmith " TAGSMITH_VERSION "\n", stdout);
        std::fflush(stdout);
        return 0;
    }
    const auto command = ParseCommand(args, argv);
    if (!command) {
        PrintUsage();
        return 1;
    }
    if (command->stamps.size() == 1)
        RunOne(command->stamps[0], command->number);
    else
        RunGroup(command->stamps, command->number);
    return 0;
}

}  // namespace tagsmith
