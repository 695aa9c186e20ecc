#include "engine/multi_hop_session/hopControlSession.h"

#include "engine/config/game/node/origin/link_info.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

void HopControlSession::start(std::shared_ptr<LinkInfo> link) {
    if (!link) {
        HXLOG_ERROR("hop control session start without a link");
        return;
    }
    m_link = std::move(link);
}

}  // namespace hxproxy
