/*
 * Serves one redirected TCP connection. Its pre-NAT destination comes from the socket's
 * original-destination option, and protocol rules are matched with the TCP protocol number. With
 * CONNECT handling on and a sniffed CONNECT request, the request head is dropped from the pending
 * bytes and the fixed 200 answer is written, resumed after short writes. Only once the whole
 * answer is out is the TCP session requested for the sniffed host and port.
 */
#include "engine/redirect/redirectTcp.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
// After netinet/in.h, whose definitions it then leaves alone.
#include <linux/netfilter_ipv4.h>

#include <cerrno>
#include <cstring>

#include "engine/common/bufferManager.h"
#include "engine/log/nuvixLog.h"
#include "engine/log/singleton.h"
#include "engine/protocol/protocolFilter.h"
#include "engine/tlsparse/dnsChecker.h"

namespace hxproxy {

namespace asio = boost::asio;

namespace {
constexpr uint32_t kTcpProtocol = 6;
}

RedirectTcp::RedirectTcp() : AcceptedTcpInput("") {}

std::shared_ptr<AcceptedTcpInput::TcpEndpoint> RedirectTcp::getOutPutRemoteAddress() {
    if (!socket() || !socket()->is_open()) {
        HXLOG_ERROR("get remote sockaddr failed");
        return {};
    }
    // SO_ORIGINAL_DST gives the destination the connection had before the NAT redirect; only IPv4
    // is read, so any other family counts as unknown.
    sockaddr_in original{};
    socklen_t length = sizeof original;
    if (::getsockopt(socket()->native_handle(), SOL_IP, SO_ORIGINAL_DST, &original, &length) != 0 ||
        original.sin_family != AF_INET) {
        // errno is saved before the log calls, which may change it.
        const int error = errno;
        HXLOG_ERROR("get remote sockaddr failed");
        HXLOG_DEBUG("original destination unknown:%s", std::strerror(error));
        return {};
    }
    // The option's address and port are in network order.
    return std::make_shared<TcpEndpoint>(asio::ip::address_v4(ntohl(original.sin_addr.s_addr)),
                                         ntohs(original.sin_port));
}

std::string RedirectTcp::getUserAgent() const {
    const std::shared_ptr<DnsChecker>& checker = dnsChecker();
    return checker ? checker->getUserAgent() : std::string();
}

std::string RedirectTcp::protocolRuleName(const BufferPtr& buffer) {
    return Singleton<ProtocolFilter>::instance()->match(buffer, kTcpProtocol);
}

size_t RedirectTcp::requestHeadLength() const {
    // The head ends at the first blank line; it may span several reads.
    static constexpr char kEnd[] = "\r\n\r\n";
    // matched counts the terminator bytes seen so far and carries over between buffers, so a blank
    // line split across two reads is still found.
    size_t matched = 0;
    size_t offset = 0;
    for (const BufferPtr& buffer : pendingData()) {
        const uint8_t* data = buffer->c_data();
        for (size_t i = 0; i < buffer->size(); ++i) {
            if (data[i] == static_cast<uint8_t>(kEnd[matched])) {
                // The length includes the blank line itself, counted from the start of the first
                // queued buffer.
                if (++matched == 4) return offset + i + 1;
            } else {
                // A mismatching '\r' may itself open the terminator. Example "\r\r\n\r\n": the
                // second '\r' sets matched back to 1, the remaining three bytes complete it, and 5
                // is returned.
                matched = data[i] == '\r' ? 1 : 0;
            }
        }
        offset += buffer->size();
    }
    return 0;
}

bool RedirectTcp::onSniffComplete() {
    const std::shared_ptr<DnsChecker>& checker = dnsChecker();
    if (!m_httpConnectEnabled || !checker || checker->getAppProtocol() != "http-connect") return false;
    // Only the request head is the proxy's: bytes the client sent behind
    // it (a ClientHello, say) belong to the tunnelled stream.
    dropPending(requestHeadLength());
    // The session is later requested for this host:port taken from the sniffed request.
    const std::string target = checker->getHost() + ":" + std::to_string(checker->getPort());
    const size_t length = std::strlen(kConnectAnswer);
    BufferPtr answer = newFrameBuffer();
    answer->write(reinterpret_cast<const uint8_t*>(kConnectAnswer), length);
    asyncSendHttpConnectResponseToClient(answer, target);
    return true;
}

void RedirectTcp::asyncSendHttpConnectResponseToClient(const BufferPtr& answer, const std::string& target) {
    if (!socket()) {
        HXLOG_ERROR("redirect async send message failed, share session is released");
        return;
    }
    // self keeps the connection alive until the write completes.
    auto self = std::static_pointer_cast<RedirectTcp>(shared_from_this());
    socket()->async_write_some(asio::buffer(answer->c_data(), answer->size()),
                               [self, answer, target](const boost::system::error_code& error, size_t bytes) {
                                   self->onConnectResponseSent(answer, target, error, bytes);
                               });
}

void RedirectTcp::onConnectResponseSent(const BufferPtr& answer, const std::string& target,
                                        const boost::system::error_code& error, size_t bytes) {
    if (error) {
        // An abort after this connection closed is its own teardown and is not logged.
        if (error == asio::error::operation_aborted && isClosed()) return;
        HXLOG_ERROR("redirect async http connect response failed, error code:%d, message:%s, %p",
                    error.value(), error.message().c_str(), static_cast<void*>(this));
        releaseSession();
        return;
    }
    // A short write sends the rest: with the 39-byte answer and 10 bytes written, the buffer
    // advances by 10 and the remaining 29 go out next.
    if (bytes < answer->size()) {
        HXLOG_DEBUG("redirect async http connect response is not finish, send rest:%p.",
                    static_cast<void*>(this));
        answer->advance(bytes);
        asyncSendHttpConnectResponseToClient(answer, target);
        return;
    }
    HXLOG_DEBUG("redirect async http connect response is send, create tcp session now:%p.",
                static_cast<void*>(this));
    // Only a fully sent answer leads to the session, tagged http-connect.
    createTcpSession(target, "http-connect");
}

}  // namespace hxproxy
