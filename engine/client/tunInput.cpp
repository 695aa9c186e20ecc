/*
 * Brings up the tun device as a run's packet input and carries packets between it and the input
 * manager. start takes the tun address, mask and gateway from the configuration manager's tun
 * record, or from a default record, and builds the option text with makeOptions. In sharing mode
 * it adds share parameters, then hands the text to a MyTunClient on the same io context. Device
 * packets reach onTunPacket and either go back through writeBack or on to the parent; onTunUp and
 * onTunError pass the device state to the parent. Sharing choices sit in one mutex-guarded
 * ShareSettings value for the whole program, so they outlive a stop.
 */
#include "engine/client/tunInput.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/common.h"
#include "engine/common/publicDns.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/tun_vo.h"
#include "engine/flow/eventUpLoad.h"
#include "engine/log/nuvixLog.h"
#include "engine/tun/ipAddr.h"
#include "engine/tun/mac/process.h"

namespace hxproxy {

namespace {

// Size of the stack buffers for option text; snprintf truncates any longer text.
constexpr size_t kOptionBufferSize = 1024;
// Bytes of head room the device's family prefix needs in front of a packet written back.
constexpr size_t kTunPrefix = 4;

// Every read and write of g_share goes through getShareSettings and setShareSettings, which copy
// the whole struct under this lock.
std::mutex g_shareMutex;
TunInput::ShareSettings g_share;

std::string dotted(uint32_t networkOrder) {
    in_addr addr{};
    addr.s_addr = networkOrder;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr, text, sizeof text);
    return text;
}

// Copies the writer's JSON text into a new frame buffer for onInputConnected.
BufferPtr jsonBuffer(const rapidjson::StringBuffer& text) {
    BufferPtr buffer = newFrameBuffer();
    buffer->write(reinterpret_cast<const unsigned char*>(text.GetString()), text.GetSize());
    return buffer;
}

}  // namespace

// Returns a copy; changes take effect only through setShareSettings.
TunInput::ShareSettings TunInput::getShareSettings() {
    std::lock_guard<std::mutex> lock(g_shareMutex);
    return g_share;
}

void TunInput::setShareSettings(const ShareSettings& settings) {
    std::lock_guard<std::mutex> lock(g_shareMutex);
    g_share = settings;
}

TunInput::TunInput(InputManager* parent, boost::shared_ptr<boost::asio::io_context> io)
    : m_parent(parent), m_ioContext(std::move(io)) {}

TunInput::~TunInput() = default;

// Always returns true. In sharing mode generateShareParams must run before appendShareParamsToOpt,
// which only reads the members it sets. Its result is not checked, so on failure the members keep
// their earlier values, which are empty on a fresh instance.
bool TunInput::start(bool checkLocal) {
    m_tunClient.reset(new MyTunClient(m_ioContext, this));
    auto tun = ConfigManagerAgg::instance()->getTunVO();
    const TunVO defaults;
    const TunVO& settings = tun ? *tun : defaults;
    // inet_addr yields network byte order, which is what dotted() expects; text that does not
    // parse gives 255.255.255.255.
    const uint32_t address = inet_addr(settings.getTunIp().c_str());
    const uint32_t mask = inet_addr(settings.getTunMask().c_str());
    const uint32_t gateway = inet_addr(settings.getTunGateway().c_str());
    HXLOG_DEBUG("start tun, ip:%u, mask:%u, gw:%u, tunComponentId:%s", address, mask, gateway,
                settings.getTunId().c_str());
    m_checkLocal = checkLocal;
    std::string options = makeOptions(address, gateway, mask);
    if (m_macShareMode) {
        generateShareParams();
        appendShareParamsToOpt(options);
    }
    m_tunClient->configure();
    // The parent's tun builder, or null when there is no parent.
    m_tunClient->config()->set_tun_builder(m_parent ? m_parent->tunBuilder : nullptr);
    const IP::Addr serverAddr = IP::Addr::from_string(settings.getTunIp());
    m_tunClient->start(options, serverAddr);
    if (m_macShareMode) reportMacShareStart();
    return true;
}

std::string TunInput::makeOptions(uint32_t address, uint32_t gateway, uint32_t mask) {
    const std::string dns = getPublicDnsServer();
    char text[kOptionBufferSize];
    std::snprintf(text, sizeof text,
                  "dhcp-option DNS %s,route-gateway %s,topology subnet,ifconfig %s %s,peer-id 12014848,"
                  "route 6.6.6.6/32,route 1.0.0.0/8,route 2.0.0.0/7,route 4.0.0.0/6,route 8.0.0.0/5,"
                  "route 16.0.0.0/4,route 32.0.0.0/3,route 64.0.0.0/2,route 128.0.0.0/1",
                  dns.c_str(), dotted(gateway).c_str(), dotted(address).c_str(), dotted(mask).c_str());
    std::string options = text;
    const std::string devName = ClientConfigure::instance()->m_tunName;
    if (!devName.empty()) {
        char withDev[kOptionBufferSize];
        std::snprintf(withDev, sizeof withDev, "%s,dev %s", options.c_str(), devName.c_str());
        options = withDev;
        HXLOG_DEBUG("add option dev name:%s", devName.c_str());
    }
    HXLOG_DEBUG("start option:%s", options.c_str());
    return options;
}

bool TunInput::generateShareParams() {
    auto* config = ClientConfigure::instance();
    ShareSettings share = getShareSettings();
    std::string name = config->m_bestIfName;
    std::string address = share.localDnsBindAddress;
    std::string gateway;
    // The stored interface and bind address are used only when both are known. Otherwise both come
    // from a fresh default-route lookup, and the bind address is published only if none was set.
    // The gateway is known only on this lookup path and stays empty for the subnet check
    // otherwise.
    if (name.empty() || address.empty()) {
        name = getDefaultNetIfName();
        gateway = getDefaultGateway();
        address.clear();
        getIPAddressbyIfName(name, gateway, address);
        HXLOG_INFO("generateShareParams bestIfName: %s bestIfGatewayIp: %s bestIfRouteIp:%s", name.c_str(),
                   gateway.c_str(), address.c_str());
        config->m_bestIfName = name;
        if (!address.empty() && share.localDnsBindAddress.empty()) {
            HXLOG_INFO("setLocalDnsBindAddress %s", address.c_str());
            share.localDnsBindAddress = address;
            setShareSettings(share);
        }
    }
    if (address.empty() || name.empty()) {
        HXLOG_INFO("create share ip alias can't get the bestIfIp  %s:%s", name.c_str(), address.c_str());
        return false;
    }
    std::string shareGateway = "10.5.0.1";
    std::string shareDevice = "10.5.0.2";
    const std::string shareMask = "255.255.255.0";
    if (isSameSubnet(shareGateway, gateway, shareMask)) {
        shareGateway = "10.6.0.1";
        shareDevice = "10.6.0.2";
    }
    if (hasInterfaceAddress(name, shareGateway)) {
        // A stale alias from an earlier run would make the tun client's own add fail.
        const std::vector<std::string> argv = {"/sbin/ifconfig", name,      "-alias",
                                               shareGateway,     "netmask", shareMask};
        RedirectPipe::InOut inout;
        // The command's result is only logged; the settings are stored whatever it returned. The
        // loop below joins argv with spaces only for the log line.
        const int result = system_cmd(argv[0], argv, nullptr, inout, RedirectPipe::COMBINE_OUT_ERR);
        std::string command;
        for (const auto& arg : argv) command += (command.empty() ? "" : " ") + arg;
        HXLOG_INFO("run cmd to prevent: %s, result:%d", command.c_str(), result);
    }
    // Published to the shared settings and mirrored in the members that appendShareParamsToOpt,
    // reportMacShareStart and the getters read.
    share.shareDeviceIp = shareDevice;
    share.shareGatewayIp = shareGateway;
    share.shareSubnetMask = shareMask;
    setShareSettings(share);
    m_bestIfName = name;
    m_shareGatewayIp = shareGateway;
    m_shareDeviceIp = shareDevice;
    m_shareSubnetMask = shareMask;
    HXLOG_INFO("generateShareParams:%s,%s,%s", shareGateway.c_str(), shareDevice.c_str(), shareMask.c_str());
    return true;
}

bool TunInput::appendShareParamsToOpt(std::string& options) {
    char text[kOptionBufferSize];
    std::snprintf(text, sizeof text, ",share_params %s %s %s %s", m_bestIfName.c_str(),
                  m_shareGatewayIp.c_str(), m_shareDeviceIp.c_str(), m_shareSubnetMask.c_str());
    options += text;
    HXLOG_DEBUG("appendShareParamsToOpt:%s", options.c_str());
    return true;
}

// Skipped when any of the three addresses is empty, which holds until generateShareParams has
// succeeded on this instance.
void TunInput::reportMacShareStart() {
    if (m_shareDeviceIp.empty() || m_shareGatewayIp.empty() || m_shareSubnetMask.empty()) return;
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    writer.StartObject();
    writer.Key("DeviceIp");
    writer.String(m_shareDeviceIp.c_str());
    writer.Key("GatewayIp");
    writer.String(m_shareGatewayIp.c_str());
    writer.Key("Mask");
    writer.String(m_shareSubnetMask.c_str());
    writer.Key("DNS");
    writer.String("6.6.6.6");
    writer.EndObject();
    EventUpLoad::instance()->uploadMessage(0, "REPORT_MAC_SHARE_START", text.GetString());
    HXLOG_INFO("report mac share start:%s", text.GetString());
}

// Stops the device client before the io context. A second call finds both pointers reset and does
// nothing.
void TunInput::stop() {
    if (m_tunClient) {
        if (TunClient* client = m_tunClient->client()) client->stop();
        m_tunClient.reset();
    }
    if (m_ioContext) {
        m_ioContext->stop();
        m_ioContext.reset();
    }
}

// The packet is dropped when there is no device client or no buffer.
void TunInput::writeBack(BufferPtr buf) {
    TunClient* client = m_tunClient ? m_tunClient->client() : nullptr;
    if (!client || !buf) return;
    if (buf->headroom() < kTunPrefix) {
        // The device's 4-byte family prefix goes in front of the packet.
        BufferPtr copy = newBuffer(static_cast<uint32_t>(buf->size()));
        copy->write(buf->c_data(), buf->size());
        buf = std::move(copy);
    }
    client->send(*buf);
}

void TunInput::send(BufferPtr packet) {
    writeBack(std::move(packet));
}

// Matches the engine's own ICMP probe: an IPv4 packet with protocol 1 whose bytes after the 8-byte
// ICMP header equal kProbeMarker in both length and content. With a 20-byte IP header the marker
// starts at byte 28, so a probe is exactly 38 bytes.
bool TunInput::isProbe(const BufferPtr& buf) const {
    const uint8_t* p = buf->c_data();
    const size_t size = buf->size();
    if (size < 20 || (p[0] >> 4) != 4) return false;
    const size_t ihl = (p[0] & 0x0f) * 4u;
    // The header length is the low nibble times 4 and must be at least 20 bytes, with room for the
    // ICMP header after it.
    if (ihl < 20 || size < ihl + 8 || p[9] != 1) return false;
    const size_t payload = ihl + 8;
    return size - payload == kProbeMarker.size() &&
           std::equal(kProbeMarker.begin(), kProbeMarker.end(), p + payload);
}

// With local checking on, packets the parent classifies as "local", and the engine's probes, go
// straight back to the device. All other packets go to the parent's onInputPacket and are dropped
// when there is no parent.
void TunInput::onTunPacket(BufferPtr buf) {
    if (!buf) return;
    if (m_checkLocal && m_parent) {
        const std::string tag = m_parent->classify(buf->c_data(), static_cast<uint32_t>(buf->size()));
        if (tag == "local" || isProbe(buf)) {
            writeBack(std::move(buf));
            return;
        }
    }
    if (m_parent) m_parent->onInputPacket(std::move(buf));
}

// True only when local checking is off and there is either no parent or a parent whose
// copiesDevicePackets() answers true.
bool TunInput::copiesPackets() const {
    // A packet written back gets the device's prefix in its head room.
    return !m_checkLocal && (!m_parent || m_parent->copiesDevicePackets());
}

// Nothing is sent without a client or a parent. Otherwise the device's addresses, name, index and
// guid go to the parent as one JSON object of string values.
void TunInput::onTunUp(TunClient* client) {
    if (!client || !m_parent) return;
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    writer.StartObject();
    const std::pair<const char*, std::string> members[] = {
        {"vip4", client->vip4()},        {"vgw4", client->vgw4()},        {"vip6", client->vip6()},
        {"vgw6", client->vgw6()},        {"tunName", client->tun_name()}, {"tunIndex", client->tun_index()},
        {"tunGuid", client->tun_guid()},
    };
    for (const auto& [key, value] : members) {
        writer.Key(key);
        // The length is passed explicitly, so each value is written with its full size.
        writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
    }
    writer.EndObject();
    m_parent->onInputConnected(jsonBuffer(text));
}

// Non-fatal errors are ignored; fatal ones are logged and reported to the parent when there is
// one.
void TunInput::onTunError(uint32_t code, const std::string& message, bool fatal) {
    if (!fatal) return;
    HXLOG_ERROR("tun set up error code %d, message:%s", code, message.c_str());
    if (m_parent) m_parent->reportInputError(code, message);
}

}  // namespace hxproxy
