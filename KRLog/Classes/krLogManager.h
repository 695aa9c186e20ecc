#pragma once
// The logging module's entry for normal log lines. This form keeps the lines in memory only; the
// encrypted file logs take its place.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace hxapp {

class KRLogManager {
public:
    // Log types: 2 is the application layer.
    static void addNormal(int type, const std::string& log);
    // What was added, oldest first (the newest kMaxKept lines).
    static std::vector<std::pair<int, std::string>> normalLines();
    static void clear();

    static constexpr std::size_t kMaxKept = 1000;
};

}  // namespace hxapp
