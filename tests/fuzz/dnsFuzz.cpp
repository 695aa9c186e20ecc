// Arbitrary bytes through the DNS header check, decoder and answer rewrite.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/dns/dnsParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The parser works on a heap copy of exactly size bytes, so any access past the message is
    // caught.
    std::vector<uint8_t> msg(data, data + size);
    hxproxy::DnsParser parser;
    hxproxy::DnsParser::checkHeader(msg.data(), static_cast<uint32_t>(msg.size()));
    parser.parse(msg.data(), static_cast<uint32_t>(msg.size()));
    // The rewrite may change msg in place, and the second parse then reads the rewritten bytes.
    parser.replaceAnswers(msg.data(), static_cast<uint32_t>(msg.size()), {"10.0.0.1", "2001:db8::1"});
    parser.parse(msg.data(), static_cast<uint32_t>(msg.size()));
    return 0;
}
