// A thread-safe capture of engine log lines for the divert suites.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "engine/log/nuvixLog.h"

namespace hxtest {

// Engine log lines at debug level for the life of the object.
class LogLines {
public:
    LogLines() {
        auto* log = hxproxy::Singleton<hxproxy::NuvixLog>::instance();
        log->shutdown();
        log->init([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(line);
        });
        log->setLevel(1);
    }
    ~LogLines() { hxproxy::Singleton<hxproxy::NuvixLog>::instance()->shutdown(); }

    size_t count(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::count_if(m_lines.begin(), m_lines.end(),
                             [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    bool has(const std::string& text) { return count(text) > 0; }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

}  // namespace hxtest
