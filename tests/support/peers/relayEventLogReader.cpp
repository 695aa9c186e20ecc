#include "tests/support/peers/relayEventLogReader.h"

#include <fstream>
#include <thread>

namespace hxtest {

bool jsonContains(const nlohmann::json& event, const nlohmann::json& match) {
    for (const auto& [key, value] : match.items()) {
        if (!event.contains(key) || event[key] != value) return false;
    }
    return true;
}

std::vector<nlohmann::json> RelayEventLogReader::events() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(m_path);
    std::string line;
    while (std::getline(in, line)) {
        if (in.eof()) break;  // a line still being written
        auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_object()) out.push_back(std::move(event));
    }
    return out;
}

std::vector<nlohmann::json> RelayEventLogReader::events(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (auto& e : events()) {
        if (e.value("event", "") == name) out.push_back(std::move(e));
    }
    return out;
}

std::optional<nlohmann::json> RelayEventLogReader::waitFor(const std::string& name,
                                                           const nlohmann::json& match,
                                                           std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        for (auto& e : events(name)) {
            if (jsonContains(e, match)) return e;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace hxtest
