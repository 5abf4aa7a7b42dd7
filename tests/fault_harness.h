#pragma once

// The fault harness: a whole run, done once per primitive step with each effect that step can
// meet (the injected errors, an interruption, a short transfer, no memory) and once per step
// with the run ending there as if killed, and checked after each trial for what the tool
// promises. For each step and effect the harness knows whether the run is to get around it
// (then it completes with the new text, by the way it is meant to take) or to fail (then it says
// one line, and the output and the build-number file are byte for byte as before). Either way
// the output keeps its metadata, and no handle and no temporary file stays.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "test_util.h"

namespace tagsmith::harness {

struct Scenario {
    std::string name;
    std::map<std::string, std::string> files;  // the directory before the run
    std::string output;                        // FileToWrite, relative to the directory
    // Run in the fresh directory before each trial; what it returns lives until the trial is
    // checked (a handle another program holds, a mount). Returns nullptr when the host cannot
    // set the scenario up: it is then left out.
    std::function<std::shared_ptr<void>(const test::TempDir&)> setup;
    bool inPlace = false;  // the text goes into the file itself, its old bytes kept in a journal
    std::vector<std::string> made = {};  // other names the run may make (a link's target)
    std::string target = {};             // the file the output's path names, where that is a link
    bool stream = false;  // the output is a device: its bytes go and are not kept to compare
};

// How a failing test names its scenario.
inline void PrintTo(const Scenario& scenario, std::ostream* out) {
    *out << scenario.name;
}

// Whether an output that is the build-number file goes in place even with one name: where the
// lock holds the file so that no other file can take its name (Windows).
extern const bool kLockedFileInPlace;

// Whether a request to end the run is a signal that a test can send itself (POSIX); a harness
// run then also asks every step to end the run, as SIGTERM does.
extern const bool kEndRequestsAreSignals;

// The scenarios only one host has (a bind mount; a file another program holds); defined in
// fault_harness_<host>_test.cpp.
std::vector<Scenario> HostScenarios();

// What the host tells of a file beside its bytes, as one comparable text: on POSIX the mode with
// the set-id and sticky bits, the owner and the extended attributes; on Windows the attributes.
// Empty where there is no such file.
std::string MetadataOf(const std::filesystem::path& file);
// Which file of the file system a path names now ("" for none): whether a run replaced it.
std::string IdentityOf(const std::filesystem::path& file);
// Gives a scenario's existing output metadata that a replacement must carry over (on POSIX the
// set-id and sticky bits, an access ACL and an extended attribute), as far as the host and
// file system let.
void Decorate(const std::filesystem::path& file);

// Makes a second name for a file in the trial's directory, as a setup does for an output that
// must be written in place.
// The name HardLink gives: every scenario's setup may make it.
inline const std::string kLinkName = "link.txt";
std::shared_ptr<void> HardLink(const test::TempDir& dir, const std::string& from,
                               const std::string& to);

}  // namespace tagsmith::harness
