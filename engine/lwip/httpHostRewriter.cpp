#include "engine/lwip/httpHostRewriter.h"

#include <strings.h>
#include <cstdint>

#include "engine/common/bufferManager.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

bool isQueryChar(uint8_t c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':  // unreserved
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':  // sub-delims
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
        case ':':
        case '@':
        case '/':
        case '?':
            return true;
        default:
            return false;
    }
}

}  // namespace

HttpHostRewriter::HttpHostRewriter(std::string cdnHost) : m_cdnHost(std::move(cdnHost)) {}

std::string HttpHostRewriter::encodeQueryValue(const std::string& value) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        const uint8_t c = static_cast<uint8_t>(ch);
        if (isQueryChar(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

void HttpHostRewriter::rewriteRequest(HttpRequest& request, const std::string& cdnHost) {
    std::string clientHost;
    bool found = false;
    for (HttpHeader& header : request.m_headers) {
        if (header.name.size() == 4 && strncasecmp(header.name.c_str(), "host", 4) == 0) {
            clientHost = header.value;
            header.value = cdnHost;
            HXLOG_DEBUG("find http header for Host:%s will replace to:%s", clientHost.c_str(),
                        cdnHost.c_str());
            found = true;
            break;
        }
    }
    if (!found) request.m_headers.push_back(HttpHeader{"Host", cdnHost});
    if (clientHost.empty()) return;

    std::string& uri = request.m_uri;
    if (uri.find('?') != std::string::npos) {
        if (!uri.empty() && uri.back() == '&') uri.pop_back();
        uri += "&host=";
    } else {
        uri += "?host=";
    }
    uri += encodeQueryValue(clientHost);
}

RequestParseResult HttpHostRewriter::rewriteHttpRequests(const BufferPtr& segment) {
    const uint8_t* data = segment ? segment->c_data() : nullptr;
    const size_t size = segment ? segment->size() : 0;
    size_t offset = 0;
    // Pipelined requests in one segment are taken in turn, not by recursion.
    for (;;) {
        HttpRequest request;
        HttpRequestParser parser;
        if (m_halfHttpRequest && m_halfHttpParser) {
            HXLOG_INFO("has half request object, need to parse with the half request.");
            request = std::move(*m_halfHttpRequest);
            parser = *m_halfHttpParser;
        }
        m_halfHttpRequest.reset();
        m_halfHttpParser.reset();

        request.m_parseContent = true;
        size_t parsedLength = 0;
        const size_t left = size - offset;
        const RequestParseResult r =
            parser.parseBytes(request, data ? data + offset : nullptr, left, parsedLength);
        HXLOG_DEBUG("http parse result:%d parsedLength:%d buffer size:%d", static_cast<int>(r),
                    static_cast<int>(parsedLength), static_cast<int>(left));

        if (r == ParseIncomplete) {
            HXLOG_INFO("parsed inCompleted!");
            m_halfHttpRequest = std::move(request);
            m_halfHttpParser = parser;
            if (left) m_heldBytes.insert(m_heldBytes.end(), data + offset, data + size);
            return r;
        }
        if (r == ParseError) {
            HXLOG_INFO("parsed error!");
            m_unparsedBuffer.swap(m_heldBytes);
            m_heldBytes.clear();
            if (left) m_unparsedBuffer.insert(m_unparsedBuffer.end(), data + offset, data + size);
            return r;
        }

        HXLOG_INFO("http parse to request complete, parsedLength:%d", static_cast<int>(parsedLength));
        m_heldBytes.clear();
        rewriteRequest(request, m_cdnHost);
        m_requests.push_back(std::move(request));
        if (parsedLength >= left) return r;
        offset += parsedLength;
        const std::string rest = std::to_string(size - offset);
        HXLOG_INFO("after parse completed request, and remaining bytes:%s need to continue parsing.",
                   rest.c_str());
    }
}

BufferPtr HttpHostRewriter::takeOutput(RequestParseResult result) {
    const bool withUnparsed = result == ParseError;
    if (m_requests.empty() && !withUnparsed) return BufferPtr();

    std::vector<std::string> texts;
    texts.reserve(m_requests.size());
    uint64_t total = withUnparsed ? m_unparsedBuffer.size() : 0;
    for (const HttpRequest& request : m_requests) {
        texts.push_back(request.toString());
        total += texts.back().size();
    }
    m_requests.clear();
    if (total > UINT32_MAX) {
        HXLOG_ERROR("rewritten requests too large to pass on:%llu", static_cast<unsigned long long>(total));
        return BufferPtr();
    }
    BufferPtr out = newBuffer(static_cast<uint32_t>(total));
    if (!out) {
        HXLOG_ERROR("no buffer for %llu rewritten bytes", static_cast<unsigned long long>(total));
        return out;
    }
    for (const std::string& text : texts)
        out->write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (withUnparsed) out->write(m_unparsedBuffer.data(), m_unparsedBuffer.size());
    return out;
}

BufferPtr HttpHostRewriter::takeHeldBytes() {
    m_halfHttpRequest.reset();
    m_halfHttpParser.reset();
    if (m_heldBytes.empty()) return BufferPtr();
    BufferPtr out = newBuffer(static_cast<uint32_t>(m_heldBytes.size()));
    if (out) out->write(m_heldBytes.data(), m_heldBytes.size());
    m_heldBytes.clear();
    return out;
}

BufferPtr HttpHostRewriter::rewrite(const BufferPtr& segment) {
    return takeOutput(rewriteHttpRequests(segment));
}

}  // namespace hxproxy
