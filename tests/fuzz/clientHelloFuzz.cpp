// The ClientHello parser over any bytes: fed whole and split in two it must
// agree, and a complete parse never reads past the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/tlsparse/tlsClientHelloParse.h"

using namespace hxproxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TLSClientHelloParse wholeParser;
    TLSClientHelloRequest whole;
    size_t wholeLength = 0;
    const RequestParseResult r = wholeParser.parseBytes(whole, data, size, wholeLength);
    if (r != ParseIncomplete && wholeLength > size) abort();

    const size_t cut = size ? (size * 7919u + (size > 5 ? data[5] : 0)) % (size + 1) : 0;
    TLSClientHelloParse parser;
    TLSClientHelloRequest request;
    size_t length = 0;
    RequestParseResult s = parser.parseBytes(request, data, cut, length);
    size_t total = length;
    if (s == ParseIncomplete) {
        length = 0;
        s = parser.parseBytes(request, data + cut, size - cut, length);
        total = cut + length;
    }
    if (s != r) abort();
    if (s != ParseIncomplete && (total != wholeLength || !(request == whole))) abort();
    return 0;
}
