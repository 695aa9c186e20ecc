/*
 * Parses an HTTP/1.x request head, and with m_parseContent its body, one byte at a time in a
 * numbered state machine. Its state lives in the parser, so a head split over several buffers
 * resumes where the last one stopped. parseBytes walks a buffer and hands each byte to consume,
 * except that body bytes are only counted once a head parsed with m_passBody has returned
 * HeadComplete. consume fills the HttpRequest and calls endOfHeaderLine at each header line's CR,
 * endOfHead after the empty line and endOfChunkSizeLine after each chunk-size line.
 */
#include "engine/tlsparse/httpRequestParser.h"

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace hxproxy {

namespace {

constexpr uint8_t CR = 0x0D;
constexpr uint8_t LF = 0x0A;
constexpr uint8_t SP = 0x20;
constexpr uint8_t HT = 0x09;

bool isControl(uint8_t c) {
    return c < 0x20 || c == 0x7F;
}
bool isNonAscii(uint8_t c) {
    return c >= 0x80;
}
bool isSeparator(uint8_t c) {
    switch (c) {
        case HT:
        case SP:
        case '"':
        case '@':
        case '(':
        case ')':
        case '<':
        case '>':
        case ',':
        case ';':
        case ':':
        case '\\':
        case '/':
        case '[':
        case ']':
        case '?':
        case '=':
        case '{':
        case '}':
            return true;
        default:
            return false;
    }
}
bool isToken(uint8_t c) {
    return !isControl(c) && !isNonAscii(c) && !isSeparator(c);
}
bool isDigit(uint8_t c) {
    return c >= '0' && c <= '9';
}
bool isLetter(uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAlnum(uint8_t c) {
    return isDigit(c) || isLetter(c);
}

// strcasecmp stops at the first NUL, so the length test keeps a name with an embedded NUL from
// matching.
bool equalsNoCase(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0 && a.size() == strlen(b);
}

// value * 10 + digit, false when the version number would overflow.
bool appendDigit(int32_t& value, uint8_t c) {
    // With value 214748364 a digit 7 still fits (2147483647), but 8 is refused, since (INT32_MAX -
    // 8) / 10 is 214748363.
    const int32_t d = c - '0';
    if (value > (INT32_MAX - d) / 10) return false;
    value = value * 10 + d;
    return true;
}

// Content-Length as atoi reads it (leading white space, a sign, digits;
// no digits gives 0), but a negative or unrepresentable value is refused.
bool readContentLength(const std::string& text, uint64_t& out) {
    // Parsing stops at the first non-digit, so "  +42" and "42abc" both give 42 and "-0" gives 0;
    // "-5", or a value past UINT64_MAX, fails the request.
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint64_t value = 0;
    for (; i < text.size() && isDigit(static_cast<uint8_t>(text[i])); ++i) {
        const uint64_t d = static_cast<uint64_t>(text[i] - '0');
        if (value > (UINT64_MAX - d) / 10) return false;
        value = value * 10 + d;
    }
    if (negative && value != 0) return false;
    out = value;
    return true;
}

void reserveMore(std::vector<uint8_t>& v, uint64_t more) {
    // The reservation is capped at kMaxReserve, so a large announced length does not allocate its
    // full size before the bytes arrive.
    const uint64_t add = more < HttpRequestParser::kMaxReserve ? more : HttpRequestParser::kMaxReserve;
    v.reserve(v.size() + static_cast<size_t>(add));
}

}  // namespace

RequestParseResult HttpRequestParser::parse(Request& request, const BufferPtr& buffer, size_t& parsedLength) {
    HttpRequest& http = dynamic_cast<HttpRequest&>(request);
    // dynamic_cast on a reference throws std::bad_cast when request is not an HttpRequest. A null
    // buffer is parsed as zero bytes and so reports ParseIncomplete.
    if (!buffer) return parseBytes(http, nullptr, 0, parsedLength);
    return parseBytes(http, buffer->c_data(), buffer->size(), parsedLength);
}

RequestParseResult HttpRequestParser::parseBytes(HttpRequest& request, const uint8_t* data, size_t size,
                                                 size_t& parsedLength) {
    for (size_t i = 0;; ++i) {
        // parsedLength is counted before the byte is used. Once it passes size the buffer is used
        // up, and ParseIncomplete is returned with the state kept for the next buffer.
        ++parsedLength;
        if (parsedLength > size) return ParseIncomplete;
        if (m_state > 45) return ParseError;
        if (m_inBody && (m_state == 34 || m_state == 45)) {
            // Body bytes passed on are counted, not looked at.
            uint64_t& left = m_state == 34 ? m_contentSize : m_chunkSize;
            // run is the smaller of the bytes still owed and the bytes left in the buffer. With 10
            // owed, size 8 and parsedLength 5, run is 4: i and parsedLength jump to 7 and 8, 6
            // bytes stay owed, and the next turn returns ParseIncomplete.
            const uint64_t run = std::min<uint64_t>(left, size - parsedLength + 1);
            i += run - 1;
            parsedLength += run - 1;
            left -= run;
            if (left != 0) continue;
            // A finished chunk in pass-through mode still needs its trailing CRLF, which state 43
            // reads byte by byte.
            if (m_state == 45) {
                m_state = 43;
                continue;
            }
            m_inBody = false;
            return ParseComplete;
        }
        switch (consume(request, data[i])) {
            case Continue:
                break;
            case HeadComplete:
                // The head is reported complete at once; the next call, with m_inBody set, counts
                // the body bytes instead of storing them.
                m_inBody = true;
                return ParseComplete;
            case Complete:
                m_inBody = false;
                return ParseComplete;
            case Error:
                return ParseError;
        }
    }
}

HttpRequestParser::Step HttpRequestParser::consume(HttpRequest& request, uint8_t c) {
    switch (m_state) {
        case 0:
            if (!isToken(c)) return Error;
            request.m_method.push_back(static_cast<char>(c));
            m_state = 1;
            return Continue;
        case 1:
            if (c == SP) {
                m_state = 2;
                return Continue;
            }
            // The method is 1 to 8 token characters; the length test runs before each push, so a
            // ninth character is an error.
            if (!isToken(c) || request.m_method.size() >= 8) return Error;
            request.m_method.push_back(static_cast<char>(c));
            return Continue;
        case 2:
            if (isControl(c)) return Error;
            request.m_uri.push_back(static_cast<char>(c));
            m_state = 3;
            return Continue;
        case 3:
            if (c == SP) {
                m_state = 4;
                return Continue;
            }
            // A CR right after the URI makes an HTTP/0.9 request, complete at the CR, without its
            // LF or any headers.
            if (c == CR) {
                request.m_versionMajor = 0;
                request.m_versionMinor = 9;
                return Complete;
            }
            if (isControl(c)) return Error;
            request.m_uri.push_back(static_cast<char>(c));
            return Continue;
        case 4:
        case 5:
        case 6:
        case 7: {
            static const char http[] = "HTTP";
            // The literal "HTTP" is matched case-sensitively, one state per letter.
            if (c != static_cast<uint8_t>(http[m_state - 4])) return Error;
            ++m_state;
            return Continue;
        }
        case 8:
            if (c != '/') return Error;
            request.m_versionMajor = 0;
            request.m_versionMinor = 0;
            m_state = 9;
            return Continue;
        case 9:
            if (!isDigit(c)) return Error;
            request.m_versionMajor = c - '0';
            m_state = 10;
            return Continue;
        case 10:
            if (c == '.') {
                m_state = 11;
                return Continue;
            }
            if (!isDigit(c) || !appendDigit(request.m_versionMajor, c)) return Error;
            return Continue;
        case 11:
            if (!isDigit(c)) return Error;
            request.m_versionMinor = c - '0';
            m_state = 12;
            return Continue;
        case 12:
            if (c == CR) {
                m_state = 26;
                return Continue;
            }
            if (!isDigit(c) || !appendDigit(request.m_versionMinor, c)) return Error;
            return Continue;
        case 26:
        case 32:
            if (c != LF) return Error;
            m_state = 27;
            return Continue;
        case 27:
            if (c == CR) {
                m_state = 33;
                return Continue;
            }
            // A line starting with a space or tab continues the previous header's value, and its
            // text is appended with no separator. The first header line cannot be a continuation.
            if ((c == SP || c == HT) && !request.m_headers.empty()) {
                m_state = 28;
                return Continue;
            }
            if (!isToken(c)) return Error;
            {
                HttpHeader header;
                header.name.reserve(16);
                header.value.reserve(16);
                header.name.push_back(static_cast<char>(c));
                request.m_headers.push_back(std::move(header));
            }
            m_state = 29;
            return Continue;
        case 28:
            if (c == SP || c == HT) return Continue;
            if (c == CR) {
                m_state = 32;
                return Continue;
            }
            if (isControl(c)) return Error;
            request.m_headers.back().value.push_back(static_cast<char>(c));
            m_state = 31;
            return Continue;
        case 29:
            if (c == ':') {
                m_state = 30;
                return Continue;
            }
            if (!isToken(c)) return Error;
            request.m_headers.back().name.push_back(static_cast<char>(c));
            return Continue;
        case 30:
            // Exactly one space must follow the colon; "Host:x", or a tab there, is an error.
            if (c != SP) return Error;
            m_state = 31;
            return Continue;
        case 31:
            if (c == CR) {
                // endOfHeaderLine sees the value gathered so far; a continuation line makes it run
                // again on the longer value.
                if (endOfHeaderLine(request) == Error) return Error;
                m_state = 32;
                return Continue;
            }
            if (isControl(c)) return Error;
            request.m_headers.back().value.push_back(static_cast<char>(c));
            return Continue;
        case 33:
            return endOfHead(request, c);
        case 34:
            // Without pass-through each body byte is stored, and the last one owed completes the
            // request.
            request.m_content.push_back(c);
            return --m_contentSize == 0 ? Complete : Continue;
        case 35:
            // Any letter or digit is kept, but strtol reads only the leading hex digits. A size
            // line such as "zz" therefore reads as 0 and is taken as the last chunk.
            if (isAlnum(c)) {
                if (m_chunkSizeText.size() >= kMaxChunkSizeText) return Error;
                m_chunkSizeText.push_back(static_cast<char>(c));
                return Continue;
            }
            if (c == ';') {
                m_state = 36;
                return Continue;
            }
            if (c == CR) {
                m_state = 38;
                return Continue;
            }
            return Error;
        case 36:
            if (isAlnum(c) || c == SP) return Continue;
            if (c == CR) {
                m_state = 38;
                return Continue;
            }
            if (c == '=') {
                m_state = 37;
                return Continue;
            }
            return Error;
        case 37:
        // After a trailer field's value the CR leads to state 38 with empty size text. strtol
        // reads that as 0, so state 39 follows again for the next trailer line or the final CRLF.
        case 42:
            if (isAlnum(c) || c == SP) return Continue;
            if (c == CR) {
                m_state = 38;
                return Continue;
            }
            return Error;
        case 38:
            if (c != LF) return Error;
            return endOfChunkSizeLine(request);
        case 39:
            if (c == CR) {
                m_state = 40;
                return Continue;
            }
            if (isLetter(c)) {
                m_state = 41;
                return Continue;
            }
            return Error;
        case 40:
            return c == LF ? Complete : Error;
        case 41:
            if (isAlnum(c)) return Continue;
            if (c == ':') {
                m_state = 42;
                return Continue;
            }
            return Error;
        case 43:
            if (c != CR) return Error;
            m_state = 44;
            return Continue;
        case 44:
            if (c != LF) return Error;
            m_state = 35;
            return Continue;
        case 45:
            request.m_content.push_back(c);
            if (--m_chunkSize == 0) m_state = 43;
            return Continue;
        default:
            return Error;
    }
}

HttpRequestParser::Step HttpRequestParser::endOfHeaderLine(HttpRequest& request) {
    // Only POST and PUT, matched case-sensitively, may announce a body; the head of any other
    // method ends at the empty line.
    if (request.m_method != "POST" && request.m_method != "PUT") return Continue;
    const HttpHeader& header = request.m_headers.back();
    if (equalsNoCase(header.name, "Content-Length")) {
        // Without m_parseContent a Content-Length is ignored, and the head ends at the empty line.
        if (!request.m_parseContent) {
            m_contentSize = 0;
            return Continue;
        }
        uint64_t length = 0;
        if (!readContentLength(header.value, length)) return Error;
        m_contentSize = length;
        if (!m_passBody) reserveMore(request.m_content, length);
    } else if (equalsNoCase(header.name, "Transfer-Encoding") && equalsNoCase(header.value, "chunked")) {
        // Only a value of exactly "chunked" counts; a list such as "gzip, chunked" leaves the body
        // unframed.
        m_chunked = request.m_parseContent;
    }
    return Continue;
}

HttpRequestParser::Step HttpRequestParser::endOfHead(HttpRequest& request, uint8_t c) {
    bool connectionSeen = false;
    for (const HttpHeader& h : request.m_headers) {
        // Only the first Connection header counts, and only a value equal to Keep-Alive sets
        // keep-alive; "keep-alive, Upgrade" clears it.
        if (equalsNoCase(h.name, "Connection")) {
            request.m_keepAlive = equalsNoCase(h.value, "Keep-Alive");
            connectionSeen = true;
            break;
        }
    }
    // Without a Connection header, HTTP/1.1 and any major version above 1 keep the connection
    // alive. HTTP/1.0, 1.2 and 0.x leave m_keepAlive as it was.
    if (!connectionSeen &&
        ((request.m_versionMajor == 1 && request.m_versionMinor == 1) || request.m_versionMajor > 1)) {
        request.m_keepAlive = true;
    }
    // The LF of the empty line is taken without a look when a body follows.
    if (m_chunked) {
        // Chunking wins over Content-Length when both were seen.
        request.m_chunkedBody = true;
        m_state = 35;
        return m_passBody ? HeadComplete : Continue;
    }
    if (m_contentSize != 0) {
        m_state = 34;
        return m_passBody ? HeadComplete : Continue;
    }
    // With no body, the byte after the empty line's CR must be its LF.
    return c == LF ? Complete : Error;
}

HttpRequestParser::Step HttpRequestParser::endOfChunkSizeLine(HttpRequest& request) {
    errno = 0;
    const long size = std::strtol(m_chunkSizeText.c_str(), nullptr, 16);
    // An out-of-range size fails the request. "1a" gives a 26-byte chunk read in state 45, and "0"
    // ends the body in state 39.
    if (errno == ERANGE || size < 0) return Error;
    m_chunkSize = static_cast<uint64_t>(size);
    m_chunkSizeText.clear();
    if (!m_passBody) reserveMore(request.m_content, m_chunkSize);
    m_state = m_chunkSize == 0 ? 39 : 45;
    return Continue;
}

}  // namespace hxproxy
