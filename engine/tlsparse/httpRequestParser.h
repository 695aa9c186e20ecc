// Incremental, strict HTTP/1.x request parser for the first bytes of TCP
// flows: anything that is not a well-formed request line and header block
// is an error at the first offending byte, which tells HTTP from other
// payloads after one segment. Resume an incomplete parse with copies of the
// parser and its request.
#pragma once

#include <cstdint>
#include <string>

#include "engine/tlsparse/httpRequest.h"
#include "engine/tlsparse/requestParser.h"

namespace hxproxy {

class HttpRequestParser final : public RequestParser {
public:
    HttpRequestParser() = default;
    HttpRequestParser(const HttpRequestParser&) = default;
    HttpRequestParser& operator=(const HttpRequestParser&) = default;
    ~HttpRequestParser() = default;

    using RequestParser::parse;
    // The request must be an HttpRequest (std::bad_cast otherwise).
    RequestParseResult parse(Request& request, const BufferPtr& buffer, size_t& parsedLength) override;

    RequestParseResult parseBytes(HttpRequest& request, const uint8_t* data, size_t size,
                                  size_t& parsedLength);

    // Body reservations are capped: the rest grows as the bytes arrive, so
    // an announced length never reserves more than the data that came.
    static constexpr uint64_t kMaxReserve = 64 * 1024;
    // A chunk size needs at most 16 hex digits; a longer text is not one.
    static constexpr size_t kMaxChunkSizeText = 32;

    // After a parse completed with m_passBody set: the head announced a body,
    // which the next parses walk.
    bool bodyFollows() const { return m_inBody; }

    int32_t m_state = 0;
    uint64_t m_contentSize = 0;
    std::string m_chunkSizeText;
    uint64_t m_chunkSize = 0;
    bool m_chunked = false;
    // Set before the first parse, with the request's m_parseContent: a head
    // that announces a body completes at its end all the same, and further
    // parses with this parser walk the body without keeping it, completing
    // at its last byte. A body passed on as it comes is never held whole.
    bool m_passBody = false;

private:
    enum Step { Continue, Complete, HeadComplete, Error };

    Step consume(HttpRequest& request, uint8_t c);
    Step endOfHeaderLine(HttpRequest& request);
    Step endOfHead(HttpRequest& request, uint8_t c);
    Step endOfChunkSizeLine(HttpRequest& request);

    bool m_inBody = false;
};

}  // namespace hxproxy
