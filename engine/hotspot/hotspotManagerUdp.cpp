// The LAN-sharing manager's UDP side: bridge listeners, LAN datagram flows
// and relay-server detection.
#include <arpa/inet.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <exception>

#include "engine/common/clientConfigure.h"
#include "engine/common/tickTock.h"
#include "engine/dispatcher/deepCheckDispatcher.h"
#include "engine/dispatcher/defaultDispatcher.h"
#include "engine/divert/packetFilter.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/flow/eventUpLoad.h"
#include "engine/divert/hotspotConfigMgr.h"
#include "engine/hotspot/hotspotManager.h"
#include "engine/hotspot/hotspotUdp.h"
#include "engine/hotspot/hotspotUdpListener.h"
#include "engine/log/nuvixLog.h"
#include "engine/session/udpFlowDecision.h"
#include "engine/session/outputTransportBase.h"
#include "engine/session/session.h"

namespace hxproxy {

namespace {

// DNS datagrams get classified by the packet filter instead of by checkIp.
constexpr uint16_t kDnsPort = 53;
constexpr uint8_t kUdp = EndPointAdapter::kProtocolUdp;

// IPv4 address and port in one word; 0 for anything else.
uint64_t indexOf(const UdpEndpoint& endpoint) {
    if (!endpoint.address().is_v4()) return 0;
    return (static_cast<uint64_t>(endpoint.address().to_v4().to_uint()) << 16) | endpoint.port();
}

// Renders "address:port" for logs and keys, or an empty string when there is no endpoint.
std::string udpTextOf(const UdpEndpointPtr& endpoint) {
    if (!endpoint) return std::string();
    return endpoint->address().to_string() + ":" + std::to_string(endpoint->port());
}

// address().to_v4() throws for an IPv6 address, so callers check is_v4() first or sit inside a try
// block.
std::shared_ptr<EndPointAdapter> adapterOf(const UdpEndpoint& endpoint, bool is4g) {
    return std::make_shared<EndPointAdapter>(endpoint.address().to_v4(), endpoint.port(), kUdp, "tunnel",
                                             is4g, false);
}

}  // namespace

std::string HotspotManager::getEndpointKey(const UdpEndpointPtr& endpoint, bool isUdp) {
    std::string key = isUdp ? "udp-" : "tcp-";
    if (endpoint) key += udpTextOf(endpoint);
    return key;
}

std::shared_ptr<HotspotUdpListener> HotspotManager::getUdpListener(const std::string& key) const {
    auto found = m_udpListeners.find(key);
    return found == m_udpListeners.end() ? nullptr : found->second;
}

// Starts one listener per configured address and port pair, first for the plain servers and then
// for the relay servers.
void HotspotManager::configUdpListener() {
    HXLOG_DEBUG("HotspotManager::configUdpListener");
    if (!m_hotspotConfigMgr) {
        HXLOG_ERROR("configUdpListener hotspotConfigMgr is nullptr");
        return;
    }
    for (const auto& [address, ports] : m_hotspotConfigMgr->getServers()) {
        for (int32_t port : ports) configUdpListener(address, static_cast<uint32_t>(port), false);
    }
    // Relay endpoints are recorded even when their listener fails to start, so decodeRelayServer
    // later sees them as already started and only tries reopenListen.
    for (const auto& [address, ports] : m_hotspotConfigMgr->getRelayServers()) {
        for (int32_t port : ports) {
            configUdpListener(address, static_cast<uint32_t>(port), false);
            m_relayServerIps.insert(address);
            m_startedRelayServers.insert(address + ":" + std::to_string(port));
        }
    }
}

bool HotspotManager::configUdpListener(const std::string& address, uint32_t port, bool listenTimeout) {
    // A port the settings got wrong must not wrap onto another one.
    if (port == 0 || port > 65535) {
        HXLOG_ERROR("configUdpListener failed message:port out of range, ip:%s:%u", address.c_str(), port);
        return false;
    }
    // After stop, or before an io_context exists, no listener is created.
    if (m_stopped || !m_ioContext) return false;
    try {
        HotspotUdpListenerCallbacks callbacks;
        // Each callback holds a strong reference to the manager, so the manager lives at least as
        // long as any listener that keeps its callbacks.
        auto self = shared_from_this();
        callbacks.readCallback = [self](const std::shared_ptr<HotspotUdpListener>& listener, BufferPtr buffer,
                                        const UdpEndpointPtr& source, const UdpEndpointPtr& destination) {
            self->udpAcceptCallback(listener, std::move(buffer), source, destination);
        };
        callbacks.sendByListenerCallback = [self](const UdpEndpointPtr& from, const BufferPtr& buffer,
                                                  const UdpEndpointPtr& to, uint64_t& sent) {
            return self->sendByListener(from, buffer, to, sent);
        };
        callbacks.relayAddressCallback = [self](const uint8_t* value, uint32_t cookie) {
            self->decodeRelayServer(value, cookie);
        };
        // make_address throws on unparsable text; the catch below turns that into a false return.
        auto listenEp = std::make_shared<UdpEndpoint>(boost::asio::ip::make_address(address),
                                                      static_cast<uint16_t>(port));
        auto listener = std::make_shared<HotspotUdpListener>(m_ioContext, listenEp, std::move(callbacks),
                                                             ClientConfigure::instance()->m_bridgeInterface);
        // Only listeners started from decodeRelayServer pass true here, so those can close for
        // idleness and later be reopened.
        if (listenTimeout) listener->setListenTimeout(true);
        listener->setGameInfo(m_gameId, m_basicFlow.load());
        if (!listener->startListen()) {
            HXLOG_ERROR(
                "HotspotManager::configUdpListener start listen failed, udpListener%p, ip:%s, port:%d",
                static_cast<void*>(listener.get()), address.c_str(), static_cast<int>(port));
            return false;
        }
        // Remembered so that startDispatchUdp can stop a "local" divert to one of these addresses.
        m_udpListenerIps.insert(listenEp->address().to_string());
        const std::string key = getEndpointKey(listenEp, true);
        // Reconfiguring the same endpoint replaces the listener stored under its key; the old one
        // is stopped first, so two sockets never stay open for one key.
        auto& slot = m_udpListeners[key];
        if (slot && slot != listener) slot->stopListen();
        slot = listener;
        // Non-IPv4 listeners get no index entry, so sendByListener and decodeRelayServer's reopen
        // path cannot reach them by endpoint.
        if (const uint64_t index = indexOf(*listenEp)) m_udpListenerIndex[index] = listener;
        return true;
    } catch (const std::exception& e) {
        HXLOG_ERROR("configUdpListener failed message:%s, ip:%s:%d", e.what(), address.c_str(),
                    static_cast<int>(port));
        return false;
    }
}

bool HotspotManager::sendByListener(const UdpEndpointPtr& from, const BufferPtr& buffer,
                                    const UdpEndpointPtr& to, uint64_t& sent) {
    // sent is reset first, so on a false return the caller reads 0.
    sent = 0;
    if (!from || !to) return false;
    const uint64_t index = indexOf(*from);
    if (index == 0) return false;
    auto found = m_udpListenerIndex.find(index);
    // A relay listener closed for idleness no longer stands for its endpoint.
    if (found == m_udpListenerIndex.end() || !found->second || !found->second->isListenSocketOpen())
        return false;
    found->second->sendFromListenSocket(*from, buffer, *to, sent);
    return true;
}

void HotspotManager::udpAcceptCallback(const std::shared_ptr<HotspotUdpListener>& listener, BufferPtr buffer,
                                       const UdpEndpointPtr& source, const UdpEndpointPtr& destination) {
    if (!buffer || !source || !destination) {
        HXLOG_ERROR("HotspotManager::udpAcceptCallback buffer or endpoint is nullptr");
        return;
    }
    if (m_stopped) return;
    // Pushes the alive deadline forward to at least now plus kNsAliveTicks, and never pulls it
    // back.
    const uint64_t alive = tickTockCounts.load() + kNsAliveTicks;
    if (m_nsDownCount < alive) m_nsDownCount = alive;
    // An existing flow from this device takes the datagram before any new classification, so only
    // a flow's first datagram pays for the DNS filter, checkIp and dispatch.
    if (forwardToUdpSession(buffer, source, destination)) return;
    // Flows exist for IPv4 devices talking to IPv4 endpoints only.
    if (!source->address().is_v4() || !destination->address().is_v4()) {
        HXLOG_ERROR("HotspotManager::udpAcceptCallback exception:%s, src:%s, dst:%s", "not an IPv4 endpoint",
                    udpTextOf(source).c_str(), udpTextOf(destination).c_str());
        return;
    }
    try {
        // The 4G flag is read once here, so both adapters agree on it even if m_basicFlow changes
        // meanwhile.
        const bool is4g = m_basicFlow.load();
        auto src = adapterOf(*source, is4g);
        auto dst = adapterOf(*destination, is4g);
        // The destination is tagged as game traffic with the current game id before any divert
        // decision uses it.
        dst->m_isGame = true;
        dst->setGameId(m_gameId);
        std::string divert = "tunnel";
        if (destination->port() == kDnsPort) {
            // Without a filter nothing classifies the request: it takes the tunnel.
            if (m_packetFilter) {
                divert = m_packetFilter->filterDnsPacket(buffer->data(),
                                                         static_cast<uint32_t>(buffer->size()), dst);
                HXLOG_DEBUG("dns request, dns:%s", dst->getDomain().c_str());
            }
        } else if (!m_hasDispatcher) {
            // With a dispatcher present, the decision is left to startDispatchUdp; checkIp only
            // runs when there is none.
            divert = checkIp(src, dst, &m_gameId, true);
        }
        // A blocked datagram is dropped silently, and no flow is recorded, so the next datagram
        // from the same device is classified again.
        if (divert == "block") return;
        // The input keeps the receiving listener, so replies leave through the same socket the
        // device sent to.
        auto input = std::make_shared<HotspotUdp>(source, listener);
        startDispatchUdp(input, src, dst, buffer);
    } catch (const std::exception& e) {
        HXLOG_ERROR("HotspotManager::udpAcceptCallback exception:%s, src:%s, dst:%s", e.what(),
                    udpTextOf(source).c_str(), udpTextOf(destination).c_str());
    }
}

bool HotspotManager::forwardToUdpSession(const BufferPtr& buffer, const UdpEndpointPtr& source,
                                         const UdpEndpointPtr& destination) {
    const uint64_t index = indexOf(*source);
    if (index == 0) return false;
    auto found = m_udpFlows.find(index);
    if (found == m_udpFlows.end()) return false;
    std::shared_ptr<Session> session = found->second.lock();
    // A flow whose session ended would swallow the device's datagrams: a new
    // flow replaces it.
    if (!session || session->isClosed()) {
        m_udpFlows.erase(found);
        return false;
    }
    // Returning true for a non-IPv4 destination of a known flow drops the datagram instead of
    // starting a second flow.
    if (!destination->address().is_v4()) return true;
    auto remote = adapterOf(*destination, m_basicFlow.load());
    session->sendUdpToOutput(buffer, remote);
    return true;
}

void HotspotManager::startDispatchUdp(const std::shared_ptr<InputTransportBase>& input,
                                      const EndPointPtr& source, const EndPointPtr& destination,
                                      const BufferPtr& buffer) {
    // A protocol action that handles the datagram skips the dispatcher and its verdict entirely.
    if (applyUdpProtocolAction(*destination, buffer)) {
        createUdpSession(input, source, destination, buffer, nullptr);
        return;
    }
    std::shared_ptr<dispatcher::DeepCheckDispatcher> deepCheck;
    // Only with both the flag and the object set does the dispatcher run; otherwise no deep check
    // is attached to the session.
    if (m_hasDispatcher && m_dispatcher) {
        // The LAN's flows are routed without the host the DNS map knows.
        UdpDispatchVerdict verdict = dispatchUdpFlow(*m_dispatcher, source, destination, buffer, false);
        if (verdict.blocked) return;
        deepCheck = std::move(verdict.deepCheck);
    }
    // Sent "local", a datagram for our own listener address would come
    // straight back into the listener.
    if (destination->getEndPointType() == "local" &&
        m_udpListenerIps.count(destination->getAddressString())) {
        HXLOG_WARN("it's a udp listener ip, should not divert to local, dest:%s",
                   destination->toString().c_str());
        destination->setEndPointType("tunnel");
    }
    createUdpSession(input, source, destination, buffer, deepCheck);
}

void HotspotManager::createUdpSession(const std::shared_ptr<InputTransportBase>& input,
                                      const EndPointPtr& source, const EndPointPtr& destination,
                                      const BufferPtr& buffer,
                                      const std::shared_ptr<dispatcher::DeepCheckDispatcher>& deepCheck) {
    const std::string type = destination->getEndPointType();
    const std::string text = destination->toString();
    HXLOG_DEBUG("create remote session:%s, isGame:%d, Type:%s, buffer size:%d", text.c_str(),
                destination->m_isGame ? 1 : 0, type.c_str(), buffer ? static_cast<int>(buffer->size()) : 0);
    // Fails (bad_weak_ptr) before an output exists that would be left open.
    auto self = shared_from_this();
    // A missing intermediary is handled like a failed output creation.
    std::shared_ptr<OutputTransportBase> output =
        m_intermediary ? m_intermediary->onDataMessage(*destination, *source, m_gameId) : nullptr;
    if (!output) HXLOG_ERROR("[HotspotManager::createUdpSession] create tcp transporter failed");
    // The input is checked after the output is built, so an output with no input is closed here
    // rather than left open.
    if (!output || !input) {
        HXLOG_ERROR("[HotspotManager::createUdpSession]: transporter get or seesion get failed !");
        if (output) output->close();
        return;
    }
    // Wiring order: the session links both transports before callbacks are set and before it is
    // registered.
    auto session = std::make_shared<Session>(m_ioContext, input, output);
    if (deepCheck) session->setDispatcher(deepCheck);
    output->setSession(session);
    input->setSession(session);
    input->setOutTag(type);

    // Lets the session build further outputs later through createOutputCallback.
    session->setCreateOutputCallback(
        [self](const EndPointPtr& remote) { return self->createOutputCallback(remote); });
    // The NAT hooks route later peers through udpDivertCallback and hand inputs across sessions
    // through updateNatSession.
    attachNatCallbacks(
        *session, m_gameId, destination->getPort(),
        [self](const EndPointPtr& from, const EndPointPtr& to, uint32_t) {
            return self->udpDivertCallback(from, to);
        },
        [self](const EndPointPtr& peer, const std::shared_ptr<Session>& asker) {
            return self->updateNatSession(peer, asker);
        });
    const std::string key = input->getName();
    addSession(key, session);
    // Only LAN flows with a peer endpoint get a flow entry; forwardToUdpSession depends on it.
    if (auto* lan = dynamic_cast<HotspotUdp*>(input.get()); lan && lan->peerEndpoint()) {
        if (const uint64_t index = indexOf(*lan->peerEndpoint())) m_udpFlows[index] = session;
    }
    if (!buffer || buffer->size() == 0) {
        HXLOG_ERROR("[HotspotManager::createUdpSession] lwip udp contruct first buffer failed");
        return;
    }
    // The first datagram goes out only once the session, callbacks and flow entry all exist.
    session->sendUdpToOutput(buffer, destination);
    HXLOG_DEBUG("created remote session:%s, session:%p input:%p, output:%p", text.c_str(),
                static_cast<void*>(session.get()), static_cast<void*>(input.get()),
                static_cast<void*>(output.get()));
}

std::shared_ptr<OutputTransportBase> HotspotManager::createOutputCallback(const EndPointPtr& destination) {
    if (!m_intermediary || !destination || m_stopped) return nullptr;
    // The source is a placeholder any-address with port 0, keeping the destination's protocol and
    // divert type; the game id comes from the destination.
    EndPointAdapter source(boost::asio::ip::address_v4::any(), 0, destination->getProtocol(),
                           destination->getEndPointType(), false, false);
    return m_intermediary->onDataMessage(*destination, source, destination->getGameId());
}

std::string HotspotManager::udpDivertCallback(const EndPointPtr& source, const EndPointPtr& destination) {
    // With a dispatcher, the packet filter is not consulted at all.
    if (m_hasDispatcher) return dispatchNatPeer(m_dispatcher, source, destination);
    // Without a filter, as for a new flow, the tunnel.
    if (!m_packetFilter || !destination) return "tunnel";
    return m_packetFilter->lookUpRoute(source, destination);
}

bool HotspotManager::updateNatSession(const EndPointPtr& remote, const std::shared_ptr<Session>& session) {
    if (!remote || !session || m_stopped) return false;
    const uint8_t protocol = remote->getProtocol();
    // A session claims the remote when it is neither the asker nor without an output, its output's
    // remote protocol matches, and needsNatUpdate accepts the remote; an output that throws while
    // reporting its endpoint counts as no claim.
    auto claims = [&](const std::shared_ptr<Session>& other) {
        if (!other || other == session || !other->getOutput()) return false;
        try {
            if (other->getOutput()->getRemoteEndpoint().getProtocol() != protocol) return false;
        } catch (const std::exception&) {
            return false;
        }
        return other->needsNatUpdate(remote);
    };
    // Only the first claiming session in map order hands its input over.
    for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
        const std::shared_ptr<Session> owner = it->second;
        if (!claims(owner)) continue;
        std::shared_ptr<InputTransportBase> input = owner->getInput();
        if (!input) continue;
        // Ownership moves in this order: the input points to the asker, the asker takes the input,
        // and the old owner releases it and resets its detection helper.
        input->setSession(session);
        session->setInput(input);
        owner->releaseInput();
        owner->resetDetectionHelper();
        // The device's datagrams now belong to the session that took its input.
        if (auto* lan = dynamic_cast<HotspotUdp*>(input.get()); lan && lan->peerEndpoint()) {
            if (const uint64_t index = indexOf(*lan->peerEndpoint())) m_udpFlows[index] = session;
        }
        const std::string text = remote->toString();
        HXLOG_DEBUG("session id:%s update nat session, dest:%s, dest session:%p", it->first.c_str(),
                    text.c_str(), static_cast<void*>(owner.get()));
        // Any other session still claiming the same remote is only logged and reported as
        // MULTI_SESSION_NAT; its input stays where it is.
        for (auto& [key, other] : m_sessions) {
            if (other == owner || !claims(other)) continue;
            HXLOG_ERROR("multi session nat, session id:%s update nat session, dest:%s, dest session:%p",
                        key.c_str(), text.c_str(), static_cast<void*>(other.get()));
            EventUpLoad::instance()->uploadMessage(0, "MULTI_SESSION_NAT", text);
        }
        return true;
    }
    // false when no session claims the remote, leaving the asker's input unchanged.
    return false;
}

// Produces {"relayInfo":[...]} with one string per address, in the set's sorted order.
std::string HotspotManager::buildRelayServerInfo(const std::set<std::string>& addresses) {
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    writer.StartObject();
    writer.Key("relayInfo");
    writer.StartArray();
    for (const std::string& address : addresses)
        writer.String(address.c_str(), static_cast<rapidjson::SizeType>(address.size()));
    writer.EndArray();
    writer.EndObject();
    return std::string(text.GetString(), text.GetSize());
}

void HotspotManager::decodeRelayServer(const uint8_t* value, uint32_t magicCookie) {
    if (!value || m_stopped) return;
    // Only family byte 1 is decoded; any other value is logged and ignored.
    if (value[1] != 1) {
        HXLOG_DEBUG("Unsupported address family: %x", value[1]);
        return;
    }
    // The port is XORed with the cookie's high 16 bits; for example, with a cookie of 0xAAAA0000
    // and bytes 0xAA, 0xFA, the result is 0xAAFA ^ 0xAAAA = 0x0050, which is port 80.
    const uint16_t port = static_cast<uint16_t>(((value[2] << 8) | value[3]) ^ (magicCookie >> 16));
    // The four address bytes, read big-endian, are XORed with the whole cookie.
    const uint32_t ip = ((static_cast<uint32_t>(value[4]) << 24) | (static_cast<uint32_t>(value[5]) << 16) |
                         (static_cast<uint32_t>(value[6]) << 8) | value[7]) ^
                        magicCookie;
    const std::string address = boost::asio::ip::address_v4(ip).to_string();
    // A configured relay IP on a new port gets its own listener, up to kMaxDetectedRelayListeners
    // of them.
    if (m_relayServerIps.count(address)) {
        const std::string endpoint = address + ":" + std::to_string(port);
        // An already-started endpoint never gets a second listener; at most its idle-closed socket
        // is reopened.
        if (m_startedRelayServers.count(endpoint)) {
            // Its listener closed for idleness: the relay is in use again.
            auto listener = getUdpListener("udp-" + endpoint);
            if (listener && listener->reopenListen()) {
                HXLOG_INFO("Reopened relay server listener:%s:%d", address.c_str(), port);
                return;
            }
            HXLOG_DEBUG("Already started relay server:%s:%d", address.c_str(), port);
            return;
        }
        if (m_detectedRelayListeners >= kMaxDetectedRelayListeners) {
            HXLOG_DEBUG("relay server %s:%d not started, %u detected listeners already", address.c_str(),
                        port, m_detectedRelayListeners);
            return;
        }
        HXLOG_INFO("Decoded relay server Address:%s:%d", address.c_str(), port);
        // The counter and the started set are updated even when configUdpListener fails, so a
        // failing endpoint is not retried and still uses up one of the slots.
        ++m_detectedRelayListeners;
        configUdpListener(address, port, true);
        m_startedRelayServers.insert(endpoint);
        return;
    }
    // Unknown IPs are tracked by address alone, so other ports of a reported IP are not reported
    // again.
    if (m_unknownRelayServers.count(address)) {
        HXLOG_DEBUG("Already marked as unknown relay server:%s:%d", address.c_str(), port);
        return;
    }
    if (m_unknownRelayServers.size() >= kMaxUnknownRelayServers) {
        HXLOG_DEBUG("unknown relay server %s:%d not recorded, %zu known already", address.c_str(), port,
                    m_unknownRelayServers.size());
        return;
    }
    m_unknownRelayServers.insert(address);
    // Each upload carries the whole set so far, not just the new address, and stops growing once
    // kMaxUnknownRelayServers addresses are held.
    const std::string text = buildRelayServerInfo(m_unknownRelayServers);
    HXLOG_INFO("upload relay servers: %s", text.c_str());
    EventUpLoad::instance()->uploadMessage(0, "RELAY_SERVER_UPLOAD", text);
}

void HotspotManager::forgetUdpFlows(const std::vector<std::shared_ptr<Session>>& dropped) {
    // Every LAN source port ever seen would otherwise keep its entry, and
    // the entry its session's memory.
    std::erase_if(m_udpFlows, [&](const auto& entry) {
        const std::weak_ptr<Session>& flow = entry.second;
        if (flow.expired()) return true;
        return std::any_of(dropped.begin(), dropped.end(), [&](const std::shared_ptr<Session>& session) {
            // Owner-based equivalence: the weak pointer matches when it shares the control block
            // with the dropped session, without needing to lock it.
            return !flow.owner_before(session) && !session.owner_before(flow);
        });
    });
}

void HotspotManager::stopUdpListeners() {
    // The maps are emptied before any listener is stopped, so no lookup by key or index finds a
    // listener while it stops; clear() leaves the moved-from map in a known empty state.
    auto listeners = std::move(m_udpListeners);
    m_udpListeners.clear();
    m_udpListenerIndex.clear();
    m_udpFlows.clear();
    // Resetting the counter lets decodeRelayServer start detected relay listeners again after a
    // restart.
    m_detectedRelayListeners = 0;
    for (auto& [key, listener] : listeners) {
        if (listener) listener->stopListen();
    }
}

}  // namespace hxproxy
