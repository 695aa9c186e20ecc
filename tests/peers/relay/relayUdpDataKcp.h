// The KCP form of a flow on the UDP data port. A flow whose session header
// carries option 11 speaks plain KCP once the relay's raw reply accepted it:
// the conversation is named by the token's first four bytes (read
// little-endian, as the client's engine writes its id), tuned as the
// client's plain engine at the flow's MTU. Each message is one datagram of
// the plain form, a data header with its payload or the close signal, never
// split into the data channel's fragments; the engine splits long ones.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tests/peers/relay/relayStreamDispatcher.h"
#include "tests/peers/relay/relayTokenTable.h"

namespace hxproxy::kcpplain {
struct IKCPCB;
}

namespace hxrelay {

class RelayUdpDataKcp : public std::enable_shared_from_this<RelayUdpDataKcp> {
public:
    static constexpr size_t kMinSegment = 24;

    // Segments go to the client through `send`; the clock starts at once.
    static std::shared_ptr<RelayUdpDataKcp> open(boost::asio::io_context& io, const SessionTokenBytes& token,
                                                 uint16_t mtu, DatagramReply send);
    // Through open() only.
    struct Key {
    private:
        Key() = default;
        friend class RelayUdpDataKcp;
    };
    RelayUdpDataKcp(Key, boost::asio::io_context& io, DatagramReply send);
    ~RelayUdpDataKcp();
    RelayUdpDataKcp(const RelayUdpDataKcp&) = delete;
    RelayUdpDataKcp& operator=(const RelayUdpDataKcp&) = delete;

    static uint32_t conversationOf(const SessionTokenBytes& token);
    // A datagram that names this conversation in its first four bytes.
    bool owns(std::span<const uint8_t> datagram) const;
    // Feeds one segment; the messages it completed, in order. False when
    // the engine refused the segment.
    bool input(std::span<const uint8_t> segment, std::vector<std::vector<uint8_t>>& messages);
    // One message to the client; false when the engine refused it.
    bool send(std::span<const uint8_t> message);
    // Ends the clock; the conversation takes nothing more.
    void stop();

private:
    static int output(const char* data, int len, hxproxy::kcpplain::IKCPCB* kcp, void* user);
    void tick();

    boost::asio::steady_timer m_timer;
    DatagramReply m_send;
    hxproxy::kcpplain::IKCPCB* m_kcp = nullptr;
    std::vector<char> m_message = std::vector<char>(65536);
};

}  // namespace hxrelay
