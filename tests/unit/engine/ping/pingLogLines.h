// Engine log lines captured for the probe suites.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "engine/log/nuvixLog.h"

namespace hxtest {

// Routes the engine's singleton log into memory while the object lives. The log is shut down
// before init so the capture sink replaces any earlier one, and it is shut down again on
// destruction so no sink is left pointing at a destroyed object.
class PingLogLines {
public:
    PingLogLines() {
        auto* log = hxproxy::Singleton<hxproxy::NuvixLog>::instance();
        log->shutdown();
        log->init([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(line);
        });
        log->setLevel(1);
    }
    ~PingLogLines() { hxproxy::Singleton<hxproxy::NuvixLog>::instance()->shutdown(); }

    // Counts the lines that contain the text anywhere, so one message logged twice counts as two.
    size_t count(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return size_t(std::count_if(m_lines.begin(), m_lines.end(),
                                    [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

}  // namespace hxtest
