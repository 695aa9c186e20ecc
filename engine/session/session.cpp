/*
 * Joins one input transport to output transports filed by divert type, carries data both ways, and
 * keeps per-address state that steers routing. Uploads enter through sendUdpToOutput (protocol
 * filter verdict, dispatcher deep check) or sendToOutput. Either way the address is recorded and
 * routeToOutput picks an output, creating keyed outputs on demand. Downloads enter through
 * sendToInput, which learns the divert for UDP replies, may hand the flow to another session
 * through the NAT callback, and feeds game detectors and ping-traffic matching before the input
 * sends. An idle deadline in timer ticks, refreshed by traffic, drives isTimeout. stop,
 * stopOutput, close and release tear down to different depths behind the m_closed flag, while
 * delayed dispatcher replies wait per slot for a re-arming timer that holds the session alive.
 */
#include "engine/session/session.h"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/packetText.h"
#include "engine/common/tickTock.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/game/custom/game_session_config_vo.h"
#include "engine/config/game/custom/hearth_stone_detection_manager_vo.h"
#include "engine/config/game/custom/hearth_stone_detection_vo.h"
#include "engine/config/game/delta_force/delta_force_detection_vo.h"
#include "engine/config/game/ping_traffic_matcher/ping_traffic_matcher_vo.h"
#include "engine/config/game/star_resonance/star_resonance_flow_vo.h"
#include "engine/config/game/tunnel_selector/tunnel_selector_e.h"
#include "engine/dispatcher/dispatcher.h"
#include "engine/dispatcher/outboundContext.h"
#include "engine/dispatcher/routingContext.h"
#include "engine/dns/dnsPollutionChecker.h"
#include "engine/dns/dnsResIpToDomain.h"
#include "engine/flow/pingTrafficSink.h"
#include "engine/log/nuvixLog.h"
#include "engine/management/sessionInfoManager.h"
#include "engine/protocol/protocolFilter.h"
#include "engine/session/inputTransportBase.h"
#include "engine/session/outputTransportBase.h"

namespace hxproxy {

namespace {

// Datagrams to this port skip the protocol filter and go straight to a keyed output when a factory
// is set. Replies from it are left out of ping-traffic download counting.
constexpr uint16_t kDnsPort = 53;

// Reads the process tick counter with a relaxed load; every deadline and window in this file is
// measured in these ticks.
uint64_t now() {
    return tickTockCounts.load(std::memory_order_relaxed);
}

// Zero disables session-info records: no record is added at construction and setSessionInfo pushes
// no per-session counts.
uint32_t sessionSize() {
    return Singleton<ClientConfigure>::instance()->m_sessionSize;
}

// "address:port" of a BSD socket address, for log lines only.
std::string peerText(const sockaddr_union& address) {
    // An unknown family leaves the text empty and the port zero, so the result is ":0".
    char text[INET6_ADDRSTRLEN] = {};
    uint16_t port = 0;
    if (address.sa.sa_family == kBsdAfInet) {
        inet_ntop(AF_INET, address.in.sin_addr, text, sizeof(text));
        port = ntohs(address.in.sin_port);
    } else if (address.sa.sa_family == kBsdAfInet6) {
        inet_ntop(AF_INET6, address.in6.sin6_addr, text, sizeof(text));
        port = ntohs(address.in6.sin6_port);
    }
    return std::string(text) + ":" + std::to_string(port);
}

// The peer as a UDP endpoint carrying `tag`; empty for another family.
std::shared_ptr<EndPointAdapter> peerEndpoint(const sockaddr_union& address, const std::string& tag) {
    // The address bytes are copied as they sit in the network-order sockaddr fields, while the
    // port is converted to host order for EndPointAdapter.
    if (address.sa.sa_family == kBsdAfInet) {
        boost::asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), address.in.sin_addr, bytes.size());
        return std::make_shared<EndPointAdapter>(boost::asio::ip::address_v4(bytes),
                                                 ntohs(address.in.sin_port), EndPointAdapter::kProtocolUdp,
                                                 tag, false, false);
    }
    if (address.sa.sa_family == kBsdAfInet6) {
        boost::asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), address.in6.sin6_addr, bytes.size());
        return std::make_shared<EndPointAdapter>(boost::asio::ip::address_v6(bytes),
                                                 ntohs(address.in6.sin6_port), EndPointAdapter::kProtocolUdp,
                                                 tag, false, false);
    }
    return {};
}

bool debugLogging() {
    // The level is parsed once per process; callers use this check to skip building strings that
    // only a debug line would print.
    static const int kDebugLevel = NuvixLog::parseLevel("DEBUG");
    return Singleton<NuvixLog>::instance()->getLevel() <= kDebugLevel;
}

// Milliseconds in the timer's 1/1024 s ticks.
int64_t millisecondsToTicks(int64_t ms) {
    // Scales by 1 + 3/128 for the 1024/1000 ratio, with integer division rounding down: 1000 ms
    // gives 1000 + 3000/128 = 1000 + 23 = 1023 ticks, and 100 ms gives 100 + 2 = 102.
    return ms + ms * 3 / 128;
}

// An echo answers with the datagram itself, which its sender may reuse once
// the call returns: the queued reply gets bytes of its own.
BufferPtr replyOf(const BufferPtr& reply, const BufferPtr& datagram) {
    // A distinct reply buffer is queued as it is; only a reply that is the datagram itself gets
    // copied, into a new buffer of exactly its size.
    if (reply != datagram) return reply;
    BufferPtr copy = newBuffer(static_cast<uint32_t>(datagram->size()));
    copy->write(datagram->c_data(), datagram->size());
    return copy;
}

}  // namespace

// Only the first key.length bytes enter the hash, so an IPv4 key hashes on its four address bytes
// alone.
size_t Session::AddressKeyHash::operator()(const AddressKey& key) const noexcept {
    // FNV-1a over the used bytes: cheap and spreads IPv4 host bytes well.
    uint64_t hash = 1469598103934665603ull;
    for (size_t i = 0; i < key.length; ++i) {
        hash ^= key.bytes[i];
        hash *= 1099511628211ull;
    }
    return static_cast<size_t>(hash);
}

Session::AddressKey Session::keyOf(const EndPointAdapter& endpoint) {
    AddressKey key;
    // Writes the most significant byte first, the order the sockaddr overload copies from
    // sin_addr. The two overloads agree for one address when getIpv4 holds the first octet in its
    // top byte. An endpoint of neither family leaves the key default-constructed.
    if (endpoint.addressV4()) {
        const uint32_t address = endpoint.getIpv4();
        key.length = 4;
        key.bytes[0] = static_cast<uint8_t>(address >> 24);
        key.bytes[1] = static_cast<uint8_t>(address >> 16);
        key.bytes[2] = static_cast<uint8_t>(address >> 8);
        key.bytes[3] = static_cast<uint8_t>(address);
    } else if (endpoint.addressV6()) {
        key.length = 16;
        key.bytes = endpoint.getIpv6();
    }
    return key;
}

Session::AddressKey Session::keyOf(const sockaddr_union& address) {
    AddressKey key;
    // Copies the raw network-order bytes, 4 for IPv4 and 16 for IPv6; another family leaves the
    // key default-constructed.
    if (address.sa.sa_family == kBsdAfInet) {
        key.length = 4;
        std::memcpy(key.bytes.data(), address.in.sin_addr, 4);
    } else if (address.sa.sa_family == kBsdAfInet6) {
        key.length = 16;
        std::memcpy(key.bytes.data(), address.in6.sin6_addr, 16);
    }
    return key;
}

Session::AddressState* Session::findAddress(const AddressKey& key) {
    // Acts as a one-entry cache, so consecutive packets for the same peer skip the table lookup.
    // The cached pointer stays usable because nothing in this file erases from m_addresses.
    if (!key.valid()) return nullptr;
    if (m_lastState && key == m_lastKey) return m_lastState;
    auto it = m_addresses.find(key);
    if (it == m_addresses.end()) return nullptr;
    m_lastKey = key;
    m_lastState = &it->second;
    return m_lastState;
}

// Reads the same cache but never updates it, so repeated misses here each cost a table lookup.
const Session::AddressState* Session::findAddress(const AddressKey& key) const {
    if (!key.valid()) return nullptr;
    if (m_lastState && key == m_lastKey) return m_lastState;
    auto it = m_addresses.find(key);
    return it == m_addresses.end() ? nullptr : &it->second;
}

// Finds or default-inserts the state for key and makes it the cached entry. Every caller in this
// file checks key.valid() before calling.
Session::AddressState& Session::addressState(const AddressKey& key) {
    if (AddressState* state = findAddress(key)) return *state;
    m_lastKey = key;
    m_lastState = &m_addresses[key];
    return *m_lastState;
}

// With no output there is no remote endpoint, and the game id comes from the client configuration.
// With one, the output is filed under the original divert type when set, else its own type, so
// keyed lookups find it.
Session::Session(IoContextPtr io, std::shared_ptr<InputTransportBase> input,
                 std::shared_ptr<OutputTransportBase> output, std::shared_ptr<void> context)
    : m_input(std::move(input)),
      m_io(std::move(io)),
      m_context(std::move(context)),
      m_pingTrafficSink(PingTrafficSink::installed()) {
    m_closed.store(false);
    // Every session starts with the default idle window, even a TCP one whose idleTimeout differs;
    // the first refreshDeadline applies the configured value.
    m_idleDeadline = now() + kDefaultIdleTicks;
    if (output) {
        m_output = std::move(output);
        m_remoteEndpoint.emplace(m_output->getRemoteEndpoint());
        const EndPointAdapter& remote = *m_remoteEndpoint;
        if (!remote.m_originalEndPointType.empty()) {
            HXLOG_DEBUG("session create, divert type:%s, original divert type:%s, this:%p",
                        remote.m_endPointType.c_str(), remote.m_originalEndPointType.c_str(),
                        static_cast<void*>(this));
            m_outputs[remote.m_originalEndPointType] = m_output;
        } else {
            m_outputs[remote.m_endPointType] = m_output;
        }
        if (sessionSize() != 0) {
            const std::string dest = remote.toString();
            HXLOG_DEBUG("session creating, dns:%s, dest:%s, divert type:%s, this:%p",
                        remote.m_dnsQueryName.c_str(), dest.c_str(), remote.m_endPointType.c_str(),
                        static_cast<void*>(this));
            m_sessionInfo = Singleton<SessionInfoManager>::instance()->addSession(
                remote.m_endPointType, remote.getAddressString(), remote.getPort(), remote.getProtocol(),
                remote.m_dnsQueryName);
        }
        m_gameId = remote.getGameId();
        ConfigManagerAgg* registry = Singleton<ConfigManagerAgg>::instance();
        if (auto hearthStone = registry->getHearthStoneDetectionManagerVo(m_gameId)) {
            m_hearthStone = hearthStone->createHearthStoneDetectionVo(remote.getPort());
        }
        m_sessionConfig = registry->getGameSessionConfigVO(m_gameId);
        // Traffic on "local" outputs is kept out of the speed totals in SessionInfoManager.
        m_countsSpeed = remote.m_endPointType != "local";
        // ICMP flows never extend their deadline on upload; see routeToOutput.
        m_isIcmp = remote.getProtocol() == EndPointAdapter::kProtocolIcmp;
    } else {
        m_gameId = Singleton<ClientConfigure>::instance()->m_gameId;
    }
    m_creationTick = now();
    // Divert learning applies only to UDP flows; any other protocol, or no output at all, starts
    // with learning finished.
    m_learningFinished =
        !m_remoteEndpoint || m_remoteEndpoint->getProtocol() != EndPointAdapter::kProtocolUdp;
}

Session::~Session() = default;

// ---------------------------------------------------------------------------
// Data paths

size_t Session::sendToInput(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>& peer,
                            const std::string& outputKey) {
    // Handles the download path, where the order matters. Game detectors see the raw reply first.
    // Divert learning and the NAT hand-over check run before the input is read, since the
    // hand-over may replace it. Deadline and counters follow, and the input sends last. Any
    // exception stops the session and reports zero bytes accepted.
    if (!m_input) {
        HXLOG_ERROR("input client is nullptr, can not send to input object");
        return 0;
    }
    if (!buffer) return 0;
    size_t accepted = 0;
    try {
        if (m_hearthStone) {
            // Held: the close match may end the session.
            std::shared_ptr<HearthStoneDetectionVo> hearthStone = m_hearthStone;
            hearthStone->isGameStartMatch(buffer);
            hearthStone->isGameMatch(buffer);
            checkHearthStoneClose(buffer);
        }
        learnUdpDivert(peer, outputKey);
        checkNatUpdate(peer, outputKey);
        refreshDeadline();
        // Received totals count the whole datagram even if the input takes less; the speed total
        // below uses what the input accepted.
        m_recvBytes += static_cast<uint32_t>(buffer->size());
        m_recvPackets += 1;
        if (countsPingTraffic()) {
            matchPingTrafficDownload(static_cast<uint32_t>(buffer->size()), peer);
        }
        checkDeltaForceClose(buffer);
        if (m_starResonance) m_starResonance->sendMsg(buffer);
        // The NAT hand-over above may have swapped the input, and the input
        // may end the session while it sends: hold it for the call.
        std::shared_ptr<InputTransportBase> input = m_input;
        if (!input) {
            HXLOG_ERROR("input client is nullptr, can not send to input object");
            return 0;
        }
        accepted = input->send(buffer, peer);
    } catch (const std::exception& error) {
        failed(error);
        return 0;
    }
    // Speed totals skip local outputs and sends in which the input took nothing.
    if (accepted != 0 && m_countsSpeed) {
        Singleton<SessionInfoManager>::instance()->addSpeedBytes(static_cast<uint32_t>(accepted),
                                                                 SessionInfoManager::kReceive);
    }
    return accepted;
}

size_t Session::sendToOutput(const BufferPtr& buffer, const EndPointPtr& remote) {
    // Handles uploads to a known output. The address is recorded as sent-to before routing, so
    // replies from it pass checkNatUpdate without a hand-over. A failed ping-traffic match stops
    // the session, but the bytes already sent are still counted and returned.
    if (!m_output) {
        HXLOG_ERROR("output client is nullptr, can not send");
        return 0;
    }
    if (!buffer) return 0;
    size_t sent = 0;
    const size_t size = buffer->size();
    try {
        if (remote) recordRemoteAddress(remote);
        sent = routeToOutput(buffer, remote);
    } catch (const std::exception& error) {
        failed(error);
        return 0;
    }
    if (sent != 0) {
        if (countsPingTraffic()) {
            try {
                matchPingTrafficUpload(static_cast<uint32_t>(size), remote);
            } catch (const std::exception& error) {
                failed(error);
            }
        }
        // Send totals count the full buffer size, while the speed total uses the byte count the
        // output reported.
        m_sendBytes += static_cast<uint32_t>(size);
        m_sendPackets += 1;
        if (m_countsSpeed) {
            Singleton<SessionInfoManager>::instance()->addSpeedBytes(static_cast<uint32_t>(sent),
                                                                     SessionInfoManager::kSend);
        }
    }
    return sent;
}

size_t Session::sendUdpToOutput(const BufferPtr& buffer, const EndPointPtr& remote) {
    // Returns 0 when the session is closed, when the dispatcher consumes or ends the datagram, or
    // when no input is left. Otherwise the input's uploadUdpMessage decides the result.
    if (isClosed()) return 0;
    // The protocol filter runs once per non-DNS destination address: after the first datagram, the
    // stored verdict, even an empty one, stops further matching.
    if (remote && remote->getProtocol() == EndPointAdapter::kProtocolUdp && remote->getPort() != kDnsPort) {
        const AddressKey key = keyOf(*remote);
        AddressState* known = findAddress(key);
        if (key.valid() && !(known && known->hasVerdict)) {
            ProtocolFilter* filter = Singleton<ProtocolFilter>::instance();
            const std::string name = filter->match(buffer, EndPointAdapter::kProtocolUdp);
            std::string tag;
            if (!name.empty()) {
                tag = filter->getAction(name);
                if (!tag.empty()) {
                    const std::string text = remote->toString();
                    HXLOG_DEBUG("udp remote:%s, protocol filter:%s, action:%s", text.c_str(), name.c_str(),
                                tag.c_str());
                    remote->setEndPointType(tag);
                }
                // Set for any recognised protocol, with or without an action; setSessionInfo then
                // adds this session to the global totals.
                m_protocolFilterHit = true;
            }
            AddressState& state = addressState(key);
            // An empty verdict records that no action applies, so routeToOutput falls through to
            // divert learning or the primary output.
            state.verdict = std::move(tag);
            state.hasVerdict = true;
        }
    }
    // The deep check runs first, and true means the datagram was answered, dropped or ended.
    // dispatchAgain then runs a second dispatch and returns false on an end step.
    if (m_dispatcher && remote) {
        try {
            const std::string domain =
                Singleton<DnsResIpToDomain>::instance()->getDomain(remote->getAddressString());
            if (deepCheck(buffer, remote, domain)) return 0;
            if (!dispatchAgain(buffer, remote, domain)) return 0;
        } catch (const std::exception& error) {
            failed(error);
            return 0;
        }
    }
    if (!m_input) {
        const std::string text = remote ? remote->toString() : std::string();
        HXLOG_INFO("input client is nullptr, remote:%s, buffer size:%d, this:%p", text.c_str(),
                   buffer ? static_cast<int>(buffer->size()) : 0, static_cast<void*>(this));
        return 0;
    }
    // Keeps the input alive should the call hand it to another session.
    std::shared_ptr<InputTransportBase> input = m_input;
    return input->uploadUdpMessage(buffer, remote);
}

size_t Session::routeToOutput(const BufferPtr& buffer, const EndPointPtr& remote) {
    size_t sent = 0;
    bool routed = false;
    if (remote) {
        if (remote->getPort() == kDnsPort && m_createOutput) {
            sent = sendToKeyedOutput(buffer, remote);
            routed = true;
        } else {
            const AddressKey key = keyOf(*remote);
            const AddressState* state = findAddress(key);
            if (state && state->hasVerdict && !state->verdict.empty()) {
                remote->setEndPointType(state->verdict);
                sent = sendToKeyedOutput(buffer, remote);
                routed = true;
            } else if (remote->getProtocol() == EndPointAdapter::kProtocolUdp && m_divertQuery) {
                if (!state || !state->hasLearned) {
                    remote->setEndPointType(
                        m_divertQuery(placeholderSource(remote->isIpv6()), remote, remote->getGameId()));
                } else if (state->learned != remote->m_endPointType) {
                    remote->setEndPointType(state->learned);
                }
                sent = sendToKeyedOutput(buffer, remote);
                routed = true;
            }
        }
    }
    if (!routed) {
        // Held for the call: an output may close the session while it sends.
        std::shared_ptr<OutputTransportBase> output = m_output;
        if (!output) return 0;
        // The meter sees what the output took: a refused part comes again.
        std::shared_ptr<StarResonanceFlowVO> mirror = m_starResonance;
        BufferPtr mirrorCopy = mirror ? mirror->copyForMirror(buffer) : nullptr;
        sent = output->send(buffer, remote);
        if (mirrorCopy) mirror->sendCopy(std::move(mirrorCopy), sent);
    }
    // Only traffic that actually left extends the idle deadline, and never for ICMP flows or once
    // the session is closed.
    if (sent != 0 && m_output && !m_isIcmp && !isClosed()) refreshDeadline();
    // Requests that left for names that may be polluted are watched for an
    // answer; a refused one comes back here when it is offered again.
    if (sent != 0 && remote) {
        // The recorded callback holds the session, so the checker can ask it later whether a tag
        // is connected.
        auto* checker = DnsPollutionChecker::instance();
        if (checker->isCheckDnsRequest(remote))
            checker->recordDnsRequest(
                remote->getDomain(), remote,
                [self = shared_from_this()](const std::string& tag) { return self->isRemoteConnected(tag); });
    }
    return sent;
}

// Looks up the endpoint's current type, which routeToOutput may just have set. A missing entry is
// created through createOutput and looked up again; failed creation returns 0.
size_t Session::sendToKeyedOutput(const BufferPtr& buffer, const EndPointPtr& remote) {
    auto it = m_outputs.find(remote->m_endPointType);
    if (it == m_outputs.end()) {
        if (!createOutput(remote)) return 0;
        it = m_outputs.find(remote->m_endPointType);
    }
    // A copy: the send may stop the output and drop it from the table.
    std::shared_ptr<OutputTransportBase> output = it->second;
    return output->send(buffer, remote);
}

// Builds an output for the endpoint's current type through m_createOutput and files it under that
// type. A null result makes the send report 0.
bool Session::createOutput(const EndPointPtr& remote) {
    // An empty callback throws std::bad_function_call: the data path stops
    // the session, as for any other failure to send.
    std::shared_ptr<OutputTransportBase> output = m_createOutput(remote);
    const std::string& tag = remote->m_endPointType;
    if (!output) {
        HXLOG_ERROR("session create udp session type:%s failed", tag.c_str());
        return false;
    }
    // shared_from_this requires this session to be owned by a shared_ptr when an output is
    // created.
    output->setSession(shared_from_this());
    m_outputs[tag] = std::move(output);
    const std::string text = remote->toString();
    HXLOG_DEBUG("session create udp session type:%s, remote:%s, this:%p", tag.c_str(), text.c_str(),
                static_cast<void*>(this));
    return true;
}

void Session::recordRemoteAddress(const EndPointPtr& remote) {
    // Only sessions with a pending NAT hand-over callback track sent-to addresses; each address is
    // marked and logged once.
    if (!m_updateSession) return;
    const AddressKey key = keyOf(*remote);
    if (!key.valid()) return;
    AddressState& state = addressState(key);
    if (state.sentTo) return;
    state.sentTo = true;
    const std::string text = remote->toString();
    HXLOG_DEBUG("update remote address:%s, this:%p", text.c_str(), static_cast<void*>(this));
}

void Session::learnUdpDivert(const std::shared_ptr<sockaddr_union>& peer, const std::string& outputKey) {
    // Within the learning window, the first reply from an address sets its learned divert to the
    // output it came through. A later reply through another output replaces it only if the divert
    // query, asked with a placeholder source, now answers that output. Example: learned "local",
    // reply via "tunnel": an answer of "tunnel" relearns, an answer of "local" keeps it.
    if (m_learningFinished || !m_divertQuery || outputKey.empty()) return;
    // Replies only teach within the window: a path change seen later is
    // the routing's business, not the flow's first impression.
    if (now() - m_creationTick > kDivertLearningTicks) {
        m_learningFinished = true;
        return;
    }
    if (!peer) return;
    const AddressKey key = keyOf(*peer);
    if (!key.valid()) return;
    AddressState& state = addressState(key);
    if (!state.hasLearned) {
        state.learned = outputKey;
        state.hasLearned = true;
        const std::string text = peerText(*peer);
        HXLOG_DEBUG("udp ip %s update divert to:%s, %p", text.c_str(), outputKey.c_str(),
                    static_cast<void*>(this));
        return;
    }
    if (state.learned == outputKey) return;
    const EndPointPtr endpoint = peerEndpoint(*peer, "tunnel");
    const std::string answer =
        m_divertQuery(placeholderSource(peer->sa.sa_family == kBsdAfInet6), endpoint, endpoint->getGameId());
    if (answer != outputKey) return;
    // Elements of the table stay put, whatever the callback did to it.
    state.learned = outputKey;
    const std::string text = endpoint->toString();
    HXLOG_DEBUG("udp ip %s end update divert to:%s, %p", text.c_str(), answer.c_str(),
                static_cast<void*>(this));
}

void Session::checkNatUpdate(const std::shared_ptr<sockaddr_union>& peer, const std::string& outputKey) {
    // A reply from an address this session never sent to is offered to the update callback
    // together with the session. If the callback declines, it is put back unless it installed a
    // replacement. If it accepts, the divert for the peer is learned and the callback is cleared,
    // so no further hand-over happens.
    if (!peer || !m_updateSession) return;
    const AddressKey key = keyOf(*peer);
    if (!key.valid()) return;
    const AddressState* state = findAddress(key);
    if (state && state->sentTo) return;
    const EndPointPtr endpoint = peerEndpoint(*peer, outputKey);
    const std::string text = endpoint->getAddressString();
    HXLOG_DEBUG("update session callback:%s, this:%p", text.c_str(), static_cast<void*>(this));
    // Moved out while it runs (it works on this session), without copying
    // its captures for every stranger that answers.
    std::shared_ptr<Session> self = shared_from_this();
    UpdateSessionCallback callback = std::move(m_updateSession);
    // A moved-from std::function has an unspecified state; setting it empty lets the check below
    // tell a replacement installed by the callback from none.
    m_updateSession = nullptr;
    const bool handedOver = callback(endpoint, self);
    if (!handedOver) {
        if (!m_updateSession) m_updateSession = std::move(callback);
        return;
    }
    learnUdpDivert(peer, outputKey);
    m_updateSession = nullptr;
}

// True for an address this session sent to that has not yet taught a divert by a reply.
bool Session::needsNatUpdate(const EndPointPtr& remote) const {
    if (!remote) return false;
    const AddressKey key = keyOf(*remote);
    const AddressState* state = findAddress(key);
    return state && state->sentTo && !state->hasLearned;
}

// Drops only this reference; the input is neither shut down nor closed here.
void Session::releaseInput() {
    m_input.reset();
}

// ---------------------------------------------------------------------------
// Notifications between the transports

void Session::notifyOutputConnected() {
    // Each notifier copies the transport pointer for the call, since the callee may clear the
    // session's reference, and stops the session on an exception. Only this one is skipped once
    // the session is closed.
    if (isClosed() || !m_input) return;
    try {
        std::shared_ptr<InputTransportBase> input = m_input;
        input->onOutputConnected();
    } catch (const std::exception& error) {
        failed(error);
    }
}

void Session::notifyOutputSent(size_t bytes, const BufferPtr& buffer) {
    if (!m_input) return;
    try {
        std::shared_ptr<InputTransportBase> input = m_input;
        input->onOutputSent(bytes, buffer);
    } catch (const std::exception& error) {
        failed(error);
    }
}

void Session::notifyInputSent(size_t bytes, BufferPtr buffer) {
    if (!m_output) return;
    try {
        std::shared_ptr<OutputTransportBase> output = m_output;
        output->onInputSent(bytes, std::move(buffer));
    } catch (const std::exception& error) {
        failed(error);
    }
}

void Session::sendOutputData(BufferPtr buffer) {
    if (!m_output) return;
    try {
        std::shared_ptr<OutputTransportBase> output = m_output;
        output->asyncReadMessage(std::move(buffer));
    } catch (const std::exception& error) {
        failed(error);
    }
}

void Session::switchBasicFlow(bool basic) {
    // Only the outputs still filed move: one that was stopped is over, and
    // moved it would announce its old flow to the relay again.
    if (isClosed()) return;
    // The constructor files the primary output here, so it is covered; an output filed under
    // several keys is switched only once.
    std::vector<std::shared_ptr<OutputTransportBase>> moving;
    moving.reserve(m_outputs.size());
    for (const auto& [key, output] : m_outputs) {
        if (output && std::find(moving.begin(), moving.end(), output) == moving.end())
            moving.push_back(output);
    }
    for (const auto& output : moving) output->switchBasicFlow(basic);
}

// ---------------------------------------------------------------------------
// State

EndPointAdapter Session::getRemoteEndpoint() const {
    // Prefers the live output's endpoint. Once the output is gone it returns the copy taken at
    // construction, and it throws for a session that never had one.
    if (m_output) return m_output->getRemoteEndpoint();
    if (m_remoteEndpoint) return *m_remoteEndpoint;
    throw std::logic_error("session without an output has no remote endpoint");
}

std::string Session::getOutTag() const {
    return m_input ? m_input->getOutTag() : std::string();
}

// Only TCP flows with a game session config use its TCP timeout; all others use kDefaultIdleTicks.
uint64_t Session::idleTimeout() const {
    if (m_remoteEndpoint && m_remoteEndpoint->getProtocol() == EndPointAdapter::kProtocolTcp &&
        m_sessionConfig) {
        return m_sessionConfig->getTcpTimeout();
    }
    return kDefaultIdleTicks;
}

// Also passes the same tick to the m_deltaForce detector as its latest activity.
void Session::refreshDeadline() {
    if (isClosed()) return;
    const uint64_t tick = now();
    m_idleDeadline = tick + idleTimeout();
    if (m_deltaForce) m_deltaForce->updateCloseInfo(tick);
}

// Without an output, only a closed session counts as timed out. Non-TCP flows, and TCP flows whose
// config enables the TCP timeout, time out once the deadline is behind tick; other TCP flows only
// when closed. The detector gets a check without a packet on each call.
bool Session::isTimeout(uint64_t tick) {
    if (!m_output) return isClosed();
    checkDeltaForceClose({});
    const bool tcp = m_remoteEndpoint && m_remoteEndpoint->getProtocol() == EndPointAdapter::kProtocolTcp;
    if (!tcp || (m_sessionConfig && m_sessionConfig->isEnableTcpTimeout())) return m_idleDeadline < tick;
    return isClosed();
}

int Session::outputHandle() const {
    return m_output ? m_output->getNativeHandle() : 0;
}

// Any failure on a data or notify path stops the whole session; the output handle is read first
// for the log line.
void Session::failed(const std::exception& error) {
    const int handle = outputHandle();
    stop();
    HXLOG_DEBUG("Session:%u send message failed:%s", static_cast<unsigned>(handle), error.what());
}

// Lazily builds one any-address, port-0 UDP endpoint tagged "tunnel" per family and reuses it as
// the source argument of the divert query.
const Session::EndPointPtr& Session::placeholderSource(bool ipv6) {
    EndPointPtr& placeholder = ipv6 ? m_placeholderV6 : m_placeholderV4;
    if (!placeholder) {
        placeholder =
            ipv6 ? std::make_shared<EndPointAdapter>(boost::asio::ip::address_v6(), 0,
                                                     EndPointAdapter::kProtocolUdp, "tunnel", false, false)
                 : std::make_shared<EndPointAdapter>(boost::asio::ip::address_v4(), 0,
                                                     EndPointAdapter::kProtocolUdp, "tunnel", false, false);
    }
    return placeholder;
}

// The closed flag is set first: a transport that stops the session again
// from inside cancel or shutdown finds it stopped.
bool Session::stopTransports() {
    // Returns true when the session was already closed, false when this call closed it.
    if (m_closed.exchange(true)) return true;
    setSessionInfo();
    // The deadline becomes a grace window, after which isTimeout reports a non-TCP flow, or a TCP
    // flow with timeout enabled, as timed out.
    m_idleDeadline = now() + kStopGraceTicks;
    // Transports stay referenced; a throwing one must not keep the session
    // from reaching its stopped state.
    try {
        if (m_output) m_output->cancel();
    } catch (const std::exception& error) {
        HXLOG_ERROR("Session output cancel failed:%s", error.what());
    }
    // m_output is normally filed here too and was cancelled above, so it is skipped and cancelled
    // only once.
    for (auto& [key, output] : m_outputs) {
        if (output == m_output) continue;
        try {
            output->cancel();
        } catch (const std::exception& error) {
            HXLOG_ERROR("Session output cancel failed:%s", error.what());
        }
    }
    try {
        if (m_input) m_input->shutdown();
    } catch (const std::exception& error) {
        HXLOG_ERROR("Session input close failed:%s", error.what());
    }
    // Dropping the io context reference stops new timers: delayResponse and closeByGameMatch both
    // check m_io first.
    m_io.reset();
    return false;
}

bool Session::stop() {
    // Beyond stopTransports, drops the m_hearthStone detector and the ping counters; the
    // transports stay referenced.
    if (isClosed()) return true;
    const bool wasClosed = stopTransports();
    m_hearthStone.reset();
    m_pingTrafficCounts.clear();
    return wasClosed;
}

// Removes and cancels one keyed output, and stops the whole session when the table ends up empty
// or already was. An unknown key with other outputs left does nothing.
void Session::stopOutput(const std::string& key) {
    if (isClosed()) return;
    if (!m_outputs.empty()) {
        auto it = m_outputs.find(key);
        if (it != m_outputs.end()) {
            // Moved out and erased before the cancel, so a cancel that re-enters the session finds
            // the table already updated.
            std::shared_ptr<OutputTransportBase> output = std::move(it->second);
            m_outputs.erase(it);
            try {
                output->cancel();
            } catch (const std::exception& error) {
                HXLOG_ERROR("Session output cancel failed:%s", error.what());
            }
        }
        if (!m_outputs.empty()) return;
    }
    stopTransports();
}

// Counts are pushed first, then the transports are moved out of the session so later calls see
// none, and each is closed rather than cancelled. Returns true only when the session was already
// closed.
bool Session::close() {
    if (m_closed.load()) return true;
    setSessionInfo();
    m_closed.store(true);
    std::shared_ptr<InputTransportBase> input = std::move(m_input);
    std::shared_ptr<OutputTransportBase> output = std::move(m_output);
    auto outputs = std::move(m_outputs);
    // A moved-from map has unspecified contents; clearing leaves the table reliably empty.
    m_outputs.clear();
    try {
        if (input) input->close();
    } catch (const std::exception& error) {
        HXLOG_ERROR("Session input close failed:%s", error.what());
    }
    try {
        if (output) output->close();
    } catch (const std::exception& error) {
        HXLOG_ERROR("Session output close failed:%s", error.what());
    }
    for (auto& [key, keyed] : outputs) {
        if (keyed == output) continue;
        try {
            keyed->close();
        } catch (const std::exception& error) {
            HXLOG_ERROR("Session output map close failed:%s", error.what());
        }
    }
    m_pingTrafficCounts.clear();
    dropStarResonanceFlow();
    m_io.reset();
    return false;
}

// Dismantles transports, dispatcher, response timers, ping matcher and the star-resonance flow,
// and returns whether the session was already marked closed. Unlike close and stop, it pushes no
// session info.
bool Session::release() {
    const std::shared_ptr<OutputTransportBase> first = m_output;
    if (m_input) {
        try {
            m_input->shutdown();
            m_input.reset();
        } catch (const std::exception& error) {
            HXLOG_ERROR("Session input close failed:%s", error.what());
        }
    }
    if (m_output) {
        try {
            m_output->close();
            m_output.reset();
        } catch (const std::exception& error) {
            HXLOG_ERROR("Session output close failed:%s", error.what());
        }
    }
    try {
        for (auto& [key, output] : m_outputs) {
            // The primary output was closed above, and m_output may be reset by now, so the copy
            // taken on entry keeps it from being closed twice.
            if (output != first) output->close();
        }
        m_outputs.clear();
    } catch (const std::exception& error) {
        HXLOG_ERROR("Session output map close failed:%s", error.what());
    }
    m_dispatcher.reset();
    m_routingPacketCount = 0;
    // Cancelling marks each timer stopped, so a handler already queued for it returns without
    // delivering.
    for (ResponseSlot* slot : {&m_response, &m_areaResponse}) {
        cancelTimer(slot->timer);
        slot->queue.clear();
        slot->waiting = false;
    }
    m_pingTrafficCounts.clear();
    m_pingMatcher.reset();
    dropStarResonanceFlow();
    m_io.reset();
    return m_closed.exchange(true);
}

// The per-session record is held weakly, so counts are pushed only while the manager still has it.
// Global totals are added only for sessions that hit the protocol filter or whose remote domain is
// "BT".
void Session::setSessionInfo() {
    if (m_output && sessionSize() != 0) {
        const EndPointAdapter remote = m_output->getRemoteEndpoint();
        const std::string address = remote.getAddressString();
        HXLOG_DEBUG(
            "setSessionInfo:%p type:%s, remote:%s:%d, recvBytes:%d, sendBytes:%d, recvCount:%d, sendCount:%d",
            static_cast<void*>(this), remote.m_endPointType.c_str(), address.c_str(), remote.getPort(),
            m_recvBytes, m_sendBytes, m_recvPackets, m_sendPackets);
        if (std::shared_ptr<SessionInfo> record = m_sessionInfo.lock()) {
            record->addCounts(m_recvBytes, m_sendBytes, m_recvPackets, m_sendPackets);
            Singleton<SessionInfoManager>::instance()->pushSessionMessage(record);
        }
    }
    const bool bt = m_output && m_output->getRemoteEndpoint().getDomain() == "BT";
    if (m_protocolFilterHit || bt) {
        Singleton<SessionInfoManager>::instance()->addTotalCounts(m_recvBytes, m_sendBytes, m_recvPackets,
                                                                  m_sendPackets);
    }
}

void Session::printStats() const {
    HXLOG_TRACE("Session:%u stat receive bytes:%u, send bytes:%u, recv pkg:%u, send pkg:%u",
                static_cast<unsigned>(outputHandle()), m_recvBytes, m_sendBytes, m_recvPackets,
                m_sendPackets);
}

// ---------------------------------------------------------------------------
// Deep check and delayed responses

bool Session::deepCheck(const BufferPtr& buffer, const EndPointPtr& remote, const std::string& domain) {
    // The count grows on every dispatch, so a datagram that deepCheck leaves to dispatchAgain uses
    // two numbers: the first such datagram dispatches as 1 then 2, the next as 3 then 4. True
    // means the datagram is consumed.
    ++m_routingPacketCount;
    auto routing = dispatcher::CreateRoutingContext(remote, domain, buffer, m_routingPacketCount);
    auto outbound = std::make_shared<dispatcher::OutboundContext>(buffer);
    if (!routing) return false;
    // Held: the dispatcher may be dropped by a release it causes.
    std::shared_ptr<dispatcher::Dispatcher> checker = m_dispatcher;
    checker->Dispatch(routing, outbound);
    const uint32_t flags = outbound->nextStep;
    // With no step set, the datagram goes on to dispatchAgain; a pass step is only logged and
    // falls through to the checks below.
    if (flags == 0) return false;
    const std::string text = debugLogging() ? remote->toString() : std::string();
    if (flags & dispatcher::OutboundContext::kPass) HXLOG_DEBUG("deep check pass session %s", text.c_str());
    if (flags & dispatcher::OutboundContext::kEnd) {
        HXLOG_DEBUG("deep check end session %s", text.c_str());
        return true;
    }
    // Delays below 1 ms become 1; the value matters only when it is the first reply of its slot.
    const int32_t delay = std::max<int32_t>(1, outbound->delay);
    if (flags & dispatcher::OutboundContext::kResponse) {
        HXLOG_DEBUG("deep check response %s", text.c_str());
        if (!outbound->packet) {
            // Nothing to answer with: the datagram is consumed all the same.
            HXLOG_ERROR("deep check response without buffer, drop %s", remote->toString().c_str());
            return true;
        }
        delayResponse(replyOf(outbound->packet, buffer), delay, remote, &Session::m_response);
        return true;
    }
    if (flags & dispatcher::OutboundContext::kAreaResponse) {
        HXLOG_DEBUG("deep check cod area response %s", text.c_str());
        if (!outbound->packet) {
            HXLOG_ERROR("cod area response new buffer error");
            // Unlike the plain response, an area response without a packet lets the datagram
            // continue.
            return false;
        }
        delayResponse(replyOf(outbound->packet, buffer), delay, remote, &Session::m_areaResponse);
        return true;
    }
    return false;
}

bool Session::dispatchAgain(const BufferPtr& buffer, const EndPointPtr& remote, const std::string& domain) {
    ++m_routingPacketCount;
    auto routing = dispatcher::CreateRoutingContext(remote, domain, buffer, m_routingPacketCount);
    auto outbound = std::make_shared<dispatcher::OutboundContext>(buffer);
    if (!routing) return false;
    std::shared_ptr<dispatcher::Dispatcher> checker = m_dispatcher;
    if (!checker) return false;
    checker->Dispatch(routing, outbound);
    if (outbound->nextStep & dispatcher::OutboundContext::kEnd) {
        const std::string text = remote->toString();
        HXLOG_DEBUG("deep check end session %s", text.c_str());
        return false;
    }
    return true;
}

// The timer and its period are set by the first reply of a slot, and later delays for that slot
// are ignored: a first delay of 100 ms fixes 102 ticks for all that follow. While a wait is
// pending, or after m_io was dropped, replies only queue.
void Session::delayResponse(BufferPtr reply, int32_t delayMs, const EndPointPtr& remote,
                            ResponseSlot Session::*slot) {
    // The program addressed this peer even though nothing was sent to it: its
    // reply must not look like a stranger's to the NAT hand-over.
    recordRemoteAddress(remote);
    ResponseSlot& responses = this->*slot;
    responses.queue.emplace_back(std::move(reply), remote->toSockaddrUnion());
    if (responses.waiting || !m_io) return;
    if (!responses.timer) {
        responses.timer = std::make_shared<AsioTimer>(*m_io);
        responses.periodTicks = millisecondsToTicks(delayMs);
    }
    armResponseTimer(slot);
}

// The handler holds both the session and the timer, keeping them alive until it runs; a session
// not owned by a shared_ptr cannot arm one.
void Session::armResponseTimer(ResponseSlot Session::*slot) {
    ResponseSlot& responses = this->*slot;
    std::shared_ptr<Session> self = weak_from_this().lock();
    if (!self) {
        HXLOG_ERROR("session is not shared, can not start the response timer, this:%p",
                    static_cast<void*>(this));
        return;
    }
    std::shared_ptr<AsioTimer> timer = responses.timer;
    if (timer->isStopped()) return;
    responses.waiting = true;
    timer->async_wait(TimeType(responses.periodTicks),
                      [self = std::move(self), slot, timer](const boost::system::error_code& error) {
                          if (error) return;
                          self->onResponseTimer(slot, timer);
                      });
}

// Drains one slot when its timer fires. A timer that differs from the slot's current one is also
// rejected, so a handler of a replaced timer delivers nothing.
void Session::onResponseTimer(ResponseSlot Session::*slot, const std::shared_ptr<AsioTimer>& timer) {
    ResponseSlot& responses = this->*slot;
    // A handler queued before release cancelled its timer finds it stopped.
    if (timer->isStopped() || responses.timer != timer) return;
    responses.waiting = false;
    if (responses.queue.empty()) return;
    refreshDeadline();
    // Swapped out so replies queued during delivery wait for the next expiry instead of joining
    // this loop.
    ResponseQueue due;
    due.swap(responses.queue);
    for (auto& [reply, peer] : due) {
        if (debugLogging()) {
            const std::string text = peerText(*peer);
            const std::string bytes = hexText(reply);
            HXLOG_DEBUG("deep check response %s, buffer:%s", text.c_str(), bytes.c_str());
        }
        // Delivered through the normal download path, so counters, the NAT check and ping matching
        // see it like a real reply; the empty output key skips divert learning.
        sendToInput(reply, peer, std::string());
        // A delivery may have released the session.
        if (timer->isStopped()) return;
    }
    // Keeps the schedule while replies keep coming; the next expiry that
    // finds none lets the timer rest until the next reply.
    if (!responses.waiting) armResponseTimer(slot);
}

// Marks the timer stopped before cancelling it, because a handler already queued may still run
// without an error and only the flag turns it away; then drops the caller's reference.
void Session::cancelTimer(std::shared_ptr<AsioTimer>& timer) {
    if (!timer) return;
    timer->setStopped(true);
    timer->cancel();
    timer.reset();
}

// ---------------------------------------------------------------------------
// Game and latency hooks

void Session::setDeltaForceDetection(std::shared_ptr<DeltaForceDetectionVO> detection) {
    // The detector gets the io context to watch idleness and the current tick as its first
    // activity; a null detector simply clears the hook.
    m_deltaForce = std::move(detection);
    if (!m_deltaForce) return;
    m_deltaForce->watchIdle(m_io);
    m_deltaForce->updateCloseInfo(now());
}

// Ping traffic is counted only while a matcher is set and the installed sink accepts this game.
bool Session::countsPingTraffic() const {
    return m_pingMatcher && m_pingTrafficSink && m_pingTrafficSink->acceptsPingTraffic(m_gameId);
}

// A "local" flow reports the divert type it originally had, when one is recorded.
std::string Session::pingTrafficArea() const {
    const EndPointAdapter remote = m_output ? m_output->getRemoteEndpoint() : *m_remoteEndpoint;
    if (remote.m_endPointType == "local" && !remote.m_originalEndPointType.empty()) {
        return remote.m_originalEndPointType;
    }
    return remote.m_endPointType;
}

void Session::matchPingTrafficUpload(uint32_t bytes, const EndPointPtr& remote) {
    // Counts bytes per endpoint string; while the sink is detecting, counting continues but
    // matching is skipped. A passed remote gets the session's game id set on it directly.
    if (!countsPingTraffic() || !m_io || !m_remoteEndpoint) return;
    const EndPointPtr endpoint = remote ? remote : std::make_shared<EndPointAdapter>(getRemoteEndpoint());
    endpoint->setGameId(m_gameId);
    std::string area = pingTrafficArea();
    std::string key = endpoint->toString();
    auto* counts = pingTrafficCounts(key);
    if (!counts) return;
    counts->first += bytes;
    if (m_pingTrafficSink->isDetecting()) return;
    // Held: a match drops the session's reference.
    std::shared_ptr<PingTrafficMatcherVO> matcher = m_pingMatcher;
    if (matcher->matchUpload(endpoint, counts->first)) {
        onPingTrafficMatch(std::move(area), endpoint, key);
    }
}

void Session::matchPingTrafficDownload(uint32_t bytes, const std::shared_ptr<sockaddr_union>& peer) {
    if (!countsPingTraffic() || !m_io || !m_remoteEndpoint) return;
    // Starts from a copy of the session's remote endpoint, so the counter key names the flow
    // itself unless a peer replaces its address.
    auto endpoint = std::make_shared<EndPointAdapter>(getRemoteEndpoint());
    endpoint->setGameId(m_gameId);
    if (peer) {
        const bool v4 = peer->sa.sa_family == kBsdAfInet;
        const uint16_t port = ntohs(v4 ? peer->in.sin_port : peer->in6.sin6_port);
        if (port == kDnsPort) return;
        // Only an IPv4 peer replaces the flow's destination; an IPv6 peer
        // keeps it.
        if (v4 && port != 0) {
            boost::asio::ip::address_v4::bytes_type address;
            std::memcpy(address.data(), peer->in.sin_addr, address.size());
            endpoint->m_addressV4 = std::make_shared<boost::asio::ip::address_v4>(address);
            endpoint->m_addressV6.reset();
            endpoint->m_addressType = EndPointAdapter::kAddressTypeV4;
            // The cached asio endpoints are reset so none of them keeps the old address or port.
            endpoint->m_udpEndpoint.reset();
            endpoint->m_tcpEndpoint.reset();
            endpoint->m_icmpEndpoint.reset();
            endpoint->setPort(port);
        }
    }
    std::string area = pingTrafficArea();
    std::string key = endpoint->toString();
    auto* counts = pingTrafficCounts(key);
    if (!counts) return;
    counts->second += bytes;
    if (m_pingTrafficSink->isDetecting()) return;
    std::shared_ptr<PingTrafficMatcherVO> matcher = m_pingMatcher;
    if (matcher->matchDownload(endpoint, counts->second)) {
        onPingTrafficMatch(std::move(area), endpoint, key);
    }
}

std::pair<uint32_t, uint32_t>* Session::pingTrafficCounts(const std::string& key) {
    // The pair holds upload bytes first and download bytes second. A new key starts at zero while
    // under the cap, and nullptr means this byte count is dropped.
    auto it = m_pingTrafficCounts.find(key);
    if (it != m_pingTrafficCounts.end()) return &it->second;
    // Peers are the far side's choice: a flow sprayed from many of them
    // stops counting new ones rather than growing without bound.
    if (m_pingTrafficCounts.size() >= kMaxPingTrafficEndpoints) return nullptr;
    return &m_pingTrafficCounts.emplace(key, std::make_pair(0u, 0u)).first->second;
}

// Reports the server address to the game's tunnel selector, then to the sink; the counters restart
// from zero only when the sink takes the match.
void Session::onPingTrafficMatch(std::string area, const EndPointPtr& endpoint, const std::string& key) {
    if (auto selector = Singleton<ConfigManagerAgg>::instance()->getTunnelSelectorE(m_gameId)) {
        selector->addGameServerIp(endpoint->getAddressString());
    }
    if (m_pingTrafficSink->onGameServerMatched(*m_io, std::move(area), endpoint)) {
        m_pingTrafficCounts[key] = {0, 0};
    }
    // A TCP flow is matched once.
    if (endpoint->getProtocol() == EndPointAdapter::kProtocolTcp) m_pingMatcher.reset();
}

void Session::checkHearthStoneClose(const BufferPtr& buffer) {
    // On a close match, any pending timed close is cancelled and the input is closed at once. stop
    // is posted to the io context, so it runs after the current send returns.
    if (!m_hearthStone || !m_hearthStone->isNeedClose(buffer)) return;
    cancelTimer(m_closeTimer);
    if (m_input) m_input->close();
    std::shared_ptr<Session> self = weak_from_this().lock();
    if (!self || !m_io) return;
    boost::asio::post(*m_io, [self] { self->stop(); });
}

void Session::closeByGameMatch(const std::string& rule) {
    // Arms a single timed close for a game session, refused while one is pending, when no rule is
    // given, or when the detector is not a game session. On expiry the input is closed and the
    // session stopped; the slot is cleared only if it still holds this timer.
    if (!m_hearthStone || !m_hearthStone->isGameSession() || m_closeTimer || rule.empty()) {
        HXLOG_DEBUG("close session match failed");
        return;
    }
    m_hearthStone->setCloseMatchRule(rule);
    std::shared_ptr<Session> self = weak_from_this().lock();
    if (!m_io || !self) return;
    auto timer = std::make_shared<AsioTimer>(*m_io);
    m_closeTimer = timer;
    timer->async_wait(TimeType(kCloseMatchTicks), [self, timer](const boost::system::error_code& error) {
        if (error || timer->isStopped()) return;
        if (self->m_closeTimer == timer) self->m_closeTimer.reset();
        try {
            if (self->m_input) self->m_input->close();
        } catch (const std::exception& failure) {
            HXLOG_ERROR("Session input close failed:%s", failure.what());
        }
        HXLOG_DEBUG("time out close session");
        self->stop();
    });
}

void Session::checkDeltaForceClose(const BufferPtr& buffer) {
    // The detector is dropped once it reports the game closed; later refreshDeadline and isTimeout
    // calls then skip it.
    if (m_deltaForce && m_deltaForce->isGameClose(buffer)) m_deltaForce.reset();
}

// Deinitialises the flow before dropping the reference, so a second call does nothing.
void Session::dropStarResonanceFlow() {
    if (!m_starResonance) return;
    m_starResonance->deinitial();
    m_starResonance.reset();
}

}  // namespace hxproxy
