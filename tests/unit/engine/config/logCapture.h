// Captures the engine log lines of one test at debug level.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/log/nuvixLog.h"

namespace hxtest {

// Fixture that sends every engine log line of one test into lines, at debug level. The logger is a
// process-wide singleton, so setup and teardown both act on shared state.
class LogCapture : public ::testing::Test {
protected:
    void SetUp() override {
        // The previous sink is shut down before init installs this fixture's one.
        log()->shutdown();
        log()->init([this](const std::string& line) { lines.push_back(line); });
        log()->setLevel(hxproxy::NuvixLog::parseLevel("DEBUG"));
    }
    void TearDown() override {
        // The logger is shut down before the fixture, and with it the captured this, goes away;
        // the level goes back to INFO for code outside the fixture.
        log()->shutdown();
        log()->setLevel(hxproxy::NuvixLog::parseLevel("INFO"));
    }

    static hxproxy::NuvixLog* log() { return hxproxy::Singleton<hxproxy::NuvixLog>::instance(); }

    // Number of captured lines that contain `text`.
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (const auto& line : lines) n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    bool logged(const std::string& text) const { return count(text) > 0; }
    // Lines whose message is exactly `text` (the line ends with it).
    size_t countExact(const std::string& text) const {
        size_t n = 0;
        // The line must end with "] ", the message and a newline. For "done", "[x] done\n" counts
        // but "[x] not done\n" does not.
        const std::string tail = "] " + text + "\n";
        for (const auto& line : lines) {
            if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
                ++n;
        }
        return n;
    }
    std::vector<std::string> errorMessages() const {
        std::vector<std::string> out;
        for (const auto& line : lines) {
            const auto pos = line.find("[error] ");
            if (pos == std::string::npos) continue;
            // Skips the 8 characters of "[error] " and drops the final newline. For "[x] [error]
            // boom\n": pos = 4, size = 17, so substr(12, 4) gives "boom".
            out.push_back(line.substr(pos + 8, line.size() - pos - 9));
        }
        return out;
    }
    void clear() { lines.clear(); }

    std::vector<std::string> lines;
};

}  // namespace hxtest
