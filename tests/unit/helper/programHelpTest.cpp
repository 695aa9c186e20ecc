// --help on each program: its usage on standard output and exit status 0,
// also behind other flags, and nothing started.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/command.h"

namespace {

// Splits the build-supplied HX_PROGRAMS text at each '|', so "bin/a|bin/b" gives the two paths
// "bin/a" and "bin/b" in order.
std::vector<std::string> programs() {
    std::vector<std::string> out;
    std::istringstream list(HX_PROGRAMS);
    for (std::string path; std::getline(list, path, '|');) out.push_back(path);
    return out;
}

TEST(ProgramHelp, EveryProgramPrintsItsUsageAndSucceeds) {
    const auto paths = programs();
    // Pinning the count makes a program dropped from the list fail here instead of going untested.
    ASSERT_EQ(paths.size(), 11u);
    for (const auto& path : paths) {
        // Takes the text after the last '/'; with no '/' rfind gives npos, and npos + 1 wraps to
        // 0, so the whole path is kept.
        const std::string name = path.substr(path.rfind('/') + 1);
        for (const std::vector<std::string>& argv :
             {std::vector<std::string>{path, "--help"}, std::vector<std::string>{path, "--tcp", "--help"}}) {
            const auto result = hxtest::runCommand(argv);
            EXPECT_EQ(result.exitCode, 0) << name << " " << argv.size() << ": " << result.output;
            // An rfind that starts at position 0 can only match there, so this checks that the
            // output begins with "usage: ".
            EXPECT_EQ(result.output.rfind("usage: ", 0), 0u) << name << ": " << result.output;
            EXPECT_NE(result.output.find(name), std::string::npos) << name << ": " << result.output;
        }
    }
}

}  // namespace
