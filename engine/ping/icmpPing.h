// One ICMP echo towards one address, reported as {"ip":A,"delay":D,"protocol":"icmp"}
// with D in milliseconds, or -1 when no valid reply came within 500 ms.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/shared_ptr.hpp>

#include "engine/ping/pingBase.h"

namespace boost::asio {
class io_context;
}

namespace proxyPing {

class IcmpPing : public PingBase, public std::enable_shared_from_this<IcmpPing> {
public:
    static constexpr size_t kRequestSize = 40;
    static constexpr int64_t kTimeoutMs = 500;

    struct ReplyHeader {
        uint8_t type = 0;
        uint16_t identifier = 0;
        uint16_t sequence = 0;
    };

    IcmpPing();
    ~IcmpPing() override;

    // Opens the socket; a socket the system refuses reports -1 at once.
    // Throws std::runtime_error when the descriptor cannot be adopted.
    void init(boost::shared_ptr<boost::asio::io_context> io, const std::string& destination,
              ResultCallback callback, bool waitReply);
    bool start() override;
    void stop() override;

    // The echo request: type 8, code 0, checksum, identifier, sequence and
    // the 32-letter alphabet payload.
    static std::array<uint8_t, kRequestSize> buildRequest(uint16_t identifier, uint16_t sequence);
    // The ICMP header of a received datagram; false unless 8 bytes are there.
    static bool readHeader(std::span<const uint8_t> datagram, ReplyHeader& header);
    // Accepted: an echo reply carrying the current sequence number.
    static bool accepts(std::span<const uint8_t> datagram, uint16_t sequence);
    static std::string resultText(const std::string& ip, int delay);

private:
    struct Impl;

    void onReceive(size_t length, bool failed);
    void onTimeout();
    void report(int delay);

    std::unique_ptr<Impl> m_impl;
    uint16_t m_sequence = 0;
    size_t m_replyCount = 0;
    bool m_reported = false;
    ResultCallback m_callback;
};

}  // namespace proxyPing
