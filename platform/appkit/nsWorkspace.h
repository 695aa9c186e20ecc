#pragma once
// Opens web addresses with the desktop's opener (xdg-open), started by argument vector and never
// through a shell; the program is a setting so that tests can record what it is given.

#include <string>

namespace appkit {

class NSWorkspace {
public:
    static constexpr char kDefaultOpenProgram[] = "xdg-open";

    // Main thread only.
    static NSWorkspace& sharedWorkspace();

    // Only absolute URLs (a scheme and something after it) are handed on; false for anything else or
    // when the opener could not be started.
    bool openURL(const std::string& url);

    const std::string& openProgram() const { return program_; }
    void setOpenProgram(std::string program) { program_ = std::move(program); }

private:
    NSWorkspace() = default;
    std::string program_ = kDefaultOpenProgram;
};

}  // namespace appkit
