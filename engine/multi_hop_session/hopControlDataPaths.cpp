// The data side of the hop control session: the outputs of the game's flows
// and their data options, the path-MTU probe, the UDP tunnel and KCP tunnel
// set-up and the multi-link sessions of the further paths.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <random>

#include "engine/common/common.h"
#include "engine/common/tickTock.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/game/custom/game_function_switch_vo.h"
#include "engine/config/game/custom/game_session_config_vo.h"
#include "engine/config/game/custom/kcp_vo.h"
#include "engine/config/game/custom/tunnel_mode_vo.h"
#include "engine/config/game/node/origin/link_info.h"
#include "engine/config/game/node/origin/multi_link_vo.h"
#include "engine/dns/dnsPollutionChecker.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/flow/optionInfo.h"
#include "engine/udptunnel/kcpTunnelMgr.h"
#include "engine/log/nuvixLog.h"
#include "engine/multi_hop_session/controlChannelMessage.h"
#include "engine/multi_hop_session/hopControlSession.h"
#include "engine/multi_hop_session/hopTunnelTcp.h"
#include "engine/multi_hop_session/multiLinkControlSession.h"
#include "engine/multi_hop_session/multiLinkTunnelIcmp.h"
#include "engine/multi_hop_session/multiLinkTunnelUdp.h"
#include "engine/udptunnel/pbOptionInfo.h"
#include "engine/ping/mtuDetection.h"
#include "engine/session/handshake.h"
#include "engine/session/loginGeneration.h"
#include "engine/session/session.h"
#include "engine/udptunnel/udpTunnel.h"

namespace hxproxy {

namespace {

// A node data port equal to this puts TCP flows on TLS to 443 and UDP and ICMP paths on a stream,
// and it skips the MTU probe.
constexpr uint16_t kTlsPort = 443;
constexpr uint16_t kDnsPort = 53;
constexpr uint8_t kTcp = EndPointAdapter::kProtocolTcp;
constexpr uint8_t kUdp = EndPointAdapter::kProtocolUdp;
constexpr uint8_t kIcmp = EndPointAdapter::kProtocolIcmp;
constexpr uint32_t kDstFamilyIpv6 = 2;
constexpr uint64_t kKcpTunnelAbility = uint64_t(1) << ControlChannelProtocol::SERVICE_ABILITY_KCPTUNNEL;
// The relay answers its virtual ICMP address on its loopback.
constexpr const char* kVirtualIcmpAddress = "10.10.10.1";

}  // namespace

// A probed MTU, once nonzero, wins over configuration. Before that, the game's configured MTU is
// used, and 0 comes back when neither exists. Example: a config of 1400 gives 1400 until a probe
// stores 1380.
uint16_t HopControlSession::flowMtu() const {
    if (m_mtu != 0 || !m_gameSessionConfigVO) return m_mtu;
    return uint16_t(m_gameSessionConfigVO->getMtu());
}

// Lists this session and its path sessions in address order, because the map is keyed by pointer.
// Nothing is listed before startMultiLink runs, so composePaths then builds an empty table.
std::vector<std::shared_ptr<HopControlSession>> HopControlSession::pathSessions() const {
    std::map<const HopControlSession*, std::shared_ptr<HopControlSession>> ordered;
    if (!m_multiLinkStarted) return {};
    // Shared from this: a caller may keep the list past this session's own
    // references.
    auto self = std::const_pointer_cast<HopControlSession>(shared_from_this());
    ordered.emplace(this, self);
    for (const auto& [key, session] : m_sessions) ordered.emplace(key, session);
    std::vector<std::shared_ptr<HopControlSession>> out;
    out.reserve(ordered.size());
    for (auto& [key, session] : ordered) out.push_back(std::move(session));
    return out;
}

// Fills one flow's data option through this session and may rewrite dst on the way, sending DNS to
// the masquerade port and the virtual ICMP address to loopback. Ticket, connect id and masquerade
// port come from the accepted ConnectAck, so before an answer none of them is written.
void HopControlSession::composeDataOption(PbOptionInfo& opt, const std::shared_ptr<EndPointAdapter>& dst,
                                          const std::shared_ptr<EndPointAdapter>& src) {
    uint32_t masqPort = 0;
    if (m_connectAck) {
        const auto& config = m_connectAck->config_info();
        opt.setDataTicket(config.data_ticket());
        opt.setConnectId(m_connectAck->connect_id());
        masqPort = config.dns_masq_port();
        if (dst->getPort() == kDnsPort && masqPort != 0) {
            HXLOG_DEBUG("dns masq port:%u remote port:%u", masqPort, unsigned(dst->getPort()));
            dst->setAddress(dst->isIpv6() ? "::1" : "127.0.0.1");
            dst->setPort(uint16_t(masqPort));
            opt.setDnsMasqPort(uint16_t(masqPort));
        }
    }
    opt.setMtu(flowMtu());
    if (dst->isIpv6()) opt.setDstFamily(kDstFamilyIpv6);
    if (dst->getEndPointType() != "tunnel") opt.setArea(dst->getEndPointType());

    const uint8_t protocol = dst->getProtocol();
    if (protocol == kUdp || protocol == kIcmp) {
        // Without tunnel mode, KCP is offered only while it is enabled and not yet stable. With
        // tunnel mode, the KCP-tunnel option also needs a manager and either instability or the
        // forced switch. The UDP-tunnel flag is set whatever KCP decides.
        const bool kcp = m_kcpVO && m_kcpVO->isEnableKcp();
        if (!m_tunnelModeVO) {
            if (kcp && !m_kcpVO->isStable()) {
                opt.setKcpOnWithId(true, getRandom());
                if (m_kcpVO->isEnableKcpFully()) opt.setKcpFully(true);
            }
        } else {
            if (m_kcpTunnelMgr && kcp && (!m_kcpVO->isStable() || m_tunnelModeVO->isTurnOnKcpTunnelForce())) {
                opt.setOption31WithId(true, getRandom());
                if (m_kcpVO->isEnableKcpFully()) opt.setKcpFully(true);
            }
            opt.setUdpTunnelOn(true);
        }
    }
    // Done after the KCP choices and before the destination is written, so the option carries the
    // loopback address.
    if (protocol == kIcmp && dst->getAddressString() == kVirtualIcmpAddress) dst->setAddress("127.0.0.1");

    // A UDP flow names a destination only for plain DNS on port 53, which goes to the relay's
    // loopback. A masquerade redirect to another port has already changed dst, so such a flow
    // names none.
    if (protocol != kUdp) {
        opt.setDestination(dst->getAddressString(), dst->getPort());
    } else if (dst->getPort() == kDnsPort) {
        opt.setDestination(dst->isIpv6() ? "::1" : "127.0.0.1", kDnsPort);
    }
    if (src && !src->getAddressString().empty() && dst->getPort() != kDnsPort)
        opt.setSource(src->getAddressString(), src->getPort());

    // One random tag per flow, whichever rule asks for it first.
    uint64_t tag = 0;
    auto sessionTag = [&tag] {
        if (tag == 0) tag = newSessionTag();
        return tag;
    };
    // Only bit 0 of each confuse setting is read; a missing game configuration counts as 0.
    const uint32_t confuse = m_gameSessionConfigVO ? m_gameSessionConfigVO->getConfuse() : 0;
    const uint32_t udpConfuse = m_gameSessionConfigVO ? m_gameSessionConfigVO->getUdpConfuse() : 0;
    if (protocol == kTcp && (confuse & 1)) opt.setSessionTag(sessionTag());
    if (m_kcpTunnelMgr) opt.setKcpTunnelMgr(m_kcpTunnelMgr);

    // Matching the masquerade port as well catches a flow whose port was just rewritten above.
    const bool dnsFlow = dst->getPort() == kDnsPort || (masqPort != 0 && dst->getPort() == masqPort);
    const bool candidate =
        (protocol == kUdp && ((udpConfuse & 1) || dnsFlow)) || (protocol == kTcp && (confuse & 1));
    // No tag is added by this rule when TLS is forced or the UDP data port is 443. A UDP DNS flow
    // gets one here only while the pollution checker is off.
    if (candidate && m_gameFunctionSwitchVO && !m_gameFunctionSwitchVO->getForceUseTlsSwitch() &&
        getUdpDataPort() != kTlsPort) {
        const bool dnsUdp = protocol == kUdp && dnsFlow;
        if (!dnsUdp || !DnsPollutionChecker::instance()->isEnabled()) opt.setSessionTag(sessionTag());
    }
}

// True only when an answer exists, the pollution checker is enabled, and the flow is UDP to port
// 53 or the masquerade port. Its domain must also be one the checker watches. composePaths then
// puts that path on TLS.
bool HopControlSession::useTlsForDns(const std::shared_ptr<EndPointAdapter>& dst) {
    if (!m_connectAck) return false;
    auto* checker = DnsPollutionChecker::instance();
    if (!checker->isEnabled()) return false;
    const uint32_t masqPort = m_connectAck->config_info().dns_masq_port();
    if (dst->getPort() != kDnsPort && !(masqPort != 0 && dst->getPort() == masqPort)) return false;
    if (dst->getProtocol() != kUdp) return false;
    if (!checker->isCheckDomain(dst->getDomain())) return false;
    HXLOG_DEBUG("dns request domain:%s, divert %s,  anti dns pollution started,so use tls,hop",
                dst->getDomain().c_str(), dst->getEndPointType().c_str());
    return true;
}

// Returns an empty pointer unless the session is connected and has an io context and an entry
// node. The port is drawn from the entry node, and the address is this session's server IP. Port
// 443 or forced TLS makes the tunnel use TLS on 443. Parse or set-up errors are logged and also
// yield an empty pointer.
std::shared_ptr<OutputTransportBase> HopControlSession::createTcpTransport(EndPointAdapter dstValue,
                                                                           EndPointAdapter srcValue) {
    if (m_state != kConnected || !m_ioContext) return {};
    auto node = entryNode();
    if (!node) return {};
    auto dst = std::make_shared<EndPointAdapter>(dstValue);
    auto src = std::make_shared<EndPointAdapter>(srcValue);
    PbOptionInfo opt;
    composeDataOption(opt, dst, src);
    const uint16_t port = node->nextTcpDataPort();
    try {
        auto tunnel = std::make_shared<HopTunnelTcp>(opt, *dst);
        const auto address = boost::asio::ip::make_address(getServerIp());
        if (port == kTlsPort || forceTls()) {
            tunnel->initTls(*m_ioContext, Handshake::Endpoint(address, kTlsPort));
        } else {
            tunnel->init(*m_ioContext, Handshake::Endpoint(address, port));
        }
        return tunnel;
    } catch (const boost::system::system_error& e) {
        HXLOG_ERROR("tcp connnect: code(%d) - %s", e.code().value(), e.what());
        return {};
    }
}

// Adds one path for each available session, keyed by an endpoint at that session's server IP and
// UDP data port. Each path's option comes from that session's composeDataOption, so it carries
// that session's ticket and connect id. All paths of the flow share one sequence number. A
// non-IPv4 server IP aborts with false; no available session gives an empty table and true.
bool HopControlSession::composePaths(PathTable& paths, const std::shared_ptr<EndPointAdapter>& dst,
                                     const std::shared_ptr<EndPointAdapter>& src, bool icmp) {
    const uint32_t flowSeq = m_flowSeq.fetch_add(1) + 1;
    const bool forceTcp = m_gameFunctionSwitchVO && m_gameFunctionSwitchVO->getForceUseTcpSwitch();
    for (const auto& session : pathSessions()) {
        if (!session->isAvailable()) continue;
        const std::string serverIp = session->getServerIp();
        boost::system::error_code ec;
        const auto address = boost::asio::ip::make_address_v4(serverIp, ec);
        if (ec) {
            HXLOG_ERROR("path server ip is not an ipv4 address:%s, gameid:%d", serverIp.c_str(), m_gameId);
            return false;
        }
        auto path = std::make_shared<EndPointAdapter>(address, session->getUdpDataPort(), icmp ? kIcmp : kUdp,
                                                      dst->getEndPointType(), m_is4G.load(), false);
        PbOptionInfo opt;
        session->composeDataOption(opt, dst, src);
        opt.setFlowSeq(flowSeq);
        if (icmp) opt.setIsIcmp(true);
        // Overwrites the path session's MTU with this session's, so every path of the flow carries
        // the same value.
        opt.setMtu(flowMtu());
        bool useTls = false;
        if (icmp) {
            if (session->getUdpDataPort() == kTlsPort) opt.setIcmpOverTls();
        } else {
            useTls = session->useTlsForDns(dst);
            if (useTls || session->getUdpDataPort() == kTlsPort) opt.setOverStream();
        }
        path->setGameId(m_gameId);
        path->m_hopText = session->m_connectId;
        // Forced TCP takes precedence over TLS. TLS comes from this path's DNS check or from the
        // main session's forced TLS or port 443, and it drops the session tag.
        if (forceTcp) {
            opt.setUseTcp();
            opt.setOverStream();
        } else if (useTls || forceTls() || getUdpDataPort() == kTlsPort) {
            opt.setUseTls();
            opt.setOverStream();
            opt.clearSessionTag();
        }
        paths.emplace(std::move(path), std::move(opt));
    }
    return true;
}

// UDP and ICMP flows share one path table and multi-link tunnel, bound to the login so they learn
// when it is replaced.
std::shared_ptr<OutputTransportBase> HopControlSession::createUdpTransport(EndPointAdapter dstValue,
                                                                           EndPointAdapter srcValue) {
    if (m_state != kConnected || !m_ioContext) return {};
    auto dst = std::make_shared<EndPointAdapter>(dstValue);
    auto src = std::make_shared<EndPointAdapter>(srcValue);
    PathTable paths;
    if (!composePaths(paths, dst, src, false)) return {};
    return bindToLogin(createMultiLinkUdp(paths, dst));
}

std::shared_ptr<OutputTransportBase> HopControlSession::createIcmpTransport(EndPointAdapter dstValue,
                                                                            EndPointAdapter srcValue) {
    if (m_state != kConnected || !m_ioContext) return {};
    auto dst = std::make_shared<EndPointAdapter>(dstValue);
    auto src = std::make_shared<EndPointAdapter>(srcValue);
    PathTable paths;
    if (!composePaths(paths, dst, src, true)) return {};
    return bindToLogin(createMultiLinkUdp(paths, dst, true));
}

// Registers the flow so onLoginReplaced runs on it when the login generation changes; an empty
// pointer passes through unregistered.
std::shared_ptr<OutputTransportBase> HopControlSession::bindToLogin(std::shared_ptr<OutputTransportBase> flow) {
    if (flow) m_loginGeneration->watch(flow, &OutputTransportBase::onLoginReplaced);
    return flow;
}

// The ICMP form is a MultiLinkTunnelICMP. A connect failure closes the half-built tunnel and
// returns an empty pointer.
std::shared_ptr<MultiLinkTunnelUdp> HopControlSession::createMultiLinkUdp(
    const PathTable& paths, const std::shared_ptr<EndPointAdapter>& dst, bool icmp) {
    if (!m_ioContext) return {};
    const uint16_t mtu = flowMtu();
    std::shared_ptr<MultiLinkTunnelUdp> tunnel;
    if (icmp) {
        tunnel = std::make_shared<MultiLinkTunnelICMP>(*dst, mtu);
    } else {
        tunnel = std::make_shared<MultiLinkTunnelUdp>(*dst, mtu);
    }
    try {
        tunnel->connect(*m_ioContext, paths);
    } catch (const boost::system::system_error& e) {
        HXLOG_ERROR(icmp ? "icmp bind: code(%d) - %s" : "udp bind: code(%d) - %s", e.code().value(),
                    e.what());
        tunnel->close();
        return {};
    }
    return tunnel;
}

// Starts one path-MTU probe over a single UDP path to this session's server; its result reaches
// onMtuDetection. It is skipped when the entry node's UDP port is 443 or TLS is forced.
void HopControlSession::startMtuDetection() {
    auto node = entryNode();
    if (!node || !m_ioContext) return;
    if (node->nextUdpDataPort() == kTlsPort || forceTls()) return;
    const auto loopback = boost::asio::ip::make_address_v4("127.0.0.1");
    // dst is loopback port 0 with type "tunnel", so composeDataOption writes no area and, since
    // this is UDP off port 53, no destination.
    auto dst = std::make_shared<EndPointAdapter>(loopback, 0, kUdp, "tunnel", false, false);
    auto src = std::make_shared<EndPointAdapter>(boost::asio::ip::address_v4::any(), 0, kUdp, "tunnel", false,
                                                 false);
    // Weak: the probe lives in m_mtuSession, which this session owns.
    std::weak_ptr<HopControlSession> weak = shared_from_this();
    auto detector = std::make_shared<MtuDetection>([weak](uint16_t mtu) {
        if (auto self = weak.lock()) self->onMtuDetection(mtu);
    });
    detector->init(*m_ioContext);

    const std::string serverIp = getServerIp();
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address_v4(serverIp, ec);
    if (ec) {
        HXLOG_ERROR("path server ip is not an ipv4 address:%s, gameid:%d", serverIp.c_str(), m_gameId);
        HXLOG_ERROR("new udpTransport failed, start mtu detection failed.");
        return;
    }
    auto path = std::make_shared<EndPointAdapter>(address, getUdpDataPort(), kUdp, dst->getEndPointType(),
                                                  m_is4G.load(), false);
    PbOptionInfo opt;
    opt.seal();
    composeDataOption(opt, dst, src);
    // A sequence of its own: the current one names the latest data flow,
    // which flows opened on a login taken back before its exit's notice
    // already carry, and the relay would join the probe to that flow.
    opt.setFlowSeq(m_flowSeq.fetch_add(1) + 1);
    const bool forceTcp = m_gameFunctionSwitchVO && m_gameFunctionSwitchVO->getForceUseTcpSwitch();
    // Same transport choice as composePaths, without the per-flow DNS check.
    if (forceTcp) {
        opt.setUseTcp();
        opt.setOverStream();
    } else if (forceTls() || getUdpDataPort() == kTlsPort) {
        opt.setUseTls();
        opt.setOverStream();
        opt.clearSessionTag();
    }
    PathTable paths;
    paths.emplace(path, opt);
    auto tunnel = createMultiLinkUdp(paths, dst);
    if (!tunnel) {
        HXLOG_ERROR("new udpTransport failed, start mtu detection failed.");
        return;
    }
    // An earlier probe is stopped first, so at most one probe session is held.
    stopMtuSession();
    auto session = std::make_shared<Session>(m_ioContext, detector, tunnel);
    m_mtuSession = session;
    tunnel->setSession(session);
    detector->setSession(session);
    detector->setOutTag("tunnel");
    detector->uploadUdpMessage(nullptr, dst);
    HXLOG_DEBUG("start mtu detection success.");
}

// m_mtuSession is already empty while stop and release run, so a nested call returns at the check.
void HopControlSession::stopMtuSession() {
    if (!m_mtuSession) return;
    auto session = std::move(m_mtuSession);
    session->stop();
    session->release();
}

// Works in two passes: a probe past its timeout is stopped first, and a later call releases and
// drops it once it reports closed. The timeout is judged against the global tick counter.
void HopControlSession::releaseTimedOutMtuSession() {
    if (!m_mtuSession || !m_mtuSession->isTimeout(tickTockCounts.load())) return;
    if (m_mtuSession->isClosed()) {
        m_mtuSession->release();
        m_mtuSession.reset();
    } else {
        m_mtuSession->stop();
    }
}

// Only the first result schedules the tunnel set-up. It is posted to the io context rather than
// run here; the post holds a strong reference until it runs and does nothing if the session has
// stopped by then. Later results only lower the MTU.
void HopControlSession::onMtuDetection(uint16_t mtu) {
    setMtu(mtu);
    if (!m_createTunnelOnce) {
        m_createTunnelOnce = true;
        boost::asio::post(*m_ioContext, [self = shared_from_this()] {
            if (self->m_state == kStopped) return;
            if (!self->createTunnelConnection()) HXLOG_ERROR("create tunnel connection failed");
        });
    }
    // Logs m_mtu after setMtu, which differs from mtu when the result was higher: a stored 1400
    // and a result of 1450 log 1400 and 1450.
    HXLOG_DEBUG("hop mtu detection:%d, mtu:%d  server %s createTunnelOnce:%d", m_mtu, mtu,
                getServerIp().c_str(), int(m_createTunnelOnce));
}

// Keeps the smallest MTU seen, with 0 meaning unset: 1500 then 1400 stores 1400, and a later 1450
// is ignored. Path sessions report here too, so the smallest value across all paths wins.
void HopControlSession::setMtu(uint16_t mtu) {
    if (m_mtu != 0 && mtu >= m_mtu) return;
    HXLOG_DEBUG("set mtu from %d to %d server:%s", m_mtu, mtu, getServerIp().c_str());
    m_mtu = mtu;
}

// Sets up the UDP tunnel, and the KCP tunnel where allowed, for the accepted login. It fails
// without an answer and succeeds with nothing set up when the game has no tunnel mode. Each call
// draws a new connect id, registers this session with the process-wide UdpTunnel once, and
// negotiates under the new id alone.
bool HopControlSession::createTunnelConnection() {
    if (!m_connectAck) {
        HXLOG_ERROR("connect ack is null");
        return false;
    }
    m_tunnelModeVO = Singleton<ConfigManagerAgg>::instance()->getTunnelModeVO(m_gameId);
    if (!m_tunnelModeVO) return true;
    try {
        m_connectId = generateGUID();
        const auto& config = m_connectAck->config_info();
        const uint16_t mtu = flowMtu();
        PbOptionInfo opt;
        // Uses the current sequence without advancing it, unlike flows and the probe.
        opt.setFlowSeq(m_flowSeq.load());
        opt.setDataTicket(config.data_ticket());
        opt.setConnectId(m_connectAck->connect_id());
        opt.setMtu(mtu);
        opt.setUdpTunnelOn(true);
        const std::string serverIp = getServerIp();
        auto udpTunnel = UdpTunnel::getInstance();
        if (!m_udpTunnelUser) {
            udpTunnel->addUser();
            m_udpTunnelUser = true;
        }
        udpTunnel->init();
        // The earlier set-ups' connections stay for the flows still on them.
        for (const auto& id : m_udpTunnelIds) udpTunnel->releaseNegotiation(id, true);
        m_udpTunnelIds.assign(1, m_connectId);
        udpTunnel->startNegotiation(m_connectId, mtu, m_tunnelModeVO->getTunnelCount(), area(), opt, serverIp,
                                    getUdpDataPort());

        const bool ability = (config.service_ability() & kKcpTunnelAbility) != 0;
        const bool kcp = m_kcpVO && m_kcpVO->isEnableKcp();
        const bool stable = m_kcpVO && m_kcpVO->isStable();
        const bool fully = m_kcpVO && m_kcpVO->isEnableKcpFully();
        const bool turnOff = m_tunnelModeVO->isTurnOffKcpTunnel();
        // The log line draws a port of its own, at every log level.
        const uint16_t loggedPort = getUdpDataPort();
        // A KCP manager needs KCP enabled, tunnel mode not turning it off, and the relay's
        // KCP-tunnel ability.
        if (kcp && !turnOff && ability) {
            HXLOG_DEBUG(
                "kcp tunnel KcpTunnelMgr created %s ip:%s:%d, kcpIsStable:%d, isTurnOffKcpTunnel %d "
                "getEnableKcpFully:%d, checkServiceAbility:%d",
                m_connectId.c_str(), serverIp.c_str(), loggedPort, int(stable), int(turnOff), int(fully),
                int(ability));
            opt.setOption31WithId(true, getRandom());
            if (fully) opt.setKcpFully(true);
            auto manager = std::make_shared<KcpTunnelMgr>(m_gameId, m_kcpVO, m_connectId, mtu, opt, serverIp,
                                                          getUdpDataPort(), m_tunnelModeVO->getTunnelCount());
            if (m_kcpTunnelMgr) {
                // Its flows' links still send through it: it stops with the
                // last of them (its timer would otherwise keep it for good).
                std::erase_if(m_replacedKcpTunnelMgrs, [](const auto& weak) { return weak.expired(); });
                m_replacedKcpTunnelMgrs.push_back(m_kcpTunnelMgr);
                m_kcpTunnelMgr->stopWhenUnused();
            }
            m_kcpTunnelMgr = manager;
            auto io = m_ioContext;
            // The no-op deleter's capture holds a copy of m_ioContext, so the context stays alive
            // while the manager keeps this pointer.
            manager->run(
                std::shared_ptr<boost::asio::io_context>(io.get(), [io](boost::asio::io_context*) {}));
        } else {
            HXLOG_DEBUG(
                "kcp tunnel KcpTunnelMgr do not created %s ip:%s:%d, kcpIsStable:%d, isTurnOffKcpTunnel %d "
                "getEnableKcpFully:%d checkServiceAbility:%d",
                m_connectId.c_str(), serverIp.c_str(), loggedPort, int(stable), int(turnOff), int(fully),
                int(ability));
        }
    } catch (const boost::system::system_error&) {
        return false;
    }
    return true;
}

// Starts a path session for each other link in the multi-link configuration, skipping empty
// entries and this session's own link. Each path session joins under the connect id accepted for
// this login. Later calls return at the guard. Without a configuration, multi-link is still marked
// started, so pathSessions lists only this session.
void HopControlSession::startMultiLink() {
    if (!m_connect || m_multiLinkStarted) {
        HXLOG_ERROR("connect info is nullptr, start multi link session failed.");
        return;
    }
    m_multiLinkStarted = true;
    if (!m_multiLinkVO) return;
    const std::string connectId = m_connect->connect_info().connect_id();
    std::weak_ptr<HopControlSession> weak = shared_from_this();
    for (const auto& link : m_multiLinkVO->getLinks()) {
        if (!link || link == m_linkInfo) continue;
        auto session = std::make_shared<MultiLinkControlSession>(m_delegator, m_ioContext, m_gameId, m_mode);
        session->setNodeInfo(m_multiLinkVO);
        // A result queued after this session was released is dropped.
        session->setMtuCallback([weak](uint16_t mtu) {
            if (auto main = weak.lock()) main->setMtu(mtu);
        });
        session->startWithConnectId(link, connectId);
        m_sessions.emplace(session.get(), session);
    }
}

// Formats 8-4-4-8 hex groups: 27 characters plus the terminator in 32 bytes. The outer groups put
// 16 random bits high and XOR std::rand into them, and the middle groups take 16 random bits each.
std::string HopControlSession::generateGUID() {
    std::random_device device("/dev/urandom");
    std::mt19937 engine(device());
    std::uniform_int_distribution<uint32_t> draw(0, 65535);
    const uint32_t a = (draw(engine) << 16) ^ uint32_t(std::rand());
    const uint32_t b = draw(engine);
    const uint32_t c = draw(engine);
    const uint32_t d = (draw(engine) << 16) ^ uint32_t(std::rand());
    char text[32];
    // rand may exceed 16 bits: each group keeps its own width.
    std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%08x", a, b & 0xFFFF, c & 0xFFFF, d);
    HXLOG_DEBUG("HopControlSession::generateGUID  %s", text);
    return text;
}

// Stops the probe and every path session, then releases the tunnel set-up and gives up the
// UdpTunnel user registration.
void HopControlSession::stopTunnels() {
    stopMtuSession();
    for (auto& [key, session] : m_sessions) session->stop();
    m_sessions.clear();
    m_signInUntold = false;
    releaseTunnelSetUp(true);
}

// Stops the current KCP manager and any replaced ones still alive, forgets the tunnel mode, and
// releases this session's negotiations. False keeps the UdpTunnel user registration for a session
// that will negotiate again; true gives it up as well.
void HopControlSession::releaseTunnelSetUp(bool leaveUdpTunnel) {
    if (m_kcpTunnelMgr) {
        m_kcpTunnelMgr->stop();
        m_kcpTunnelMgr.reset();
    }
    for (const auto& weak : m_replacedKcpTunnelMgrs)
        if (auto manager = weak.lock()) manager->stop();
    m_replacedKcpTunnelMgrs.clear();
    m_tunnelModeVO.reset();
    if (!m_udpTunnelUser) return;
    // The tunnel is the process's: other sessions' flows may ride it.
    auto udpTunnel = UdpTunnel::getInstance();
    // Released with false here, whereas a new set-up passes true to leave connections for the
    // flows still on them.
    for (const auto& id : m_udpTunnelIds) udpTunnel->releaseNegotiation(id, false);
    m_udpTunnelIds.clear();
    if (!leaveUdpTunnel) return;
    m_udpTunnelUser = false;
    udpTunnel->removeUser();
}

void HopControlSession::onFreshLogin() {
    // The relay forgot the lost login, with the tunnel connections it named
    // (its flows ended with its generation). The next path-MTU result
    // negotiates afresh.
    releaseTunnelSetUp(false);
    // Path sessions then move onto the new login's accepted connect id; entries that are not
    // MultiLinkControlSession are skipped.
    if (!m_multiLinkStarted) return;
    const std::string connectId = getAcceptedConnectId();
    for (const auto& [key, session] : m_sessions) {
        auto path = std::dynamic_pointer_cast<MultiLinkControlSession>(session);
        if (path) path->joinMainLogin(connectId);
    }
}

}  // namespace hxproxy
