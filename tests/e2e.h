#pragma once

// The fixture of the end-to-end tables: a typical set of files, and a runner that checks the
// exit status, both output streams and every file of the directory after each run.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_util.h"

namespace tagsmith::e2e {

using Files = std::map<std::string, std::string>;

inline const std::string kRules = "# stamp the build\nversion.txt\nBuild:->:Build: {BuildNr}\n";
inline const std::string kInput = "first\nBuild: 0\nthird\n";
inline const Files kTypical = {{"rules.txt", kRules}, {"version.txt", "41\n"}, {"in.txt", kInput}};
// Defined once, in e2e.cpp: as an inline variable each test file had its own copy, and GCC for
// 32-bit MinGW gave the copies different alignments (and so sizes) where it vectorised their
// use, which the linker warned of as a duplicate section.
extern const std::vector<std::string> kArgs;

inline Files With(Files files, const Files& changes) {
    for (const auto& [name, content] : changes) files[name] = content;
    return files;
}
inline Files Without(Files files, const std::string& name) {
    files.erase(name);
    return files;
}
inline std::vector<std::string> ArgsWith(const std::string& number) {
    auto a = kArgs;
    a.push_back(number);
    return a;
}

// A file after text was written over its start: the old content's later bytes stay.
inline std::string Over(const std::string& old, const std::string& text) {
    return text.size() >= old.size() ? text : text + old.substr(text.size());
}

// A build-number file after a save: the number and a line end written over the start of the
// old content.
inline std::string Saved(const std::string& old, const std::string& number) {
    return Over(old, test::Host(number + "\n"));
}

// What a message adds to a build-number file that is not found: where its name came from and
// the directory ("{dir}", the run's) it was looked up from.
inline std::string NamedOn(int line, const std::string& rules = "rules.txt") {
    return " (named on line " + std::to_string(line) + " of the rules file '" + rules +
           "'; looked up from '{dir}')";
}

// A message line on standard error, as the tool ends it on this host.
inline std::string ErrorLine(const std::string& message) {
    return test::Host("tagsmith: " + message + "\n");
}

// What lives while a case runs and goes before its directory does (a bind mount, say).
using Keep = std::vector<std::shared_ptr<void>>;

// What a case needs beyond files, where it needs it.
struct Hooks {
    // Before the run, what Files cannot say: links, modes, owners, mounts. Returns why the case
    // cannot run on this machine, or "" when it can.
    std::function<std::string(const test::TempDir&, Keep&)> setUp;
    // After the run and the checks of status, streams and files: what those do not show (modes,
    // owners, a next run).
    std::function<void(const test::TempDir&)> check;
};

struct Case {
    const char* name;
    Files before;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    Files after;
    Hooks hooks = {};
};

// The run's directory as a message shows it, for "{dir}" in an expected message: a backslash
// before an "x" is escaped.
inline std::string ShownDirectory(const test::TempDir& dir) {
    const std::string path = std::filesystem::canonical(dir.Path()).string();
    std::string shown;
    for (std::size_t i = 0; i < path.size(); ++i)
        shown += path[i] == '\\' && i + 1 < path.size() && path[i + 1] == 'x'
                     ? std::string("\\x5C")
                     : std::string(1, path[i]);
    return shown;
}

inline std::string InDirectory(std::string text, const test::TempDir& dir) {
    for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at))
        text.replace(at, 5, ShownDirectory(dir));
    return text;
}

// Runs each case in a fresh directory: the exit status, both output streams and every file of
// the directory afterwards are checked, and no temporary file may be left. The one runner of the
// tests of the real executable.
inline void RunCases(const std::vector<Case>& cases, const test::RunOptions& options = {}) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        Keep keep;  // after dir: it goes first
        test::Populate(dir, c.before);
        if (c.hooks.setUp) {
            const std::string why = c.hooks.setUp(dir, keep);
            if (::testing::Test::HasFatalFailure()) continue;
            if (!why.empty()) {
                std::cout << "[  SKIPPED ] " << c.name << ": " << why << "\n";
                continue;
            }
        }
        const auto r = test::RunTool(c.args, dir.Path().string(), options);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, InDirectory(c.err, dir));
        EXPECT_EQ(dir.Snapshot(), c.after);
        if (c.hooks.check) c.hooks.check(dir);
    }
}

}  // namespace tagsmith::e2e
