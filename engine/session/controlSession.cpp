/*
 * Holds the base transport factories and the control session's construction and state changes.
 * start keeps only a usable node. stop, pause and resume only set the state number that
 * isConnected compares with kConnected.
 */
#include "engine/session/controlSession.h"

#include <boost/asio/io_context.hpp>

#include "engine/config/game/node/origin/area_node_vo.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

// Each base factory returns an empty pointer, so no transport comes from ControlBase itself.
std::shared_ptr<OutputTransportBase> ControlBase::createTcpTransport(EndPointAdapter, EndPointAdapter) {
    return {};
}
std::shared_ptr<OutputTransportBase> ControlBase::createUdpTransport(EndPointAdapter, EndPointAdapter) {
    return {};
}
std::shared_ptr<OutputTransportBase> ControlBase::createIcmpTransport(EndPointAdapter, EndPointAdapter) {
    return {};
}

ControlSession::ControlSession(clientSessionDelegator* delegator,
                               boost::shared_ptr<boost::asio::io_context> io, uint32_t gameId, uint32_t mode)
    : m_mode(mode), m_gameId(gameId), m_delegator(delegator), m_io(std::move(io)) {}

ControlSession::~ControlSession() = default;

void ControlSession::start(std::shared_ptr<AreaNodeVO> areaNodeVO) {
    // A null node, or one with an empty address, is logged and not stored, so any node kept
    // earlier stays in place.
    if (!areaNodeVO || areaNodeVO->getAddress().empty()) {
        HXLOG_ERROR("areaNodeVO is nullptr or node ip is empty");
        return;
    }
    m_areaNodeVO = std::move(areaNodeVO);
}

void ControlSession::stop() {
    // None of stop (1), pause (6) or resume (5) sets kConnected (3), so isConnected answers false
    // after each of them.
    m_state = 1;
}

bool ControlSession::pause() {
    m_state = 6;
    return true;
}

bool ControlSession::resume(const std::string&) {
    m_state = 5;
    return true;
}

}  // namespace hxproxy
