// One flow: pairs the local side (an input transport) with the far side
// (its first output, and for datagram flows further outputs filed by divert
// tag) and moves buffers between them, counting bytes, keeping the idle
// deadline its owner sweeps once per tick and recording the flow's
// statistics.
//
// A session is always created shared (it hands out references to itself)
// and holds its transports shared; transports refer back weakly. It has no
// lock: every operation, its transports' completions and the owner's sweep
// run on the event loop passed to the constructor; other threads post.
//
// Ending a flow: stop (cancel and shut down, keep the transports, 9 ticks
// of grace), close (close and drop the transports at once), release (the
// owner's final teardown before it erases the session).
//
// Datagram flows of a game with deep-check rules show every datagram to the
// game's dispatcher, which may pass it, end it or answer it with a reply the
// session delivers back after a delay. Per-game detectors ride along on the
// data paths: the ping-traffic matcher that steers delay detection, the
// Hearthstone and Delta Force close tracking and the damage-meter mirror.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "engine/common/buffer.h"
#include "engine/common/sockaddrUnion.h"
#include "engine/flow/endPointAdapter.h"

namespace boost::asio {
class io_context;
}

namespace dispatcher {
class Dispatcher;
}

namespace hxproxy {

class InputTransportBase;
class OutputTransportBase;
class GameSessionConfigVO;
class SessionInfo;
class AsioTimer;
class HearthStoneDetectionVo;
class DeltaForceDetectionVO;
class StarResonanceFlowVO;
class PingTrafficMatcherVO;
class PingTrafficSink;

class Session : public std::enable_shared_from_this<Session> {
public:
    using IoContextPtr = boost::shared_ptr<boost::asio::io_context>;
    using EndPointPtr = std::shared_ptr<EndPointAdapter>;
    // Makes an output for a datagram whose divert tag has none; empty when
    // none can be made.
    using CreateOutputCallback =
        std::function<std::shared_ptr<OutputTransportBase>(const EndPointPtr& remote)>;
    // The owner's routing: the divert tag for a datagram from `source` to
    // `destination` of game `gameId`. `source` is a placeholder shared
    // between calls (0.0.0.0 or ::, port 0, UDP, "tunnel"): read only.
    using DivertQueryCallback = std::function<std::string(const EndPointPtr& source,
                                                          const EndPointPtr& destination, uint32_t gameId)>;
    // NAT hand-over: a peer the program never addressed answered through
    // this session; the owner may move another session's input here and
    // answers true when it did. One-shot: cleared after its first true.
    using UpdateSessionCallback =
        std::function<bool(const EndPointPtr& peer, const std::shared_ptr<Session>& session)>;

    static constexpr uint64_t kDefaultIdleTicks = 185;
    static constexpr uint64_t kStopGraceTicks = 9;
    static constexpr uint64_t kDivertLearningTicks = 10;
    // A game-close rule given to a recognised Hearthstone flow ends it at
    // the close packet, or after this long (4 s in timer ticks).
    static constexpr int64_t kCloseMatchTicks = 4096;
    // Endpoints whose ping traffic one flow counts.
    static constexpr size_t kMaxPingTrafficEndpoints = 1024;

    // `output` may be empty (probes build sessions before their output);
    // `context` is the creator's handle for the game hooks, usually empty.
    // Reads the engine tick counter, the client settings and the game's
    // session settings; creates the flow's statistics record when
    // statistics are on.
    Session(IoContextPtr io, std::shared_ptr<InputTransportBase> input,
            std::shared_ptr<OutputTransportBase> output, std::shared_ptr<void> context = {});
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // Closes nothing and records nothing: owners end a session first.
    virtual ~Session();

    // From the far side to the local program; outputs call it for every
    // message read. `buffer` is borrowed (the input may keep a handle, see
    // InputTransportBase::send); `peer` is the datagram's source, empty
    // for the flow's own destination; `outputKey` is the delivering
    // output's key. Returns what the input accepted. Learns divert tags
    // and offers unknown peers to the NAT hand-over. An exception of the
    // input stops the session and gives 0.
    virtual size_t sendToInput(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>& peer,
                               const std::string& outputKey);
    // From the local program to the far side (inputs, directly or through
    // uploadUdpMessage). `buffer` is borrowed, see OutputTransportBase::
    // send for what the result lets the caller drop; `remote` is the
    // datagram's destination (empty for streams) and picks among keyed
    // outputs. An exception while sending stops the session and gives 0.
    virtual size_t sendToOutput(const BufferPtr& buffer, const EndPointPtr& remote);

    // The owner's way in for every datagram of the local program: protocol
    // rulers on an address's first datagram, then the input's
    // uploadUdpMessage. Returns what was sent, 0 when dropped.
    size_t sendUdpToOutput(const BufferPtr& buffer, const EndPointPtr& remote);

    // Notifications between the transports, on the session's loop. A
    // standard exception of the transport they reach stops the session
    // (logged as a failed send) instead of leaving the event loop.
    //
    // Output side: the connection came up; the input flushes its cache.
    // Nothing once the session is closed.
    void notifyOutputConnected();
    // Output side: a write of `bytes` finished (`buffer` borrowed, may be
    // empty); the input offers the next part of its cache.
    void notifyOutputSent(size_t bytes, const BufferPtr& buffer);
    // Input side: `bytes` reached the local program; `buffer` is handed
    // back to the first output (taken over) so it can read again.
    void notifyInputSent(size_t bytes, BufferPtr buffer);
    // Input side: ask the first output to read into `buffer` (taken over,
    // may be empty).
    void sendOutputData(BufferPtr buffer);
    // Moves every output still filed (once each) to or from the basic path;
    // a stopped session's outputs stay where they are.
    void switchBasicFlow(bool basic);

    // The first output's destination; the copy taken at construction once
    // the output is gone. Throws std::logic_error for a session that never
    // had an output.
    EndPointAdapter getRemoteEndpoint() const;
    // The input's divert tag; empty without an input.
    std::string getOutTag() const;
    uint32_t getRecvBytes() const { return m_recvBytes; }
    bool isClosed() const { return m_closed.load(); }
    bool isProtocolFilterHit() const { return m_protocolFilterHit; }

    // The owner's sweep, once per tick with the current tick: true when the
    // idle deadline lies below `now`; a TCP flow whose game does not enable
    // TCP time-outs answers its closed flag instead.
    bool isTimeout(uint64_t now);

    // Each returns the previous closed flag and does its work only once
    // (release still drops what is left).
    bool stop();
    bool close();
    bool release();

    // Adds the counters to the flow's statistics record and the engine
    // totals; stop and close call it.
    void setSessionInfo();
    void printStats() const;

    // Datagram flows with several outputs. Set by the owner right after
    // construction, on the session's loop.
    void setCreateOutputCallback(CreateOutputCallback callback) { m_createOutput = std::move(callback); }
    void setDivertQueryCallback(DivertQueryCallback callback) { m_divertQuery = std::move(callback); }
    void setUpdateSessionCallback(UpdateSessionCallback callback) { m_updateSession = std::move(callback); }

    // For the owner's NAT hand-over: true when the program sent to the
    // endpoint's address and no divert was learned for it.
    bool needsNatUpdate(const EndPointPtr& remote) const;
    // Moves the input out: the giving session drops it without closing it;
    // the taking session gets it with setInput (and points it here).
    void releaseInput();
    void setInput(std::shared_ptr<InputTransportBase> input) { m_input = std::move(input); }
    const std::shared_ptr<InputTransportBase>& getInput() const { return m_input; }
    const std::shared_ptr<OutputTransportBase>& getOutput() const { return m_output; }

    // Keyed outputs: the first datagram arrived through the output filed
    // under `key`; read by the DNS pollution checker.
    void markRemoteConnected(const std::string& key) { m_connectedKeys[key] = true; }
    bool isRemoteConnected(const std::string& key) const {
        auto it = m_connectedKeys.find(key);
        return it != m_connectedKeys.end() && it->second;
    }
    // A keyed output failed: it is cancelled and removed; the last one
    // stops the session.
    void stopOutput(const std::string& key);

    // Deep check: every datagram of the local program is dispatched (twice
    // when the first look lets it through). Set by the owner on the
    // session's loop.
    void setDispatcher(std::shared_ptr<dispatcher::Dispatcher> dispatcher) {
        m_dispatcher = std::move(dispatcher);
    }

    // Game and latency hooks, set by the owner on the session's loop.
    void setGameDetectionHelper(std::shared_ptr<PingTrafficMatcherVO> matcher) {
        m_pingMatcher = std::move(matcher);
    }
    void resetDetectionHelper() { m_pingMatcher.reset(); }
    // Reports the current tick to the detection, and again at every refresh
    // of the idle deadline; the detection watches the game's idle interval
    // on this session's loop.
    void setDeltaForceDetection(std::shared_ptr<DeltaForceDetectionVO> detection);
    void setStarResonanceFlow(std::shared_ptr<StarResonanceFlowVO> flow) {
        m_starResonance = std::move(flow);
    }
    // A recognised Hearthstone flow ends at the next packet matching `rule`,
    // or kCloseMatchTicks later; anything else only logs.
    void closeByGameMatch(const std::string& rule);

protected:
    // Binary address (4 or 16 bytes) keying the per-address tables, so the
    // datagram path formats no text.
    struct AddressKey {
        uint8_t length = 0;
        std::array<uint8_t, 16> bytes{};
        bool valid() const { return length != 0; }
        bool operator==(const AddressKey& other) const {
            return length == other.length && bytes == other.bytes;
        }
    };
    struct AddressKeyHash {
        size_t operator()(const AddressKey& key) const noexcept;
    };
    static AddressKey keyOf(const EndPointAdapter& endpoint);
    static AddressKey keyOf(const sockaddr_union& address);

    // What the session knows of one remote address: the rulers' verdict on
    // its first datagram, the divert tag learned from its replies, and
    // whether the program sent to it. Entries are never removed.
    struct AddressState {
        std::string verdict;
        std::string learned;
        bool hasVerdict = false;
        bool hasLearned = false;
        bool sentTo = false;
    };
    // Null when the address has no entry (or the key is invalid).
    AddressState* findAddress(const AddressKey& key);
    const AddressState* findAddress(const AddressKey& key) const;
    AddressState& addressState(const AddressKey& key);

    size_t routeToOutput(const BufferPtr& buffer, const EndPointPtr& remote);
    size_t sendToKeyedOutput(const BufferPtr& buffer, const EndPointPtr& remote);
    bool createOutput(const EndPointPtr& remote);
    void recordRemoteAddress(const EndPointPtr& remote);
    void learnUdpDivert(const std::shared_ptr<sockaddr_union>& peer, const std::string& outputKey);
    void checkNatUpdate(const std::shared_ptr<sockaddr_union>& peer, const std::string& outputKey);

    // Replies of one kind waiting for their timer, in the order queued. The
    // timer's period is the delay of the reply that started it; it fires
    // while replies keep coming and rests once an expiry finds none.
    using ResponseQueue = std::vector<std::pair<BufferPtr, std::shared_ptr<sockaddr_union>>>;
    struct ResponseSlot {
        std::shared_ptr<AsioTimer> timer;
        ResponseQueue queue;
        int64_t periodTicks = 0;
        bool waiting = false;
    };
    // True when the datagram was consumed (answered or dropped).
    bool deepCheck(const BufferPtr& buffer, const EndPointPtr& remote, const std::string& domain);
    // The second look at a datagram the deep check let through: false when
    // it must be dropped.
    bool dispatchAgain(const BufferPtr& buffer, const EndPointPtr& remote, const std::string& domain);
    void delayResponse(BufferPtr reply, int32_t delayMs, const EndPointPtr& remote,
                       ResponseSlot Session::*slot);
    void armResponseTimer(ResponseSlot Session::*slot);
    void onResponseTimer(ResponseSlot Session::*slot, const std::shared_ptr<AsioTimer>& timer);
    static void cancelTimer(std::shared_ptr<AsioTimer>& timer);

    void matchPingTrafficUpload(uint32_t bytes, const EndPointPtr& remote);
    void matchPingTrafficDownload(uint32_t bytes, const std::shared_ptr<sockaddr_union>& peer);
    void onPingTrafficMatch(std::string area, const EndPointPtr& endpoint, const std::string& key);
    bool countsPingTraffic() const;
    // The endpoint's counters; null for a new endpoint once the table is full.
    std::pair<uint32_t, uint32_t>* pingTrafficCounts(const std::string& key);
    // The flow's detection area: its divert tag, or the original one of a
    // flow diverted to "local".
    std::string pingTrafficArea() const;
    void checkHearthStoneClose(const BufferPtr& buffer);
    void checkDeltaForceClose(const BufferPtr& buffer);
    void dropStarResonanceFlow();

    void refreshDeadline();
    uint64_t idleTimeout() const;
    // Statistics, deadline plus grace, cancel and shut down; shared by stop
    // and the last stopOutput.
    bool stopTransports();
    // A data path caught a standard exception: stop and log it.
    void failed(const std::exception& error);
    const EndPointPtr& placeholderSource(bool ipv6);
    int outputHandle() const;

    std::shared_ptr<InputTransportBase> m_input;
    std::shared_ptr<OutputTransportBase> m_output;
    std::atomic<bool> m_closed{false};
    uint64_t m_idleDeadline = 0;
    uint32_t m_recvBytes = 0;
    uint32_t m_sendBytes = 0;
    uint32_t m_recvPackets = 0;
    uint32_t m_sendPackets = 0;
    std::weak_ptr<SessionInfo> m_sessionInfo;
    std::shared_ptr<GameSessionConfigVO> m_sessionConfig;
    IoContextPtr m_io;
    std::optional<EndPointAdapter> m_remoteEndpoint;
    uint32_t m_gameId = 0;
    std::shared_ptr<void> m_context;
    // Cached from the first output's destination: speed counters skip
    // "local" flows; ICMP flows are refreshed by replies only.
    bool m_countsSpeed = false;
    bool m_isIcmp = false;

    // Datagram routing.
    std::map<std::string, std::shared_ptr<OutputTransportBase>, std::less<>> m_outputs;
    CreateOutputCallback m_createOutput;
    // Verdicts, learned tags and sent-to marks per remote address, with the
    // last entry used: a datagram flow mostly talks to one peer, and the
    // table's elements stay where they are when it grows.
    std::unordered_map<AddressKey, AddressState, AddressKeyHash> m_addresses;
    AddressKey m_lastKey;
    AddressState* m_lastState = nullptr;
    bool m_protocolFilterHit = false;
    DivertQueryCallback m_divertQuery;
    uint64_t m_creationTick = 0;
    bool m_learningFinished = false;
    UpdateSessionCallback m_updateSession;
    std::unordered_map<std::string, bool> m_connectedKeys;
    EndPointPtr m_placeholderV4;
    EndPointPtr m_placeholderV6;

    // Deep check.
    std::shared_ptr<dispatcher::Dispatcher> m_dispatcher;
    uint32_t m_routingPacketCount = 0;
    ResponseSlot m_response;
    ResponseSlot m_areaResponse;

    // Game and latency hooks. Counters per endpoint text: bytes sent to and
    // received from it since the last match.
    std::map<std::string, std::pair<uint32_t, uint32_t>, std::less<>> m_pingTrafficCounts;
    std::shared_ptr<HearthStoneDetectionVo> m_hearthStone;
    std::shared_ptr<AsioTimer> m_closeTimer;
    std::shared_ptr<DeltaForceDetectionVO> m_deltaForce;
    std::shared_ptr<StarResonanceFlowVO> m_starResonance;
    std::shared_ptr<PingTrafficMatcherVO> m_pingMatcher;
    // Taken when the session is created; not owned (it lives for the process).
    PingTrafficSink* m_pingTrafficSink = nullptr;
};

}  // namespace hxproxy
