/*
 * Serves one UDP listen endpoint on the sharing bridge and relays between LAN devices and the
 * owner. Datagrams arrive on the listen socket or on per-peer sockets, are checked for STUN
 * XOR-PEER-ADDRESS attributes, and go to readCallback with the device as source. sendMsg picks the
 * socket for a reply by its intended source: the listen socket, another listener of the owner, an
 * existing per-peer socket, or a newly created pinned one. Each socket keeps at most one read
 * outstanding, and a repeating timer closes per-peer sockets, and the listen socket when enabled,
 * after kIdleTicks without traffic. All state is touched only from the event loop's thread.
 */
#include "engine/hotspot/hotspotUdpListener.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <exception>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/log/nuvixLog.h"
#include "engine/session/localSocketIo.h"
#include "platform/netif/netif.h"

namespace hxproxy {

namespace {

// Size of the fixed STUN header; attributes start right after it, and parseRelayAddress needs at
// least one byte beyond it.
constexpr size_t kStunHeader = 20;
// Smallest XOR-PEER-ADDRESS value length passed on to the relay address callback.
constexpr size_t kXorPeerAddressValue = 8;

// Big-endian read of two bytes, the byte order of STUN type and length fields; the caller must
// ensure both bytes lie inside the datagram.
uint16_t readU16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace

// FNV-1a over all 16 address bytes, then the 16-bit port folded in whole, then the family flag
// mixed into the result; operator== still compares every field, so collisions only cost speed.
size_t HotspotUdpListener::PeerKeyHash::operator()(const PeerKey& key) const noexcept {
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : key.address) h = (h ^ b) * 1099511628211ull;
    h = (h ^ key.port) * 1099511628211ull;
    return static_cast<size_t>(h ^ (key.v6 ? 1u : 0u));
}

HotspotUdpListener::PeerKey HotspotUdpListener::keyOf(const UdpEndpoint& endpoint) {
    PeerKey key;
    key.port = endpoint.port();
    if (endpoint.address().is_v4()) {
        const auto bytes = endpoint.address().to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), key.address.begin());
    } else {
        key.v6 = true;
        key.address = endpoint.address().to_v6().to_bytes();
    }
    return key;
}

// Ticks of AsioClock, the unit of lastActive, m_listenActiveTime and kIdleTicks.
int64_t HotspotUdpListener::nowTicks() {
    return AsioClock::now().time_since_epoch().count();
}

HotspotUdpListener::HotspotUdpListener(IoContextPtr io, UdpEndpointPtr listenEp,
                                       HotspotUdpListenerCallbacks callbacks, std::string bridge)
    : m_ioContext(std::move(io)),
      m_listenEp(std::move(listenEp)),
      m_callbacks(std::move(callbacks)),
      m_bridge(std::move(bridge)) {}

HotspotUdpListener::~HotspotUdpListener() {
    HXLOG_DEBUG("HotspotUdpListener::~HotspotUdpListener, this:%p", static_cast<void*>(this));
}

// The atomic flag and the game id are read only when a new per-peer socket is created, so a change
// affects later sockets, not open ones.
void HotspotUdpListener::setGameInfo(uint32_t gameId, bool is4G) {
    m_gameId = gameId;
    m_is4G.store(is4G);
}

bool HotspotUdpListener::isListenSocketOpen() const {
    return m_listenSocket && m_listenSocket->is_open();
}

// Returns false only when binding to the bridge interface fails; a failed SO_DONTROUTE is logged
// but keeps the result true. The listen socket ignores the result, while a new per-peer socket is
// dropped on false.
bool HotspotUdpListener::pin(Socket& socket) {
    bool pinned = true;
    if (hxplatform::netif::bindToInterface(socket.native_handle(), m_bridge) != 0) {
        HXLOG_ERROR("IP_BOUND_IF set failed");
        pinned = false;
    }
    const int one = 1;
    if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_DONTROUTE, &one, sizeof(one)) != 0) {
        HXLOG_ERROR("SO_DONTROUTE failed");
    }
    return pinned;
}

// Calling it again while listening does nothing. m_listening is set only after openListenSocket
// returns, so a thrown open or bind leaves the listener stopped with no timer, and a later call
// can try again.
bool HotspotUdpListener::startListen() {
    if (!m_ioContext || !m_listenEp) {
        HXLOG_ERROR("HotspotUdpListener::startListen, connext or listenEp is nullptr");
        return false;
    }
    if (m_listening) return true;
    openListenSocket();
    startTimeoutTimer();
    m_listening = true;
    HXLOG_DEBUG("HotspotUdpListener::startListen, listen on %s:%d, this:%p",
                m_localEp->address().to_string().c_str(), m_localEp->port(), static_cast<void*>(this));
    return true;
}

// IPv4 only, and bind throws on failure. m_localEp is read back from the socket, so a listen
// endpoint with port 0 reports the port the system chose.
void HotspotUdpListener::openListenSocket() {
    auto socket = std::make_shared<Socket>(*m_ioContext);
    socket->open(boost::asio::ip::udp::v4());
    socket->set_option(boost::asio::socket_base::reuse_address(true));
    socket->bind(*m_listenEp);
    // A listen socket that cannot be pinned still serves: its bound address
    // only exists on the bridge.
    pin(*socket);
    socket->non_blocking(true);
    m_listenSocket = std::move(socket);
    m_localEp = std::make_shared<UdpEndpoint>(m_listenSocket->local_endpoint());
    // A read still pending belongs to the socket this one replaces.
    m_listenReading = false;
    postListenRead();
    // Restarts the idle count, so a reopened socket gets a full kIdleTicks before it can time out
    // again.
    if (m_listenTimeout) m_listenActiveTime = nowTicks();
}

// Meant for the socket that checkSocketTimeout closed: the listener must still be listening and
// the socket closed. Open and bind exceptions are caught here, unlike in startListen.
bool HotspotUdpListener::reopenListen() {
    if (!m_listening || !m_ioContext || isListenSocketOpen()) return false;
    try {
        openListenSocket();
    } catch (const std::exception& e) {
        HXLOG_ERROR("HotspotUdpListener::reopenListen failed message:%s, ip:%s:%d, this:%p", e.what(),
                    m_listenEp->address().to_string().c_str(), m_listenEp->port(), static_cast<void*>(this));
        return false;
    }
    HXLOG_DEBUG("HotspotUdpListener::reopenListen, listen on %s:%d, this:%p",
                m_localEp->address().to_string().c_str(), m_localEp->port(), static_cast<void*>(this));
    return true;
}

// m_listening is cleared first, so reads that complete after the closes return early. The timer is
// flagged stopped before cancel, so a tick already queued also returns. Clearing the callbacks
// means nothing reaches the owner after this point.
void HotspotUdpListener::stopListen() {
    if (!m_listening) return;
    m_listening = false;
    boost::system::error_code ignored;
    if (m_listenSocket) m_listenSocket->close(ignored);
    m_listenSocket.reset();
    for (auto& [key, entry] : m_p2pSockets) {
        if (entry && entry->socket) entry->socket->close(ignored);
    }
    m_p2pSockets.clear();
    if (m_timer) {
        m_timer->setStopped(true);
        m_timer->cancel();
        m_timer.reset();
    }
    m_listenReading = false;
    m_ioContext.reset();
    m_callbacks = HotspotUdpListenerCallbacks{};
}

// Example: if readCallback stored the last sender, use_count is 2 and a fresh endpoint is
// allocated; otherwise the same object is overwritten to save an allocation.
UdpEndpointPtr HotspotUdpListener::takeSenderEndpoint() {
    // The last one is reused unless a flow kept it.
    if (!m_senderEp || m_senderEp.use_count() != 1) m_senderEp = std::make_shared<UdpEndpoint>();
    return m_senderEp;
}

void HotspotUdpListener::postListenRead() {
    // Guards against a second outstanding read. The flag is set only after async_receive_from
    // returns, so a throw leaves it false and the next call retries.
    if (m_listenReading || !m_listenSocket || !m_listenSocket->is_open()) return;
    try {
        BufferPtr buffer = newBuffer(kMaxDatagram);
        const size_t room = std::min(kMaxDatagram, buffer->max_size());
        // The pointer is taken before the buffer moves into the handler; the handler owns the
        // buffer until completion, which keeps this memory valid. The handler also holds the
        // socket, for the staleness check in onListenRead, and a strong reference to the listener.
        uint8_t* data = buffer->data();
        m_listenSocket->async_receive_from(
            boost::asio::buffer(data, room), m_listenSender,
            [self = shared_from_this(), socket = m_listenSocket, buffer = std::move(buffer)](
                const boost::system::error_code& error, size_t bytes) mutable {
                self->onListenRead(socket, std::move(buffer), error, bytes);
            });
        m_listenReading = true;
    } catch (const std::exception& e) {
        HXLOG_ERROR("HotspotUdpListener postAsioReadMessage failed message:%s, ip:%s:%d, this:%p", e.what(),
                    m_localEp ? m_localEp->address().to_string().c_str() : "",
                    m_localEp ? m_localEp->port() : 0, static_cast<void*>(this));
    }
}

// Same scheme per entry: entry->reading allows one read at a time, and the read fills
// entry->sender with the datagram's source.
void HotspotUdpListener::postPeerRead(const EntryPtr& entry) {
    if (entry->reading || !entry->socket || !entry->socket->is_open()) return;
    try {
        BufferPtr buffer = newBuffer(kMaxDatagram);
        const size_t room = std::min(kMaxDatagram, buffer->max_size());
        uint8_t* data = buffer->data();
        entry->socket->async_receive_from(boost::asio::buffer(data, room), entry->sender,
                                          [self = shared_from_this(), entry, buffer = std::move(buffer)](
                                              const boost::system::error_code& error, size_t bytes) mutable {
                                              self->onPeerRead(entry, std::move(buffer), error, bytes);
                                          });
        entry->reading = true;
    } catch (const std::exception& e) {
        HXLOG_ERROR("HotspotUdpListener postAsioReadMessage failed message:%s, peer:%s:%d, this:%p", e.what(),
                    entry->peer->address().to_string().c_str(), entry->peer->port(),
                    static_cast<void*>(this));
    }
}

void HotspotUdpListener::onListenRead(const SocketPtr& socket, BufferPtr buffer,
                                      const boost::system::error_code& error, size_t bytes) {
    // The read of a listen socket that closed and was opened again since.
    if (socket != m_listenSocket) return;
    m_listenReading = false;
    // After an error no read is reposted here; the next send through sendFromListenSocket posts
    // one again.
    if (error) {
        HXLOG_DEBUG(
            "HotspotUdpListener asioReadMessageCallBack read message failed, error:%u message:%s, this:%p",
            static_cast<unsigned>(error.value()), error.message().c_str(), static_cast<void*>(this));
        return;
    }
    if (!m_listening) return;
    buffer->set_size(bytes);
    if (m_listenTimeout) m_listenActiveTime = nowTicks();
    // Every listen datagram is scanned for relay addresses before the owner sees it.
    if (m_callbacks.relayAddressCallback)
        parseRelayAddress(buffer->c_data(), bytes, m_callbacks.relayAddressCallback);
    // Copied out because m_listenSender is overwritten by the read posted just below.
    UdpEndpointPtr sender = takeSenderEndpoint();
    *sender = m_listenSender;
    // The callback may stop us; the next read is posted first.
    postListenRead();
    if (m_callbacks.readCallback)
        m_callbacks.readCallback(shared_from_this(), std::move(buffer), sender, m_localEp);
}

void HotspotUdpListener::onPeerRead(const EntryPtr& entry, BufferPtr buffer,
                                    const boost::system::error_code& error, size_t bytes) {
    entry->reading = false;
    // A failed read is not reposted here; sendToPeerSocket posts a new one on the next reply
    // through this entry.
    if (error) {
        HXLOG_DEBUG(
            "HotspotUdpListener asioReadMessageCallBack read message failed, error:%u message:%s, this:%p",
            static_cast<unsigned>(error.value()), error.message().c_str(), static_cast<void*>(this));
        return;
    }
    if (!m_listening) return;
    // The entry may have expired, or been replaced for the same peer, since this read was posted;
    // a datagram on such a stale entry is dropped.
    auto found = m_p2pSockets.find(keyOf(*entry->peer));
    if (found == m_p2pSockets.end() || found->second != entry) {
        HXLOG_ERROR(
            "HotspotUdpListener asioReadMessageCallBack, udpSocket is not listen socket and not found p2p "
            "socket "
            "for player endpoint this:%p",
            static_cast<void*>(this));
        return;
    }
    buffer->set_size(bytes);
    entry->lastActive = nowTicks();
    UdpEndpointPtr sender = takeSenderEndpoint();
    *sender = entry->sender;
    postPeerRead(entry);
    if (m_callbacks.readCallback)
        m_callbacks.readCallback(shared_from_this(), std::move(buffer), sender, entry->peer);
}

// Example: a 32-byte message has an attribute at offset 20 of type 0x0012 and length 8. valueAt is
// 24, and 8 ≤ 32−24, so found is called. The step is 4+8 = 12 ≤ 12, so offset becomes 32, the loop
// ends, and the result is 1. A length of 5 is padded to a step of 4+8.
size_t HotspotUdpListener::parseRelayAddress(const uint8_t* data, size_t size,
                                             const std::function<void(const uint8_t*, uint32_t)>& found) {
    if (!data || size <= kStunHeader) return 0;
    const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
    // The bytes at offset 4 must hold the magic cookie, or the datagram is not treated as STUN.
    if (std::memcmp(data + 4, cookie, sizeof(cookie)) != 0) return 0;
    size_t calls = 0;
    size_t offset = kStunHeader;
    // Header and value must both lie within the datagram.
    while (size - offset >= 4) {
        const uint16_t type = readU16(data + offset);
        const size_t length = readU16(data + offset + 2);
        const size_t valueAt = offset + 4;
        // A value running past the end stops the walk, so found never sees a partial value.
        if (length > size - valueAt) break;
        if (type == kXorPeerAddress && length >= kXorPeerAddressValue && found) {
            // The constant is passed because the check above proved the message carries exactly
            // this cookie.
            found(data + valueAt, kStunMagicCookie);
            ++calls;
        }
        const size_t step = 4 + ((length + 3) & ~size_t{3});
        // Padding past the end also stops the walk; it keeps offset ≤ size, so size − offset never
        // wraps.
        if (step > size - offset) break;
        offset += step;
    }
    return calls;
}

// A null endpoint drops the reply and returns 0.
uint64_t HotspotUdpListener::sendMsg(const BufferPtr& buffer, const UdpEndpointPtr& from,
                                     const UdpEndpointPtr& client) {
    if (!from) {
        HXLOG_ERROR("HotspotUdpListener::sendMsg, addr is %p,  this:%p", static_cast<void*>(from.get()),
                    static_cast<void*>(this));
        return 0;
    }
    if (!client) {
        HXLOG_ERROR("HotspotUdpListener::sendMsg, clientEp is null, this:%p", static_cast<void*>(this));
        return 0;
    }
    return sendMsg(buffer, *from, *client);
}

// The order of attempts decides the reply's source: the listen socket, then the owner's other
// listeners, then an existing per-peer socket, then the loopback case, and finally a new per-peer
// socket.
uint64_t HotspotUdpListener::sendMsg(const BufferPtr& buffer, const UdpEndpoint& from,
                                     const UdpEndpoint& client) {
    if (!buffer) return 0;
    uint64_t sent = 0;
    if (sendFromListenSocket(from, buffer, client, sent)) return sent;
    if (m_callbacks.sendByListenerCallback) {
        // The owner's listeners are found by this listener's shared endpoint form.
        auto fromPtr = std::make_shared<UdpEndpoint>(from);
        auto clientPtr = std::make_shared<UdpEndpoint>(client);
        if (m_callbacks.sendByListenerCallback(fromPtr, buffer, clientPtr, sent)) return sent;
    }
    if (sendToPeerSocket(from, buffer, client, sent)) return sent;
    // The tunnel answers DNS from the relay's own resolver, which it names by
    // a loopback address: the device takes the answer only from the server it
    // asked, this listener's endpoint.
    if (from.address().is_loopback() && m_localEp && sendFromListenSocket(*m_localEp, buffer, client, sent))
        return sent;
    return sendFromNewPeerSocket(from, buffer, client);
}

// The send is non-blocking. would_block and try_again are counted as dropped without a log; other
// errors are counted and logged.
uint64_t HotspotUdpListener::sendOn(Socket& socket, const BufferPtr& buffer, const UdpEndpoint& client,
                                    const char* what) {
    boost::system::error_code error;
    const size_t sent =
        socket.send_to(boost::asio::buffer(buffer->c_data(), buffer->size()), client, 0, error);
    if (error) {
        ++m_droppedSends;
        if (error != boost::asio::error::would_block && error != boost::asio::error::try_again) {
            HXLOG_ERROR("HotspotUdpListener::sendMsg, %s send message failed, error:%s, %s:%d, this:%p", what,
                        error.message().c_str(), client.address().to_string().c_str(), client.port(),
                        static_cast<void*>(this));
        }
        return 0;
    }
    return sent;
}

// Returning true claims the reply: once `from` equals this listener's endpoint, the result is true
// even with a closed socket and 0 sent, so sendMsg tries no other socket. A send counts as
// activity and re-arms a read that an earlier error ended.
bool HotspotUdpListener::sendFromListenSocket(const UdpEndpoint& from, const BufferPtr& buffer,
                                              const UdpEndpoint& client, uint64_t& sent) {
    sent = 0;
    if (!m_localEp || from != *m_localEp) return false;
    if (!m_listenSocket || !m_listenSocket->is_open() || !buffer) {
        HXLOG_ERROR(
            "HotspotUdpListener::sendMsg, listen socket is not open or clientEp is null, can not send "
            "message. "
            "%s:%d, %p, this:%p",
            from.address().to_string().c_str(), from.port(), static_cast<void*>(m_listenSocket.get()),
            static_cast<void*>(this));
        return true;
    }
    sent = sendOn(*m_listenSocket, buffer, client, "listen socket");
    if (m_listenTimeout) m_listenActiveTime = nowTicks();
    postListenRead();
    return true;
}

// Like the listen form: a found but closed socket still returns true with 0, so no new socket is
// made for that peer. A send refreshes lastActive and re-arms the entry's read.
bool HotspotUdpListener::sendToPeerSocket(const UdpEndpoint& from, const BufferPtr& buffer,
                                          const UdpEndpoint& client, uint64_t& sent) {
    sent = 0;
    auto found = m_p2pSockets.find(keyOf(from));
    if (found == m_p2pSockets.end()) return false;
    const EntryPtr& entry = found->second;
    if (!entry->socket || !entry->socket->is_open()) {
        HXLOG_ERROR(
            "HotspotUdpListener::sendMsg, p2p socket found but not open, can not send message. %s:%d, %p, "
            "this:%p",
            from.address().to_string().c_str(), from.port(), static_cast<void*>(entry->socket.get()),
            static_cast<void*>(this));
        return true;
    }
    sent = sendOn(*entry->socket, buffer, client, "p2p socket");
    entry->lastActive = nowTicks();
    postPeerRead(entry);
    return true;
}

// Reached only when no entry exists for `from`. The socket binds to any address on an ephemeral
// port and is pinned before use. The entry is stored after the send whatever its result, and its
// read brings the device's answers back through onPeerRead.
uint64_t HotspotUdpListener::sendFromNewPeerSocket(const UdpEndpoint& from, const BufferPtr& buffer,
                                                   const UdpEndpoint& client) {
    if (!m_ioContext || !m_listening) return 0;
    // With kMaxPeerSockets entries in use, replies for new peers are dropped until timeouts free a
    // slot.
    if (m_p2pSockets.size() >= kMaxPeerSockets) {
        ++m_droppedSends;
        HXLOG_DEBUG("HotspotUdpListener::sendMsg, %zu p2p sockets in use, reply from %s:%d dropped, this:%p",
                    m_p2pSockets.size(), from.address().to_string().c_str(), from.port(),
                    static_cast<void*>(this));
        return 0;
    }
    try {
        auto entry = std::make_shared<P2pSocketEntry>();
        entry->socket = std::make_shared<Socket>(*m_ioContext);
        entry->socket->open(boost::asio::ip::udp::v4());
        entry->socket->bind(UdpEndpoint(boost::asio::ip::address_v4::any(), 0));
        offerToSocketHook(*entry->socket, m_gameId, m_is4G.load());
        // Unpinned, it would answer the device through whatever route wins.
        if (!pin(*entry->socket)) {
            boost::system::error_code ignored;
            entry->socket->close(ignored);
            ++m_droppedSends;
            return 0;
        }
        entry->socket->non_blocking(true);
        const UdpEndpoint local = entry->socket->local_endpoint();
        HXLOG_DEBUG("get p2p socket local addr: %s:%d p2pSocket:%p, this:%p",
                    local.address().to_string().c_str(), local.port(),
                    static_cast<void*>(entry->socket.get()), static_cast<void*>(this));
        HXLOG_DEBUG("get p2p socket client addr: %s:%d this:%p", client.address().to_string().c_str(),
                    client.port(), static_cast<void*>(this));
        const uint64_t sent = sendOn(*entry->socket, buffer, client, "new p2p socket");
        entry->peer = std::make_shared<UdpEndpoint>(from);
        entry->lastActive = nowTicks();
        m_p2pSockets[keyOf(from)] = entry;
        postPeerRead(entry);
        return sent;
    } catch (const std::exception& e) {
        HXLOG_DEBUG("HotspotUdpListener::sendMsg, new p2p socket exception happend:%s %s:%d this:%p",
                    e.what(), from.address().to_string().c_str(), from.port(), static_cast<void*>(this));
        return 0;
    }
}

// Returns 0 when no entry exists, its socket is closed, or the local endpoint cannot be read.
uint16_t HotspotUdpListener::peerSocketPort(const UdpEndpoint& peer) const {
    auto found = m_p2pSockets.find(keyOf(peer));
    if (found == m_p2pSockets.end() || !found->second->socket || !found->second->socket->is_open()) return 0;
    boost::system::error_code error;
    const UdpEndpoint local = found->second->socket->local_endpoint(error);
    return error ? 0 : local.port();
}

// Only one timer exists. The weak listener reference keeps the timer from holding the listener
// alive, and the weak timer reference makes a tick after stopListen's reset return.
void HotspotUdpListener::startTimeoutTimer() {
    if (m_timer) return;
    m_timer = std::make_shared<AsioTimer>(*m_ioContext);
    std::weak_ptr<AsioTimer> timer = m_timer;
    m_timer->async_cycle_wait_times(TimeType(1024), [weak = weak_from_this(), timer] {
        auto self = weak.lock();
        auto held = timer.lock();
        if (!self || !held || held->isStopped() || !self->m_listening) return;
        self->checkSocketTimeout();
    });
}

// Keys are collected first and erased in a second pass, so the map is not changed while it is
// being iterated. Example: lastActive 5000 expires once now reaches 5000+181·1024, since the test
// is ≥ kIdleTicks.
void HotspotUdpListener::checkSocketTimeout() {
    const int64_t now = nowTicks();
    std::vector<PeerKey> expired;
    for (const auto& [key, entry] : m_p2pSockets) {
        if (now - entry->lastActive < kIdleTicks) continue;
        boost::system::error_code ignored;
        const UdpEndpoint local = entry->socket ? entry->socket->local_endpoint(ignored) : UdpEndpoint();
        HXLOG_DEBUG("socket timeout ip: %s:%d, time: %d, this:%p", local.address().to_string().c_str(),
                    local.port(), static_cast<int>(now / 1024), static_cast<void*>(this));
        expired.push_back(key);
    }
    for (const PeerKey& key : expired) {
        auto found = m_p2pSockets.find(key);
        if (found == m_p2pSockets.end()) continue;
        boost::system::error_code ignored;
        if (found->second->socket) found->second->socket->close(ignored);
        m_p2pSockets.erase(found);
    }
    // The listen socket is only closed and the pointer kept, which is what reopenListen checks
    // for. Its pending read then completes with an error and is ignored.
    if (m_listenTimeout && isListenSocketOpen() && now - m_listenActiveTime >= kIdleTicks) {
        HXLOG_DEBUG("listen socket timeout ip: %s:%d, this:%p",
                    m_localEp ? m_localEp->address().to_string().c_str() : "",
                    m_localEp ? m_localEp->port() : 0, static_cast<void*>(this));
        boost::system::error_code ignored;
        m_listenSocket->close(ignored);
    }
}

}  // namespace hxproxy
