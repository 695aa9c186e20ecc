/*
 * Keeps named control sessions in a map and forwards engine calls to them. The first non-empty
 * name added becomes the tunnel type. defaultSession looks that name up on every call, so the
 * heartbeat and the tunnel callbacks go to that one session. stop, pause, resume and setIs4G reach
 * every stored session.
 */
#include "engine/session/controlSessionManager.h"

#include <boost/asio/io_context.hpp>

#include "engine/log/nuvixLog.h"
#include "engine/session/controlBase.h"

namespace hxproxy {

void ControlSessionManager::addControlSession(const std::string& name,
                                              const std::shared_ptr<ControlBase>& session) {
    // Null sessions are ignored; adding a name that is already stored replaces its session.
    if (!session) return;
    m_sessions[name] = session;
    // Only the first non-empty name sets the tunnel type. Removing that session leaves the name in
    // place, so defaultSession then returns null and the forwarding calls log an error.
    if (m_tunnelType.empty() && !name.empty()) m_tunnelType = name;
}

std::shared_ptr<ControlBase> ControlSessionManager::removeControlSession(const std::string& name) {
    auto it = m_sessions.find(name);
    if (it == m_sessions.end()) return nullptr;
    auto session = std::move(it->second);
    m_sessions.erase(it);
    return session;
}

std::shared_ptr<ControlBase> ControlSessionManager::defaultSession() const {
    auto it = m_sessions.find(m_tunnelType);
    return it == m_sessions.end() ? nullptr : it->second;
}

void ControlSessionManager::stop() {
    for (auto& [name, session] : m_sessions) {
        // The local copy holds a reference of its own to the session for the length of its stop
        // call.
        auto held = session;
        held->stop();
    }
    // Every session is stopped before the map is cleared, and the io context pointer is dropped as
    // well.
    m_io.reset();
    m_sessions.clear();
}

void ControlSessionManager::pause() {
    // The default session is also an entry in the map, so it is paused first and then paused again
    // in the loop; resume below does the same.
    if (auto session = defaultSession()) session->pause();
    for (auto& [name, session] : m_sessions) session->pause();
}

void ControlSessionManager::resume() {
    if (auto session = defaultSession()) session->resume(std::string());
    for (auto& [name, session] : m_sessions) session->resume(std::string());
}

void ControlSessionManager::setIs4G(bool is4G) {
    for (auto& [name, session] : m_sessions) session->setIs4G(is4G);
}

bool ControlSessionManager::isConnected(const std::string& name) const {
    auto it = m_sessions.find(name);
    // An unknown name answers false instead of throwing.
    return it != m_sessions.end() && it->second->isConnected();
}

void ControlSessionManager::updateHeartBeat() {
    if (auto session = defaultSession()) {
        session->updateHeartBeat();
    } else {
        HXLOG_ERROR("updateHeartBeat failed, tunnel type is nullptr");
    }
}

void ControlSessionManager::tunConnected(const BufferPtr& buffer) {
    if (auto session = defaultSession()) {
        session->tunConnected(buffer);
    } else {
        HXLOG_ERROR("tunConnected failed, tunnel type is nullptr");
    }
}

void ControlSessionManager::tunError(const BufferPtr& buffer) {
    if (auto session = defaultSession()) {
        session->tunError(buffer);
    } else {
        HXLOG_ERROR("tunError failed, tunnel type is nullptr");
    }
}

void ControlSessionManager::tunReceive(const BufferPtr& buffer) {
    if (auto session = defaultSession()) {
        session->tunReceive(buffer);
    } else {
        HXLOG_ERROR("tunReceive failed, tunnel type is nullptr");
    }
}

}  // namespace hxproxy
