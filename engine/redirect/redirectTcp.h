// One TCP connection accepted on a listener of the system's own stack, as
// the input of its flow: sniffs the first bytes for host and kind (unless a
// protocol rule names them), asks its creator once for a session, and can
// answer an HTTP CONNECT request itself before the session is requested.
#pragma once

#include <memory>
#include <string>

#include "engine/redirect/acceptedTcpInput.h"

namespace hxproxy {

class RedirectTcp : public AcceptedTcpInput {
public:
    static constexpr const char* kConnectAnswer = "HTTP/1.1 200 Connection Established\r\n\r\n";

    RedirectTcp();

    // Set by the creator before initial: CONNECT requests are answered here
    // and the creator starts the transfer after its session request.
    void setHttpConnectEnabled(bool enabled) { m_httpConnectEnabled = enabled; }
    bool isHttpConnectEnabled() const { return m_httpConnectEnabled; }

    // Where the connection was addressed before a NAT redirect on this
    // machine steered it to the listener (the socket's original
    // destination); empty, logged, when the system knows none.
    std::shared_ptr<TcpEndpoint> getOutPutRemoteAddress();

    // The User-Agent of the request the first bytes held; empty when none.
    std::string getUserAgent() const;

protected:
    std::string protocolRuleName(const BufferPtr& buffer) override;
    bool onSniffComplete() override;
    bool startsTransferAfterRequest() const override { return !m_httpConnectEnabled; }

private:
    // Bytes of the queued request head up to its blank line; 0 when the
    // queue holds no complete head.
    size_t requestHeadLength() const;
    void asyncSendHttpConnectResponseToClient(const BufferPtr& answer, const std::string& target);
    void onConnectResponseSent(const BufferPtr& answer, const std::string& target,
                               const boost::system::error_code& error, size_t bytes);

    bool m_httpConnectEnabled = false;
};

}  // namespace hxproxy
