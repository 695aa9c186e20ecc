#include "engine/hook/hookDnsReply.h"

#include <algorithm>
#include <cctype>

#include "engine/divert/dnsParser.h"
#include "engine/divert/packetFilter.h"
#include "engine/flow/endPointAdapter.h"

namespace hxproxy {

namespace {

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

uint16_t HookDnsReply::messageId(const uint8_t* message, size_t length) {
    if (!message || length < 2) return 0;
    return static_cast<uint16_t>(message[0] << 8 | message[1]);
}

std::string HookDnsReply::questionName(const uint8_t* message, size_t length) {
    if (!message || length < DnsParser::kHeaderSize || (message[4] == 0 && message[5] == 0)) return {};
    uint32_t used = 0;
    std::string name;
    if (!DnsParser::decodeQuestionName(message, static_cast<uint32_t>(length),
                                       static_cast<uint32_t>(DnsParser::kHeaderSize), used, name))
        return {};
    return name;
}

std::string HookDnsReply::firstIpv4Answer(const uint8_t* message, size_t length) {
    if (!message) return {};
    const DnsPacketInfo info = DnsParser().parse(message, static_cast<uint32_t>(length));
    for (const std::string& answer : info.answers) {
        if (answer.find(':') == std::string::npos) return answer;
    }
    return {};
}

HookDnsReply::Kind HookDnsReply::classify(const uint8_t* reply, size_t length, uint16_t queryId,
                                          const std::string& queryName) {
    if (!reply || length > UINT32_MAX || !DnsParser::checkHeader(reply, static_cast<uint32_t>(length)) ||
        (reply[2] & 0x80) == 0)
        return Kind::NotDns;
    // A stray or forged reply must not redirect the flow: only the answer
    // to the query sent counts.
    if (messageId(reply, length) != queryId || queryName.empty() ||
        !equalsIgnoringCase(questionName(reply, length), queryName))
        return Kind::Foreign;
    return Kind::Answer;
}

void HookDnsReply::reanalyze(uint8_t* reply, size_t length, const std::shared_ptr<PacketFilter>& filter,
                             const std::shared_ptr<EndPointAdapter>& destination) {
    if (!reply || !destination || length > UINT32_MAX) return;
    if (filter) {
        filter->filterDnsPacket(reply, static_cast<uint32_t>(length), destination);
        return;
    }
    const std::string answer = firstIpv4Answer(reply, length);
    if (!answer.empty()) destination->setAddress(answer);
}

}  // namespace hxproxy
