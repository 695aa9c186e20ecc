/*
 * Rewrites the request heads of one TCP connection while passing its bodies through unchanged.
 * rewrite walks each segment in turn. While m_bodyParser is set, bytes go through passBody;
 * otherwise rewriteHead parses a head, resuming the half request and parser kept from earlier
 * segments. A complete head has its Host replaced and the client's host appended to the target.
 * Bytes that turn out not to be HTTP go on unchanged, preceded by the held bytes of earlier
 * segments, so the order as sent is kept across calls.
 */
#include "engine/lwip/httpHostRewriter.h"

#include <strings.h>
#include <cstdint>

#include "engine/common/bufferManager.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

// The accepted set is RFC 3986's unreserved, sub-delims, ':', '@', '/' and '?'. '%' is left out,
// so it is encoded.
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
            // The high nibble comes first. A space, 0x20, becomes "%20", and "a b:80" becomes
            // "a%20b:80".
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
        // The match is case-insensitive with an exact length of 4, so "Hostname" does not match.
        // Only the first Host header is replaced.
        if (header.name.size() == 4 && strncasecmp(header.name.c_str(), "host", 4) == 0) {
            clientHost = header.value;
            header.value = cdnHost;
            HXLOG_DEBUG("find http header for Host:%s will replace to:%s", clientHost.c_str(),
                        cdnHost.c_str());
            found = true;
            break;
        }
    }
    // A request without Host gets one, and clientHost stays empty, so the target is left
    // untouched.
    if (!found) request.m_headers.push_back(HttpHeader{"Host", cdnHost});
    if (clientHost.empty()) return;

    std::string& uri = request.m_uri;
    // "/a?x=1&" becomes "/a?x=1&host=h" and "/a" becomes "/a?host=h", with no doubled '&'.
    if (uri.find('?') != std::string::npos) {
        if (!uri.empty() && uri.back() == '&') uri.pop_back();
        uri += "&host=";
    } else {
        uri += "?host=";
    }
    uri += encodeQueryValue(clientHost);
}

BufferPtr HttpHostRewriter::rewrite(const BufferPtr& segment) {
    // A null segment gives a size of 0, skips the loop and returns null.
    const uint8_t* data = segment ? segment->c_data() : nullptr;
    const size_t size = segment ? segment->size() : 0;
    std::string out;
    size_t offset = 0;
    // Pipelined requests in one segment are taken in turn.
    while (offset < size) {
        if (m_bodyParser) {
            const size_t run = passBody(data + offset, size - offset);
            // A segment that is nothing but body is returned as the same buffer, without copying.
            if (offset == 0 && run == size) return segment;
            out.append(reinterpret_cast<const char*>(data + offset), run);
            offset += run;
            continue;
        }
        if (offset != 0) {
            const std::string rest = std::to_string(size - offset);
            HXLOG_INFO("after parse completed request, and remaining bytes:%s need to continue parsing.",
                       rest.c_str());
        }
        // Incomplete or non-HTTP input takes the whole rest, which ends the loop. A complete head
        // takes only its own bytes, leaving the body or the next request.
        offset += rewriteHead(data + offset, size - offset, out);
    }
    if (out.empty()) return BufferPtr();
    BufferPtr buffer = newBuffer(static_cast<uint32_t>(out.size()));
    if (!buffer) {
        HXLOG_ERROR("no buffer for %llu rewritten bytes", static_cast<unsigned long long>(out.size()));
        return buffer;
    }
    buffer->write(reinterpret_cast<const uint8_t*>(out.data()), out.size());
    return buffer;
}

size_t HttpHostRewriter::rewriteHead(const uint8_t* data, size_t size, std::string& out) {
    HttpRequest request;
    HttpRequestParser parser;
    // The saved parser and partial request are restored, then both optionals are cleared so that
    // only the incomplete path below stores them again.
    if (m_halfHttpRequest && m_halfHttpParser) {
        HXLOG_INFO("has half request object, need to parse with the half request.");
        request = std::move(*m_halfHttpRequest);
        parser = *m_halfHttpParser;
    }
    m_halfHttpRequest.reset();
    m_halfHttpParser.reset();

    request.m_parseContent = true;
    parser.m_passBody = true;
    size_t parsedLength = 0;
    const RequestParseResult r = parser.parseBytes(request, data, size, parsedLength);
    HXLOG_DEBUG("http parse result:%d parsedLength:%d buffer size:%d", static_cast<int>(r),
                static_cast<int>(parsedLength), static_cast<int>(size));

    if (r == ParseIncomplete) {
        HXLOG_INFO("parsed inCompleted!");
        m_halfHttpRequest = std::move(request);
        m_halfHttpParser = parser;
        // Each segment that only feeds the head is copied here in full, in case the head later
        // turns out not to be HTTP.
        m_heldBytes.insert(m_heldBytes.end(), data, data + size);
        return size;
    }
    if (r == ParseError) {
        HXLOG_INFO("parsed error!");
        // The held bytes go first so the output keeps the order in which the bytes were sent.
        out.append(m_heldBytes.begin(), m_heldBytes.end());
        m_heldBytes.clear();
        out.append(reinterpret_cast<const char*>(data), size);
        return size;
    }

    HXLOG_INFO("http parse to request complete, parsedLength:%d", static_cast<int>(parsedLength));
    // The held bytes are discarded because their content is now inside the parsed request.
    m_heldBytes.clear();
    rewriteRequest(request, m_cdnHost);
    // The body follows as it was sent, framing and all.
    request.m_parseContent = false;
    out += request.toString();
    // A copy of the parser carries the body framing into later bytes of this segment and into
    // later segments.
    if (parser.bodyFollows()) m_bodyParser = parser;
    return parsedLength;
}

size_t HttpHostRewriter::passBody(const uint8_t* data, size_t size) {
    HttpRequest unused;
    size_t parsedLength = 0;
    const RequestParseResult r = m_bodyParser->parseBytes(unused, data, size, parsedLength);
    // An unfinished body takes the whole rest, and the parser stays for the next segment.
    if (r == ParseIncomplete) return size;
    m_bodyParser.reset();
    // The rest after a finished body is parsed as the next request head.
    if (r == ParseComplete) return parsedLength;
    // A broken chunk framing: what is left goes on as it was sent, and the
    // next segment is parsed afresh.
    HXLOG_INFO("parsed error!");
    return size;
}

// Clearing the half request means a later segment starts a fresh head instead of continuing this
// one.
BufferPtr HttpHostRewriter::takeHeldBytes() {
    m_halfHttpRequest.reset();
    m_halfHttpParser.reset();
    if (m_heldBytes.empty()) return BufferPtr();
    BufferPtr out = newBuffer(static_cast<uint32_t>(m_heldBytes.size()));
    if (out) out->write(m_heldBytes.data(), m_heldBytes.size());
    m_heldBytes.clear();
    return out;
}

}  // namespace hxproxy
