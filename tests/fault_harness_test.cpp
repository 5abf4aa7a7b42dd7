// The fault harness (see fault_harness.h): every step of a run failed in turn, and the run ended
// at every step, for each way an output can go.

#include "fault_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include "e2e.h"
#include "frame/main.h"
#include "model.h"
#include "output/journal.h"
#include "platform/fault.h"
#include "platform/file_error.h"
#include "rules/rule_list.h"
#include "state/run_state.h"

namespace tagsmith::harness {

namespace fs = std::filesystem;
using os::fault::Effect;

namespace {

using e2e::kRules;
constexpr const char* kKillAtVariable = "TAGSMITH_FAULT_KILL_AT";
constexpr const char* kOutputVariable = "TAGSMITH_FAULT_OUTPUT";
// "request": SIGTERM, not a kill; "request-named": the same with the temporary file named from its
// start; "hangup": SIGHUP to a run started with it ignored (nohup)
constexpr const char* kEndVariable = "TAGSMITH_FAULT_END";
constexpr int kKilled = 137;
constexpr int kTerminated = 128 + 15;

// ---- The hook ---------------------------------------------------------------------------------

int g_nStep = 0;
int g_nAt = 0;  // the step that befalls the effect, from 1; 0 for none
Effect g_Effect = Effect::kNone;
std::vector<std::string> g_Steps;
std::vector<std::string> g_UnknownSteps;  // asked by a primitive, but not in fault::kSteps

bool g_bRequestEnd = false;  // the child asks for the end of the run (SIGTERM) at step g_nAt
bool g_bHangUp = false;      // the child, which ignores SIGHUP, is sent one at step g_nAt
bool g_bNamedTemp = false;   // the child's temporary file has a name from its start

Effect Befall(const char* step) {
    ++g_nStep;
    g_Steps.push_back(step);
    if (!os::fault::KindOf(step)) g_UnknownSteps.push_back(step);
    // A hang-up matters where a handler is set: for a temporary file named from its start; so
    // does a request that the handler, not the file system, must clear up after.
    if ((g_bHangUp || g_bNamedTemp) && std::string_view(step) == "create unnamed temporary")
        return Effect::kDenied;
    if (g_nStep != g_nAt) return Effect::kNone;
    if (g_bRequestEnd) {
        test::RequestEnd();  // acts now, or when the step that defers it is done
        return Effect::kNone;
    }
    if (g_bHangUp) {
        test::HangUp();  // must change nothing
        return Effect::kNone;
    }
    return g_Effect;
}

struct Outcome {
    int status = -1;
    std::string err;
    int leakedHandles = 0;  // a run in this process: handles it left open
};

// One run in this process, with the effect at step `at`.
Outcome RunHere(const test::TempDir& dir, const std::string& output, int at, Effect effect) {
    g_nStep = 0;
    g_nAt = at;
    g_Effect = effect;
    g_Steps.clear();
    os::fault::SetHook(Befall);
    Outcome o;
    const int handles = test::OpenHandleCount();
    {
        const test::ScopedCwd cwd(dir.Path());
        const char* argv[] = {"tagsmith", "rules.txt", "in.txt", output.c_str(), nullptr};
        testing::internal::CaptureStderr();
        o.status = Main(4, argv);
        o.err = testing::internal::GetCapturedStderr();
    }
    os::fault::SetHook(nullptr);
    o.leakedHandles = test::OpenHandleCount() - handles;
    FreeRules();  // a failed run leaves its rules, and the next would add to them
    g_strBuildNumberFile.clear();
    g_dwBuildNumber = 0;
    return o;
}

enum class Trial { kFail, kKill, kRequest, kRequestNamed, kHangUp };

// One run in a child process (this test binary) that ends at step `at` as a killed run does, or
// (request) that is asked to end there as SIGTERM asks, with a temporary file named from its
// start or not, or (hang-up) that is started with SIGHUP ignored and sent one there.
Outcome RunKilled(const test::TempDir& dir, const std::string& output, int at, Trial kind) {
    test::SetEnvironment(kKillAtVariable, std::to_string(at));
    test::SetEnvironment(kOutputVariable, output);
    test::SetEnvironment(kEndVariable, kind == Trial::kRequest        ? "request"
                                       : kind == Trial::kRequestNamed ? "request-named"
                                       : kind == Trial::kHangUp       ? "hangup"
                                                                      : "");
    if (kind == Trial::kHangUp) test::IgnoreHangupsInChildren(true);
    test::RunOptions self;
    self.executable = test::SelfPath();
    self.useWrapper = false;
    const auto r =
        test::RunTool({"--gtest_filter=FaultHarnessChild.Run"}, dir.Path().string(), self);
    if (kind == Trial::kHangUp) test::IgnoreHangupsInChildren(false);
    test::SetEnvironment(kKillAtVariable, "");
    test::SetEnvironment(kEndVariable, "");
    Outcome o;
    o.status = r.status;
    o.err = r.err;
    return o;
}

// ---- What a trial must leave -------------------------------------------------------------------

struct Expected {
    std::optional<std::string> oldOutput;  // nothing: there was no FileToWrite
    std::string newOutput;
    std::string oldNumber, newNumber;  // the build-number file before and after a run
    bool outputIsNumber = false;
    std::string next;      // the number the run takes
    std::string resolved;  // the file the output is: its path, or a link's target
    std::string metadata;  // the resolved file's before the run (MetadataOf)
    std::string identity;  // which file it was (IdentityOf)
};

// What a trial is meant to do: get around the fault (then by writing in place, or either way),
// fail, or either (a step whose name alone does not tell: "open" opens every file of the run).
struct Demand {
    enum What { kEither, kRecover, kFail } what = kEither;
    bool inPlace = false;  // a recovery that must write the old file itself
    // A failure that may leave the new text: a close that failed after the text went in place
    // (the bytes are written; whether they are stored, the failure leaves unknown).
    bool mayLeaveNew = false;
    bool replaced = false;  // a run that must put a new file in the old one's place
    bool placed = false;    // whether it fails or not, the run must place the new text
};

bool Refusal(Effect effect) {
    return effect == Effect::kDenied || effect == Effect::kInUse || effect == Effect::kMapped ||
           effect == Effect::kCrossDevice;
}

// The way a run is meant to take when step meets effect, in a scenario whose output existed or
// not. Whatever the tool has a way around it must take.
Demand DemandOf(const Scenario& s, bool existed, std::string_view step, Effect effect,
                std::string_view previous) {
    const os::fault::StepKind& kind = *os::fault::KindOf(step);
    const bool replaces = existed && !s.inPlace;
    if (effect == Effect::kShort) return {Demand::kRecover};  // the call is made again for the rest
    if (effect == Effect::kInterrupted)  // made again, but a close, whose outcome is then unknown
        return step == "close" ? Demand{Demand::kFail, false, s.inPlace || existed}
                               : Demand{Demand::kRecover};
    if (kind.quiet) {  // what it could not do is done another way, or needs no doing
        return {Demand::kRecover, step == "copy metadata" && replaces};
    }
    if (step == "close") return {Demand::kFail, false, s.inPlace || existed};
    // A journal's name going is tidying once its write is done or undone: what stays puts
    // nothing back.
    if (step == "remove") return {Demand::kRecover, true};
    if (effect == Effect::kOutOfMemory) return {Demand::kFail};
    // A temporary file that cannot hold the lock of its name gets none: the old file is written
    // instead. The journal's lock, its room and its syncs have no way around them.
    if (step == "try lock" && previous == "name temporary" && existed)
        return {Demand::kRecover, true};
    if (step == "replace") {  // a name that may not go: the old file is written instead
        return existed && Refusal(effect) ? Demand{Demand::kRecover, true} : Demand{Demand::kFail};
    }
    // No new file beside the old one, or no name for it: the old file is written instead.
    if ((step == "create temporary" || step == "name temporary") && existed)
        return {Demand::kRecover, true};
    // No room for a second copy: the text waits in memory, and goes into the old file.
    if (step == "write" && effect == Effect::kNoSpace && existed) return {Demand::kRecover, true};
    // A build-number file this user may only read is read, and the run meets the refusal at the
    // save, once the output is placed (here as the save's open, shared with the turn's handle).
    if (step == "probe for writing" && effect == Effect::kDenied)
        return {Demand::kEither, false, false, false, true};
    if (step == "open") return {Demand::kEither};
    return {Demand::kFail};
}

Expected ExpectationsOf(const Scenario& s) {
    Expected e;
    const auto in = s.files.find("in.txt")->second;
    e.oldNumber = s.files.find("version.txt")->second;
    e.next = std::to_string(std::strtoul(e.oldNumber.c_str(), nullptr, 10) + 1);
    e.newOutput = model::Rewrite(in, {{"Build:", "Build: {BuildNr}"}}, e.next, test::kHostLineEnd);
    const std::string saved = test::Host(e.next + "\n");
    e.newNumber =
        saved.size() >= e.oldNumber.size() ? saved : saved + e.oldNumber.substr(saved.size());
    const std::string resolved = s.target.empty() ? s.output : s.target;
    if (const auto old = s.files.find(resolved); old != s.files.end()) e.oldOutput = old->second;
    e.resolved = resolved;
    if (s.output == "version.txt") {
        e.outputIsNumber = true;
        e.newOutput =
            saved.size() >= e.newOutput.size() ? saved : saved + e.newOutput.substr(saved.size());
        e.newNumber = e.newOutput;
    }
    return e;
}

std::optional<std::string> Contents(const test::TempDir& dir, const std::string& name) {
    if (!fs::exists(dir / name)) return std::nullopt;
    return test::ReadFile(dir / name);
}

struct Tally {
    int trials = 0;
    int steps = 0;
    std::set<Effect> effects;  // the effects given, kills and requests aside
    int demanded = 0;          // trials that had to get around the fault
    int failedRuns = 0;
    int recovered = 0;  // a failed step the run got around, completing
    int killed = 0;
    int terminated = 0;
    int leftovers = 0;   // named temporary files after a kill
    int nextRuns = 0;    // runs after a kill or a request, which found all in order
    int recoveries = 0;  // in-place writes ended by a kill, put back as the next run does
};

// The journals an in-place write keeps: beside the output, or beside the build-number file.
bool IsJournal(const std::string& name) {
    return name.rfind(".tagsmith-journal", 0) == 0;
}

// Whether a journal is sealed: its old bytes would be put back by the next run.
bool IsHot(const fs::path& journal) {
    const std::string bytes = test::ReadFile(journal.string());
    if (bytes.size() < 24) return false;
    std::uint32_t state = 0;
    std::memcpy(&state, bytes.data() + 20, sizeof state);
    return state == 1;
}

// What the next run does before anything else: puts back the old bytes of an in-place write that
// a kill cut short. Afterwards the output is the old file or the new text, never a mix.
bool RecoverAsTheNextRunWould(const test::TempDir& dir, const std::string& output,
                              const std::string& trial) {
    const test::ScopedCwd cwd(dir.Path());
    try {
        const os::Node node = os::Inspect(output, "output file");
        if (node.kind != os::Kind::kRegular) return false;
        return RecoverInterruptedWrite(JournalPlacesOf(output, node.id, "", !node.sealedDirectory),
                                       output, "output file", node);
    } catch (const FileError& e) {
        ADD_FAILURE() << trial << ": the next run could not put the old bytes back: " << e.what();
    }
    return false;
}

// Checks one trial's directory and outcome; trial says which, for the failure messages.
void Check(const Scenario& s, const Expected& e, const test::TempDir& dir, const Outcome& o,
           Trial kind, const std::string& trial, Tally& tally, Demand demand = {},
           bool mayLeaveTemporary = false) {
    ++tally.trials;
    if (kind == Trial::kFail && demand.what == Demand::kRecover) {
        ++tally.demanded;
        EXPECT_EQ(o.status, 0) << trial << ": the run was meant to get around the fault: " << o.err;
        if (demand.inPlace && o.status == 0) {
            EXPECT_EQ(IdentityOf(dir / e.resolved), e.identity)
                << trial << ": the output was meant to be written in place, not replaced";
        }
        if (demand.replaced && o.status == 0) {
            EXPECT_NE(IdentityOf(dir / e.resolved), e.identity)
                << trial << ": the output was meant to be replaced, not written in place";
        }
    } else if (kind == Trial::kFail && demand.what == Demand::kFail) {
        EXPECT_EQ(o.status, 2) << trial << ": the run was meant to fail";
    }
    if (kind == Trial::kFail && demand.placed) {
        EXPECT_TRUE(s.stream || Contents(dir, s.output) == e.newOutput)
            << trial << ": the new text was meant to be placed: " << o.err;
    }
    // Whatever the trial did, the output keeps the old file's metadata.
    if (!e.metadata.empty() && fs::exists(dir / e.resolved)) {
        EXPECT_EQ(MetadataOf(dir / e.resolved), e.metadata) << trial << ": the output's metadata";
    }
    const bool kill = kind == Trial::kKill;
    // Through the output's second name where it has one: the journal belongs to the file, and a
    // run through any of its names puts it back.
    const std::string via = fs::exists(dir / kLinkName) ? kLinkName : s.output;
    if (kill && o.status == kKilled && RecoverAsTheNextRunWould(dir, via, trial))
        ++tally.recoveries;
    const auto output = Contents(dir, s.output);
    const auto number = Contents(dir, "version.txt");
    const bool outputNew = s.stream || output == e.newOutput;
    const bool outputOld = s.stream || output == e.oldOutput;
    const bool numberNew = number == e.newNumber;
    const bool numberOld = number == e.oldNumber;
    if (kind == Trial::kHangUp) {
        EXPECT_EQ(o.status, 0) << trial << ": a hangup ended a run that ignores hangups";
    }
    if (kill && o.status == kKilled) {
        // In place too: once the next run has put back what the journal kept, no mix remains.
        ++tally.killed;
        EXPECT_TRUE(numberOld || numberNew) << trial << ": number " << number.value_or("-");
        EXPECT_TRUE(outputOld || outputNew) << trial << ": output broken";
        if (outputNew && !outputOld && !e.outputIsNumber) {
            EXPECT_TRUE(numberNew) << trial << ": the placed output's number was not saved";
        }
    } else if ((kind == Trial::kRequest || kind == Trial::kRequestNamed) &&
               o.status == kTerminated) {
        // A request waits out the steps a kill may cut: no exception for in place here.
        ++tally.terminated;
        EXPECT_TRUE(outputOld || outputNew) << trial << ": output broken";
        EXPECT_TRUE(numberOld || numberNew) << trial << ": number " << number.value_or("-");
        if (outputNew && !outputOld && !e.outputIsNumber) {
            EXPECT_TRUE(numberNew) << trial << ": the placed output's number was not saved";
        }
    } else if (o.status == 0) {
        if (kind == Trial::kFail) ++tally.recovered;
        EXPECT_TRUE(outputNew) << trial << ": completed run with a wrong output";
        EXPECT_TRUE(numberNew) << trial << ": completed run without its number";
        EXPECT_EQ(o.err, "") << trial;
    } else {
        ++tally.failedRuns;
        EXPECT_EQ(o.status, 2) << trial << ": " << o.err;
        // As before, byte for byte; but the new output stays where only the number's save
        // failed, as the message says.
        const bool saveFailed = o.err.find("build-number file") != std::string::npos;
        EXPECT_TRUE(outputOld || (outputNew && (saveFailed || demand.mayLeaveNew)))
            << trial << ": a failed run changed the output: " << output.value_or("-") << o.err;
        EXPECT_TRUE(numberOld) << trial << ": a failed run changed the number file: '"
                               << number.value_or("-") << "', was '" << e.oldNumber << "'";
        EXPECT_EQ(o.err.rfind("tagsmith: ", 0), 0u) << trial << ": " << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << trial << ": " << o.err;
    }
    EXPECT_EQ(o.leakedHandles, 0) << trial << ": the run left files open";
    // Nothing of the run's own may stay, but a named temporary file after a kill between
    // naming it and renaming it.
    for (const auto& entry : fs::directory_iterator(dir.Path())) {
        const std::string name = entry.path().filename().string();
        if (s.files.count(name) || name == s.output || name == kLinkName) continue;
        if (std::find(s.made.begin(), s.made.end(), name) != s.made.end()) continue;
        // A journal may stay where its removal failed, but never one whose old bytes would go
        // back over the result; after a kill the recovery above has dealt with it.
        if (IsJournal(name)) {
            EXPECT_FALSE(IsHot(entry.path())) << trial << ": a hot journal stays: " << name;
            continue;
        }
        const bool temporary = name.rfind(".tagsmith-", 0) == 0;
        if ((kill && o.status == kKilled && temporary) || (mayLeaveTemporary && temporary)) {
            ++tally.leftovers;
            continue;
        }
        ADD_FAILURE() << trial << ": left behind: " << name;
    }
}

// The build-number file's first line, as a number.
unsigned NumberIn(const test::TempDir& dir) {
    return static_cast<unsigned>(
        std::strtoul(test::ReadFile(dir / "version.txt").c_str(), nullptr, 10));
}

// After a run that ended early, the next run finds everything in order: it takes its turn
// (the lock of a killed run is free, on Windows its abandoned mutex taken over), stamps the
// number after the saved one, and leaves nothing else behind.
void CheckNextRun(const Scenario& s, const test::TempDir& dir, const std::string& trial,
                  Tally& tally) {
    const unsigned number = NumberIn(dir);
    const Outcome o = RunHere(dir, s.output, 0, Effect::kNone);
    EXPECT_EQ(o.status, 0) << trial << ", the next run: " << o.err;
    EXPECT_EQ(NumberIn(dir), number + 1) << trial << ", the next run";
    const std::string stamped = "Build: " + std::to_string(number + 1);
    if (!s.stream) {
        EXPECT_NE(test::ReadFile(dir / s.output).find(stamped), std::string::npos)
            << trial << ", the next run";
    }
    // What a run that ended left, the next one cleared: its temporary file and its journal.
    for (const auto& entry : fs::directory_iterator(dir.Path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(IsJournal(name) && IsHot(entry.path()))
            << trial << ", the next run left a hot journal";
        EXPECT_FALSE(name.rfind(".tagsmith-", 0) == 0 && !IsJournal(name))
            << trial << ", the next run left a temporary file: " << name;
    }
    ++tally.nextRuns;
}

// The trial directory: the scenario's files, and its setup.
std::shared_ptr<void> Prepare(const Scenario& s, const test::TempDir& dir) {
    test::Populate(dir, s.files);
    const std::string resolved = s.target.empty() ? s.output : s.target;
    if (s.files.count(resolved)) {
        Decorate(dir / resolved);
        // An old output of the input's size written in the same clock tick looks like the input
        // under another name, which costs the run a look more: every trial makes the same steps
        // only if that never depends on the tick.
        fs::last_write_time(dir / resolved,
                            fs::last_write_time(dir / resolved) - std::chrono::seconds(10));
    }
    return s.setup ? s.setup(dir) : std::make_shared<int>(0);
}

std::vector<Scenario> PortableScenarios() {
    const std::string in = "first\nBuild: 0\nthird\n";
    const std::map<std::string, std::string> base = {
        {"rules.txt", kRules}, {"version.txt", test::Host("41\n")}, {"in.txt", in}};
    auto with = [&](std::map<std::string, std::string> extra) {
        auto files = base;
        for (auto& [k, v] : extra) files[k] = v;
        return files;
    };
    const auto link = [](const test::TempDir& dir) { return HardLink(dir, "out.txt", "link.txt"); };
    const auto numberLink = [](const test::TempDir& dir) {
        return HardLink(dir, "version.txt", "link.txt");
    };
    std::string big;
    for (int i = 0; big.size() < (std::size_t{5} << 19); ++i)
        big += i % 40000 == 7 ? "Build: 0\n"
                              : "a line of the large input, line " + std::to_string(i) + "\n";
    // The first blocks unchanged, a stamp after them: past the first MiB (line 50,000 starts
    // near 1.6 MB), the size of the blocks an in-place copy compares.
    std::string lateChange;
    for (int i = 0; lateChange.size() < (std::size_t{5} << 19); ++i)
        lateChange +=
            i == 50000 ? "Build: 0\n" : "an unchanging line, line " + std::to_string(i) + "\n";
    // An old output like the text past the 2 MiB withheld, but for its last line: the text is
    // compared only, then made again from a second read of the input.
    std::string lateEnd;
    for (int i = 0; lateEnd.size() < (std::size_t{5} << 19); ++i)
        lateEnd += "an unchanging line, line " + std::to_string(i) + "\n";
    const std::string lateEndOld = test::Host(lateEnd + "Build: 41\n");
    lateEnd += "Build: 0\n";
    // A line longer than a read block whose PATTERN is at its end: its first piece goes out,
    // and the text is cut back to the line's start.
    const std::string longLine = std::string(3 << 19, 'a') + "Build: 0\nthird\n";
    const std::string shorter = "x\n", longer = std::string(300, 'o') + "\n";
    const std::string equal = test::Host("first\nBuild: 99\nthird\n");
    return {
        {"new output", base, "out.txt", nullptr, false},
        {"replace, shorter", with({{"out.txt", longer}}), "out.txt", nullptr, false},
        {"replace, equal length", with({{"out.txt", equal}}), "out.txt", nullptr, false},
        {"replace, longer", with({{"out.txt", shorter}}), "out.txt", nullptr, false},
        // A number that gains a digit, in a file without a line end: a failed run cuts the file
        // back to its old length.
        {"replace, the number gains a digit", with({{"out.txt", shorter}, {"version.txt", "9"}}),
         "out.txt", nullptr, false},
        {"replace, a long line taken back", with({{"in.txt", longLine}, {"out.txt", shorter}}),
         "out.txt", nullptr, false},
        {"replace, a long text that changes at its end",
         with({{"in.txt", lateEnd}, {"out.txt", lateEndOld}}), "out.txt", nullptr, false},
        {"in place (linked), shorter", with({{"out.txt", longer}}), "out.txt", link, true},
        {"in place (linked), equal length", with({{"out.txt", equal}}), "out.txt", link, true},
        {"in place (linked), longer", with({{"out.txt", shorter}}), "out.txt", link, true},
        {"in place (linked), several blocks", with({{"in.txt", big}, {"out.txt", big}}), "out.txt",
         link, true},
        {"in place (linked), the first blocks unchanged",
         with({{"in.txt", lateChange}, {"out.txt", lateChange}}), "out.txt", link, true},
        {"the build-number file", base, "version.txt", nullptr, kLockedFileInPlace},
        {"the build-number file, longer than the text",
         with({{"version.txt", test::Host("41\n" + std::string(600, 'z') + "\n")}}), "version.txt",
         nullptr, kLockedFileInPlace},
        {"the build-number file, linked", base, "version.txt", numberLink, true},
    };
}

// The effects a step is given: every error where the step can fail, and what its call can meet.
std::vector<Effect> EffectsFor(std::string_view step) {
    const os::fault::StepKind& kind = *os::fault::KindOf(step);
    if (kind.memoryOnly) return {Effect::kOutOfMemory};
    if (kind.quiet) return {Effect::kIoError};
    std::vector<Effect> effects = {Effect::kNoSpace,    Effect::kIoError, Effect::kDenied,
                                   Effect::kInUse,      Effect::kMapped,  Effect::kCrossDevice,
                                   Effect::kOutOfMemory};
    if (kind.movesBytes) effects.push_back(Effect::kShort);
    if (kind.interruptible && kEndRequestsAreSignals) effects.push_back(Effect::kInterrupted);
    return effects;
}

void RunScenario(const Scenario& s, Tally& tally) {
    Expected e = ExpectationsOf(s);
    int steps = 0;
    {
        test::TempDir dir;
        const auto kept = Prepare(s, dir);
        if (!kept) return;
        e.metadata = MetadataOf(dir / e.resolved);
        e.identity = IdentityOf(dir / e.resolved);
        g_UnknownSteps.clear();
        const Outcome o = RunHere(dir, s.output, 0, Effect::kNone);
        steps = g_nStep;
        // With nothing in the way, an output that a new file can stand in for is replaced.
        const bool replaces = e.oldOutput && !s.inPlace && !s.stream;
        Check(s, e, dir, o, Trial::kFail, s.name + ", no fault", tally,
              {Demand::kRecover, false, false, replaces});
        ASSERT_EQ(o.status, 0) << s.name << ": " << o.err;
        for (const std::string& step : g_UnknownSteps)
            ADD_FAILURE() << s.name << ": a step that fault::kSteps does not know: " << step;
        ASSERT_TRUE(g_UnknownSteps.empty());
    }
    const std::vector<std::string> names = g_Steps;
    tally.steps = steps;
    const bool existed = e.oldOutput.has_value();
    for (int at = 1; at <= steps; ++at) {
        const std::string& name = names[at - 1];
        const std::string step = s.name + ", step " + std::to_string(at) + " (" + name + ")";
        for (const Effect effect : EffectsFor(name)) {
            tally.effects.insert(effect);
            test::TempDir dir;
            const auto kept = Prepare(s, dir);
            if (existed) e.identity = IdentityOf(dir / e.resolved);
            const Outcome o = RunHere(dir, s.output, at, effect);
            Check(s, e, dir, o, Trial::kFail, step + " failing as " + std::to_string(int(effect)),
                  tally, DemandOf(s, existed, name, effect, at > 1 ? names[at - 2] : ""),
                  name == "discard");
        }
        for (const Trial kind :
             {Trial::kKill, Trial::kRequest, Trial::kRequestNamed, Trial::kHangUp}) {
            if (kind != Trial::kKill && !kEndRequestsAreSignals) continue;
            test::TempDir dir;
            const auto kept = Prepare(s, dir);
            const Outcome o = RunKilled(dir, s.output, at, kind);
            const std::string what =
                step + (kind == Trial::kKill           ? " ended"
                        : kind == Trial::kRequest      ? " asked to end"
                        : kind == Trial::kRequestNamed ? " asked to end, the temporary file named"
                                                       : " hung up, ignored");
            Check(s, e, dir, o, kind, what, tally);
            CheckNextRun(s, dir, what, tally);
        }
    }
}

}  // namespace

std::shared_ptr<void> HardLink(const test::TempDir& dir, const std::string& from,
                               const std::string& to) {
    std::error_code error;
    fs::create_hard_link(dir / from, dir / to, error);
    if (error) return nullptr;
    return std::make_shared<int>(0);
}

// The child's side of a kill trial: runs the tool's Main with the run ending at the step that the
// parent asks for. Skipped in every other run.
TEST(FaultHarnessChild, Run) {
    const char* at = std::getenv(kKillAtVariable);
    const char* output = std::getenv(kOutputVariable);
    if (!at || !*at || !output) GTEST_SKIP() << "the child of a kill trial only";
    g_nAt = std::atoi(at);
    g_Effect = Effect::kEndOfRun;
    const char* end = std::getenv(kEndVariable);
    g_bRequestEnd = end && (std::string(end) == "request" || std::string(end) == "request-named");
    g_bNamedTemp = end && std::string(end) == "request-named";
    g_bHangUp = end && std::string(end) == "hangup";
    os::fault::SetHook(Befall);
    const char* argv[] = {"tagsmith", "rules.txt", "in.txt", output, nullptr};
    const int status = Main(4, argv);
    std::fflush(nullptr);
    std::_Exit(status);
}

class FaultHarness : public testing::TestWithParam<Scenario> {};

TEST_P(FaultHarness, EveryStepFailedAndEndedKeepsEveryPromise) {
    Tally tally;
    RunScenario(GetParam(), tally);
    if (tally.trials == 0) GTEST_SKIP() << "this host cannot set the scenario up";
    std::printf(
        "%s: %d steps, %zu effects, %d trials: %d failed runs, %d recovered (%d demanded), %d "
        "killed, %d terminated, %d named temporary files after kills, %d in-place writes put "
        "back, %d next runs in order\n",
        GetParam().name.c_str(), tally.steps, tally.effects.size(), tally.trials, tally.failedRuns,
        tally.recovered, tally.demanded, tally.killed, tally.terminated, tally.leftovers,
        tally.recoveries, tally.nextRuns);
    EXPECT_GT(tally.killed, 0);
    if (kEndRequestsAreSignals) {
        EXPECT_GT(tally.terminated, 0);
    }
    EXPECT_GT(tally.failedRuns, 0);
}

std::vector<Scenario> AllScenarios() {
    auto scenarios = PortableScenarios();
    for (auto& s : HostScenarios()) scenarios.push_back(std::move(s));
    return scenarios;
}

// Each scenario is a test of its own, named after it, so that they run side by side.
INSTANTIATE_TEST_SUITE_P(Scenarios, FaultHarness, testing::ValuesIn(AllScenarios()),
                         [](const testing::TestParamInfo<Scenario>& scenario) {
                             std::string name;
                             for (const char c : scenario.param.name)
                                 if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                             return name;
                         });

}  // namespace tagsmith::harness
