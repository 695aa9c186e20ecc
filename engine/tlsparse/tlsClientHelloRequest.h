// The fields of a TLS ClientHello as the first-packet parser collects them,
// above all the host name of the server name extension.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/tlsparse/request.h"

namespace hxproxy {

struct TlsExtension {
    std::vector<uint8_t> type;    // 2 bytes, big-endian
    std::vector<uint8_t> length;  // 2 bytes, big-endian
    // For the server name extension only the list length, name type and
    // name length; the host name goes to m_serverName.
    std::vector<uint8_t> data;

    bool operator==(const TlsExtension&) const = default;
};

struct TlsServerName {
    std::vector<uint8_t> listLength;  // the 2 bytes the entry starts with
    std::vector<uint8_t> nameLength;  // 2 bytes, big-endian
    std::vector<uint8_t> data;        // an entry that is not a host name

    bool operator==(const TlsServerName&) const = default;
};

class TLSClientHelloRequest : public Request {
public:
    TLSClientHelloRequest() = default;
    TLSClientHelloRequest(const TLSClientHelloRequest&) = default;
    TLSClientHelloRequest& operator=(const TLSClientHelloRequest&) = default;
    ~TLSClientHelloRequest() = default;

    // A ClientHello is never re-serialised.
    std::string toString() const override { return std::string(); }

    bool operator==(const TLSClientHelloRequest&) const = default;

    uint8_t m_contentType = 0;
    std::vector<uint8_t> m_recordVersion;
    std::vector<uint8_t> m_recordLength;
    uint8_t m_handshakeType = 0;
    std::vector<uint8_t> m_handshakeLength;
    std::vector<uint8_t> m_clientVersion;
    std::vector<uint8_t> m_random;
    uint8_t m_sessionIdLength = 0;
    std::vector<uint8_t> m_sessionId;
    std::vector<uint8_t> m_cipherSuitesLength;
    std::vector<uint8_t> m_cipherSuites;
    uint8_t m_compressionMethodsLength = 0;
    std::vector<uint8_t> m_compressionMethods;
    std::vector<uint8_t> m_extensionsLength;
    std::vector<TlsExtension> m_extensions;
    uint16_t m_serverNameListLength = 0;
    std::vector<TlsServerName> m_serverNames;
    std::string m_serverName;
};

}  // namespace hxproxy
