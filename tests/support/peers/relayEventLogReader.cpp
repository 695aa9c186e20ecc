/*
 * Rereads the whole log file on each call and keeps only complete lines that parse as JSON
 * objects. events(name) filters these by their "event" field. waitFor polls that list until an
 * event holding every field of `match` appears.
 */
#include "tests/support/peers/relayEventLogReader.h"
#include "tests/support/wait.h"

#include <fstream>
#include <thread>

namespace hxtest {

// An empty `match` matches any event; values compare as JSON, so 1 and "1" differ.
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
        // An event without an "event" field counts as named "".
        if (e.value("event", "") == name) out.push_back(std::move(e));
    }
    return out;
}

std::optional<nlohmann::json> RelayEventLogReader::waitFor(const std::string& name,
                                                           const nlohmann::json& match,
                                                           std::chrono::milliseconds timeout) const {
    std::optional<nlohmann::json> found;
    hxtest::waitFor(
        [&] {
            // The whole file is scanned again on each poll and the earliest matching line wins; on
            // timeout `found` stays empty.
            for (auto& e : events(name)) {
                if (jsonContains(e, match)) {
                    found = std::move(e);
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}


}  // namespace hxtest
