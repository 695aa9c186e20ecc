// Runs a program by absolute path or PATH lookup, without a shell, for tests.
#pragma once

#include <string>
#include <vector>

namespace hxtest {

struct CommandResult {
    int exitCode = -1;
    std::string output;  // stdout and stderr together
};

CommandResult runCommand(const std::vector<std::string>& argv);

// Throws std::runtime_error with the command and its output when it fails.
std::string runChecked(const std::vector<std::string>& argv);

// The system's python3 by its path when it has one: a version manager's shim
// on PATH starts a dozen shell processes before every interpreter.
std::string python3();

}  // namespace hxtest
