// What the one-shot TCP and UDP probes of a line share: the socket, the
// line's callback, id and kind, the connect and the teardown.
//
// A probe is made shared, takes its line (takeLine, in the concrete init),
// then start and stop as PingBase says. The socket's completions and the
// timer run on the line's loop and hold the probe through shared_from_this;
// stop clears the line callback first, so completions it causes report
// nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "engine/common/buffer.h"
#include "engine/ping/pingBase.h"

namespace proxyPing {

template <class Protocol>
class SocketPing : public PingBase, public std::enable_shared_from_this<SocketPing<Protocol>> {
public:
    ~SocketPing() override;

    void stop() override;

    // Completions on the line's loop: the connect, one read (the buffer
    // taken over), the receive wait and the probe's time-out; each reports
    // to the line callback when it is still set.
    virtual void onConnect(boost::system::error_code error) = 0;
    virtual void onRead(hxproxy::BufferPtr buffer, boost::system::error_code error, std::size_t count) = 0;
    virtual void onRecvTimeout(const boost::system::error_code&) {}
    virtual void onTimeout(const boost::system::error_code& error) = 0;

    // Connects the socket; `completion` runs once on the loop. Without a
    // socket it logs and never runs.
    void asyncConnect(const typename Protocol::endpoint& endpoint,
                      std::function<void(boost::system::error_code)> completion);

protected:
    // `name` stands for the protocol in the logs.
    SocketPing(PINGTYPE kind, const char* name) : m_kind(kind), m_name(name) {}

    // Takes the line's parameters and a new, unopened socket.
    void takeLine(boost::asio::io_context& io, const std::string& destination, uint32_t port, uint32_t id,
                  uint32_t kind, LineCallback callback);

    std::shared_ptr<typename Protocol::socket> m_socket;
    boost::shared_ptr<boost::asio::io_context> m_ioContext;
    LineCallback m_lineCallback;
    uint32_t m_id = 0;
    PINGTYPE m_kind;

private:
    const char* m_name;
};

extern template class SocketPing<boost::asio::ip::tcp>;
extern template class SocketPing<boost::asio::ip::udp>;

}  // namespace proxyPing
