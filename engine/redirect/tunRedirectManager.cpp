#include "engine/redirect/tunRedirectManager.h"

#include <arpa/inet.h>

#include <boost/asio/ip/address_v4.hpp>

#include <cstring>

#include "engine/common/ipChecksum.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/tun_vo.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

constexpr size_t kPorts = 65536;
constexpr size_t kIpv4Header = 20;
constexpr size_t kTcpHeader = 20;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kEndPointTcp = 6;

uint16_t load16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
}
uint32_t load32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
           static_cast<uint32_t>(at[2]) << 8 | at[3];
}
void store16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}
void store32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}
// Checksum fields are kept as stored (network order), as adjustChecksum takes them.
uint16_t loadRaw(const uint8_t* at) {
    uint16_t value;
    std::memcpy(&value, at, 2);
    return value;
}
void storeRaw(uint8_t* at, uint16_t value) {
    std::memcpy(at, &value, 2);
}

bool parseAddress(const std::string& text, uint32_t& address) {
    in_addr parsed{};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
    address = ntohl(parsed.s_addr);
    return true;
}

std::string addressText(uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    const in_addr in{htonl(address)};
    inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

// Rewrites one address of the IPv4 header and adjusts both checksums (the
// TCP one covers the address through its pseudo-header).
void rewriteAddress(uint8_t* ip, uint8_t* tcp, size_t at, uint32_t after) {
    const uint32_t before = load32(ip + at);
    if (before == after) return;
    store32(ip + at, after);
    storeRaw(ip + 10, adjustChecksum32(loadRaw(ip + 10), before, after));
    storeRaw(tcp + 16, adjustChecksum32(loadRaw(tcp + 16), before, after));
}

void rewritePort(uint8_t* tcp, size_t at, uint16_t after) {
    const uint16_t before = load16(tcp + at);
    if (before == after) return;
    store16(tcp + at, after);
    storeRaw(tcp + 16, adjustChecksum(loadRaw(tcp + 16), before, after));
}

}  // namespace

TunRedirectManager::TunRedirectManager() = default;

TunRedirectManager::~TunRedirectManager() = default;

bool TunRedirectManager::initial(uint32_t gameId, uint32_t listenPort) {
    std::shared_ptr<TunVO> tun = ConfigManagerAgg::instance()->getTunVO();
    const TunVO defaults;
    const TunVO& settings = tun ? *tun : defaults;
    return initial(gameId, listenPort, settings.m_deviceIp, settings.m_deviceGateway);
}

bool TunRedirectManager::initial(uint32_t gameId, uint32_t listenPort, const std::string& listenAddress,
                                 const std::string& gatewayAddress) {
    m_initialized = false;
    m_gameId = gameId;
    uint32_t listen = 0, gateway = 0;
    if (!parseAddress(gatewayAddress, gateway)) {
        HXLOG_ERROR("tun redirect: the tun gateway \"%s\" is not an IPv4 address", gatewayAddress.c_str());
        return false;
    }
    if (!parseAddress(listenAddress, listen)) {
        HXLOG_ERROR("tun redirect: the tun address \"%s\" is not an IPv4 address", listenAddress.c_str());
        return false;
    }
    if (listenPort == 0 || listenPort >= kPorts) {
        HXLOG_ERROR("tun redirect: listener port %u out of range", listenPort);
        return false;
    }
    m_listenPort = listenPort;
    m_listenAddress = listen;
    m_gatewayAddress = gateway;
    if (!m_destinations) {
        m_destinations = std::make_unique<Destination[]>(kPorts);
        m_endpoints = std::make_unique<std::shared_ptr<EndPointAdapter>[]>(kPorts);
    }
    m_initialized = true;
    HXLOG_INFO("tun redirect: listener %s:%u, gateway %s, game %u", listenAddress.c_str(), listenPort,
               gatewayAddress.c_str(), gameId);
    return true;
}

void TunRedirectManager::deInitial() {
    m_initialized = false;
    m_intermediary.reset();
    m_destinations.reset();
    m_endpoints.reset();
}

bool TunRedirectManager::drop(const BufferPtr& packet) {
    ++m_dropped;
    packet->set_size(0);
    return true;
}

bool TunRedirectManager::handleInput(BufferPtr& packet) {
    if (!m_initialized || !packet) return false;
    const size_t size = packet->size();
    uint8_t* ip = packet->data();
    if (size < 10 || (ip[0] >> 4) != 4 || ip[9] != kTcp) return false;
    if (size < kIpv4Header) return drop(packet);
    const size_t headerLength = (ip[0] & 0x0f) * 4u;
    const size_t total = load16(ip + 2);
    if (headerLength < kIpv4Header || headerLength + kTcpHeader > total || total > size) return drop(packet);
    // More-fragments or an offset: ports and checksum are not all here.
    if ((ip[6] & 0x3f) != 0 || ip[7] != 0) return drop(packet);
    const uint32_t source = load32(ip + 12);
    // Only the listener's own address can be answered: a packet from any
    // other source would never reach it, and would overwrite a live port.
    if (source != m_listenAddress) return drop(packet);

    uint8_t* tcp = ip + headerLength;
    const uint16_t sourcePort = load16(tcp);
    if (sourcePort == m_listenPort && load32(ip + 16) == m_gatewayAddress) {
        natOutputData(ip, tcp);
        return true;
    }
    record(sourcePort, load32(ip + 16), load16(tcp + 2));
    natInputData(ip, tcp);
    return true;
}

void TunRedirectManager::record(uint16_t sourcePort, uint32_t address, uint16_t port) {
    Destination& slot = m_destinations[sourcePort];
    if (slot.used && slot.address == address && slot.port == port) return;
    HXLOG_DEBUG("%s src port:%d, dst:%s:%d", slot.used ? "update" : "insert", sourcePort,
                addressText(address).c_str(), port);
    slot = {address, port, true};
    m_endpoints[sourcePort] = std::make_shared<EndPointAdapter>(EndPointAdapter::AddressV4(address), port,
                                                                kEndPointTcp, "tunnel", false, false);
}

void TunRedirectManager::natInputData(uint8_t* ip, uint8_t* tcp) {
    const uint32_t application = load32(ip + 12);
    rewriteAddress(ip, tcp, 16, application);
    rewriteAddress(ip, tcp, 12, m_gatewayAddress);
    rewritePort(tcp, 2, static_cast<uint16_t>(m_listenPort));
}

void TunRedirectManager::natOutputData(uint8_t* ip, uint8_t* tcp) {
    const uint16_t key = load16(tcp + 2);
    const Destination& slot = m_destinations[key];
    if (!slot.used) {
        logUnknownPort(key);
        return;
    }
    const uint32_t application = load32(ip + 12);
    rewriteAddress(ip, tcp, 16, application);
    rewriteAddress(ip, tcp, 12, slot.address);
    rewritePort(tcp, 0, slot.port);
}

void TunRedirectManager::logUnknownPort(uint16_t port) {
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastUnknownLog < std::chrono::seconds(1)) {
        ++m_unknownSuppressed;
        return;
    }
    m_lastUnknownLog = now;
    if (m_unknownSuppressed != 0) {
        HXLOG_ERROR(
            "Failed to find the destination port in the map, srcport:%d. (%llu more since the last line)",
            port, static_cast<unsigned long long>(m_unknownSuppressed));
    } else {
        HXLOG_ERROR("Failed to find the destination port in the map, srcport:%d.", port);
    }
    m_unknownSuppressed = 0;
}

std::shared_ptr<EndPointAdapter> TunRedirectManager::getEndPointBySport(uint32_t port) const {
    if (!m_endpoints || port >= kPorts) return nullptr;
    return m_endpoints[port];
}

}  // namespace hxproxy
