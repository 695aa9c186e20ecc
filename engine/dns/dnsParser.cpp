/*
 * Reads and writes raw DNS messages given without IP or UDP headers, checking every offset against
 * a 32-bit length. checkHeader limits question and answer counts. decodeQuestionName reads
 * uncompressed names, and decodeName follows compression pointers with limits on depth and
 * repeats. skipQuestions steps over the question section. parse and replaceAnswers then walk the
 * answer records, one turning A and AAAA data into text and the other overwriting it in place.
 * buildQuery writes a single-question recursive A query with a random id.
 */
#include "engine/dns/dnsParser.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <cstring>
#include <ctime>

#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

// DNS record type numbers for IPv4 and IPv6 address records.
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAaaa = 28;

uint16_t readU16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Only both top bits mark a pointer; the other high-bit forms are read as plain lengths. Example:
// C0 0C points at offset 12.
bool isPointer(uint8_t b) {
    return (b & 0xC0) == 0xC0;
}

// On a failed or short read, the id falls back to the stack address of id XORed with the current
// time.
uint16_t randomQueryId() {
    uint16_t id = 0;
    // getrandom on a 2-byte request never returns short once the pool is ready.
    if (getrandom(&id, sizeof(id), 0) != static_cast<ssize_t>(sizeof(id))) {
        id = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(&id) ^ static_cast<uintptr_t>(time(nullptr)));
    }
    return id;
}

}  // namespace

// Queries pass with fewer than 5 questions, zero included, and responses with fewer than 51
// answers; the other count of each is not checked.
bool DnsParser::checkHeader(const uint8_t* msg, uint32_t len) {
    if (msg == nullptr || len < kHeaderSize) return false;
    bool response = (msg[2] & 0x80) != 0;
    if (!response) {
        uint16_t qdcount = readU16(msg + 4);
        if (qdcount < 5) return true;
        HXLOG_DEBUG("question count is:%d", qdcount);
        return false;
    }
    uint16_t ancount = readU16(msg + 6);
    if (ancount < 51) return true;
    HXLOG_DEBUG("answer count is:%d", ancount);
    return false;
}

// Reads labels up to the zero byte and refuses pointers. used counts the terminator. Example: 01
// 'a' 03 'c' 'o' 'm' 00 gives "a.com" and used 7; a lone 00 gives "" and used 1.
bool DnsParser::decodeQuestionName(const uint8_t* msg, uint32_t len, uint32_t pos, uint32_t& used,
                                   std::string& out) {
    out.clear();
    used = 0;
    uint32_t p = pos;
    while (true) {
        if (p >= len) return false;
        uint8_t labelLen = msg[p];
        if (labelLen == 0) break;
        if (isPointer(labelLen)) return false;
        // The +1 counts the dot appended after the label.
        if (out.size() + labelLen + 1 > kNameCapacity) return false;
        if (static_cast<uint64_t>(p) + 1 + labelLen > len) return false;
        out.append(reinterpret_cast<const char*>(msg + p + 1), labelLen);
        out.push_back('.');
        p += 1u + labelLen;
    }
    if (!out.empty()) out.pop_back();
    used = p - pos + 1;
    return true;
}

bool DnsParser::decodeName(const uint8_t* msg, uint32_t len, uint32_t pos, uint32_t& used, std::string& out,
                           size_t capacity, std::vector<uint32_t>& followed, int depth) {
    if (depth >= kMaxPointerDepth) return false;
    used = 0;
    if (pos >= len) return false;
    uint32_t p = pos;
    uint8_t labelLen = msg[p];
    if (labelLen == 0) {
        used = 1;
        return true;
    }
    size_t written = 0;
    while (!isPointer(labelLen)) {
        // written counts text from this level only; recursive calls receive what remains of the
        // capacity.
        if (written + labelLen >= capacity) return false;
        if (static_cast<uint64_t>(p) + 1 + labelLen >= len) return false;  // label plus the next length byte
        out.append(reinterpret_cast<const char*>(msg + p + 1), labelLen);
        out.push_back('.');
        written += labelLen + 1u;
        used += labelLen + 1u;
        p += labelLen + 1u;
        labelLen = msg[p];
        if (labelLen == 0) {
            // Drops the dot after the final label.
            out.pop_back();
            used += 1;
            return true;
        }
    }
    // The pointer's second byte must be inside the message.
    if (static_cast<uint64_t>(p) + 1 >= len) return false;
    uint32_t target = static_cast<uint32_t>(((labelLen & 0x3F) << 8) | msg[p + 1]);
    if (target < kHeaderSize || target >= len) return false;
    if (std::find(followed.begin(), followed.end(), target) != followed.end()) return false;
    followed.push_back(target);
    uint32_t innerUsed = 0;
    // The target's byte count is discarded, since those bytes are not at pos.
    if (!decodeName(msg, len, target, innerUsed, out, capacity - written, followed, depth + 1)) return false;
    used += 2;
    return true;
}

// Needs at least a full header, since it reads the count at offset 4. Each question is an
// uncompressed name plus 4 bytes of type and class, and pos ends just past the section.
bool DnsParser::skipQuestions(const uint8_t* msg, uint32_t len, uint32_t& pos, std::string& firstName) {
    uint16_t qdcount = readU16(msg + 4);
    for (uint16_t i = 0; i < qdcount; ++i) {
        std::string name;
        uint32_t used = 0;
        if (!decodeQuestionName(msg, len, pos, used, name)) return false;
        if (static_cast<uint64_t>(pos) + used + 4 > len) return false;
        if (i == 0) firstName = std::move(name);
        pos += used + 4;
    }
    return true;
}

DnsPacketInfo DnsParser::parse(const uint8_t* msg, uint32_t len) const {
    DnsPacketInfo info;
    if (msg == nullptr || len < kHeaderSize) return info;
    bool response = (msg[2] & 0x80) != 0;
    if (!response) {
        // Queries report only their first question's name.
        info.kind = 1;
        if (readU16(msg + 4) == 0) return info;
        std::string name;
        uint32_t used = 0;
        if (!decodeQuestionName(msg, len, kHeaderSize, used, name)) {
            HXLOG_ERROR("decode dns question section failed");
            return info;
        }
        info.domain = std::move(name);
        return info;
    }

    uint32_t pos = kHeaderSize;
    std::string firstName;
    if (!skipQuestions(msg, len, pos, firstName)) {
        HXLOG_ERROR("decode question section in response failed");
        return info;
    }
    // On any bad record this returns the answers gathered so far, and domain stays empty because
    // it is set only at the end.
    uint16_t ancount = readU16(msg + 6);
    for (uint16_t i = 0; i < ancount; ++i) {
        std::string name;
        uint32_t used = 0;
        std::vector<uint32_t> followed;
        if (!decodeName(msg, len, pos, used, name, kNameCapacity, followed, 0)) {
            HXLOG_ERROR("decode dns answer section failed, %s", name.c_str());
            return info;
        }
        uint64_t fixed = static_cast<uint64_t>(pos) + used;
        if (fixed + 10 > len) {
            HXLOG_ERROR("decode dns answer section failed, %s", name.c_str());
            return info;
        }
        // Record header is type(2), class(2), ttl(4), rdlength(2), so rdlength sits 8 bytes past
        // the name.
        uint16_t type = readU16(msg + fixed);
        uint16_t rdlength = readU16(msg + fixed + 8);
        uint64_t rdata = fixed + 10;
        if (rdlength > len || rdata + rdlength > len) {
            HXLOG_ERROR(" dns answer data is not true");
            return info;
        }
        char text[INET6_ADDRSTRLEN] = {};
        // Longer address data is cut to its first 16 or 4 bytes; other record types are skipped
        // through rdlength.
        if (type == kTypeAaaa && rdlength >= 16) {
            inet_ntop(AF_INET6, msg + rdata, text, sizeof(text));
            info.answers.emplace_back(text);
        } else if (type == kTypeA && rdlength >= 4) {
            inet_ntop(AF_INET, msg + rdata, text, sizeof(text));
            info.answers.emplace_back(text);
        }
        // Cannot overflow: rdata + rdlength was checked to be at most len.
        pos = static_cast<uint32_t>(rdata + rdlength);
    }
    info.domain = std::move(firstName);
    return info;
}

std::vector<std::string> DnsParser::replaceAnswers(uint8_t* msg, uint32_t len,
                                                   const std::pair<std::string, std::string>& ips) const {
    std::vector<std::string> written;
    if (msg == nullptr || len < kHeaderSize) return written;
    // Parse first: a bad configured text must not leave a half-rewritten message.
    std::array<uint8_t, 4> v4{};
    std::array<uint8_t, 16> v6{};
    // make_address_v4 and make_address_v6 throw on bad text before the message is touched.
    if (!ips.first.empty()) v4 = boost::asio::ip::make_address_v4(ips.first).to_bytes();
    if (!ips.second.empty()) v6 = boost::asio::ip::make_address_v6(ips.second).to_bytes();

    uint32_t pos = kHeaderSize;
    std::string firstName;
    if (!skipQuestions(msg, len, pos, firstName)) {
        HXLOG_ERROR("decode question section in response failed");
        return {};
    }
    // Lists each written address text once; three A records rewritten to one address give one
    // entry.
    auto remember = [&written](const std::string& text) {
        if (std::find(written.begin(), written.end(), text) == written.end()) written.push_back(text);
    };
    uint16_t ancount = readU16(msg + 6);
    for (uint16_t i = 0; i < ancount; ++i) {
        std::string name;
        uint32_t used = 0;
        std::vector<uint32_t> followed;
        if (!decodeName(msg, len, pos, used, name, kNameCapacity, followed, 0)) {
            HXLOG_ERROR("decode dns answer section failed, %s", name.c_str());
            return {};
        }
        uint64_t fixed = static_cast<uint64_t>(pos) + used;
        if (fixed + 10 > len) {
            HXLOG_ERROR("decode dns answer section failed, %s", name.c_str());
            return {};
        }
        uint16_t type = readU16(msg + fixed);
        uint16_t rdlength = readU16(msg + fixed + 8);
        uint64_t rdata = fixed + 10;
        if (rdata + rdlength > len) {
            HXLOG_ERROR(" dns answer data is not true");
            return {};
        }
        // Only a record of exactly an address's size is an address to rewrite.
        if (type == kTypeA && !ips.first.empty() && rdlength == 4) {
            std::memcpy(msg + rdata, v4.data(), v4.size());
            remember(ips.first);
        } else if (type == kTypeAaaa && !ips.second.empty() && rdlength == 16) {
            std::memcpy(msg + rdata, v6.data(), v6.size());
            remember(ips.second);
        }
        pos = static_cast<uint32_t>(rdata + rdlength);
    }
    return written;
}

// Header: random id, flags 0x0100 (recursion desired), one question, zero other counts; then
// labels, root byte, type A and class IN. Example: "a.com" encodes 01 'a' 03 'c' 'o' 'm' 00 00 01
// 00 01. Empty labels are skipped, so "a..com" and "a.com." encode like "a.com". The reserve
// covers 12 header, at most size+1 name bytes, root and 4 tail bytes.
std::vector<uint8_t> DnsParser::buildQuery(const std::string& domain) const {
    std::vector<uint8_t> out;
    out.reserve(domain.size() + 18);
    uint16_t id = randomQueryId();
    out.push_back(static_cast<uint8_t>(id >> 8));
    out.push_back(static_cast<uint8_t>(id & 0xff));
    const uint8_t fixed[] = {0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    out.insert(out.end(), std::begin(fixed), std::end(fixed));
    size_t start = 0;
    while (start < domain.size()) {
        size_t dot = domain.find('.', start);
        size_t end = dot == std::string::npos ? domain.size() : dot;
        // A label cannot say more than 63 bytes on the wire; longer ones are cut.
        size_t labelLen = std::min<size_t>(end - start, 63);
        if (labelLen == 0) {  // an empty label would end the name early
            if (dot == std::string::npos) break;
            start = dot + 1;
            continue;
        }
        out.push_back(static_cast<uint8_t>(labelLen));
        out.insert(out.end(), domain.begin() + static_cast<std::ptrdiff_t>(start),
                   domain.begin() + static_cast<std::ptrdiff_t>(start + labelLen));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    out.push_back(0);
    const uint8_t tail[] = {0x00, 0x01, 0x00, 0x01};
    out.insert(out.end(), std::begin(tail), std::end(tail));
    return out;
}

}  // namespace hxproxy
