#include "engine/tlsparse/dnsChecker.h"

#include <strings.h>

#include <cstddef>
#include <string_view>

#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

bool equalsNoCase(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() && strncasecmp(text.data(), lower.data(), text.size()) == 0;
}

// "name:port" as exactly two parts; a value with more colons (a bracketed
// IPv6 literal with its port) is not split.
bool splitHostPort(const std::string& value, std::string_view& name, std::string_view& port) {
    const size_t colon = value.find(':');
    if (colon == std::string::npos || value.find(':', colon + 1) != std::string::npos) return false;
    name = std::string_view(value).substr(0, colon);
    port = std::string_view(value).substr(colon + 1);
    return true;
}

// A decimal within the port field's range, digits only.
bool parsePort(std::string_view text, int32_t& port) {
    if (text.empty() || text.size() > 5) return false;
    int32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value > 65535) return false;
    port = value;
    return true;
}

}  // namespace

DnsChecker::DnsChecker() = default;

DnsChecker::~DnsChecker() = default;

bool DnsChecker::check(const BufferPtr& buffer) {
    // A known name stays known: later bytes are the request's body or the
    // rest of the handshake, not a new request.
    if (m_httpComplete || m_tlsComplete) return m_resolved;
    if (m_rejected || !buffer || buffer->empty()) return m_resolved;

    const bool httpBegun = m_httpPending;
    Attempt http = Attempt::NotThisProtocol;
    // Once a ClientHello has begun, its next bytes are not an HTTP attempt
    // of their own: a chunk of them may well look like one.
    if (!m_tlsPending) http = tryHttp(buffer);

    if (m_httpComplete) {
        HXLOG_DEBUG("The buffer is a http request and resolved completely, the host is %s", m_host.c_str());
        m_resolved = true;
    } else if (http == Attempt::NotThisProtocol && httpBegun) {
        // A request head that went wrong halfway is no ClientHello either.
        m_rejected = true;
    } else if (http == Attempt::NotThisProtocol) {
        const Attempt tls = tryTls(buffer);
        if (m_tlsComplete) {
            HXLOG_DEBUG("The buffer is a tls client hello request and resolved completely, the sni is %s.",
                        m_host.c_str());
            m_resolved = true;
        } else if (tls == Attempt::Incomplete) {
            HXLOG_DEBUG(
                "The buffer is a tls client hello request and not be resolved completely, the sni may be %s.",
                m_host.c_str());
            m_resolved = false;
        } else {
            m_rejected = true;
        }
    } else {
        HXLOG_DEBUG("The buffer is a http request and not resolve completely, the host may be %s.",
                    m_host.c_str());
        m_resolved = false;
    }

    if (m_resolved) {
        if (m_tlsComplete) {
            m_appProtocol = "tls";
        } else if (m_isConnect) {
            m_appProtocol = "http-connect";
        } else {
            m_appProtocol = "http";
        }
    }
    return m_resolved;
}

std::string DnsChecker::getSessionProtocol() const {
    if (m_tlsComplete) return "tls";
    return m_httpComplete && !m_host.empty() ? "http" : std::string();
}

DnsChecker::Attempt DnsChecker::tryHttp(const BufferPtr& buffer) {
    if (!m_httpPending) {
        m_httpRequest = HttpRequest();
        m_httpParser = HttpRequestParser();
        m_httpPending = true;
    }
    size_t parsed = 0;
    const RequestParseResult result = m_httpParser.parse(m_httpRequest, buffer, parsed, false);
    if (result == ParseIncomplete) return Attempt::Incomplete;
    m_httpPending = false;
    if (result != ParseComplete) return Attempt::NotThisProtocol;

    if (equalsNoCase(m_httpRequest.m_method, "connect")) {
        HXLOG_DEBUG("http method:%s, value:%s", m_httpRequest.m_method.c_str(), m_httpRequest.m_uri.c_str());
        m_isConnect = true;
    }
    takeHttpHeaders();
    m_httpComplete = true;
    return Attempt::Complete;
}

void DnsChecker::takeHttpHeaders() {
    for (const HttpHeader& header : m_httpRequest.m_headers) {
        if (equalsNoCase(header.name, "host")) {
            m_httpRequest.m_host = header.value;
            m_host = header.value;
            std::string_view name, port;
            if (splitHostPort(header.value, name, port)) {
                if (!port.empty()) parsePort(port, m_port);
                if (!name.empty()) m_host = std::string(name);
            }
            // A proxy client names its agent after the Host header as well.
            if (!m_isConnect) break;
        } else if (equalsNoCase(header.name, "user-agent")) {
            m_userAgent = header.value;
        }
    }
}

DnsChecker::Attempt DnsChecker::tryTls(const BufferPtr& buffer) {
    if (!m_tlsPending) {
        m_tlsRequest = TLSClientHelloRequest();
        m_tlsParser = TLSClientHelloParse();
        m_tlsPending = true;
    }
    size_t parsed = 0;
    const RequestParseResult result = m_tlsParser.parse(m_tlsRequest, buffer, parsed);
    if (result == ParseIncomplete) return Attempt::Incomplete;
    m_tlsPending = false;
    if (result != ParseComplete) return Attempt::NotThisProtocol;
    takeTlsServerName();
    m_tlsComplete = true;
    return Attempt::Complete;
}

void DnsChecker::takeTlsServerName() {
    m_host = m_tlsRequest.m_serverName;
    std::string_view name, port;
    if (splitHostPort(m_host, name, port) && !name.empty()) m_host = std::string(name);
}

}  // namespace hxproxy
