#include "KRLog/Classes/krLogManager.h"

#include <deque>

namespace hxapp {

namespace {
std::mutex g_mutex;
std::deque<std::pair<int, std::string>> g_lines;
}  // namespace

void KRLogManager::addNormal(int type, const std::string& log) {
    std::lock_guard lock(g_mutex);
    g_lines.emplace_back(type, log);
    if (g_lines.size() > kMaxKept) g_lines.pop_front();
}

std::vector<std::pair<int, std::string>> KRLogManager::normalLines() {
    std::lock_guard lock(g_mutex);
    return {g_lines.begin(), g_lines.end()};
}

void KRLogManager::clear() {
    std::lock_guard lock(g_mutex);
    g_lines.clear();
}

}  // namespace hxapp
