/*
 * Ties a game's packet input to the engine: it picks and starts an input by proxy mode, relays
 * what the input reports to the intermediary tagged with the game id, and writes packets back
 * through the input. In the VPN modes, a classifier tags each device packet with a session name
 * that steers it either to the control path or to the device path, and DNS answers sent back to
 * the device are fed to that classifier. Connection details come from the input's tun report or,
 * when there is none, from the tun settings and the game's relay server; a mutex guards them.
 * initial must succeed before output can reach an input.
 */
#include "engine/client/inputManager.h"

#include <boost/asio/io_context.hpp>
#include <mutex>
#include <utility>

#include "engine/client/intermediary.h"
#include "engine/client/tunInput.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/json_util.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/game/node/origin/acc_node_e.h"
#include "engine/config/game/node/origin/area_node_vo.h"
#include "engine/config/tun_vo.h"
#include "engine/flow/proxyMode.h"
#include "engine/flow/tunMessage.h"
#include "engine/log/nuvixLog.h"
#include "engine/lwip/lwipStack.h"
#include "engine/tun/stageClock.h"

namespace hxproxy {

namespace {

// Returns null when the game has no acc node.
std::shared_ptr<AreaNodeVO> serverNodeOf(uint32_t gameId) {
    auto accNode = ConfigManagerAgg::instance()->getAccNodeE(gameId);
    return accNode ? accNode->getServerNode() : nullptr;
}

// Address and port of the game's relay server; the port pick advances the
// node's rotation.
void fillServer(ConnectInfo& info, uint32_t gameId) {
    auto node = serverNodeOf(gameId);
    // Without a current node, the info keeps whatever server fields it already had.
    if (!node || !node->getCurrentNode()) return;
    info.serverAddress = node->getAddress();
    // Only the low 16 bits are kept, so for example 65537 becomes "1".
    info.serverPort = std::to_string(node->nextServerPort() & 0xffff);
}

}  // namespace

void NfsVpnInput::send(BufferPtr packet) {
    // Packets from an NFS-VPN input go straight to the lwIP stack; a null packet is ignored.
    if (packet) LwipStack::instance()->lwipDataInput(packet);
}

InputManager::InputManager(uint32_t mode, uint32_t gameId) : m_mode(mode), m_gameId(gameId) {
    // The area is read once here and later compared with classifier tags; it stays empty when
    // there is no server node.
    if (auto node = serverNodeOf(gameId)) m_area = node->getArea();
}

bool InputManager::bringsUpTun(uint32_t mode) {
    return isOneOf(mode, {kProxyModeTunnel, kProxyModeVpn, kProxyModeClassify, kProxyModeMacShare,
                          kProxyModeVpnClassify, kProxyModeHotspotVpn, kProxyModeHotspot});
}

// The flags are set before any factory runs, so factory-made inputs get the same flags. A hotspot
// mode with no hotspot maker yields null.
std::shared_ptr<InputBase> InputManager::makeInput(const IoContextPtr& io, bool& startFlag,
                                                   bool& keepOnFailure) {
    startFlag = isOneOf(m_mode, {kProxyModeClassify, kProxyModeVpnClassify});
    keepOnFailure = isOneOf(m_mode, {kProxyModeHotspotVpn, kProxyModeHotspot});
    if (m_inputFactory) return m_inputFactory(*this, io, m_mode);
    if (isOneOf(m_mode, {kProxyModeTunnel, kProxyModeVpn, kProxyModeClassify, kProxyModeMacShare,
                         kProxyModeVpnClassify})) {
        auto input = std::make_shared<TunInput>(this, io);
        if (m_mode == kProxyModeMacShare) input->setMacShareMode(true);
        return input;
    }
    if (m_mode == kProxyModeNfsVpn) return std::make_shared<NfsVpnInput>();
    if (isOneOf(m_mode, {kProxyModeHotspotVpn, kProxyModeHotspot}) && m_hotspotInputMaker)
        return m_hotspotInputMaker(*this, io);
    return nullptr;
}

bool InputManager::initial(const IoContextPtr& io, uint32_t gameId) {
    m_gameId = gameId;
    // Modes that have no input return false without logging an error; only unknown modes are
    // logged.
    if (isOneOf(m_mode,
                {kProxyModeRpc, kProxyModeNfs, kProxyModeLocal, kProxyModeHook, kProxyModeVpnNoInput}))
        return false;
    if (!isOneOf(m_mode,
                 {kProxyModeTunnel, kProxyModeVpn, kProxyModeClassify, kProxyModeMacShare, kProxyModeNfsVpn,
                  kProxyModeVpnClassify, kProxyModeHotspotVpn, kProxyModeHotspot})) {
        HXLOG_ERROR("unknow mode type:%d", m_mode);
        return false;
    }
    bool startFlag = false;
    bool keepOnFailure = false;
    auto input = makeInput(io, startFlag, keepOnFailure);
    const bool hotspot = isOneOf(m_mode, {kProxyModeHotspotVpn, kProxyModeHotspot});
    if (!input) {
        HXLOG_ERROR(hotspot ? "HotspotInput initial failed" : "TunInput initial failed");
        return false;
    }
    // The LAN-sharing input reports through the manager while it starts.
    if (keepOnFailure) m_input = input;
    bool started = false;
    try {
        // An exception from start counts as a failed start.
        started = input->start(startFlag);
    } catch (const std::exception& e) {
        HXLOG_ERROR("input start failed, message:%s", e.what());
    }
    // A hotspot input was already stored above, so it stays in m_input even when it fails to
    // start. Other inputs, NFS-VPN included, are stored only after a successful start.
    if (hotspot) {
        if (started) {
            HXLOG_DEBUG("HotspotInput initial success");
        } else {
            HXLOG_ERROR("HotspotInput initial failed");
        }
        return started;
    }
    if (!started) {
        HXLOG_ERROR("TunInput initial failed");
        return false;
    }
    m_input = input;
    return true;
}

void InputManager::stop() {
    HX_STAGE_DUMP();
    if (m_input) m_input->stop();
    // With the classifier gone, classify returns "local" from now on.
    m_classifier = nullptr;
}

std::string InputManager::classify(const uint8_t* data, uint32_t length) {
    if (!m_classifier) return "local";
    return m_classifier(data, length);
}

void InputManager::post(TunMessageType type, BufferPtr buffer) {
    // Without an intermediary, the message is dropped.
    if (m_intermediary) m_intermediary->onTunMessage(type, std::move(buffer), m_gameId);
}

bool InputManager::copiesDevicePackets() const {
    // The classifying modes hand packets to a control session, which keeps them.
    if (isOneOf(m_mode, {kProxyModeVpn, kProxyModeVpnClassify, kProxyModeVpnNoInput})) return false;
    // Without an intermediary, device packets are copied.
    return !m_intermediary || m_intermediary->copiesDevicePackets();
}

void InputManager::onInputConnected(BufferPtr buffer) {
    if (buffer &&
        isOneOf(m_mode, {kProxyModeTunnel, kProxyModeVpn, kProxyModeHotspotVpn, kProxyModeHotspot})) {
        rapidjson::Document doc;
        const std::string_view text(reinterpret_cast<const char*>(buffer->c_data()), buffer->size());
        if (json::parse(doc, text) && doc.IsObject()) {
            auto info = std::make_shared<ConnectInfo>();
            fillServer(*info, m_gameId);
            json::getString(doc, "vip4", info->vip4);
            json::getString(doc, "vgw4", info->vgw4);
            json::getString(doc, "vgw6", info->vgw6);
            json::getString(doc, "vip6", info->vip6);
            json::getString(doc, "tunName", info->tunName);
            json::getString(doc, "tunIndex", info->tunIndex);
            json::getString(doc, "tunGuid", info->tunGuid);
            std::lock_guard<std::mutex> lock(m_connectInfoMutex);
            m_connectInfo = std::move(info);
        } else {
            HXLOG_ERROR("tun set up report is not a json object");
        }
    }
    post(TunMessageType::kTunUp, std::move(buffer));
}

void InputManager::onInputError(BufferPtr buffer) {
    post(TunMessageType::kInputError, std::move(buffer));
}

void InputManager::onInputPacket(BufferPtr buffer) {
    HX_STAGE_MARK(InputManagerIn);
    // Outside the VPN modes, every device packet takes the device path without classification.
    if (!isOneOf(m_mode, {kProxyModeVpn, kProxyModeVpnClassify, kProxyModeVpnNoInput})) {
        post(TunMessageType::kPacketFromDevice, std::move(buffer));
        return;
    }
    if (!buffer) return;
    const std::string tag = classify(buffer->c_data(), static_cast<uint32_t>(buffer->size()));
    // A packet tagged with this game's own area or "tunnel" goes to the control path, and "block"
    // drops it.
    if (tag == m_area || tag == "tunnel") {
        post(TunMessageType::kPacketToControl, std::move(buffer));
        return;
    }
    if (tag == "block") return;
    auto* hub = dynamic_cast<Intermediary*>(m_intermediary.get());
    // Other tags take the device path when there is no Intermediary to ask, when the tag is
    // "local" or "cn2_download", or when that session is connected. A tag whose session is not
    // connected, for example "cn2" while cn2 is down, goes to the control path instead.
    if (!hub || tag == "local" || tag == "cn2_download" || hub->isControlSessionConnected(tag, m_gameId)) {
        post(TunMessageType::kPacketFromDevice, std::move(buffer));
    } else {
        post(TunMessageType::kPacketToControl, std::move(buffer));
    }
}

void InputManager::output(BufferPtr buffer) {
    HX_STAGE_MARK(InputManagerOut);
    if (!buffer) return;
    if ((m_mode == kProxyModeVpn || m_mode == kProxyModeVpnClassify) && m_classifier) {
        // A DNS answer on its way to the device: the classifier learns from it.
        const uint8_t* p = buffer->c_data();
        const size_t size = buffer->size();
        // This matches IPv4 UDP with source port 53: the version nibble is 4, the header length is
        // at least 20 bytes with 8 more bytes for the UDP header, and the protocol is 17. For
        // example, p[0]=0x45 gives ihl 20, so the source port sits in p[20..21].
        if (size >= 20 && (p[0] >> 4) == 4) {
            const size_t ihl = (p[0] & 0x0f) * 4u;
            if (ihl >= 20 && size >= ihl + 8 && p[9] == 17 && p[ihl] == 0 && p[ihl + 1] == 53) {
                m_classifier(p, static_cast<uint32_t>(size));
            }
        }
    }
    if (m_input) m_input->send(buffer);
}

ConnectInfo InputManager::getConnectInfo() {
    std::lock_guard<std::mutex> lock(m_connectInfoMutex);
    // Built lazily from the mode, the tun address and gateway, the fixed name "RPC" with index
    // "-1", and the relay server; a later tun report replaces it. Callers get a copy.
    if (!m_connectInfo) {
        auto info = std::make_shared<ConnectInfo>();
        info->mode = ClientConfigure::instance()->getClientConfig(m_gameId).m_mode;
        if (auto tun = ConfigManagerAgg::instance()->getTunVO()) {
            info->vip4 = tun->getTunIp();
            info->vgw4 = tun->getTunGateway();
        }
        info->tunName = "RPC";
        info->tunIndex = "-1";
        fillServer(*info, m_gameId);
        m_connectInfo = std::move(info);
    }
    return *m_connectInfo;
}

}  // namespace hxproxy
