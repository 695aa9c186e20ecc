// What the TCP and UDP connectivity pings share: the attempt budget, the
// echo request and the check of its reply, the guarded response time-out,
// the one result text, and the probe's own socket.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include "engine/common/buffer.h"
#include "engine/common/clientConfigure.h"
#include "engine/ping/pingBase.h"
#include "platform/netif/netif.h"

namespace proxyPing {

class ConnectivityProbe {
public:
    // `protocol` names the probe in its result; `portFirst` keeps each
    // protocol's order of the result's fields.
    ConnectivityProbe(const char* protocol, bool portFirst) : m_protocol(protocol), m_portFirst(portFirst) {}
    ~ConnectivityProbe() { stopAwaiting(); }
    ConnectivityProbe(const ConnectivityProbe&) = delete;
    ConnectivityProbe& operator=(const ConnectivityProbe&) = delete;

    void begin(ResultCallback callback, uint32_t attempts);
    // Nothing more to do: the port answered or the result went out.
    bool settled() const { return m_success || !m_callback; }
    bool succeeded() const { return m_success; }
    void succeed() { m_success = true; }
    bool attemptsLeft() const { return m_remainingAttempts > 0; }
    void spendAttempt() {
        if (m_remainingAttempts > 0) --m_remainingAttempts;
    }

    // A new echo request for `destination`, stamped now and framed.
    hxproxy::BufferPtr request(const std::string& destination);
    uint32_t requestLength() const { return m_sent.empty() ? 0 : m_sent.back().length; }
    // The verdict on a reply, as the result's message. The echo of an earlier
    // request of this probe counts too: a far side slower than the time-out
    // answers the first request after the retry went out, and is reachable.
    std::string judge(std::span<const uint8_t> reply);
    // The reply so far begins with the echo of an earlier request; it may be
    // shorter than the last one, whose stamp can have more digits.
    bool answersEarlier(std::span<const uint8_t> reply) const;

    // A wait that expired just as it was re-armed must not act for the new
    // one. `action` keeps the owner, and so this, alive.
    void arm(hxproxy::AsioTimer* timer, int64_t ms,
             std::function<void(const boost::system::error_code&)> action);
    // Stops the time-out and hands over the callback: the result goes out once.
    ResultCallback finish(hxproxy::AsioTimer* timer);
    void cancel() {
        m_callback = nullptr;
        stopAwaiting();
    }

    // A connect or echo request of this probe is out, and its answer or
    // error has not come yet. Marked before its time-out is armed; ended by
    // the answer, the error, the time-out, the result, or the stop.
    void awaitAnswer();
    void stopAwaiting();
    // How many probes of the process wait so, readable from any thread: a
    // clock moved by hand (manual time) that moved while one does could pass
    // its time-out with the answer still on its way.
    static uint32_t awaitedAnswers();

    std::string resultText(const std::string& destination, uint32_t port,
                           const std::string& errorMessage) const;

    // Closes `current` and puts in its place a new socket, bound to the
    // configured local address, protected and tied to the uplink. Throws as
    // the socket does; `current` is the new socket even then.
    template <class Protocol>
    static std::shared_ptr<typename Protocol::socket> reopen(
        std::shared_ptr<typename Protocol::socket>& current, boost::asio::io_context& io, Protocol protocol) {
        auto socket = std::make_shared<typename Protocol::socket>(io);
        if (current) {
            boost::system::error_code ignored;
            current->close(ignored);
        }
        current = socket;
        socket->open(protocol);
        const auto& settings = *hxproxy::ClientConfigure::instance();
        if (!settings.m_localAddress.empty())
            socket->bind(
                typename Protocol::endpoint(boost::asio::ip::make_address(settings.m_localAddress), 0));
        if (settings.m_socketProtect) settings.m_socketProtect(socket->native_handle(), false);
        hxplatform::netif::bindToUplink(socket->native_handle());
        return socket;
    }

private:
    const char* m_protocol;
    bool m_portFirst;
    ResultCallback m_callback;
    bool m_success = false;
    uint32_t m_remainingAttempts = 0;
    struct Sent {
        uint32_t time;
        uint32_t length;
    };
    // The requests since begin, oldest first; as many as the attempts.
    std::vector<Sent> m_sent;
    uint64_t m_timerGeneration = 0;
    bool m_awaiting = false;
};

}  // namespace proxyPing
