// DNS messages built byte by byte for tests and benchmarks: queries and
// responses whose answer records are A or AAAA addresses (or other types),
// each record name a pointer to the question.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hxtest {

using DnsBytes = std::vector<uint8_t>;

struct DnsRecord {
    uint16_t type;     // 1 A, 28 AAAA, anything else carries `text` as raw bytes
    std::string text;  // an address for A and AAAA
};

inline void putU16(DnsBytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

inline void putName(DnsBytes& b, const std::string& name) {
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        b.push_back(static_cast<uint8_t>(dot - start));
        b.insert(b.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    b.push_back(0);
}

// `questions` copies of the question for `name` (none with 0).
inline DnsBytes dnsQuery(const std::string& name, uint16_t questions = 1, uint16_t id = 0x1234) {
    DnsBytes b;
    putU16(b, id);
    putU16(b, 0x0100);
    putU16(b, questions);
    putU16(b, 0);
    putU16(b, 0);
    putU16(b, 0);
    for (uint16_t i = 0; i < questions; ++i) {
        putName(b, name);
        putU16(b, 1);
        putU16(b, 1);
    }
    return b;
}

// A response for `name` with `records`; `answerCount` overrides the header's
// count when not negative (the records written stay as given).
inline DnsBytes dnsResponse(const std::string& name, const std::vector<DnsRecord>& records,
                            int answerCount = -1, uint16_t id = 0x1234) {
    DnsBytes b;
    putU16(b, id);
    putU16(b, 0x8180);
    putU16(b, 1);
    putU16(b, static_cast<uint16_t>(answerCount >= 0 ? answerCount : static_cast<int>(records.size())));
    putU16(b, 0);
    putU16(b, 0);
    putName(b, name);
    putU16(b, 1);
    putU16(b, 1);
    for (const DnsRecord& r : records) {
        putU16(b, 0xC00C);
        putU16(b, r.type);
        putU16(b, 1);
        putU16(b, 0);
        putU16(b, 60);
        uint8_t raw[16] = {};
        if (r.type == 1 && inet_pton(AF_INET, r.text.c_str(), raw) == 1) {
            putU16(b, 4);
            b.insert(b.end(), raw, raw + 4);
        } else if (r.type == 28 && inet_pton(AF_INET6, r.text.c_str(), raw) == 1) {
            putU16(b, 16);
            b.insert(b.end(), raw, raw + 16);
        } else {
            putU16(b, static_cast<uint16_t>(r.text.size()));
            b.insert(b.end(), r.text.begin(), r.text.end());
        }
    }
    return b;
}

}  // namespace hxtest
