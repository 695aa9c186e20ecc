// An HTTP/1.x request as the request head parser fills it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/tlsparse/request.h"

namespace hxproxy {

struct HttpHeader {
    std::string name;
    std::string value;

    bool operator==(const HttpHeader&) const = default;
};

class HttpRequest final : public Request {
public:
    HttpRequest() = default;
    HttpRequest(const HttpRequest&) = default;
    HttpRequest& operator=(const HttpRequest&) = default;
    HttpRequest(HttpRequest&&) = default;
    HttpRequest& operator=(HttpRequest&&) = default;
    ~HttpRequest() = default;

    // The head as sent (continuation lines joined), then the body when
    // m_parseContent is set (chunked again when the head says so).
    std::string toString() const override;

    bool operator==(const HttpRequest&) const = default;

    std::string m_method;
    std::string m_uri;
    int32_t m_versionMajor = 0;
    int32_t m_versionMinor = 0;
    // Set by the first-packet resolution from the Host header, not by the parser.
    std::string m_host;
    std::vector<HttpHeader> m_headers;
    std::vector<uint8_t> m_content;
    bool m_keepAlive = false;
    // The parser took the body out of its chunk framing; toString puts it back.
    bool m_chunkedBody = false;
};

}  // namespace hxproxy
