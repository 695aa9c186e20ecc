#include "engine/tlsparse/httpRequest.h"

#include <cstdio>

namespace hxproxy {

std::string HttpRequest::toString() const {
    std::string out;
    out.reserve(m_method.size() + m_uri.size() + 32 + (m_parseContent ? m_content.size() : 0));
    out += m_method;
    out += ' ';
    out += m_uri;
    out += " HTTP/";
    out += std::to_string(m_versionMajor);
    out += '.';
    out += std::to_string(m_versionMinor);
    out += "\r\n";
    for (const HttpHeader& h : m_headers) {
        out += h.name;
        out += ": ";
        out += h.value;
        out += "\r\n";
    }
    out += "\r\n";
    if (!m_parseContent) return out;
    if (m_chunkedBody) {
        // The head still announces chunks: the body goes out again as one
        // chunk and the last chunk (trailer fields are not kept).
        if (!m_content.empty()) {
            char size[24];
            std::snprintf(size, sizeof size, "%zx\r\n", m_content.size());
            out += size;
            out.append(m_content.begin(), m_content.end());
            out += "\r\n";
        }
        out += "0\r\n\r\n";
    } else if (!m_content.empty()) {
        out.append(m_content.begin(), m_content.end());
    }
    return out;
}

}  // namespace hxproxy
