#pragma once

// The built-in damage meter: a loopback listener for the mirror connections
// of the game's flows, the stream framing (sync pattern, varint-sized frames,
// LZ4 blocks), the message parsers, per-player statistics and the report
// raised once a second as "AION_DPS_INFO".
//
// Threads: everything runs on the module's event loop; nothing here locks.
// The framing and the parsers take byte spans and no socket, so they can be
// driven directly.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/buffer.h"

namespace boost::asio {
class io_context;
}
namespace boost::system {
class error_code;
}

namespace hxproxy {

class AsioTimer;

using ByteSpan = std::span<const uint8_t>;

// An unsigned LEB128 number of at most 10 bytes; length 0 when the bytes end
// inside it or its tenth byte still has bit 7 set.
struct Varint {
    uint64_t value = 0;
    uint32_t length = 0;
};
Varint decodeVarint(const uint8_t* data, size_t length);
inline Varint decodeVarint(ByteSpan bytes) {
    return decodeVarint(bytes.data(), bytes.size());
}

// Low 32 bits: the frame length v + L - 4 (mod 2^32); high 32 bits: L; 0 when
// the varint is undecodable.
uint64_t GetPayloadLength(const uint8_t* data, size_t length);

// Offset of the pattern searched from the second byte on, or the whole
// length when it does not occur: what a resynchronisation drops.
size_t nextMagicOffset(ByteSpan data, ByteSpan pattern);
// Drops the bytes before the next pattern (the pattern stays at the head), or
// everything when there is none.
void findNextMagicBytes(Buffer& buffer, ByteSpan pattern);

// Not empty, no control byte (below 0x20 or 0x7f), and valid UTF-8.
bool isCleanName(std::string_view name);

struct PlayerDamage {
    uint64_t playerId = 0;
    std::string playerName;
    uint64_t totalDamage = 0;
    uint64_t lastHitTime = 0;
    int64_t battleTime = 0;
};

class StarResonanceDpsService : public std::enable_shared_from_this<StarResonanceDpsService> {
public:
    static constexpr uint64_t kIdleMicros = 11'000'000;
    static constexpr uint32_t kMaxFrameLength = 65535;
    static constexpr uint32_t kNoProgressLimit = 11;
    // More than LZ4 can yield from a 64 KiB frame.
    static constexpr uint32_t kMaxDecompressed = 16u << 20;
    static constexpr size_t kMaxUnverifiedCache = 256u << 10;
    static constexpr size_t kMaxConnections = 256;
    static constexpr size_t kMaxTableEntries = 65536;

    struct SocketInfo {
        bool verified = false;
        uint64_t lastActiveTime = 0;
        BufferPtr cache;
        uint32_t noProgressCount = 0;
    };

    StarResonanceDpsService();
    ~StarResonanceDpsService();
    StarResonanceDpsService(const StarResonanceDpsService&) = delete;
    StarResonanceDpsService& operator=(const StarResonanceDpsService&) = delete;

    // Starts the one-second timer and the loopback listener; throws a system
    // error when the listener cannot be opened.
    void initial(std::shared_ptr<boost::asio::io_context> io);
    uint16_t getLocalPort() const;
    // Stops the timer, closes every connection and the listener. Must not run
    // while a handler of this service runs (call it on the loop, or after the
    // loop's thread has been joined).
    void deinitial();

    // Framing. processTCPBuffer answers how many leading bytes it consumed.
    size_t processTCPBuffer(ByteSpan data);
    bool handlePayload(ByteSpan frame);
    bool processCompressed(ByteSpan body);
    void processPayload(ByteSpan list);

    // What a read asks of its connection next.
    enum class ReadVerdict { kReadMore, kClose };
    // Feeds the bytes of one read into a connection's pending data and frames
    // what it can; no socket involved.
    ReadVerdict consumeRead(SocketInfo& info, BufferPtr received, uint64_t now, int descriptor = -1);

    // Parsers, each on one message body.
    void scanForIdentityUniversalLastA(ByteSpan body);
    void scanForIdentityUniversalLastB(ByteSpan body);
    void parseSummonID(ByteSpan body);
    void parsePlayerDPS(ByteSpan body);
    void parsePlayerHPS(ByteSpan body);

    // Tables.
    void addPlayerInfo(uint64_t id, const std::string& name);
    std::string getPlayerInfo(uint64_t id) const;
    void addSummonOwnerMap(uint64_t summonId, uint64_t ownerId);
    uint64_t getSummonOwnerID(uint64_t summonId) const;
    void playerDPSStatistic(uint64_t sourceId, uint64_t targetId, uint64_t amount);
    void addDamageData(uint64_t id, const std::string& name, uint64_t amount);
    bool getPlayerDamageCopy(const std::string& name, PlayerDamage& out) const;

    std::string getDpsInfo() const;
    void resetDpsData();
    void resetGlobalPlayerInfo();
    void resetPlayerDamageMap();
    void resetAllPlayerData();

    void startDMGCheckTimer(const std::shared_ptr<boost::asio::io_context>& io);
    void onDMGCheckTimer();

    size_t connectionCount() const { return m_sockets.size(); }
    uint64_t tickCount() const { return m_ticks; }
    uint64_t totalBattleTime() const { return m_totalBattleTime; }

    // Microseconds of the engine's steady clock (manual in tests).
    static uint64_t nowMicros();
    // The log facility formats a line before it filters by level: lines on
    // the per-message path are only made when they will be shown.
    static bool debugEnabled();

private:
    struct Socket;
    using SocketPtr = std::shared_ptr<Socket>;
    struct Acceptor;

    void configAcceptor();
    void startAccept();
    void onAccept(const SocketPtr& socket, const boost::system::error_code& error);
    void retryAcceptLater();
    void postAsyncReadMsg(BufferPtr buffer, const SocketPtr& socket);
    void asioReadMessageCallBack(BufferPtr buffer, const SocketPtr& socket,
                                 const boost::system::error_code& error, size_t bytes);
    void closeConnection(const SocketPtr& socket);
    void sweepIdleConnections(uint64_t now);

    std::vector<uint8_t> m_magicBytes;
    std::map<SocketPtr, SocketInfo> m_sockets;
    std::shared_ptr<boost::asio::io_context> m_ioService;
    std::shared_ptr<Acceptor> m_acceptor;
    std::shared_ptr<AsioTimer> m_dmgCheckTimer;
    std::shared_ptr<AsioTimer> m_acceptRetryTimer;
    uint16_t m_localPort = 0;
    bool m_stopped = false;

    // LZ4 output, reused from frame to frame.
    std::unique_ptr<uint8_t[]> m_decompressed;
    size_t m_decompressedCapacity = 0;

    std::map<std::string, PlayerDamage> m_playerDamage;
    std::map<uint64_t, uint64_t> m_summonOwners;
    std::map<uint64_t, std::string> m_playerInfo;
    uint64_t m_topDamage = 0;
    std::string m_topDamagePlayer;
    uint64_t m_totalBattleTime = 0;
    uint64_t m_lastDamageTime = 0;
    uint64_t m_ticks = 0;
    // One clock read for all the hits of one batch of frames; 0 outside one.
    uint64_t m_batchNow = 0;
};

}  // namespace hxproxy
