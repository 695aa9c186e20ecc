// One UDP address and port on the sharing bridge on which LAN devices reach
// a game or relay server through us. Replies leave from the endpoint the
// device sent to when we listen there, and otherwise from a per-peer socket
// on an ephemeral bridge port that stands for the remote peer, so the device
// sees every peer at an address of its own LAN.
//
// Created shared; every call runs on the thread of its event loop.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>

#include "engine/common/buffer.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class AsioTimer;
class HotspotUdpListener;

using UdpEndpoint = boost::asio::ip::udp::endpoint;
using UdpEndpointPtr = std::shared_ptr<UdpEndpoint>;

struct HotspotUdpListenerCallbacks {
    // A datagram of a LAN device: the source is the device, the destination
    // the endpoint it sent to (our listen endpoint or a peer we stand for).
    std::function<void(const std::shared_ptr<HotspotUdpListener>& listener, BufferPtr buffer,
                       const UdpEndpointPtr& source, const UdpEndpointPtr& destination)>
        readCallback;
    // Sends through the owner's listener bound to `from`; false when none is.
    std::function<bool(const UdpEndpointPtr& from, const BufferPtr& buffer, const UdpEndpointPtr& to,
                       uint64_t& sent)>
        sendByListenerCallback;
    // The value of an XOR-PEER-ADDRESS attribute (at least 8 bytes) and the
    // message's magic cookie in host order.
    std::function<void(const uint8_t* value, uint32_t magicCookie)> relayAddressCallback;
};

class HotspotUdpListener : public std::enable_shared_from_this<HotspotUdpListener> {
public:
    using IoContextPtr = boost::shared_ptr<boost::asio::io_context>;
    using Socket = boost::asio::ip::udp::socket;
    using SocketPtr = std::shared_ptr<Socket>;

    static constexpr uint32_t kStunMagicCookie = 0x2112A442;
    static constexpr uint16_t kXorPeerAddress = 0x0012;
    static constexpr size_t kMaxDatagram = 1500;
    // Time without traffic after which a per-peer socket (and a relay
    // listener's listen socket) is closed: 181 s in AsioClock ticks, so that
    // a step of the wall clock closes nothing.
    static constexpr int64_t kIdleTicks = 181 * 1024;
    // Per-peer sockets one listener keeps at most; replies for further peers
    // are dropped.
    static constexpr size_t kMaxPeerSockets = 512;

    // `bridge` is the interface every socket is pinned to.
    HotspotUdpListener(IoContextPtr io, UdpEndpointPtr listenEp, HotspotUdpListenerCallbacks callbacks,
                       std::string bridge);
    virtual ~HotspotUdpListener();
    HotspotUdpListener(const HotspotUdpListener&) = delete;
    HotspotUdpListener& operator=(const HotspotUdpListener&) = delete;

    void setListenTimeout(bool on) { m_listenTimeout = on; }
    void setGameInfo(uint32_t gameId, bool is4G);

    // Opens, pins and starts reading the listen socket. Open and bind
    // failures are thrown; false without a context or listen endpoint.
    bool startListen();
    void stopListen();
    // Opens the listen socket again after it closed for idleness; false when
    // it is open, the listener stopped, or the socket cannot be opened.
    bool reopenListen();

    // A reply to the LAN device `client` whose source is to be `from`.
    // Returns the bytes sent; 0 when it was dropped.
    uint64_t sendMsg(const BufferPtr& buffer, const UdpEndpointPtr& from, const UdpEndpointPtr& client);
    uint64_t sendMsg(const BufferPtr& buffer, const UdpEndpoint& from, const UdpEndpoint& client);
    // The listen-socket form, for the owner's sendByListenerCallback: false
    // when `from` is not this listener's endpoint; `sent` is what left.
    bool sendFromListenSocket(const UdpEndpoint& from, const BufferPtr& buffer, const UdpEndpoint& client,
                              uint64_t& sent);

    // Walks the STUN attributes of `data` and calls `found` with the value of
    // every complete XOR-PEER-ADDRESS attribute of at least 8 bytes. Every
    // header and value read lies within `size`. Returns the calls made.
    static size_t parseRelayAddress(const uint8_t* data, size_t size,
                                    const std::function<void(const uint8_t*, uint32_t)>& found);

    // For owners and tests.
    bool isListening() const { return m_listening; }
    bool isListenSocketOpen() const;
    const UdpEndpointPtr& listenEndpoint() const { return m_listenEp; }
    // The bound local endpoint (the port the system chose for port 0).
    UdpEndpoint localEndpoint() const { return m_localEp ? *m_localEp : UdpEndpoint(); }
    size_t peerSocketCount() const { return m_p2pSockets.size(); }
    // The local port of the per-peer socket standing for `peer`; 0 if none.
    uint16_t peerSocketPort(const UdpEndpoint& peer) const;
    uint64_t droppedSends() const { return m_droppedSends; }

private:
    struct PeerKey {
        std::array<uint8_t, 16> address{};
        uint16_t port = 0;
        bool v6 = false;
        bool operator==(const PeerKey& other) const {
            return port == other.port && v6 == other.v6 && address == other.address;
        }
    };
    struct PeerKeyHash {
        size_t operator()(const PeerKey& key) const noexcept;
    };
    struct P2pSocketEntry {
        SocketPtr socket;
        UdpEndpointPtr peer;
        UdpEndpoint sender;
        int64_t lastActive = 0;  // AsioClock ticks
        bool reading = false;
    };
    using EntryPtr = std::shared_ptr<P2pSocketEntry>;

    static PeerKey keyOf(const UdpEndpoint& endpoint);
    static int64_t nowTicks();

    void openListenSocket();
    void postListenRead();
    void postPeerRead(const EntryPtr& entry);
    void onListenRead(const SocketPtr& socket, BufferPtr buffer, const boost::system::error_code& error,
                      size_t bytes);
    void onPeerRead(const EntryPtr& entry, BufferPtr buffer, const boost::system::error_code& error,
                    size_t bytes);
    bool sendToPeerSocket(const UdpEndpoint& from, const BufferPtr& buffer, const UdpEndpoint& client,
                          uint64_t& sent);
    uint64_t sendFromNewPeerSocket(const UdpEndpoint& from, const BufferPtr& buffer,
                                   const UdpEndpoint& client);
    // Non-blocking send; 0 on would-block or error (counted as dropped).
    uint64_t sendOn(Socket& socket, const BufferPtr& buffer, const UdpEndpoint& client, const char* what);
    bool pin(Socket& socket);
    void startTimeoutTimer();
    void checkSocketTimeout();
    UdpEndpointPtr takeSenderEndpoint();

    IoContextPtr m_ioContext;
    bool m_listening = false;
    UdpEndpointPtr m_listenEp;
    HotspotUdpListenerCallbacks m_callbacks;
    std::string m_bridge;
    bool m_listenTimeout = false;
    int64_t m_listenActiveTime = 0;
    uint32_t m_gameId = 0;
    std::atomic<bool> m_is4G{false};
    SocketPtr m_listenSocket;
    // The listen socket's bound endpoint, handed to every read callback.
    UdpEndpointPtr m_localEp;
    bool m_listenReading = false;
    UdpEndpoint m_listenSender;
    UdpEndpointPtr m_senderEp;
    std::unordered_map<PeerKey, EntryPtr, PeerKeyHash> m_p2pSockets;
    std::shared_ptr<AsioTimer> m_timer;
    uint64_t m_droppedSends = 0;
};

}  // namespace hxproxy
