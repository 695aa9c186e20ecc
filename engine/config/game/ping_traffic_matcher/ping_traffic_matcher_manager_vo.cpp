#include "engine/config/game/ping_traffic_matcher/ping_traffic_matcher_manager_vo.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/config/game/game_json.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

using rapidjson::Value;

PingTrafficMatcherManagerVO::PingTrafficMatcherManagerVO() = default;

PingTrafficMatcherManagerVO::~PingTrafficMatcherManagerVO() {
    stop();
}

bool PingTrafficMatcherManagerVO::parse(const Value& root) {
    const Value* config = gamejson::gameProfile(root);
    if (!config) return false;
    const Value* section = gamejson::object(*config, "pingTrafficMatcher");
    if (!section) {
        HXLOG_DEBUG("PingTrafficMatcherManagerVO::parse no pingTrafficMatch");
        return false;
    }
    if (!parseRules(*section)) {
        HXLOG_ERROR("PingTrafficMatcherManagerVO::parse init ruleVo failed");
        return false;
    }
    m_parsed = true;
    return true;
}

// The shape checks of the rule set; the rules themselves are read by the matcher.
bool PingTrafficMatcherManagerVO::parseRules(const Value& section) {
    const Value* enable = gamejson::boolean(section, "enable");
    if (!enable || !enable->GetBool()) return false;
    const Value* rules = gamejson::member(section, "rules");
    if (!rules) return true;
    if (!rules->IsArray()) return false;
    for (const auto& rule : rules->GetArray()) {
        if (!rule.IsObject()) return false;
        const Value* matchs = gamejson::member(rule, "matchs");
        if (!matchs) continue;
        if (!matchs->IsArray()) return false;
        for (const auto& m : matchs->GetArray()) {
            if (!m.IsObject()) return false;
            const Value* header = gamejson::member(m, "header");
            if (!header) continue;
            if (!header->IsObject() || !gamejson::string(*header, "protocol")) return false;
            for (const char* key : {"srcIp", "srcPort", "destIp", "destPort"}) {
                const Value* list = gamejson::member(*header, key);
                if (!list) continue;
                if (!list->IsArray()) return false;
                for (const auto& e : list->GetArray()) {
                    if (!e.IsString()) return false;
                }
            }
        }
    }
    return true;
}

void PingTrafficMatcherManagerVO::startLoop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_ioContext) return;
    m_ioContext = std::make_shared<boost::asio::io_context>();
    m_thread = std::make_shared<std::thread>([io = m_ioContext] {
        auto work = boost::asio::make_work_guard(*io);
        io->run();
    });
}

void PingTrafficMatcherManagerVO::stop() {
    std::shared_ptr<boost::asio::io_context> io;
    std::shared_ptr<std::thread> thread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        io = std::move(m_ioContext);
        thread = std::move(m_thread);
    }
    if (io) io->stop();
    if (thread && thread->joinable()) {
        // Dropped from a handler on its own loop: it cannot join itself.
        if (thread->get_id() == std::this_thread::get_id()) {
            thread->detach();
        } else {
            thread->join();
        }
    }
}

bool PingTrafficMatcherManagerVO::isRunning() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_thread != nullptr;
}

}  // namespace hxproxy
