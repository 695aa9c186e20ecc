#include "engine/control/hookControlSession.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "engine/config/game/node/origin/area_node_vo.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

void HookControlSession::reportStatus(uint32_t code, const std::string& eventName) {
    if (code == 0) {
        ControlSession::reportStatus(code, eventName);
        return;
    }
    // Not from inside the report: the caller may still be using the stream.
    if (!m_io) return;
    boost::asio::post(*m_io, [self = shared_from_this(), this] { connect(); });
}

void HookControlSession::onConnected() {
    startConnected();
    HXLOG_INFO("user auth success, mode:%d, gameid:%d, server:%s", m_mode, m_gameId,
               m_areaNodeVO ? m_areaNodeVO->getAddress().c_str() : "");
}

}  // namespace hxproxy
