// The request head parser over any bytes: fed whole and split in two it
// must agree, and the Host rewrite must take the same bytes in segments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/common/bufferManager.h"
#include "engine/lwip/httpHostRewriter.h"
#include "engine/tlsparse/httpRequestParser.h"

using namespace hxproxy;

namespace {

RequestParseResult feed(HttpRequestParser& parser, HttpRequest& request, const uint8_t* data, size_t size,
                        size_t& parsedLength) {
    parsedLength = 0;
    return parser.parseBytes(request, data, size, parsedLength);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool parseContent = data[0] & 1;
    ++data;
    --size;

    HttpRequestParser wholeParser;
    HttpRequest whole;
    whole.m_parseContent = parseContent;
    size_t wholeLength = 0;
    const RequestParseResult r = feed(wholeParser, whole, data, size, wholeLength);
    if (r != ParseIncomplete && wholeLength > size) abort();

    const size_t cut = size ? (data[0] * 131u + size) % (size + 1) : 0;
    HttpRequestParser firstParser;
    HttpRequest first;
    first.m_parseContent = parseContent;
    size_t length = 0;
    RequestParseResult s = feed(firstParser, first, data, cut, length);
    if (s == ParseIncomplete) {
        HttpRequestParser parser = firstParser;
        HttpRequest request = first;
        s = feed(parser, request, data + cut, size - cut, length);
        if (s != r) abort();
        if (s != ParseIncomplete && (cut + length != wholeLength || !(request == whole))) abort();
    } else if (s != r || length != wholeLength || !(first == whole)) {
        abort();
    }
    // A complete request re-serialised parses back to the same request. A
    // target with a space only comes from the HTTP 0.9 form, and folded
    // header lines are joined, which may change what they say.
    const std::string input(reinterpret_cast<const char*>(data), size);
    const bool folded = input.find("\n ") != std::string::npos || input.find("\n\t") != std::string::npos;
    if (r == ParseComplete && whole.m_uri.find(' ') == std::string::npos && !folded) {
        const std::string text = whole.toString();
        HttpRequestParser again;
        HttpRequest reparsed;
        reparsed.m_parseContent = parseContent;
        size_t againLength = 0;
        if (feed(again, reparsed, reinterpret_cast<const uint8_t*>(text.data()), text.size(), againLength) !=
            ParseComplete)
            abort();
        if (againLength != text.size() || !(reparsed == whole)) abort();
    }

    HttpHostRewriter rewriter("cdn.example:8080");
    for (size_t at = 0; at < size;) {
        const size_t n = 1 + (data[at] % 97);
        const size_t take = n < size - at ? n : size - at;
        BufferPtr segment = newBuffer(static_cast<uint32_t>(take));
        segment->write(data + at, take);
        rewriter.rewrite(segment);
        at += take;
    }
    return 0;
}
