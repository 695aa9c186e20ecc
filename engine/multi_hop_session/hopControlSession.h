// The control session over a chain of relay hops. So far only its
// construction and start are here; the hop protocol comes with its issue.
#pragma once

#include <memory>

#include "engine/session/controlSession.h"

namespace hxproxy {

class MultiLinkVO;
class LinkInfo;

class HopControlSession : public ControlSession {
public:
    using ControlSession::ControlSession;

    void setNodeInfo(std::shared_ptr<MultiLinkVO> nodeInfo) { m_nodeInfo = std::move(nodeInfo); }
    using ControlSession::start;
    virtual void start(std::shared_ptr<LinkInfo> link);

protected:
    std::shared_ptr<MultiLinkVO> m_nodeInfo;
    std::shared_ptr<LinkInfo> m_link;
};

}  // namespace hxproxy
