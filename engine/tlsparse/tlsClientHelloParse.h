// Incremental parser of a TLS handshake record carrying a ClientHello, for
// the first bytes of TCP flows: it tests only the bytes that identify a
// ClientHello and follows the length fields to find the server name. Resume
// an incomplete parse with the same parser and request objects.
#pragma once

#include <cstdint>

#include "engine/tlsparse/requestParser.h"
#include "engine/tlsparse/tlsClientHelloRequest.h"

namespace hxproxy {

class TLSClientHelloParse : public RequestParser {
public:
    TLSClientHelloParse() = default;
    TLSClientHelloParse(const TLSClientHelloParse&) = default;
    TLSClientHelloParse& operator=(const TLSClientHelloParse&) = default;
    ~TLSClientHelloParse() = default;

    using RequestParser::parse;
    // The request must be a TLSClientHelloRequest (std::bad_cast otherwise).
    RequestParseResult parse(Request& request, const BufferPtr& buffer, size_t& parsedLength) override;

    RequestParseResult parseBytes(TLSClientHelloRequest& request, const uint8_t* data, size_t size,
                                  size_t& parsedLength);

    uint32_t m_state = 0;
    uint64_t m_extensionsRemaining = 0;
    uint16_t m_serverNameListRemaining = 0;

private:
    enum Step { Continue, Complete, Error };

    Step consume(TLSClientHelloRequest& request, uint8_t c);
    Step serverNameByte(TLSClientHelloRequest& request, uint8_t c);

    // Bytes of the current host-name entry not yet read, and whether the
    // first host name is complete (later entries are skipped).
    uint16_t m_nameRemaining = 0;
    bool m_serverNameDone = false;
};

}  // namespace hxproxy
