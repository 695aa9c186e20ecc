#pragma once
// The console's part of the reference back end: the line lists, the remark saves (kept, so that the
// next list shows them) and the parameters the console's and the connect sequence's requests must carry.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace hxtest::consoleRoutes {

// The console fixture's answers for the paths the main fixture does not answer.
void addDefaultAnswers(std::map<std::string, nlohmann::json>& answers);
// Empty when the request carries no parameter its path does not take, each with its right value
// (or the path is not the console's); else what is wrong.
std::string checkParameters(const std::string& path, const std::map<std::string, std::string>& query,
                            const nlohmann::json& body);
// A remark save applied to the stored lists: the answer, or nothing for another path.
std::optional<nlohmann::json> handle(const std::string& path, const nlohmann::json& body,
                                     std::map<std::string, nlohmann::json>& answers);

}  // namespace hxtest::consoleRoutes
