/*
 * Runs the hotspot sharing tun as an input. `start` creates a tun client and starts it with an
 * option string built from the tun settings and the public DNS servers. Packets passed to `send`
 * go into the lwIP stack. The client's connect and error events reach the parent, either as a JSON
 * description of the device or as an error report. `stop` stops and detaches the client and gives
 * up this object's share of the io_context, while the destructor only detaches.
 */
#include "engine/hotspot/hotspotInput.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <utility>

#include "engine/common/bufferManager.h"
#include "engine/common/publicDns.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/tun_vo.h"
#include "engine/hotspot/hotspotTunClientWrapper.h"
#include "engine/log/nuvixLog.h"
#include "engine/lwip/lwipStack.h"
#include "engine/tun/client/tunClient.h"
#include "engine/tun/ipAddr.h"

namespace hxproxy {

namespace {

constexpr size_t kOptionBufferSize = 1024;
// The tun client needs a remote address; the sharing tun talks to no server.
constexpr const char* kRemoteServer = "192.168.5.1";

// Takes an address in network byte order, as inet_addr returns it; INET_ADDRSTRLEN is large enough
// for any dotted IPv4 text.
std::string dotted(uint32_t networkOrder) {
    in_addr addr{};
    addr.s_addr = networkOrder;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr, text, sizeof text);
    return text;
}

BufferPtr jsonBuffer(const rapidjson::StringBuffer& text) {
    BufferPtr buffer = newFrameBuffer();
    // Copies exactly GetSize() bytes, so the frame holds the JSON text without a terminating null.
    buffer->write(reinterpret_cast<const unsigned char*>(text.GetString()), text.GetSize());
    return buffer;
}

}  // namespace

HotspotInput::HotspotInput(InputEvents* parent, boost::shared_ptr<boost::asio::io_context> io)
    : m_parent(parent), m_ioContext(std::move(io)) {}

HotspotInput::~HotspotInput() {
    if (m_tunClient) m_tunClient->detach();
}

bool HotspotInput::start(bool) {
    // A repeated start detaches the previous client before replacing it, so the old client no
    // longer calls back into this object.
    if (m_tunClient) m_tunClient->detach();
    m_tunClient.reset(new HotspotTunClient(m_ioContext, this));
    auto tun = ConfigManagerAgg::instance()->getTunVO();
    const TunVO defaults;
    // Missing tun settings fall back to the defaults of a default-constructed TunVO.
    const TunVO& settings = tun ? *tun : defaults;
    const uint32_t address = inet_addr(settings.m_deviceIp.c_str());
    const uint32_t gateway = inet_addr(settings.m_deviceGateway.c_str());
    const uint32_t mask = inet_addr(settings.m_deviceMask.c_str());
    HXLOG_DEBUG("hotspot start tun, ip:%u, mask:%u, gw:%u, tunComponentId:%s", address, mask, gateway,
                settings.getTunId().c_str());
    HXLOG_DEBUG("m_parent->tunBuilder %p", static_cast<void*>(m_parent ? m_parent->getTunBuilder() : nullptr));
    const std::string options = buildOptionString(address, gateway, mask);
    m_tunClient->start(options, IP::Addr::from_string(kRemoteServer));
    return true;
}

std::string HotspotInput::buildOptionString(uint32_t address, uint32_t gateway, uint32_t mask) {
    char text[kOptionBufferSize] = {};
    // Options are separated by commas; snprintf cuts the text at kOptionBufferSize bytes rather
    // than overflowing.
    std::snprintf(text, sizeof text,
                  "dhcp-option DNS %s,dhcp-option DNS %s,route-gateway %s,topology subnet,ifconfig %s %s,"
                  "peer-id 12014848",
                  getDomesticPublicDns().c_str(), getOverseasPublicDns().c_str(), dotted(gateway).c_str(),
                  dotted(address).c_str(),
                  dotted(mask).c_str());
    HXLOG_DEBUG("start option:%s", text);
    return text;
}

void HotspotInput::stop() {
    if (m_tunClient) {
        // The client is stopped before it is detached, so its work ends while it can still report.
        if (TunClient* client = m_tunClient->client()) client->stop();
        m_tunClient->detach();
        m_tunClient.reset();
    }
    m_ioContext.reset();
}

void HotspotInput::send(BufferPtr packet) {
    if (!packet) return;
    // Inbound device packets are fed straight into the lwIP stack; a null packet is dropped first.
    LwipStack::instance()->lwipDataInput(packet);
}

void HotspotInput::tunConnected(TunClient* client) {
    HXLOG_DEBUG("HotspotInput::tunConnected");
    // Without a client or a parent nothing is reported.
    if (!client || !m_parent) return;
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    writer.StartObject();
    // Seven keys in a fixed order; "tunIndex" and "tunGuid" are always empty strings here.
    const std::pair<const char*, std::string> members[] = {
        {"vip4", client->vip4()},   {"vgw4", client->vgw4()},        {"vip6", client->vip6()},
        {"vgw6", client->vgw6()},   {"tunName", client->tun_name()}, {"tunIndex", std::string()},
        {"tunGuid", std::string()},
    };
    for (const auto& [key, value] : members) {
        writer.Key(key);
        // The length is passed from the std::string, so each value is written in full rather than
        // cut at an embedded null.
        writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
    }
    writer.EndObject();
    m_parent->onInputConnected(jsonBuffer(text));
}

void HotspotInput::tunError(uint32_t code, const std::string& message) {
    HXLOG_ERROR("HotspotInput::tunError %d:%s", code, message.c_str());
    // Without the report the front waits in its connecting state: the
    // device never comes up, so nothing else ever answers the start.
    if (m_parent) m_parent->reportInputError(code, message);
}

}  // namespace hxproxy
