// UDP flows through the stack: a datagram the catch-all pcb receives starts a
// flow with a pcb of its own, so its later datagrams go straight to the
// flow's input; routing, filtering and session creation run once per flow.
extern "C" {
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/udp.h"
}

#include <arpa/inet.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/game/custom/game_function_switch_vo.h"
#include "engine/config/game/delta_force/delta_force_detection_vo.h"
#include "engine/dispatcher/deepCheckDispatcher.h"
#include "engine/dispatcher/defaultDispatcher.h"
#include "engine/divert/packetFilter.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"
#include "engine/lwip/lwipAdapter.h"
#include "engine/lwip/lwipManager.h"
#include "engine/lwip/lwipManagerConstants.h"
#include "engine/lwip/lwipUdp.h"
#include "engine/session/outputTransportBase.h"
#include "engine/session/session.h"
#include "engine/session/udpFlowDecision.h"

namespace hxproxy {

namespace {

using lwipflow::kDnsPort;
using lwipflow::kUdp;

// lwIP keeps IPv4 addresses in network byte order; ntohl turns them into the host-order value that
// AddressV4 is built from.
std::shared_ptr<EndPointAdapter> udpEndpoint(const ip4_addr_t& address, uint16_t port, const std::string& tag,
                                             bool is4g) {
    return std::make_shared<EndPointAdapter>(EndPointAdapter::AddressV4(ntohl(address.addr)), port, kUdp, tag,
                                             is4g, false);
}

}  // namespace

// This is the catch-all pcb's receive callback, and it owns p, so when arg holds no manager the
// pbuf is freed here before giving up.
void LwipManager::udpRecv(void* arg, struct udp_pcb* pcb, struct pbuf* p, const struct ip_addr* address,
                          uint16_t port) {
    auto* self = static_cast<LwipManager*>(arg);
    if (!self) {
        HXLOG_ERROR("udp accept message is null");
        if (p) pbuf_free(p);
        return;
    }
    self->udpAccept(pcb, p, address, port);
}

// Every path frees p exactly once: the two early returns free it themselves, and all others, a
// caught exception included, free it at the end. The listener's remote address and port hold the
// datagram's destination, while address and port are its sender.
void LwipManager::udpAccept(struct udp_pcb* pcb, struct pbuf* p, const struct ip_addr* address,
                            uint16_t port) {
    struct udp_pcb* client = allocateUdpClient(pcb, address, port);
    if (!client) {
        HXLOG_ERROR("allocate new udp client failed");
        pbuf_free(p);
        return;
    }
    // Until the input takes the pcb over, removing it is ours.
    std::shared_ptr<LwipUdp> input;
    try {
        std::string tag = "tunnel";
        std::string dnsName;
        const ip4_addr_t destination = *ip_2_ip4(&pcb->remote_ip);
        const uint16_t destinationPort = pcb->remote_port;
        auto probeSource = udpEndpoint(*ip_2_ip4(&client->local_ip), client->local_port, tag, m_isBasicFlow);
        auto probeDestination = udpEndpoint(destination, destinationPort, tag, m_isBasicFlow);
        probeDestination->m_isGame = true;
        probeDestination->setGameId(m_gameId);

        // Picks the first tag. In share mode a sender that is not a known share device is tagged
        // local. A DNS request is tagged by the packet filter, which also records the queried name
        // on the probe. With no dispatcher checkIp decides. Otherwise the flow stays tunnel and
        // the dispatcher rules later in udpDispatch.
        if (m_isMacShareMode && (!address || !isShareDevice(ip_2_ip4(address)->addr))) {
            tag = "local";
            probeDestination->setEndPointType(tag);
        } else if (destinationPort == kDnsPort && m_packetFilter) {
            tag =
                m_packetFilter->filterDnsPacket(static_cast<uint8_t*>(p->payload), p->len, probeDestination);
            dnsName = probeDestination->getDomain();
            HXLOG_DEBUG("dns request, dns:%s", dnsName.c_str());
            if (m_isMacShareMode) recognizeShareDevice(dnsName);
        } else if (!m_hasDispatcher) {
            // Without a packet filter a DNS request takes this rule too.
            tag = checkIp(probeSource, probeDestination, nullptr, true);
        }

        // A blocked flow gets no session: its pcb and its datagram are dropped here.
        if (tag == "block") {
            udp_remove(client);
            pbuf_free(p);
            return;
        }

        // The endpoints the session uses are built from the flow pcb and the listener with the
        // final tag; the probes above only served the tag decision.
        auto [source, target] = createUdpEndPoints(client, pcb, tag, dnsName);
        target->m_isGame = true;
        target->setGameId(m_gameId);

        // From here the input owns the flow pcb; DNS packets it sees are handed to
        // handleDnsPacket.
        input = std::make_shared<LwipUdp>(client, tag, [this](const uint8_t* data, uint32_t length) {
            return handleDnsPacket(data, length);
        });
        // Cleared so the cleanup below cannot remove the pcb the input now owns.
        client = nullptr;
        input->setIsGame(true);

        BufferPtr buffer = LwipAdapter::pbufToBuffer(p);
        // Its result is not checked: a flow that got no session is released by input.reset below.
        udpDispatch(input, source, target, buffer);
    } catch (const boost::system::system_error& error) {
        HXLOG_ERROR("[udp]: Create UDP session failed. code(%d) - %s", error.code().value(), error.what());
    } catch (const std::exception& error) {
        // Nothing may unwind through lwIP's input.
        HXLOG_ERROR("[udp]: Create UDP session failed. code(%d) - %s", -1, error.what());
    }
    if (client) udp_remove(client);
    // A flow no session took releases its input here, and with it the pcb.
    input.reset();
    pbuf_free(p);
}

// Creates the pcb for one flow. It is bound to the datagram's destination and connected to its
// sender, so lwIP matches that pair's later datagrams to it rather than to the catch-all listener.
// On any failure the pcb is removed and null is returned.
struct udp_pcb* LwipManager::allocateUdpClient(struct udp_pcb* listener, const struct ip_addr* address,
                                               uint16_t port) {
    struct udp_pcb* pcb = udp_new();
    if (!pcb) {
        HXLOG_ERROR("allocate new udp client failed");
        return nullptr;
    }
    const uint16_t destinationPort = listener->remote_port;
    const bool natOpen = isNatOpenFlow(port, destinationPort);
    if (natOpen) HXLOG_DEBUG("src port:%d, dst port:%d, natopen", port, destinationPort);
    // The pcb stays on the listener's interface; the flag is 1 only for NAT-open flows.
    udp_bind_netif_flags(pcb, netif_get_by_index(listener->netif_idx), natOpen ? 1 : 0);
    // Must come before udp_bind. Many flow pcbs share one destination address and port (two
    // senders to one server), and without SOF_REUSEADDR on both pcbs lwIP refuses the second bind.
    ip_set_option(pcb, SOF_REUSEADDR);
    const ip_addr_t destination = listener->remote_ip;
    if (!address || udp_bind(pcb, &destination, destinationPort) != ERR_OK ||
        udp_connect(pcb, address, port) != ERR_OK) {
        HXLOG_ERROR("lwip: udp bind or connect error");
        udp_remove(pcb);
        return nullptr;
    }
    return pcb;
}

// False unless the game's NAT-open switch is on. Then it is true when no port restriction is set,
// or when either port is listed. Example: with m_natOpenPort set and 3074 among the source ports,
// 3074→80 is NAT-open, while 5000→80 is not unless 80 is a listed destination port.
bool LwipManager::isNatOpenFlow(uint16_t sourcePort, uint16_t destinationPort) const {
    auto switches = ConfigManagerAgg::instance()->getGameFunctionSwitchVO(m_gameId);
    if (!switches || !switches->getNatOpenSwitch()) return false;
    const ClientConfigure* settings = ClientConfigure::instance();
    return !settings->m_natOpenPort || settings->m_natOpenSrcPorts.count(sourcePort) != 0 ||
           settings->m_natOpenDstPorts.count(destinationPort) != 0;
}

std::pair<LwipManager::UdpEndPointPtr, LwipManager::UdpEndPointPtr> LwipManager::createUdpEndPoints(
    struct udp_pcb* pcb, struct udp_pcb* listener, const std::string& tag, const std::string& dnsName) {
    UdpEndPointPtr source;
    UdpEndPointPtr destination;
    // Only the DNS case takes the source from the flow pcb's remote, which is the sender;
    // otherwise both endpoints are built from the listener's remote, the datagram's destination.
    if (pcb->local_port == kDnsPort) {
        destination = udpEndpoint(*ip_2_ip4(&pcb->local_ip), pcb->local_port, tag, m_isBasicFlow);
        source = udpEndpoint(*ip_2_ip4(&pcb->remote_ip), pcb->remote_port, tag, m_isBasicFlow);
    } else {
        destination = udpEndpoint(*ip_2_ip4(&listener->remote_ip), listener->remote_port, tag, m_isBasicFlow);
        source = udpEndpoint(*ip_2_ip4(&listener->remote_ip), listener->remote_port, tag, m_isBasicFlow);
    }
    // The query name is stored even when empty; the domain is set only for a request the filter
    // named.
    destination->m_dnsQueryName = dnsName;
    if (!dnsName.empty()) destination->setDomain(dnsName);
    return {source, destination};
}

// A special protocol action is tried first and, when it yields a session, ends the dispatch here.
// Otherwise the dispatcher, if there is one, may block the flow (no session, false) or hand a
// deep-check dispatcher on to the session.
bool LwipManager::udpDispatch(const LwipUdpPtr& input, const UdpEndPointPtr& source,
                              const UdpEndPointPtr& destination, const BufferPtr& buffer) {
    if (protocolFilterUdp(input, source, destination, buffer)) {
        const std::string text = destination->toString();
        HXLOG_DEBUG("lwip udp special divert %s", text.c_str());
        return true;
    }
    std::shared_ptr<dispatcher::DeepCheckDispatcher> deepCheck;
    // Read without the lock: only the teardown on this same loop changes it.
    if (std::shared_ptr<dispatcher::DefaultDispatcher> dispatcher = m_dispatcher) {
        UdpDispatchVerdict verdict = dispatchUdpFlow(*dispatcher, source, destination, buffer, true);
        if (verdict.blocked) return false;
        deepCheck = std::move(verdict.deepCheck);
    }
    return listenerUdpCreateSessionFunc(input, source, destination, buffer, deepCheck);
}

// Returns false without making a session when no protocol action applies to the destination;
// otherwise it makes a session without deep check.
bool LwipManager::protocolFilterUdp(const LwipUdpPtr& input, const UdpEndPointPtr& source,
                                    const UdpEndPointPtr& destination, const BufferPtr& buffer) {
    if (!applyUdpProtocolAction(*destination, buffer)) return false;
    return listenerUdpCreateSessionFunc(input, source, destination, buffer, nullptr);
}

// Order matters: the manager reference and the output come before the session, and the session is
// stored only once both transports point at it. Returns false when there is no output or no input,
// and true once the session is stored, even with no first buffer to forward.
bool LwipManager::listenerUdpCreateSessionFunc(
    const LwipUdpPtr& input, const UdpEndPointPtr& source, const UdpEndPointPtr& destination,
    const BufferPtr& buffer, const std::shared_ptr<dispatcher::DeepCheckDispatcher>& deepCheck) {
    const std::string text = destination->toString();
    const std::string type = destination->getEndPointType();
    HXLOG_DEBUG("create udp session:%s, type:%s, isGame:%d", text.c_str(), type.c_str(),
                destination->m_isGame ? 1 : 0);
    // The session will hold the manager. A manager nobody holds shared any
    // more fails here (bad_weak_ptr), before an output exists that would be
    // left open.
    std::shared_ptr<LwipManager> self = shared_from_this();
    // The tunnel transports hold back a stack flow's reads by this mark.
    destination->m_stackSession = true;
    std::shared_ptr<OutputTransportBase> output =
        m_intermediary ? m_intermediary->onDataMessage(*destination, *source, m_gameId) : nullptr;
    // Without an output the input is shut down and no session is stored.
    if (!output) {
        if (input) input->shutdown();
        HXLOG_ERROR("[listenerUdpCreateSessionFunc]: create udp transporter failed.");
        return false;
    }
    auto session = std::make_shared<Session>(m_ioContext, input, output);
    if (deepCheck) session->setDispatcher(deepCheck);
    // DNS flows never get the detection; other flows get it only when their first datagram is
    // recognised as game data.
    if (destination->getPort() != kDnsPort) {
        if (auto deltaForce = ConfigManagerAgg::instance()->getDeltaForceDetectionVO(m_gameId)) {
            if (buffer && deltaForce->isGameData(buffer, destination))
                session->setDeltaForceDetection(deltaForce);
        }
    }
    attachPingTrafficMatcher(destination, source, session);
    // Checked only after the session exists; the output opened above is closed because no session
    // will be stored for it.
    if (!input) {
        HXLOG_ERROR("[listenerUdpCreateSessionFunc]: transporter get or seesion get failed !");
        output->close();
        return false;
    }
    output->setSession(session);
    input->setSession(session);
    input->setName(type);

    // The session holds the manager from here on; deInitial empties the
    // table and so lets both go.
    session->setCreateOutputCallback(
        [self](const UdpEndPointPtr& remote) { return self->createOutputTransport(remote); });
    attachNatCallbacks(
        *session, m_gameId, destination->getPort(),
        [self](const UdpEndPointPtr& from, const UdpEndPointPtr& to, uint32_t) {
            return self->natSessionUpdate(from, to);
        },
        [self](const UdpEndPointPtr& peer, const std::shared_ptr<Session>& asker) {
            return self->multiSessionNatUpdate(peer, asker);
        });
    storeSession(session, *output);
    // A session with no first buffer is still stored and counts as created; only the forwarding is
    // skipped.
    if (!buffer) {
        HXLOG_ERROR("[listenerUdpCreateSessionFunc] lwip udp contruct first buffer failed");
        return true;
    }
    // The first datagram goes out through the session to the flow's destination.
    session->sendUdpToOutput(buffer, destination);
    return true;
}

}  // namespace hxproxy
