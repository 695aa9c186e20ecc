// Output of one UDP flow over a multi-link path set: a link socket per path
// (UDP, TLS or TCP), every datagram framed once behind the multi-link
// header (sequence, destination; fragments above the MTU budget) and sent
// on every link; frames coming back are taken from whichever link brings
// them first, de-duplicated by sequence, reassembled and handed to the
// session. A link that fails is dropped; with none usable left the output
// stops in the session.
//
// Create shared with the flow's destination and MTU, then connect() on the
// engine's loop; everything runs there.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/fragment/hopPacket.h"
#include "engine/session/outputTransportBase.h"
#include "engine/udptunnel/pbOptionInfo.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class AsioTimer;
class MultiLinkSocketBase;
struct MultiLinkHeader;
class RateLimiterHandler;

class MultiLinkTunnelUdp : public OutputTransportBase,
                           public std::enable_shared_from_this<MultiLinkTunnelUdp> {
public:
    // Path endpoint (relay address and port, connect id in m_hopText) to
    // its option; ordered by the endpoint object's identity.
    using PathTable = std::map<std::shared_ptr<EndPointAdapter>, PbOptionInfo>;
    using LinkSet = std::set<std::shared_ptr<MultiLinkSocketBase>>;

    static constexpr size_t kReplayWindow = 512;
    // Connection check period: 500 ms in engine timer units.
    static constexpr int64_t kConnectCheckTicks = 511;
    static constexpr int64_t kLinkErrorTicks = 1;
    // The smallest frame budget the tunnel works with, whatever the path
    // options take off the MTU.
    static constexpr uint32_t kMinMtu = 64;
    static constexpr size_t kMaxFragments = 256;

    MultiLinkTunnelUdp(const EndPointAdapter& remote, uint16_t mtu);
    ~MultiLinkTunnelUdp() override;

    // Rate limit, XOR with the session tag, then sendPacket. Returns the
    // payload size (also when the rate limiter dropped it), 0 after an
    // error or while no link is usable (the datagram is lost).
    size_t send(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) override;
    size_t recv(const BufferPtr&) override { return 0; }
    void asyncSend(BufferPtr, IoHandler) override {}
    void asyncRecv(BufferPtr, IoHandler) override {}
    // The links push what they receive.
    void asyncReadMessage(BufferPtr) override {}
    void onInputSent(size_t, BufferPtr) override {}
    void unusedOperation() override {}
    void switchBasicFlow(bool) override {}
    void cancel() override;
    void close() override;
    // Ends the flow: the output stops in its session, so that the game's
    // next datagram opens a fresh flow, and the links close.
    void end();
    // Ends the flow with the login it was announced under.
    void onLoginReplaced() override { end(); }
    // The first link handle above 0, else the last link's, -1 without links.
    int getNativeHandle() override;
    std::string toString() override { return "udp:"; }
    EndPointAdapter getRemoteEndpoint() override { return m_remoteEndpoint; }

    // Opens a link per path, sends each its connect frame, fixes the MTU
    // budget and starts the connection check. A link that cannot be set up
    // throws boost::system::system_error.
    virtual void connect(boost::asio::io_context& io, const PathTable& paths);
    // The same framed buffer to every link; the most any link took, 0 when
    // none took it.
    virtual size_t sendOnAllLinks(const BufferPtr& frame);
    // Frames and sends one datagram already rate-limited and scrambled;
    // `destination` (may be empty: the flow's own) is rewritten in place for
    // DNS. Returns the payload size, 0 when a frame of it went out on no link.
    virtual size_t sendPacket(const BufferPtr& buffer, std::shared_ptr<EndPointAdapter>& destination);
    // A link failed, known by its number only: of the links with that
    // number, one that gave up goes.
    virtual void onLinkError(int32_t handle);
    // The link `link` (reporting `handle`) failed; it goes at the next turn.
    void onLinkFailed(const std::shared_ptr<MultiLinkSocketBase>& link, int32_t handle);

    // A frame from a link (valid during the call only).
    void onLinkReceive(const BufferPtr& frame);
    // A link's connect frame was acknowledged.
    void notifyNodeConnected();

    uint32_t getMtuBudget() const { return m_mtu32; }
    size_t linkCount() const { return m_links.size(); }
    const LinkSet& links() const { return m_links; }
    bool isScrambled() const { return m_scramble; }

protected:
    size_t sendFramed(const BufferPtr& buffer, const EndPointAdapter& destination);
    // False for a sequence already taken from another link, or older than
    // the newest one of its window slot.
    bool acceptSequence(const MultiLinkHeader& header);
    // Keeps the fragment; true once it completes the datagram, which then
    // replaces `buffer`.
    bool reassemble(BufferPtr& buffer, const MultiLinkHeader& header);
    void startConnectCheck();
    void onConnectCheck();
    void removeFailedLinks();
    void removeLink(const std::shared_ptr<MultiLinkSocketBase>& link);
    void removeLink(int32_t handle);
    bool hasUsableLink() const;
    void stopSessionOutput();
    void initRateLimiter(boost::asio::io_context& io);
    void applyXor(uint8_t* data, size_t size) const;

    HopPacketManager m_fragments;
    std::atomic<uint8_t> m_fragmentId{0};
    std::atomic<uint32_t> m_sendSeq{0};
    uint32_t m_mtu32;
    uint32_t m_maxOptionLength = 0;
    std::array<int64_t, kReplayWindow> m_replayWindow;
    PathTable m_pathOptions;
    // The connection check, and apart from it the removal of failed links:
    // arming one timer for both would cancel the job pending on it.
    std::shared_ptr<AsioTimer> m_timer;
    std::shared_ptr<AsioTimer> m_removalTimer;
    // The links failed since the removal was armed; a link reported by its
    // number alone has no link here.
    struct FailedLink {
        std::weak_ptr<MultiLinkSocketBase> link;
        int32_t handle;
        bool named;
    };
    std::vector<FailedLink> m_failedLinks;
    LinkSet m_links;
    std::shared_ptr<RateLimiterHandler> m_rateLimiter;
    std::array<uint8_t, 8> m_xorKey{};
    // Reused while nobody else holds them: the fragment being sent, the
    // reassembled datagram, the source handed with each delivery.
    BufferPtr m_fragmentBuffer;
    BufferPtr m_reassembled;
    std::shared_ptr<sockaddr_union> m_peer;
};

}  // namespace hxproxy
