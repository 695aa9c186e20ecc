// Reads and writes DNS messages (RFC 1035 wire format). Stateless; every
// operation takes the message with its length because messages come from
// local programs and from the network.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace hxproxy {

struct DnsPacketInfo {
    uint8_t kind = 0;  // 1 query, 0 response or too short
    std::string domain;
    std::vector<std::string> answers;  // A and AAAA records as text, in record order
};

class DnsParser {
public:
    static constexpr size_t kHeaderSize = 12;
    static constexpr size_t kNameCapacity = 128;  // 127 characters of text
    static constexpr int kMaxPointerDepth = 256;

    static bool checkHeader(const uint8_t* msg, uint32_t len);

    DnsPacketInfo parse(const uint8_t* msg, uint32_t len) const;

    // Rewrites the A (first) and AAAA (second) records in place; returns the
    // distinct texts written. An address text that does not parse throws.
    std::vector<std::string> replaceAnswers(uint8_t* msg, uint32_t len,
                                            const std::pair<std::string, std::string>& ips) const;

    std::vector<uint8_t> buildQuery(const std::string& domain) const;

    // Record-name decoder (compression pointers allowed). `pos` is the offset
    // of the name in the message; `used` receives the bytes the name occupies
    // there. Returns false on a malformed name; `out` keeps what was decoded.
    static bool decodeName(const uint8_t* msg, uint32_t len, uint32_t pos, uint32_t& used, std::string& out,
                           size_t capacity, std::vector<uint32_t>& followed, int depth);

    // Question-name decoder: no pointers. Returns false when malformed.
    static bool decodeQuestionName(const uint8_t* msg, uint32_t len, uint32_t pos, uint32_t& used,
                                   std::string& out);

private:
    // Moves `pos` past every question; the first name goes to `firstName`.
    static bool skipQuestions(const uint8_t* msg, uint32_t len, uint32_t& pos, std::string& firstName);
};

}  // namespace hxproxy
