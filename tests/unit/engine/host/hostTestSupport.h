// Pieces of the host-override suites: a log capture that the worker thread
// may write to, bounded waits, and dnsCache documents.
#pragma once

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/log/nuvixLog.h"
#include "tests/support/wait.h"

namespace hxtest {

// Engine log lines at debug level, captured from any thread.
class LogLines {
public:
    LogLines() {
        log()->shutdown();
        log()->init([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(line);
        });
        log()->setLevel(hxproxy::NuvixLog::parseLevel("DEBUG"));
    }
    ~LogLines() {
        log()->shutdown();
        log()->setLevel(hxproxy::NuvixLog::parseLevel("INFO"));
    }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    size_t count(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (const auto& line : m_lines) n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    // Lines at `level` ("error", "warning", "debug") that end with `text`.
    size_t countAt(const std::string& level, const std::string& text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        const std::string tail = text + "\n";
        for (const auto& line : m_lines) {
            if (line.find("[" + level + "]") == std::string::npos || line.size() < tail.size()) continue;
            n += line.compare(line.size() - tail.size(), tail.size(), tail) == 0 ? 1 : 0;
        }
        return n;
    }

private:
    static hxproxy::NuvixLog* log() { return hxproxy::Singleton<hxproxy::NuvixLog>::instance(); }

    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

class ThreadLogCapture : public ::testing::Test {
protected:
    void SetUp() override { m_log = std::make_unique<LogLines>(); }
    void TearDown() override { m_log.reset(); }

    size_t count(const std::string& text) { return m_log->count(text); }
    size_t countAt(const std::string& level, const std::string& text) { return m_log->countAt(level, text); }

private:
    std::unique_ptr<LogLines> m_log;
};

// Polls `done` until it holds or `limit` passes; generous limits keep loaded
// machines from failing the test.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    return waitFor(done, limit, std::chrono::milliseconds(5));
}


inline rapidjson::Document parseJson(const std::string& text) {
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    EXPECT_FALSE(doc.HasParseError()) << text;
    return doc;
}

// One dnsCache element.
inline std::string cacheEntry(const std::string& domain, const std::vector<std::string>& localIps) {
    std::string ips;
    for (const auto& ip : localIps) ips += (ips.empty() ? "\"" : ",\"") + ip + "\"";
    return R"({"domainName":")" + domain + R"(","localIp":[)" + ips + "]}";
}

inline std::string cacheDocument(const std::vector<std::string>& entries) {
    std::string list;
    for (const auto& entry : entries) list += (list.empty() ? "" : ",") + entry;
    return R"({"divert":{},"dnsCache":[)" + list + "]}";
}

}  // namespace hxtest
