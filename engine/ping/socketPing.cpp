/*
 * Holds the parts shared by the TCP and UDP one-shot probes: closing the socket on destruction,
 * taking a line's parameters with a new unopened socket, connecting that socket, and tearing the
 * probe down. Both protocols are instantiated explicitly at the end.
 */
#include "engine/ping/socketPing.h"

#include <boost/asio/io_context.hpp>

#include "engine/common/asioTimer.h"
#include "engine/log/nuvixLog.h"

namespace proxyPing {

template <class Protocol>
SocketPing<Protocol>::~SocketPing() {
    // The error_code overload of close does not throw, so the destructor does not throw either.
    if (m_socket) {
        boost::system::error_code ec;
        m_socket->close(ec);
    }
}

template <class Protocol>
void SocketPing<Protocol>::takeLine(boost::asio::io_context& io, const std::string& destination,
                                    uint32_t port, uint32_t id, uint32_t kind, LineCallback callback) {
    m_lineCallback = std::move(callback);
    m_id = id;
    m_kind = static_cast<PINGTYPE>(kind);
    m_destination = destination;
    // Only the low 16 bits are kept, so 65536 + 9995 becomes 9995.
    m_port = port & 0xFFFF;
    // The socket is only constructed here. The concrete init opens it or assigns a descriptor to
    // it.
    m_socket = std::make_shared<typename Protocol::socket>(io);
}

template <class Protocol>
void SocketPing<Protocol>::asyncConnect(const typename Protocol::endpoint& endpoint,
                                        std::function<void(boost::system::error_code)> completion) {
    if (!m_socket) {
        HXLOG_ERROR("%s ping async connect to %s failed, tcp socket is null", m_name,
                    endpoint.address().to_string().c_str());
        return;
    }
    m_socket->async_connect(endpoint, [completion = std::move(completion)](
                                          const boost::system::error_code& error) { completion(error); });
}

template <class Protocol>
void SocketPing<Protocol>::stop() {
    // The callback goes first, so that the completions stop causes report nothing.
    m_lineCallback = nullptr;
    if (m_socket) {
        boost::system::error_code ec;
        m_socket->close(ec);
    }
    // After the reset, a later start or send sees no socket and takes its early path.
    m_socket.reset();
    if (m_timer) m_timer->cancel();
    m_timer.reset();
    m_ioContext.reset();
}

// These explicit instantiations pair with the extern declarations in the header, so the
// definitions in this file serve both protocols.
template class SocketPing<boost::asio::ip::tcp>;
template class SocketPing<boost::asio::ip::udp>;

}  // namespace proxyPing
