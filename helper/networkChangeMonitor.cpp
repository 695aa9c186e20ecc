/*
 * Listens on a non-blocking rtnetlink socket subscribed to the link, IPv4 address and IPv4 route
 * groups, wrapped in an asio descriptor on the caller's io_context. Each completed read calls
 * onChange without parsing the messages, then queues the next read, until stop() closes the
 * descriptor. The object has to be owned by a shared_ptr, because reads hold only a weak reference
 * and an empty one ends the chain.
 */
#include "helper/networkChangeMonitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace helper {

struct NetworkChangeMonitor::Impl {
    explicit Impl(boost::asio::io_context& io) : descriptor(io) {}
    boost::asio::posix::stream_descriptor descriptor;
    std::array<char, 16384> buffer{};
};

NetworkChangeMonitor::NetworkChangeMonitor(boost::asio::io_context& io, std::function<void()> onChange)
    : m_impl(std::make_unique<Impl>(io)), m_onChange(std::move(onChange)) {}

NetworkChangeMonitor::~NetworkChangeMonitor() {
    stop();
}

bool NetworkChangeMonitor::isRunning() const {
    return m_impl->descriptor.is_open();
}

// Returns true without opening a second socket when already running. On a bind or assign failure
// the socket is closed and nothing is left open.
bool NetworkChangeMonitor::start() {
    if (isRunning()) return true;
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return false;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return false;
    }
    boost::system::error_code ec;
    m_impl->descriptor.assign(fd, ec);
    if (ec) {
        ::close(fd);
        return false;
    }
    readNext();
    return true;
}

void NetworkChangeMonitor::stop() {
    boost::system::error_code ec;
    if (m_impl->descriptor.is_open()) m_impl->descriptor.close(ec);
}

// The handler locks the weak reference, so a destroyed monitor is never touched. Closing the
// descriptor completes the pending read with operation_aborted, which ends the chain. Any other
// error except ENOBUFS stops the monitor, so onChange no longer fires.
void NetworkChangeMonitor::readNext() {
    std::weak_ptr<NetworkChangeMonitor> weak = weak_from_this();
    m_impl->descriptor.async_read_some(boost::asio::buffer(m_impl->buffer),
                                       [weak](const boost::system::error_code& ec, size_t) {
                                           auto self = weak.lock();
                                           if (!self || ec == boost::asio::error::operation_aborted) return;
                                           if (!self->isRunning()) return;
                                           if (ec && ec != boost::asio::error::no_buffer_space) {
                                               self->stop();
                                               return;
                                           }
                                           // An overrun (ENOBUFS) still means something changed.
                                           if (self->m_onChange) self->m_onChange();
                                           self->readNext();
                                       });
}

}  // namespace helper
