#include "engine/divert/packetFilter.h"

#include "engine/config/game/node/origin/acc_node_e.h"

namespace hxproxy {

PacketFilter::PacketFilter(uint32_t gameId) : m_gameId(gameId) {}

PacketFilter::~PacketFilter() {
    clear();
}

void PacketFilter::createQuintupleRouteManager(const std::shared_ptr<AccNodeE>& /*accNode*/) {}

void PacketFilter::parseConfig(const rapidjson::Value& /*root*/, bool /*hasDispatcher*/) {}

void PacketFilter::parseServerIps(const std::shared_ptr<AccNodeE>& accNode) {
    if (!accNode) return;
    if (auto server = accNode->getServerNode()) m_serverArea = server->getArea();
}

void PacketFilter::startDivertRpc(const std::string& /*address*/, uint16_t /*port*/) {}

void PacketFilter::stopDivertRpc() {}

void PacketFilter::clear() noexcept {}

}  // namespace hxproxy
