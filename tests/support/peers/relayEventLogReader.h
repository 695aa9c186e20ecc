// Reads the relay's JSON-lines event log while the relay writes it.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace hxtest {

class RelayEventLogReader {
public:
    explicit RelayEventLogReader(std::string path) : m_path(std::move(path)) {}

    // Every complete line so far.
    std::vector<nlohmann::json> events() const;
    std::vector<nlohmann::json> events(const std::string& name) const;
    // The first event of that name matching `match` (all fields of `match`
    // equal), waiting for it at most `timeout`.
    std::optional<nlohmann::json> waitFor(const std::string& name,
                                          const nlohmann::json& match = nlohmann::json::object(),
                                          std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    std::string m_path;
};

bool jsonContains(const nlohmann::json& event, const nlohmann::json& match);

}  // namespace hxtest
