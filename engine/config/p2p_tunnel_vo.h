// Settings of the P2P tunnel through which a handheld streaming device on the
// shared LAN reaches its console; some can change at run time.
#pragma once

#include <rapidjson/fwd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hxproxy {

class P2pTunnelVO {
public:
    bool parse(const rapidjson::Value& doc);
    bool checkParse(const rapidjson::Value& doc);
    // text: the "value" object of a runtime operation, as JSON text.
    void dynamicParse(const std::string& text);

    // Set by the running P2P tunnel manager; called after each dynamicParse on
    // the caller's thread. Answers false once its manager is gone.
    std::function<bool()> m_onDynamicUpdate;
    bool m_turnOn = false;
    std::string m_p2pServerIp;
    uint16_t m_p2pServerPort = 0;
    std::vector<uint16_t> m_psListenPortList;
    uint16_t m_broadcastListenPort = 0;
    uint16_t m_psPortalP2pPortStart = 0;
    uint16_t m_psPortalP2pPortEnd = 0;
    int32_t m_sendTimes = 1;
    int32_t m_sendTimesToPsPortal = 1;
    bool m_keepSeq = true;
    bool m_isPsPortalSide = false;
    bool m_useKcp = false;
    bool m_noP2pHole = false;
};

}  // namespace hxproxy
