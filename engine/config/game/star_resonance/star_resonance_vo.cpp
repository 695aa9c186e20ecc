#include "engine/config/game/star_resonance/star_resonance_vo.h"

#include <exception>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "engine/config/game/game_json.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

using rapidjson::Value;

StarResonanceVo::StarResonanceVo() = default;

// A record dropped without clean must not leave a joinable thread behind.
StarResonanceVo::~StarResonanceVo() {
    clean();
}

bool StarResonanceVo::parse(const Value& root) {
    const Value* profile = gamejson::object(root, "customProfile");
    if (!profile) {
        HXLOG_ERROR("CUSTOM_PROFILE_NAME not exist");
        return false;
    }
    const Value* config = gamejson::object(*profile, "hxproxy_game_config");
    if (!config) {
        HXLOG_ERROR("GAME_CONFIG_NAME not exist");
        return false;
    }
    const Value* section = gamejson::object(*config, "starResonance");
    if (!section) {
        HXLOG_DEBUG("no star_resonance config");
        return false;
    }
    const Value* server = gamejson::string(*section, "localServer");
    if (!server) {
        HXLOG_ERROR("no star_resonance localServer");
        return false;
    }
    m_localServer = gamejson::text(*server);
    HXLOG_DEBUG("star_resonance localServer:%s", m_localServer.c_str());
    const Value* port = gamejson::uint32(*section, "localPort");
    if (!port) {
        HXLOG_ERROR("no star_resonance localPort");
        return false;
    }
    m_localPort = static_cast<uint16_t>(port->GetUint());
    HXLOG_DEBUG("star_resonance localPort:%d", m_localPort);

    const Value* names = gamejson::array(*section, "processNames");
    if (!names) {
        HXLOG_WARN("no star_resonance processNames");
    } else {
        for (const auto& v : names->GetArray()) {
            if (!v.IsString()) continue;
            m_processNames.insert(gamejson::text(v));
            HXLOG_DEBUG("star_resonance processName:%s", v.GetString());
        }
        if (m_processNames.empty()) {
            HXLOG_ERROR("no star_resonance processNames");
            return false;
        }
    }

    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_ioService) return true;
    m_ioService = std::make_shared<boost::asio::io_context>();
    m_ioThread = std::make_shared<std::thread>(&StarResonanceVo::run, m_ioService);
    return true;
}

void StarResonanceVo::run(std::shared_ptr<boost::asio::io_context> io) {
    auto work = boost::asio::make_work_guard(*io);
    try {
        io->run();
        HXLOG_INFO("star_resonance io_service thread exit");
    } catch (const std::exception& e) {
        HXLOG_ERROR("star_resonance io_service thread exception:%s", e.what());
    }
    work.reset();
}

void StarResonanceVo::clean() {
    std::shared_ptr<boost::asio::io_context> io;
    std::shared_ptr<std::thread> thread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        io = std::move(m_ioService);
        thread = std::move(m_ioThread);
    }
    if (!io) return;
    io->stop();
    if (thread && thread->joinable()) {
        // Dropped from a handler on its own loop: it cannot join itself.
        if (thread->get_id() == std::this_thread::get_id()) {
            thread->detach();
        } else {
            thread->join();
        }
    }
    HXLOG_DEBUG("star_resonance clean success");
}

void StarResonanceVo::resetDpsData() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_ioService) return;
    // The statistics live on the meter's loop; the meter's decoder comes with its own issue.
    boost::asio::post(*m_ioService, [this] { ++m_dpsResets; });
}

bool StarResonanceVo::isRunning() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ioThread != nullptr;
}

}  // namespace hxproxy
