// Base of the incremental first-packet parsers (HTTP request head, TLS
// ClientHello): a parse consumes a buffer byte by byte and can be resumed
// with the next buffer from the state it stopped in.
#pragma once

#include <cstddef>

#include "engine/common/buffer.h"
#include "engine/tlsparse/request.h"

namespace hxproxy {

enum RequestParseResult {
    ParseComplete = 0,
    ParseIncomplete = 1,
    ParseError = 2,
};

class RequestParser {
public:
    // Parses the buffer from its first byte. parsedLength (callers pass 0)
    // counts the bytes examined: after ParseComplete or ParseError it is the
    // count up to the deciding byte, after ParseIncomplete the buffer's
    // length plus 1.
    virtual RequestParseResult parse(Request& request, const BufferPtr& buffer, size_t& parsedLength) = 0;
    virtual RequestParseResult parse(Request& request, const BufferPtr& buffer, size_t& parsedLength,
                                     bool parseContent) {
        request.m_parseContent = parseContent;
        return parse(request, buffer, parsedLength);
    }

protected:
    RequestParser() = default;
    RequestParser(const RequestParser&) = default;
    RequestParser& operator=(const RequestParser&) = default;
    ~RequestParser() = default;
};

}  // namespace hxproxy
