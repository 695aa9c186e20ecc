/*
 * Chooses and starts the control object for a run, based on its mode and node. VPN-manager modes
 * get a VpnControlManager, hook mode gets a HookControlSession, and a node with at least one
 * multi-link path gets a HopControlSession started on its first link. Every other case gets a
 * plain ControlSession. Each object is started before it is returned.
 */
#include "engine/client/controlObject.h"

#include <boost/asio/io_context.hpp>

#include "engine/config/game/node/origin/acc_node_e.h"
#include "engine/config/game/node/origin/multi_link_vo.h"
#include "engine/control/controlSession.h"
#include "engine/control/hookControlSession.h"
#include "engine/flow/proxyMode.h"
#include "engine/log/nuvixLog.h"
#include "engine/multi_hop_session/hopControlSession.h"
#include "engine/vpn/vpnControlManager.h"

namespace hxproxy {

std::shared_ptr<ControlBase> makeControlObject(clientSessionDelegator* delegator,
                                               const boost::shared_ptr<boost::asio::io_context>& io,
                                               proxyModeType mode, uint32_t gameId,
                                               const std::shared_ptr<AccNodeE>& accNode) {
    // Without an acc node, start receives a null server node.
    auto serverNode = accNode ? accNode->getServerNode() : nullptr;
    if (isVpnManagerMode(mode)) {
        HXLOG_DEBUG("socks5Client::createControlSession %d", static_cast<int>(mode));
        auto manager = std::make_shared<VpnControlManager>(delegator, io, mode, gameId);
        manager->start(serverNode);
        return manager;
    }
    if (mode == kProxyModeHook) {
        auto session = std::make_shared<HookControlSession>(delegator, io, gameId, mode);
        session->start(serverNode);
        return session;
    }
    auto multiLink = accNode ? accNode->getMultiLink() : nullptr;
    // A description without any path has no best path to start on.
    if (multiLink && multiLink->getLinkCount() > 0) {
        auto session = std::make_shared<HopControlSession>(delegator, io, gameId, mode);
        session->setNodeInfo(multiLink);
        // The hop session starts on path 0 after receiving the full multi-link description.
        session->start(multiLink->getLink(0));
        return session;
    }
    auto session = std::make_shared<ControlSession>(delegator, io, gameId, mode);
    session->start(serverNode);
    return session;
}

}  // namespace hxproxy
