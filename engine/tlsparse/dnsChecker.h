// Finds the server name in the first bytes a local client sends on a TCP
// connection the engine took over, before the flow has an output: the Host
// header of an HTTP request (plain or CONNECT) or the server name of a TLS
// ClientHello. Fed chunk by chunk until check() answers true.
//
// One per connection, used on that connection's loop only.
#pragma once

#include <cstdint>
#include <string>

#include "engine/common/buffer.h"
#include "engine/tlsparse/httpRequest.h"
#include "engine/tlsparse/httpRequestParser.h"
#include "engine/tlsparse/tlsClientHelloParse.h"
#include "engine/tlsparse/tlsClientHelloRequest.h"

namespace hxproxy {

class DnsChecker {
public:
    DnsChecker();
    ~DnsChecker();
    DnsChecker(const DnsChecker&) = delete;
    DnsChecker& operator=(const DnsChecker&) = delete;

    // Feeds the next chunk of the client's bytes (borrowed). True once the
    // name is known completely; it stays true on later calls. Bytes that are
    // neither an HTTP request head nor a ClientHello give false, quietly.
    bool check(const BufferPtr& buffer);

    const std::string& getHost() const { return m_host; }
    // From the Host header; 0 when it named none.
    int32_t getPort() const { return m_port; }
    const std::string& getUserAgent() const { return m_userAgent; }
    // "tls", "http" or "http-connect" once resolved, else empty.
    const std::string& getAppProtocol() const { return m_appProtocol; }
    bool isConnect() const { return m_isConnect; }
    bool isResolved() const { return m_resolved; }
    // Nothing more will be learnt: the name is known, or the bytes are
    // neither protocol.
    bool isDone() const { return m_resolved || m_rejected; }
    // What a flow's session is typed with once done: "tls" for a
    // ClientHello, "http" for a request head that named its host (CONNECT
    // too), else empty.
    std::string getSessionProtocol() const;

private:
    enum class Attempt { Complete, Incomplete, NotThisProtocol };

    Attempt tryHttp(const BufferPtr& buffer);
    Attempt tryTls(const BufferPtr& buffer);
    void takeHttpHeaders();
    void takeTlsServerName();

    // The request being parsed, or the completed one; the parser resumes
    // where the last chunk left it.
    HttpRequest m_httpRequest;
    HttpRequestParser m_httpParser;
    bool m_httpPending = false;
    bool m_httpComplete = false;
    TLSClientHelloRequest m_tlsRequest;
    TLSClientHelloParse m_tlsParser;
    bool m_tlsPending = false;
    bool m_tlsComplete = false;
    bool m_isConnect = false;
    std::string m_userAgent;
    int32_t m_port = 0;
    std::string m_host;
    std::string m_appProtocol;
    bool m_resolved = false;
    // The stream's first bytes were neither protocol: what follows is the
    // middle of some other stream, never the start of a request.
    bool m_rejected = false;
};

}  // namespace hxproxy
