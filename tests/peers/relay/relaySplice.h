// One TCP flow the relay serves after its connect request: the client's
// stream (plain or TLS) spliced to a connection to the destination, one read
// and one write per direction, optionally XOR-scrambled per direction. The
// connect protocols differ only in their replies and in the names of the
// events they log.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/session/streamScrambler.h"
#include "tests/peers/relay/relayConnection.h"
#include "tests/peers/relay/relayShared.h"

namespace hxrelay {

struct SpliceProtocol {
    std::string event;                  // events are "<event>_open", "_refused", "_closed"
    std::vector<uint8_t> accepted;      // the reply once the destination connected
    std::vector<uint8_t> refused;       // the reply when it could not be reached
    std::string refusedEnd;             // the closing reason after a refusal
    // Completes the accepting reply and the open event's fields just before
    // they are sent (a reply that carries a fresh session id).
    std::function<void(std::vector<uint8_t>& reply, nlohmann::json& fields)> onAccept;
};

class RelaySplice : public std::enable_shared_from_this<RelaySplice> {
public:
    using Stream = RelayConnection::Stream;
    using Key = hxproxy::StreamScrambler::Key;

    RelaySplice(Stream client, bool tls, std::vector<uint8_t> early, std::optional<Key> tag,
                SpliceProtocol protocol, RelayShared& shared, uint64_t connection);

    // Connects to `destination` (10 s at the most), then replies and splices;
    // the relay's own resolver is its DNS-over-TCP service.
    void start(const boost::asio::ip::tcp::endpoint& destination);
    // Replies with the refusal at once.
    void refuse(const std::string& why);

private:
    void accept();
    template <typename Handler>
    void writeClient(const uint8_t* data, size_t size, Handler handler);
    void readClient();
    void forwardUp(size_t n);
    void readDestination();
    void checkDone(const std::string& why);
    void finish(const std::string& why);

    static constexpr size_t kChunk = 64 * 1024;

    Stream m_client;
    bool m_tls;
    boost::asio::ip::tcp::socket m_destination;
    boost::asio::steady_timer m_timer;
    std::vector<uint8_t> m_early;
    SpliceProtocol m_protocol;
    RelayShared& m_shared;
    uint64_t m_connection;
    bool m_scrambled = false;
    hxproxy::StreamScrambler m_up;
    hxproxy::StreamScrambler m_down;
    std::array<uint8_t, kChunk> m_upBuffer{};
    std::array<uint8_t, kChunk> m_downBuffer{};
    bool m_upEnded = false;
    bool m_downEnded = false;
    bool m_done = false;
    uint64_t m_bytesUp = 0;
    uint64_t m_bytesDown = 0;
};

}  // namespace hxrelay
