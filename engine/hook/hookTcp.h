// One TCP connection accepted on a hook listener: a program on this machine
// was pointed at the listener instead of its server, so the socket does not
// say where the program meant to go. The first bytes are sniffed for the
// host (TLS server name or HTTP Host), the manager is asked once for a
// session, and data then moves with the flow control of the base.
//
// The manager starts the transfer itself once the session exists (the host
// is first resolved through the tunnel). Create shared; everything runs on
// the accepted socket's event loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/redirect/acceptedTcpInput.h"

namespace hxproxy {

class EndPointAdapter;

class HookTcp : public AcceptedTcpInput {
public:
    static constexpr uint16_t kTlsPort = 443;
    static constexpr uint16_t kHttpPort = 80;

    // `plainHttp`: accepted on the plain-HTTP listener.
    explicit HookTcp(bool plainHttp);

    bool isPlainHttp() const { return m_plainHttp; }

    // Where the flow goes before DNS says otherwise: the default remote
    // address of the settings, divert type "tunnel". Port 443, except for a
    // host found on the plain-HTTP listener: the Host header's port, or 80.
    std::shared_ptr<EndPointAdapter> remoteEndpoint(const std::string& host) const;

protected:
    bool startsTransferAfterRequest() const override { return false; }
    const char* logName() const override { return "hook tcp"; }

private:
    bool m_plainHttp;
};

}  // namespace hxproxy
