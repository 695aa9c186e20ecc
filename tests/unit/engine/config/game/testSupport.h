/*
 * Helpers for the game-config tests: parseJson turns text into a rapidjson document, and
 * LogCapture reroutes the engine log singleton into a vector for the object's lifetime, so tests
 * can count the lines that contain a substring.
 */
#pragma once

#include <rapidjson/document.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/log/nuvixLog.h"

namespace hxtest {

inline rapidjson::Document parseJson(const std::string& text) {
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    return doc;
}

// Captures engine log lines at debug level for the life of the object.
class LogCapture {
public:
    // Shutting down first drops any sink an earlier capture left installed. The destructor shuts
    // down again, so two captures must not overlap: the second's constructor replaces the first's
    // sink, and the first's destructor then removes the second's.
    LogCapture() {
        auto* log = hxproxy::Singleton<hxproxy::NuvixLog>::instance();
        log->shutdown();
        log->init([this](const std::string& line) { m_lines.push_back(line); });
        log->setLevel(1);
    }
    ~LogCapture() { hxproxy::Singleton<hxproxy::NuvixLog>::instance()->shutdown(); }

    const std::vector<std::string>& lines() const { return m_lines; }
    size_t count(const std::string& text) const {
        return std::count_if(m_lines.begin(), m_lines.end(),
                             [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    bool has(const std::string& text) const { return count(text) > 0; }
    void clear() { m_lines.clear(); }

private:
    std::vector<std::string> m_lines;
};

}  // namespace hxtest
