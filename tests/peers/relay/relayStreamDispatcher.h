// Chooses the protocol of a new stream or datagram by its first bytes. Each
// protocol registers a prefix; later protocols are one more addStreamRoute or
// addDatagramRoute. Bytes that no prefix can match are "malformed".
#pragma once

#include <chrono>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace hxrelay {

// The relay's side of one stream connection, as a protocol handler sees it.
class StreamPeer {
public:
    virtual ~StreamPeer() = default;
    virtual uint64_t id() const = 0;
    // The port the connection came in on; 0 when unknown.
    virtual uint16_t localPort() const { return 0; }
    virtual void send(std::vector<uint8_t> bytes) = 0;
    // The same `delay` later, unless the connection ended meanwhile.
    virtual void sendAfter(std::chrono::milliseconds delay, std::vector<uint8_t> bytes) = 0;
    // Flushes what was sent, then closes.
    virtual void closeAfterWrites() = 0;
    // Logs "malformed" with the reason and closes at once.
    virtual void malformed(const std::string& reason) = 0;
    // Closes at once without a word.
    virtual void drop() = 0;
    // Closes at once with a TCP reset, as a relay or middlebox that aborts.
    virtual void reset() { drop(); }
};

// One protocol on a stream, chosen by the dispatcher; sees every byte from
// the first one on.
class StreamHandler {
public:
    virtual ~StreamHandler() = default;
    // Consumes handled bytes from the front of `buffered`; what is left waits
    // for more input.
    virtual void onInput(StreamPeer& peer, std::vector<uint8_t>& buffered) = 0;
    // A command from the command socket; returns true when it applied here.
    virtual bool onCommand(StreamPeer&, const nlohmann::json&) { return false; }
    virtual void onClosed(StreamPeer&) {}
};

using StreamHandlerFactory = std::function<std::shared_ptr<StreamHandler>()>;
// Answers a datagram through `reply` (zero or more times, also later: a
// handler may keep it).
using DatagramReply = std::function<void(std::vector<uint8_t>)>;
// Where a datagram came from: the data port's name and the sender.
struct DatagramOrigin {
    std::string listener;
    std::string peer;  // "address:port"
};
using DatagramHandler = std::function<void(std::span<const uint8_t> datagram, const DatagramReply& reply,
                                           const DatagramOrigin& origin)>;

class RelayStreamDispatcher {
public:
    enum class Match { needMore, found, none };

    struct StreamRoute {
        std::string name;
        std::vector<uint8_t> prefix;
        StreamHandlerFactory factory;
    };
    struct DatagramRoute {
        std::string name;
        std::vector<uint8_t> prefix;
        DatagramHandler handler;
    };

    void addStreamRoute(std::string name, std::vector<uint8_t> prefix, StreamHandlerFactory factory);
    void addDatagramRoute(std::string name, std::vector<uint8_t> prefix, DatagramHandler handler);
    // Removes the datagram route with exactly this prefix and hands its
    // handler over (empty when there is none), so that a protocol sharing
    // the prefix can put itself in front.
    DatagramHandler takeDatagramRoute(const std::vector<uint8_t>& prefix);
    // The same for a stream route: its factory, or empty.
    StreamHandlerFactory takeStreamRoute(const std::vector<uint8_t>& prefix);

    // needMore while the bytes so far are the start of some prefix.
    Match chooseStream(std::span<const uint8_t> first, const StreamRoute** route) const;
    const DatagramRoute* chooseDatagram(std::span<const uint8_t> datagram) const;

    // The longest prefix: more bytes than this never help.
    size_t longestStreamPrefix() const;

private:
    std::vector<StreamRoute> m_streams;
    std::vector<DatagramRoute> m_datagrams;
};

}  // namespace hxrelay
