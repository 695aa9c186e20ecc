#include "engine/dns/dnsAnswer.h"

#include <algorithm>
#include <cstring>

#include "engine/dns/dnsParser.h"

namespace hxproxy {

namespace {

constexpr size_t kHeaderSize = DnsParser::kHeaderSize;

uint16_t word(const uint8_t* data, size_t offset) {
    return static_cast<uint16_t>((data[offset] << 8) | data[offset + 1]);
}

uint8_t lower(uint8_t c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + ('a' - 'A')) : c;
}

// Names may carry any byte, NUL included.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(static_cast<uint8_t>(x)) == lower(static_cast<uint8_t>(y));
           });
}

bool isResponse(const uint8_t* message) {
    return (message[2] & 0x80) != 0;
}

// The bytes of a question name as written: its labels, each with its length
// byte, then the root.
size_t encodedNameLength(const std::string& name) {
    return name.empty() ? 1 : name.size() + 2;
}

}  // namespace

uint16_t DnsAnswer::messageId(const uint8_t* message, size_t length) {
    return message && length >= 2 ? word(message, 0) : 0;
}

std::string DnsAnswer::questionName(const uint8_t* message, size_t length) {
    if (!message || length < kHeaderSize || length > UINT32_MAX || word(message, 4) == 0) return {};
    uint32_t used = 0;
    std::string name;
    if (!DnsParser::decodeQuestionName(message, static_cast<uint32_t>(length),
                                       static_cast<uint32_t>(kHeaderSize), used, name))
        return {};
    return name;
}

std::string DnsAnswer::firstIpv4Answer(const uint8_t* message, size_t length) {
    if (!message || length > UINT32_MAX) return {};
    const DnsPacketInfo info = DnsParser().parse(message, static_cast<uint32_t>(length));
    for (const std::string& answer : info.answers) {
        if (answer.find(':') == std::string::npos) return answer;
    }
    return {};
}

DnsAnswer::Kind DnsAnswer::classify(const uint8_t* reply, size_t length, uint16_t queryId,
                                    const std::string& queryName) {
    if (!reply || length > UINT32_MAX || !DnsParser::checkHeader(reply, static_cast<uint32_t>(length)) ||
        !isResponse(reply))
        return Kind::NotDns;
    // A stray or forged reply must not redirect the flow: only the answer
    // to the query sent counts.
    if (messageId(reply, length) != queryId || queryName.empty() ||
        !equalsIgnoringCase(questionName(reply, length), queryName))
        return Kind::Foreign;
    return Kind::Answer;
}

bool DnsAnswer::matches(const uint8_t* query, size_t queryLength, const uint8_t* reply, size_t replyLength) {
    if (!query || !reply || queryLength < kHeaderSize || replyLength < kHeaderSize) return false;
    if (isResponse(query) || word(query, 4) != 1 || word(reply, 4) != 1) return false;
    const std::string name = questionName(query, queryLength);
    if (classify(reply, replyLength, messageId(query, queryLength), name) != Kind::Answer) return false;
    // Equal names take as many bytes on both sides; type and class follow.
    const size_t at = kHeaderSize + encodedNameLength(name);
    return at + 4 <= queryLength && at + 4 <= replyLength && std::memcmp(query + at, reply + at, 4) == 0;
}

}  // namespace hxproxy
