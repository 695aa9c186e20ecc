// What the relay saw, one JSON object per line, for tests to assert on.
// Passwords never reach it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

namespace hxrelay {

class RelayEventLog {
public:
    // An empty path writes to standard output.
    explicit RelayEventLog(const std::string& path);
    ~RelayEventLog();
    RelayEventLog(const RelayEventLog&) = delete;
    RelayEventLog& operator=(const RelayEventLog&) = delete;

    // Adds "event" and a millisecond wall-clock "ts", writes and flushes.
    void write(const std::string& event, nlohmann::json fields = nlohmann::json::object());

private:
    FILE* m_file = nullptr;
    bool m_owned = false;
};

}  // namespace hxrelay
