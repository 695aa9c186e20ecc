// The direct outputs' socket I/O that TCP and UDP share. `kind` ("tcp",
// "udp") names the socket in the log lines.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>

#include "engine/common/buffer.h"
#include "engine/common/clientConfigure.h"
#include "engine/log/nuvixLog.h"
#include "engine/session/outputTransportBase.h"

namespace hxproxy {

// Offers a socket just opened to the game's socket hook; returns its
// descriptor.
template <class Socket>
int offerToSocketHook(Socket& socket, uint32_t gameId, bool is4g) {
    const int fd = static_cast<int>(socket.native_handle());
    const ClientConfig& game = ClientConfigure::instance()->getClientConfig(gameId);
    if (game.m_socketProtect) game.m_socketProtect(fd, is4g);
    return fd;
}

// Takes what waits on the socket now; 0 with `error` set when that failed.
template <class Socket>
size_t receiveLocalNow(Socket* socket, const char* kind, const BufferPtr& buffer,
                       boost::system::error_code& error) {
    if (!socket) {
        HXLOG_TRACE("recv local message failed, %s socket is null", kind);
        return 0;
    }
    const size_t bytes = socket->receive(boost::asio::buffer(buffer->data(), buffer->max_size()), 0, error);
    if (error) {
        HXLOG_ERROR("recv %s msg failed, message:%s", kind, error.message().c_str());
        return 0;
    }
    buffer->set_size(bytes);
    return bytes;
}

// One read into `buffer`; `owner` (created shared) stays alive until
// `handler` ran.
template <class Socket, class Owner>
void asyncReceiveLocal(Socket* socket, const char* kind, Owner* owner, BufferPtr buffer,
                       OutputTransportBase::IoHandler handler) {
    if (!socket) {
        HXLOG_TRACE("async recv local message failed, %s socket is null", kind);
        return;
    }
    const boost::asio::mutable_buffer room(buffer->data(), buffer->max_size());
    socket->async_receive(
        room, [self = owner->shared_from_this(), buffer = std::move(buffer), handler = std::move(handler)](
                  const boost::system::error_code& error, size_t bytes) {
            if (!error) buffer->set_size(bytes);
            handler(error, bytes);
        });
}

// One send of the buffer's content: `start(socket, content, completion)` issues it
// (a stream write, or a datagram to the flow's destination).
// `where` starts the log line of a failure to start.
template <class Socket, class Owner, class Start>
void asyncSendLocal(Socket* socket, const char* kind, const char* where, Owner* owner, BufferPtr buffer,
                    OutputTransportBase::IoHandler handler, Start&& start) {
    if (!socket) {
        HXLOG_TRACE("async send local message failed, %s socket is null", kind);
        return;
    }
    try {
        const boost::asio::const_buffer content(buffer->c_data(), buffer->size());
        start(*socket, content,
              [self = owner->shared_from_this(), buffer = std::move(buffer), handler = std::move(handler)](
                  const boost::system::error_code& error, size_t bytes) { handler(error, bytes); });
    } catch (const std::exception& e) {
        HXLOG_ERROR("%s, messgge:%s", where, e.what());
    }
}

}  // namespace hxproxy
