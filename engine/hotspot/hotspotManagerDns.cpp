// The LAN-sharing manager's name lookups: a LAN connection that names a host
// the manager has not resolved yet waits, unread, while a query of our own
// goes out like any other flow (normally through the tunnel); its answer
// gives the flow its destination.
#include <sys/random.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <exception>
#include <system_error>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/publicDns.h"
#include "engine/dispatcher/defaultDispatcher.h"
#include "engine/dns/dnsParser.h"
#include "engine/divert/packetFilter.h"
#include "engine/session/dnsUdp.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/hotspot/hotspotDnsAnswer.h"
#include "engine/hotspot/hotspotManager.h"
#include "engine/log/nuvixLog.h"
#include "engine/session/outputTransportBase.h"
#include "engine/session/session.h"

namespace hxproxy {

namespace asio = boost::asio;

// One lookup under way for a waiting LAN connection.
struct HostDnsQuery {
    std::string key;
    std::shared_ptr<InputTransportBase> input;
    std::shared_ptr<EndPointAdapter> source;
    std::shared_ptr<EndPointAdapter> destination;
    std::string applicationProtocol;
    std::string domain;
    std::string tag;
    std::vector<uint8_t> query;
    std::weak_ptr<Session> session;
    std::shared_ptr<AsioTimer> timer;
    bool finished = false;
};

namespace {

// Port of the resolver endpoint the query is sent to.
constexpr uint16_t kResolverPort = 53;
// This process id and the process name below are set on every query endpoint that resolveHostByDns
// builds.
constexpr uint32_t kQueryProcessId = 12340;
constexpr const char* kQueryProcessName = "svchost.exe";
constexpr char kKeyAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// The terminating NUL is left out, so the alphabet holds 62 letters.
constexpr size_t kKeyAlphabetSize = sizeof(kKeyAlphabet) - 1;

// The first IPv4 local resolver of the client settings, else the public one.
asio::ip::address_v4 dnsServer() {
    boost::system::error_code error;
    // Entries that do not parse as IPv4, such as IPv6 text, are skipped. The first one that parses
    // wins.
    for (const std::string& text : ClientConfigure::instance()->m_localDnsServers) {
        const asio::ip::address_v4 address = asio::ip::make_address_v4(text, error);
        if (!error) return address;
    }
    // Used only when no configured resolver is IPv4. The parse error is not checked here.
    return asio::ip::make_address_v4(getPublicDnsServer(), error);
}

// The first A record of an answer, as text; empty when it has none.
std::string firstIpv4Answer(const BufferPtr& reply) {
    // The parser is built fresh on each call. answers is a list of text records.
    const DnsPacketInfo info = DnsParser().parse(reply->c_data(), static_cast<uint32_t>(reply->size()));
    boost::system::error_code error;
    for (const std::string& text : info.answers) {
        // CNAME or IPv6 text fails to parse as IPv4 and is skipped, so only an A record is
        // returned.
        asio::ip::make_address_v4(text, error);
        if (!error) return text;
    }
    return {};
}

}  // namespace

std::string HotspotManager::generateRandomKey(size_t length) {
    std::string key;
    key.reserve(length);
    // getrandom may return fewer bytes than asked, so the inner loop goes only up to got.
    uint8_t random[64];
    while (key.size() < length) {
        const ssize_t got = ::getrandom(random, sizeof random, 0);
        if (got < 0) {
            // An interrupted call is retried. Any other failure throws, and resolveHostByDns
            // catches it and drops the connection.
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        for (ssize_t i = 0; i < got && key.size() < length; ++i) {
            // Values past the last whole multiple of the alphabet would
            // favour its first letters.
            if (random[i] >= 256 - 256 % kKeyAlphabetSize) continue;
            // With 62 letters, 256 % 62 = 8, so bytes 248..255 are dropped. Byte 100 gives 100 %
            // 62 = 38, which is 'm'.
            key.push_back(kKeyAlphabet[random[i] % kKeyAlphabetSize]);
        }
    }
    return key;
}

BufferPtr HotspotManager::buildDnsQuery(const std::string& domain) {
    const std::vector<uint8_t> query = DnsParser().buildQuery(domain);
    // An empty vector means the name could not be encoded. The caller takes nullptr as failure and
    // drops the waiting connection.
    if (query.empty()) return nullptr;
    BufferPtr buffer = newBuffer(static_cast<uint32_t>(query.size()));
    buffer->write(query.data(), query.size());
    return buffer;
}

std::string HotspotManager::dispatchDnsDomain(const std::string& domain) {
    // With no dispatcher object the name is tagged "local", even though m_hasDispatcher chose this
    // path.
    if (!m_dispatcher) {
        HXLOG_WARN("call lwip dns dispatcher,but it is null");
        return "local";
    }
    std::shared_ptr<EndPointAdapter> endpoint;
    // The endpoint the dispatcher fills in is thrown away. Only the returned tag is used.
    return dispatcher::DefaultDispatcher::DispatchDnsRequest(m_dispatcher.get(), domain, nullptr, m_gameId,
                                                             endpoint);
}

std::string HotspotManager::matchDnsDomain(const std::string& domain) {
    // Without a filter nothing classifies the name: it takes the tunnel.
    if (!m_packetFilter) return "tunnel";
    bool usedDefault = false;
    // usedDefault is filled in by the filter but not read here.
    return m_packetFilter->matchDnsDomain(domain, true, usedDefault);
}

void HotspotManager::resolveHostByDns(const std::shared_ptr<InputTransportBase>& input,
                                      const EndPointPtr& source, const EndPointPtr& destination,
                                      const std::string& applicationProtocol, const std::string& domain) {
    // The resolver is read from the settings on each lookup, so a settings change applies to the
    // next query.
    const asio::ip::address_v4 server = dnsServer();
    BufferPtr buffer = buildDnsQuery(domain);
    // Nothing has been registered yet, so only the connection has to be dropped.
    if (!buffer) {
        HXLOG_ERROR("HotspotManager::resolveHostByDns no query for host:%s", domain.c_str());
        dropTcpInput(input);
        return;
    }
    // The tag becomes the endpoint type of the query endpoint, so it decides which output carries
    // the query.
    const std::string tag = m_hasDispatcher ? dispatchDnsDomain(domain) : matchDnsDomain(domain);
    HXLOG_DEBUG("HotspotManager::createTcpSessionCallback dns request, host:%s, dnsServer:%s, dnsType:%s",
                domain.c_str(), server.to_string().c_str(), tag.c_str());

    auto endpoint = std::make_shared<EndPointAdapter>(server, kResolverPort, EndPointAdapter::kProtocolUdp,
                                                      tag, m_basicFlow.load(), false);
    endpoint->setGameId(m_gameId);
    endpoint->m_isGame = true;
    endpoint->m_processId = kQueryProcessId;
    endpoint->m_processName = kQueryProcessName;
    const EndPointAdapter empty(asio::ip::address_v4::any(), 0, EndPointAdapter::kProtocolUdp, tag,
                                m_basicFlow.load(), false);

    auto query = std::make_shared<HostDnsQuery>();
    query->input = input;
    query->source = source;
    query->destination = destination;
    query->applicationProtocol = applicationProtocol;
    query->domain = domain;
    query->tag = tag;
    // A copy of the sent bytes, kept so that each reply can be checked against it later.
    query->query.assign(buffer->c_data(), buffer->c_data() + buffer->size());

    // The answer path holds the lookup weakly: the manager's table owns it,
    // so a lookup that ends lets go of the connection at once.
    std::weak_ptr<HotspotManager> weakSelf = weak_from_this();
    std::weak_ptr<HostDnsQuery> weakQuery = query;
    // A reply that arrives after the manager or the lookup is gone is ignored, and so is a null
    // reply.
    auto dnsUdp = std::make_shared<DnsUdp>(m_ioContext, [weakSelf, weakQuery](BufferPtr reply) {
        auto self = weakSelf.lock();
        auto held = weakQuery.lock();
        if (self && held && reply) self->onHostDnsResponse(held, reply);
    });
    std::shared_ptr<OutputTransportBase> output =
        m_intermediary ? m_intermediary->onDataMessage(*endpoint, empty, m_gameId) : nullptr;
    // No output is open yet and nothing is registered, so dropping the connection is all the
    // cleanup needed.
    if (!output) {
        HXLOG_ERROR("[dns udp]: hotspot transporter get or seesion get failed !");
        dropTcpInput(input);
        return;
    }
    // The session pairs the UDP input with the output, and both ends are given it.
    auto session = std::make_shared<Session>(m_ioContext, dnsUdp, output);
    output->setSession(session);
    dnsUdp->setSession(session);
    query->session = session;

    std::string key;
    try {
        do {
            // The key is drawn again until it is used in neither table, because finishHostQuery
            // looks up both tables with the same key.
            key = generateRandomKey(kDnsSessionKeyLength);
        } while (m_sessions.count(key) || m_hostQueries.count(key));
    } catch (const std::exception& e) {
        HXLOG_ERROR("[dns udp]: hotspot dns session key failed:%s", e.what());
        output->close();
        dropTcpInput(input);
        return;
    }
    query->key = key;
    // From here the table holds the only strong reference to the lookup; the reply and timer
    // handlers hold it weakly.
    m_hostQueries[key] = query;
    addSession(key, session);

    query->timer = std::make_shared<AsioTimer>(*m_ioContext);
    // A cancelled wait arrives with an error and does nothing. Otherwise the expiry goes to
    // onHostDnsTimeout.
    query->timer->async_wait(TimeType(kHostDnsTimeoutTicks),
                             [weakSelf, weakQuery](const boost::system::error_code& error) {
                                 auto self = weakSelf.lock();
                                 auto held = weakQuery.lock();
                                 if (error || !self || !held) return;
                                 self->onHostDnsTimeout(held);
                             });
    // The query is sent last, once the lookup is in the table and the timer is set, so the
    // handlers find everything they need.
    session->sendUdpToOutput(buffer, endpoint);
}

void HotspotManager::finishHostQuery(const std::shared_ptr<HostDnsQuery>& query) {
    // Set first, so a timeout or reply handler that is already queued returns at once.
    query->finished = true;
    if (query->timer) {
        query->timer->setStopped(true);
        query->timer->cancel();
    }
    auto found = m_hostQueries.find(query->key);
    // The entry is erased only if it still holds this very query.
    if (found != m_hostQueries.end() && found->second == query) m_hostQueries.erase(found);
    std::shared_ptr<Session> session = query->session.lock();
    // If the session is already gone, there is nothing left to unfile or close.
    if (!session) return;
    auto filed = m_sessions.find(query->key);
    if (filed != m_sessions.end() && filed->second == session) {
        // The cursor is cleared so it does not name an entry that is being erased.
        if (m_sweepCursor == query->key) m_sweepCursor.clear();
        m_sessions.erase(filed);
    }
    // Closed from the loop: the answer may be on its way up through it now.
    if (m_ioContext) {
        // The lambda keeps the session alive until the posted close runs.
        asio::post(*m_ioContext, [session] { session->close(); });
    } else {
        session->close();
    }
}

void HotspotManager::stopHostQueries() {
    // Moved out first, so the erase in finishHostQuery finds nothing while this loop walks the
    // copy.
    auto queries = std::move(m_hostQueries);
    // The moved-from map is cleared so it is surely empty.
    m_hostQueries.clear();
    for (auto& [key, query] : queries) {
        finishHostQuery(query);
        // finishHostQuery leaves the connection alone, so it is closed here.
        dropTcpInput(query->input);
    }
}

void HotspotManager::onHostDnsTimeout(const std::shared_ptr<HostDnsQuery>& query) {
    // The answer has already been taken, or the lookup was stopped.
    if (query->finished) return;
    HXLOG_ERROR("HotspotManager dns request of host:%s got no answer, connection closed, dstEndPoint:%s",
                query->domain.c_str(), query->destination->toString().c_str());
    finishHostQuery(query);
    // The session is closed by finishHostQuery; the LAN connection is closed here.
    dropTcpInput(query->input);
}

void HotspotManager::onHostDnsResponse(const std::shared_ptr<HostDnsQuery>& query, const BufferPtr& reply) {
    // This reference stays valid after finishHostQuery because the caller holds the query.
    const std::shared_ptr<EndPointAdapter>& destination = query->destination;
    // Only the first answer to this very query steers the connection: a
    // stray datagram or a duplicate would send it elsewhere, or twice.
    if (query->finished || m_stopped) return;
    if (!HotspotDnsAnswer::matches(query->query.data(), query->query.size(), reply->c_data(),
                                   reply->size())) {
        HXLOG_DEBUG("hotspot dns reply of %zu bytes for host:%s ignored: not the answer to the query",
                    reply->size(), query->domain.c_str());
        // The lookup stays open and its timer keeps running, so a real answer that comes later is
        // still taken.
        return;
    }
    // Finished before dispatch, so a duplicate reply returns at the finished check.
    finishHostQuery(query);
    HXLOG_DEBUG("The request resolved by %s of domain:%s has been returned, dstEndPoint is %s, length is %d.",
                query->tag.c_str(), query->domain.c_str(), destination->toString().c_str(),
                static_cast<int>(reply->size()));
    // With a bad header the destination keeps its old address. It then faces the proxy-address
    // check below.
    if (!DnsParser::checkHeader(reply->c_data(), static_cast<uint32_t>(reply->size()))) {
        HXLOG_ERROR("The response is not dns.");
    } else {
        // The old values are kept only for the log line.
        const std::string oldAddress = destination->getAddressString();
        const std::string oldType = destination->getEndPointType();
        if (m_packetFilter) {
            // The filter rewrites the destination from the answer.
            m_packetFilter->filterDnsPacket(reply->data(), static_cast<uint32_t>(reply->size()), destination);
        } else if (const std::string answer = firstIpv4Answer(reply); !answer.empty()) {
            // Nothing learns the answer for us: take its first address.
            destination->setAddress(answer);
        }
        HXLOG_DEBUG(
            "This is DNS re-analyzed, host:%s, original ip:%s type:%s will be converted into new ip:%s, "
            "type:%s",
            query->domain.c_str(), oldAddress.c_str(), oldType.c_str(),
            destination->getAddressString().c_str(), destination->getEndPointType().c_str());
        // Only an IPv4 answer other than the proxy address is remembered. createTcpSessionCallback
        // then skips the lookup for this name next time.
        if (destination->getAddressString() != m_httpServerIp && !destination->isIpv6())
            rememberDomainIp(query->domain, destination->getIpv4());
    }
    // If the address is still the HTTP server's, no usable answer was found, and the connection is
    // dropped.
    if (destination->getAddressString() == m_httpServerIp) {
        HXLOG_ERROR(
            "This is DNS re-analyzed, %s after checkDns it is still proxy ip:%s, it is illegal.type:%s",
            query->domain.c_str(), destination->getAddressString().c_str(),
            destination->getEndPointType().c_str());
        dropTcpInput(query->input);
        return;
    }
    // The flow goes on with the rewritten destination and the name it asked for.
    startDispatchTcp(query->input, query->source, destination, query->applicationProtocol, query->domain);
}

}  // namespace hxproxy
