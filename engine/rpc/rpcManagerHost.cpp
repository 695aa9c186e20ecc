// The RPC manager's sniffed TCP flows: the host a connection found in its
// first payload is typed by the game's DNS rules, resolved through the tunnel
// when it goes there, and the flow dispatched to the answer.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/common.h"
#include "engine/common/publicDns.h"
#include "engine/dispatcher/defaultDispatcher.h"
#include "engine/dns/dnsAnswer.h"
#include "engine/dns/dnsParser.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"
#include "engine/rpc/rpcManager.h"
#include "engine/rpc/rpcTags.h"
#include "engine/session/dnsUdp.h"
#include "engine/session/nfsSession.h"
#include "engine/session/outputTransportBase.h"

namespace hxproxy {

namespace asio = boost::asio;

namespace {

using rpctag::kBlockTag;
using rpctag::kLocalTag;
using rpctag::kTunnelTag;
// Flows whose application protocol equals this skip host typing and resolution and go straight to
// dispatch, with only the address exchange list applied.
constexpr char kBtProtocol[] = "BT";
using rpctag::kDnsPort;
// Process name given to the DNS endpoint that resolveHostThroughTunnel builds, with process id 0.
constexpr char kDnsProcessName[] = "svchost.exe";

// An unspecified IPv4 TCP endpoint that carries only a divert tag; checkIp gets it as the source,
// so the route look-up sees the tag and no real peer.
std::shared_ptr<EndPointAdapter> tagPlaceholder(const char* tag) {
    return std::make_shared<EndPointAdapter>(asio::ip::address_v4::any(), 0, EndPointAdapter::kProtocolTcp,
                                             tag, false, false);
}

// True only for dotted IPv4 text; IPv6 text or a name makes make_address_v4 report an error, and
// the result is false.
bool parseIpv4(const std::string& text, asio::ip::address_v4& address) {
    boost::system::error_code invalid;
    address = asio::ip::make_address_v4(text, invalid);
    return !invalid;
}

// The first IPv4 entry of the local DNS servers, else the public resolver.
std::string tunnelDnsServer() {
    // Entries that do not parse as IPv4, such as IPv6 addresses or names, are skipped; an empty
    // list or one with no IPv4 entry falls through to the public resolver.
    asio::ip::address_v4 address;
    for (const std::string& server : ClientConfigure::instance()->m_localDnsServers) {
        if (parseIpv4(server, address)) return server;
    }
    return getPublicDnsServer();
}

// Converts the configured milliseconds into ticks of 1/1024 s, widened before the multiply so
// large values do not wrap; 2000 ms gives 2000*1024/1000 = 2048 ticks.
int64_t timeoutTicks() {
    return static_cast<int64_t>(ClientConfigure::instance()->m_rpcDnsTimeoutMs) * 1024 / 1000;
}

}  // namespace

// One query through the tunnel for one flow's host; the first answer, or
// the time-out, decides the flow.
struct RpcManager::TunnelDnsQuery {
    // Key in m_tunnelDnsQueries, taken from ++m_nextTunnelDnsQuery, so the first query gets 1.
    uint64_t id = 0;
    std::string host;
    std::string appProtocol;
    // Held until the reply or the time-out moves it out; the move makes the flow dispatch at most
    // once.
    std::shared_ptr<RpcTcp> input;
    EndPointPtr destination;
    // The tunnel-tagged source that checkIp uses when the flow is re-typed after resolution.
    EndPointPtr placeholder;
    uint32_t gameId = 0;
    bool isGame = false;
    // messageId and questionName come from the query's own bytes; DnsAnswer::classify checks a
    // reply against them to spot one that answers another query.
    uint16_t messageId = 0;
    std::string questionName;
    std::shared_ptr<AsioTimer> timer;
    // Weak, so the query does not keep its session alive; sessionKey lets the posted removal erase
    // the table entry only while it still holds this same session.
    std::weak_ptr<Session> session;
    SessionKey sessionKey = 0;
    // Set once the query is decided or released; any later reply or time-out then does nothing.
    bool answered = false;
};

uint32_t RpcManager::cachedHostIp(const std::string& host) const {
    auto found = m_hostIps.find(host);
    return found == m_hostIps.end() ? 0 : found->second;
}

// A known host gets its new address in place but keeps its spot in m_hostOrder, so eviction
// follows first insertion, not the latest update. At 4096 entries the oldest is dropped before the
// new one is added, which keeps the count at 4096.
void RpcManager::cacheHostIp(const std::string& host, uint32_t address) {
    auto found = m_hostIps.find(host);
    if (found != m_hostIps.end()) {
        found->second = address;
        return;
    }
    while (m_hostIps.size() >= kMaxHostIps && !m_hostOrder.empty()) {
        m_hostIps.erase(m_hostOrder.front());
        m_hostOrder.pop_front();
    }
    m_hostIps.emplace(host, address);
    m_hostOrder.push_back(host);
}

// The result of startDispatchTcp is not used: only lockSession decides whether the flow lives. A
// connection that is already closed is left alone, and an exception thrown by the dispatch is
// logged, after which the flow is checked like any other.
void RpcManager::dispatchOrClose(const EndPointPtr& destination, const std::shared_ptr<RpcTcp>& input,
                                 const std::string& appProtocol, const std::string& host) {
    if (input->isClosed()) return;
    try {
        startDispatchTcp(destination, input, appProtocol, host);
    } catch (const std::exception& error) {
        HXLOG_ERROR("[tcp]: Create TCP session failed. code(%d) - %s", -1, error.what());
    }
    if (input->lockSession()) {
        // What the connection read while the host resolved goes first.
        input->flushRecvDataCache();
        return;
    }
    // Nothing else would ever end it: the peer would wait for good.
    input->shutdown();
}

// A null input is ignored. A manager that has been de-initialised, or a missing destination, shuts
// the connection, because no dispatch could follow.
void RpcManager::createTcpSessionCallback(const std::string& host, const std::string& appProtocol,
                                          const std::shared_ptr<RpcTcp>& input,
                                          const EndPointPtr& destination) {
    if (!input) return;
    if (!m_initialized || !destination) {
        input->shutdown();
        return;
    }
    // Read before the destination can be rewritten below, and kept for typing, the query and
    // dispatch.
    const uint32_t gameId = destination->getGameId();
    const bool isGame = destination->m_isGame;
    HXLOG_DEBUG("create tcp session callback, the host may be %s.applicationProtocol:%s.", host.c_str(),
                appProtocol.c_str());

    asio::ip::address_v4 hostAddress;
    // isValidIp also accepts IPv6 text; the IPv4 parse then fails and the host is dropped.
    const bool ipHost = isValidIp(host);
    std::string name = host;
    if (ipHost && !parseIpv4(host, hostAddress)) {
        // The flow's destination is IPv4: an IPv6 host names nothing it can take.
        HXLOG_DEBUG("the host %s is not IPv4, taken as no host", host.c_str());
        name.clear();
    }

    // With no usable host, or for BT, nothing is resolved. The destination address changes only
    // when an exchange address is configured and that address is on the exchange list; the flow is
    // then dispatched with the name as it stands, which is empty when no host was usable.
    if (name.empty() || appProtocol == kBtProtocol) {
        const ClientConfigure& settings = *ClientConfigure::instance();
        const std::string address = destination->getAddressString();
        const auto& exchanged = settings.m_rpcExchangeList;
        if (!settings.m_rpcExchangeAddress.empty() &&
            std::find(exchanged.begin(), exchanged.end(), address) != exchanged.end()) {
            HXLOG_DEBUG("Original ip:%s will be exchanged to %s", address.c_str(),
                        settings.m_rpcExchangeAddress.c_str());
            destination->setAddress(settings.m_rpcExchangeAddress);
            HXLOG_DEBUG("New endpoint ip:%s", destination->toString().c_str());
        }
        dispatchOrClose(destination, input, appProtocol, name);
        return;
    }

    // Also stored in the query, so the later re-typing uses the same tunnel tag.
    auto source = tagPlaceholder(kTunnelTag);
    // An IPv4 host is its own answer: it is remembered and then used below to rewrite the
    // destination, with no query.
    if (ipHost) {
        cacheHostIp(name, hostAddress.to_uint());
    } else {
        // A domain is typed by the game's dispatcher when one is enabled, else by the game's DNS
        // rules; local and block domains keep their destination.
        std::string tag;
        const bool dispatcherEnabled = isDispatcherEnabledByGameId(gameId);
        if (dispatcherEnabled) {
            EndPointPtr queried;
            tag = dispatcher::DefaultDispatcher::DispatchDnsRequest(dispatcherOf(gameId).get(), name, {},
                                                                    gameId, queried);
        } else {
            tag = checkDomain(name, gameId);
        }
        HXLOG_DEBUG("the DNS request of the domain:%s is shunted into %s, searched from dns manager. %d",
                    name.c_str(), tag.c_str(), dispatcherEnabled ? 1 : 0);
        if (tag == kLocalTag || tag == kBlockTag) {
            HXLOG_DEBUG("the domain:%s don't need reanalyze.", name.c_str());
            dispatchOrClose(destination, input, appProtocol, name);
            return;
        }
        // Only a tunnel-bound domain that is not cached costs a query; a cached one falls through
        // to the rewrite below.
        if (m_hostIps.find(name) == m_hostIps.end()) {
            resolveHostThroughTunnel(tag, name, appProtocol, input, destination, gameId, isGame, source);
            return;
        }
    }

    // The entry exists here, since it was just cached or found above, so operator[] inserts
    // nothing; address_v4 takes the host-order value that to_uint stored.
    const std::string cached = asio::ip::address_v4(m_hostIps[name]).to_string();
    HXLOG_DEBUG("The host %s in %s will be converted into %s, old type:%s.", name.c_str(),
                destination->getAddressString().c_str(), cached.c_str(),
                destination->getEndPointType().c_str());
    destination->setAddress(cached);
    // Without a dispatcher the route look-up re-types the rewritten destination. It works on a
    // copy of the game id, so a switch to the default game does not reach the dispatch.
    if (!isDispatcherEnabledByGameId(gameId)) {
        uint32_t routeGameId = gameId;
        checkIp(source, destination, routeGameId, isGame);
        HXLOG_DEBUG("new client endpoint is %s, new type:%s", destination->toString().c_str(),
                    destination->getEndPointType().c_str());
    }
    // For an IP host no name is passed on, so the dispatch treats the flow as having no host.
    dispatchOrClose(destination, input, appProtocol, ipHost ? std::string() : name);
}

// Sends one A query for the host through the intermediary's output toward the chosen DNS server on
// port 53, tagged with the domain's divert tag. The DnsUdp input hands each reply to
// onTunnelDnsReply, and the timer hands a missing answer to onTunnelDnsTimeout.
void RpcManager::resolveHostThroughTunnel(const std::string& tag, const std::string& host,
                                          const std::string& appProtocol,
                                          const std::shared_ptr<RpcTcp>& input,
                                          const EndPointPtr& destination, uint32_t gameId, bool isGame,
                                          const EndPointPtr& placeholderEndpoint) {
    const std::vector<uint8_t> bytes = DnsParser().buildQuery(host);
    const std::string server = tunnelDnsServer();
    asio::ip::address_v4 serverAddress;
    // Its result is not checked; the server comes from tunnelDnsServer.
    parseIpv4(server, serverAddress);
    auto dns = std::make_shared<EndPointAdapter>(serverAddress, kDnsPort, EndPointAdapter::kProtocolUdp, tag,
                                                 false, false);
    dns->setGameId(gameId);
    dns->m_processId = 0;
    dns->m_processName = kDnsProcessName;
    dns->m_isGame = isGame;
    const EndPointAdapter source(asio::ip::address_v4::any(), 0, EndPointAdapter::kProtocolUdp, tag, false,
                                 false);

    // An empty query gives no buffer, so no output is requested and the connection is shut below.
    BufferPtr buffer = bytes.empty() ? nullptr : newBuffer(static_cast<uint32_t>(bytes.size()));
    if (buffer) buffer->write(bytes.data(), bytes.size());
    HXLOG_DEBUG("dns dst endpoint:%s, dns buffer size:%d, dns packet size:%d", dns->toString().c_str(),
                buffer ? static_cast<int>(buffer->size()) : 0, static_cast<int>(bytes.size()));

    auto query = std::make_shared<TunnelDnsQuery>();
    query->id = ++m_nextTunnelDnsQuery;
    query->host = host;
    query->appProtocol = appProtocol;
    query->input = input;
    query->destination = destination;
    query->placeholder = placeholderEndpoint;
    query->gameId = gameId;
    query->isGame = isGame;
    query->messageId = DnsAnswer::messageId(bytes.data(), bytes.size());
    query->questionName = DnsAnswer::questionName(bytes.data(), bytes.size());

    // Every callback holds only weak pointers, so a reply or a tick that comes after the manager
    // or the query is gone does nothing.
    std::weak_ptr<RpcManager> weak = weak_from_this();
    std::weak_ptr<TunnelDnsQuery> weakQuery = query;
    auto dnsInput = std::make_shared<DnsUdp>(m_ioContext, [weak, weakQuery](BufferPtr reply) {
        std::shared_ptr<RpcManager> self = weak.lock();
        std::shared_ptr<TunnelDnsQuery> held = weakQuery.lock();
        if (self && held) self->onTunnelDnsReply(held, reply);
    });
    // Null when there is no intermediary or no buffer, or when the intermediary refuses; the flow
    // then ends before any session is filed.
    std::shared_ptr<OutputTransportBase> output =
        m_intermediary && buffer ? m_intermediary->onDataMessage(*dns, source, gameId) : nullptr;
    if (!output) {
        HXLOG_ERROR("[dns udp]: transporter get or seesion get failed !");
        input->shutdown();
        return;
    }
    auto session = std::make_shared<NfsSession>(m_ioContext, dnsInput, output);
    output->setSession(session);
    dnsInput->setSession(session);
    // Lets the session reach another remote through the intermediary, with the same tagged source
    // and game id.
    session->setCreateOutputCallback(
        [weak, source,
         gameId](const std::shared_ptr<EndPointAdapter>& remote) -> std::shared_ptr<OutputTransportBase> {
            std::shared_ptr<RpcManager> self = weak.lock();
            if (!self || !self->m_intermediary || !remote) return nullptr;
            return self->m_intermediary->onDataMessage(*remote, source, gameId);
        });
    // Filed in the UDP table like any datagram session, so the aging sweep and the table release
    // cover it too.
    query->sessionKey = storeSession(m_udpSessions, session, *output);
    query->session = session;
    query->timer = std::make_shared<AsioTimer>(*m_ioContext);
    // A cancelled wait reports an error and is ignored; only a wait that runs out calls the
    // time-out.
    query->timer->async_wait(TimeType(timeoutTicks()),
                             [weak, weakQuery](const boost::system::error_code& error) {
                                 std::shared_ptr<RpcManager> self = weak.lock();
                                 std::shared_ptr<TunnelDnsQuery> held = weakQuery.lock();
                                 if (!error && self && held) self->onTunnelDnsTimeout(held);
                             });
    // After this function returns, this map is the query's only lasting owner; the weak pointers
    // in the callbacks find it only while it is filed here.
    m_tunnelDnsQueries[query->id] = query;
    session->sendUdpToOutput(buffer, dns);
}

// The first reply that matches decides. Replies that arrive once the query has been decided are
// only logged.
void RpcManager::onTunnelDnsReply(const std::shared_ptr<TunnelDnsQuery>& query, const BufferPtr& reply) {
    const size_t length = reply ? reply->size() : 0;
    if (query->answered) {
        HXLOG_DEBUG("a further dns reply for domain:%s ignored, length is %d.", query->host.c_str(),
                    static_cast<int>(length));
        return;
    }
    HXLOG_DEBUG("The request resolved by tunnel of domain:%s has been returned, length is %d.",
                query->host.c_str(), static_cast<int>(length));
    const DnsAnswer::Kind kind = DnsAnswer::classify(length ? reply->c_data() : nullptr, length,
                                                     query->messageId, query->questionName);
    // A reply to another query must not send this host elsewhere.
    if (kind == DnsAnswer::Kind::Foreign) {
        HXLOG_WARN("a dns reply for domain:%s answers another query, ignored", query->host.c_str());
        return;
    }
    finishTunnelDnsQuery(*query);
    const EndPointPtr& destination = query->destination;
    // An answer re-types the destination through the endpoint form of checkDns. Its IPv4 address
    // is then remembered, so the next flow to this host skips the query. Any other reply leaves
    // the destination as it was.
    if (kind == DnsAnswer::Kind::Answer) {
        const std::string oldAddress = destination->getAddressString();
        const std::string oldType = destination->getEndPointType();
        uint32_t gameId = query->gameId;
        checkDns(reply->data(), static_cast<uint32_t>(length), gameId, destination);
        HXLOG_DEBUG(
            "This is DNS re-analyzed, original ip:%s type:%s will be converted into new ip:%s, type:%s",
            oldAddress.c_str(), oldType.c_str(), destination->getAddressString().c_str(),
            destination->getEndPointType().c_str());
        if (!destination->isIpv6()) cacheHostIp(query->host, destination->getIpv4());
    } else {
        HXLOG_ERROR("The response is not dns.");
    }
    // Moved out so that nothing can dispatch it a second time; the query's own game id is used,
    // not the one checkDns may have changed.
    std::shared_ptr<RpcTcp> input = std::move(query->input);
    if (input)
        dispatchResolvedTcp(query->host, query->appProtocol, input, destination, query->gameId, query->isGame,
                            query->placeholder);
}

// With no answer in time, the flow goes to its original destination.
void RpcManager::onTunnelDnsTimeout(const std::shared_ptr<TunnelDnsQuery>& query) {
    if (query->answered) return;
    HXLOG_DEBUG("no dns reply for domain:%s in %u ms, the flow goes to %s", query->host.c_str(),
                ClientConfigure::instance()->m_rpcDnsTimeoutMs, query->destination->toString().c_str());
    finishTunnelDnsQuery(*query);
    std::shared_ptr<RpcTcp> input = std::move(query->input);
    if (input)
        dispatchResolvedTcp(query->host, query->appProtocol, input, query->destination, query->gameId,
                            query->isGame, query->placeholder);
}

// Marking the query answered, stopping its timer and unfiling it keeps a late reply or tick from
// acting on it again.
void RpcManager::finishTunnelDnsQuery(TunnelDnsQuery& query) {
    query.answered = true;
    if (query.timer) {
        query.timer->setStopped(true);
        query.timer->cancel();
    }
    m_tunnelDnsQueries.erase(query.id);
    // The query's session may be delivering this reply: it goes from the
    // loop, once the delivery is over.
    asio::post(*m_ioContext, [weak = weak_from_this(), key = query.sessionKey, session = query.session] {
        std::shared_ptr<RpcManager> self = weak.lock();
        std::shared_ptr<Session> held = session.lock();
        if (!self || !held) return;
        auto found = self->m_udpSessions.find(key);
        // Erases the entry only while the table still maps the key to this session; aging or a
        // reset may have removed it already.
        if (found != self->m_udpSessions.end() && found->second == held) self->m_udpSessions.erase(found);
        try {
            held->close();
            held->release();
        } catch (const std::exception& error) {
            HXLOG_ERROR("rpc dns session release failed:%s", error.what());
        }
    });
}

void RpcManager::dispatchResolvedTcp(const std::string& host, const std::string& appProtocol,
                                     const std::shared_ptr<RpcTcp>& input, const EndPointPtr& destination,
                                     uint32_t gameId, bool isGame, const EndPointPtr& placeholderEndpoint) {
    // The manager may have been de-initialised while the host was resolving; the flow can then
    // only be shut.
    if (!m_initialized) {
        input->shutdown();
        return;
    }
    if (!isDispatcherEnabledByGameId(gameId)) {
        uint32_t routeGameId = gameId;
        checkIp(placeholderEndpoint, destination, routeGameId, isGame);
        HXLOG_DEBUG("new client endpoint is %s, new type:%s", destination->toString().c_str(),
                    destination->getEndPointType().c_str());
    }
    dispatchOrClose(destination, input, appProtocol, host);
}

// Moves the map out so it is empty at once, then clears the moved-from map so it is empty for
// certain. Each query is marked answered and its timer stopped, so no reply or tick acts on it,
// and its waiting connection is closed.
void RpcManager::releaseTunnelDnsQueries() {
    auto queries = std::move(m_tunnelDnsQueries);
    m_tunnelDnsQueries.clear();
    for (auto& [id, query] : queries) {
        if (!query) continue;
        query->answered = true;
        if (query->timer) {
            query->timer->setStopped(true);
            query->timer->cancel();
        }
        if (query->input) query->input->close();
        query->input.reset();
    }
}

}  // namespace hxproxy
