/*
 * Decides which IPv4 addresses get a camouflage delay and answers their echo requests. initial and
 * addIpDelay fill three tables under m_mutex: subnet rules keyed by masked address, domain delays,
 * and a cache of delays already looked up. matchAddress goes from the cache to a longest-prefix
 * search and then to the catch-all rule keyed 0, then draws the milliseconds. matchBuffer uses it
 * to rewrite an echo request into its reply in place, and answerEcho sends that reply after the
 * delay on the one shared timer, through the callback given to setCallback.
 */
#include "engine/protocol/delayCamouflageRuler.h"

#include <arpa/inet.h>
#include <rapidjson/document.h>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/ipChecksum.h"
#include "engine/common/textSplit.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

constexpr uint8_t kIcmpProtocol = 1;
constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kEchoReply = 0;
constexpr size_t kMinIpv4Header = 20;
constexpr size_t kIcmpEchoHeader = 8;
constexpr uint32_t kFullMask = 0xFFFFFFFFu;
constexpr uint32_t kVpnMode = 2;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The leading decimal digits, saturated: a configuration cannot overflow.
int64_t leadingNumber(const std::string& text, int64_t limit) {
    int64_t value = 0;
    for (char c : text) {
        if (!isDigit(c)) break;
        // Parsing stops at the first non-digit, so "12ms" gives 12; the check after every digit
        // stops the product before it can overflow, e.g. "99999999999" with limit 2147483647
        // returns 2147483647.
        value = value * 10 + (c - '0');
        if (value > limit) return limit;
    }
    return value;
}

uint32_t parseAddress(const std::string& text) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) {
        throw std::invalid_argument("not an IPv4 address: " + text);
    }
    return ntohl(address.s_addr);
}

bool isIpv6Text(const std::string& text) {
    // More than one colon, or a double colon, means IPv6; the single colon of "a.b.c.d:m.m.m.m"
    // still passes.
    return text.find("::") != std::string::npos || text.find(':') != text.rfind(':');
}

// The "delay" member as a pair; false for a malformed one.
bool parseDelay(const rapidjson::Value& element, DelayPair& delay) {
    auto found = element.FindMember("delay");
    if (found == element.MemberEnd() || !found->value.IsString()) return false;
    const std::string text(found->value.GetString(), found->value.GetStringLength());
    constexpr int64_t kLimit = std::numeric_limits<int32_t>::max();
    // A dash makes a range: "20 - 50" gives lo 20 and hi 50, while a piece not starting with a
    // digit after trimming, as in "-5", rejects the element.
    if (text.find('-') != std::string::npos) {
        std::vector<std::string> pieces = splitEvery(text, '-');
        if (pieces.size() != 2) return false;
        for (auto& piece : pieces) {
            piece = trimSpaces(piece);
            if (piece.empty() || !isDigit(piece.front())) return false;
        }
        delay.lo = static_cast<int32_t>(leadingNumber(pieces[0], kLimit));
        delay.hi = static_cast<int32_t>(leadingNumber(pieces[1], kLimit));
        return true;
    }
    if (text.empty() || !isDigit(text.front())) return false;
    delay.lo = static_cast<int32_t>(leadingNumber(text, kLimit));
    delay.hi = 0;
    // A single "0" is rejected, since matchBuffer never answers with delay 0.
    return delay.lo != 0;
}

std::set<std::string> stringsOf(const rapidjson::Value& element, const char* name, bool skipIpv6) {
    std::set<std::string> texts;
    auto found = element.FindMember(name);
    if (found == element.MemberEnd() || !found->value.IsArray()) return texts;
    for (const auto& item : found->value.GetArray()) {
        if (!item.IsString()) continue;
        std::string text(item.GetString(), item.GetStringLength());
        if (skipIpv6 && isIpv6Text(text)) continue;
        texts.insert(std::move(text));
    }
    return texts;
}

// A delay in milliseconds as AsioClock ticks (1/1024 s), rounded up so that
// the reply never comes before the delay.
int64_t ticksOf(int64_t milliseconds) {
    // 100 ms gives (102400 + 999) / 1000 = 103 ticks, about 100.6 ms.
    return (milliseconds * 1024 + 999) / 1000;
}

}  // namespace

DelayCamouflageRuler::DelayCamouflageRuler(boost::shared_ptr<boost::asio::io_context> io)
    : m_io(std::move(io)) {
    if (m_io && ClientConfigure::instance()->m_mode == kVpnMode) {
        m_replyTimer = std::make_shared<AsioTimer>(*m_io);
    }
}

DelayCamouflageRuler::~DelayCamouflageRuler() {
    if (!m_replyTimer) return;
    // The flag is set before cancel because the cancelled handler still runs afterwards and must
    // return before it touches this ruler.
    m_replyTimer->setStopped(true);
    try {
        m_replyTimer->cancel();
    } catch (const std::exception& error) {
        HXLOG_ERROR("cancel icmp reply timer failed:%s", error.what());
    }
}

std::pair<uint32_t, uint32_t> DelayCamouflageRuler::parseRule(const std::string& text) {
    if (text.find('/') != std::string::npos) {
        const std::vector<std::string> pieces = splitEvery(text, '/');
        // A length not starting with a digit, as in "a.b.c.d/x", leaves a full mask.
        if (pieces.size() == 2 && !pieces[1].empty() && isDigit(pieces[1].front())) {
            // Lengths above 32 count as 32.
            const auto length = static_cast<uint32_t>(leadingNumber(pieces[1], 32));
            // Length 0 is handled apart since a 32-bit shift by 32 is undefined; /24 gives
            // 0xFFFFFFFF << 8 = 0xFFFFFF00.
            const uint32_t mask = length == 0 ? 0 : kFullMask << (32 - length);
            return {parseAddress(pieces[0]), mask};
        }
        return {parseAddress(pieces[0]), kFullMask};
    }
    if (text.find(':') != std::string::npos) {
        const std::vector<std::string> pieces = splitEvery(text, ':');
        if (pieces.size() == 2) return {parseAddress(pieces[0]), parseAddress(pieces[1])};
        return {parseAddress(pieces[0]), kFullMask};
    }
    return {parseAddress(text), kFullMask};
}

void DelayCamouflageRuler::initial(const rapidjson::Value& rulers) {
    if (!rulers.IsArray() || rulers.Empty()) return;
    for (const auto& element : rulers.GetArray()) {
        if (!element.IsObject()) continue;
        DelayPair delay;
        if (!parseDelay(element, delay)) continue;
        const std::set<std::string> addresses = stringsOf(element, "ip", true);
        if (!addresses.empty()) addRules(delay, addresses, false);
        const std::set<std::string> domains = stringsOf(element, "domain", false);
        if (!domains.empty()) addRules(delay, domains, true);
    }
}

void DelayCamouflageRuler::addRules(DelayPair delay, const std::set<std::string>& texts, bool domains) {
    if (delay.lo == 0 && delay.hi == 0) return;
    // A reversed range is swapped, "50-20" becoming 20 to 50, and a range from 0 starts at 1, so
    // "0-50" draws from 1 to 50; hi 0 keeps lo as a fixed delay.
    if (delay.lo > delay.hi && delay.hi > 0) {
        std::swap(delay.lo, delay.hi);
    } else if (delay.lo == 0) {
        delay.lo = 1;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& text : texts) {
        if (text.empty()) continue;
        if (domains) {
            m_domainDelays[text] = delay;
            continue;
        }
        std::pair<uint32_t, uint32_t> rule;
        try {
            rule = parseRule(text);
        } catch (const std::exception& error) {
            HXLOG_ERROR("the ip:%s decode error:%s", text.c_str(), error.what());
            continue;
        }
        const auto [address, mask] = rule;
        if (address != 0 && mask != 0) {
            m_subnetRules.erase(address & mask);
            m_subnetRules.emplace(address & mask, SubnetRule{address, mask, delay});
        } else if (address == 0 && mask == 0) {
            m_subnetRules.emplace(0, SubnetRule{0, 0, delay});
        }
    }
}

void DelayCamouflageRuler::addIpDelay(const std::string& address, DelayPair delay) {
    if (delay.lo == 0 && delay.hi == 0) return;
    uint32_t host = 0;
    try {
        host = parseAddress(address);
    } catch (const std::exception& error) {
        HXLOG_ERROR("the ip:%s decode error:%s", address.c_str(), error.what());
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_subnetRules.erase(host);
    m_subnetRules.emplace(host, SubnetRule{host, kFullMask, delay});
}

DelayPair DelayCamouflageRuler::getDomainDelay(const std::string& domain) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string name = domain;
    while (!name.empty()) {
        auto found = m_domainDelays.find(name);
        if (found != m_domainDelays.end()) return found->second;
        const size_t dot = name.find('.');
        // "a.b.example.com" is tried whole, then as b.example.com, example.com and com.
        name = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    }
    return {};
}

void DelayCamouflageRuler::remember(uint32_t address, DelayPair delay) {
    // Every distinct address asked about would stay for good: a catch-all
    // rule matches them all.
    if (m_addressDelays.size() >= kMaxAddressDelays) m_addressDelays.clear();
    m_addressDelays[address] = delay;
}

bool DelayCamouflageRuler::findDelay(uint32_t address, DelayPair& delay) {
    bool found = false;
    if (auto cached = m_addressDelays.find(address); cached != m_addressDelays.end()) {
        delay = cached->second;
        found = true;
    } else {
        if (m_subnetRules.empty()) return false;
        // Masks run from /32 down to /0, one bit per step, so the longest matching prefix wins
        // after at most 33 lookups.
        uint32_t mask = kFullMask;
        while (true) {
            auto rule = m_subnetRules.find(address & mask);
            if (rule != m_subnetRules.end() && rule->second.mask <= mask) {
                delay = rule->second.delay;
                remember(address, delay);
                found = true;
                break;
            }
            if (mask == 0) break;
            mask <<= 1;
        }
    }
    // A pair with lo at most 0, as addIpDelay may store, is not used; that address, like one with
    // no match, takes the catch-all delay when that rule exists.
    if (found && delay.lo > 0) return true;
    auto catchAll = m_subnetRules.find(0);
    if (catchAll == m_subnetRules.end()) return false;
    delay = catchAll->second.delay;
    remember(address, delay);
    return true;
}

bool DelayCamouflageRuler::matchAddress(uint32_t address, uint32_t& delay) {
    if (!m_isOpen.load()) {
        HXLOG_DEBUG("DelayCamouflageRuler is closed, skip validRulers");
        return false;
    }
    DelayPair pair;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!findDelay(address, pair)) return false;
    }
    int64_t value = pair.lo;
    // With hi above lo the delay is lo plus rand() modulo the span, so 20 to 50 has span 31 and
    // yields 20 through 50; the span is 64-bit so hi - lo + 1 cannot overflow.
    if (pair.hi != 0 && pair.hi > pair.lo) {
        const int64_t span = int64_t{pair.hi} - pair.lo + 1;
        value += std::rand() % span;
    }
    // A host rule from a DNS answer is stored as given, so the delay may be
    // out of range; it is clamped rather than wrapped.
    if (value < 0) value = 0;
    if (value > std::numeric_limits<int32_t>::max()) value = std::numeric_limits<int32_t>::max();
    delay = static_cast<uint32_t>(value);
    return true;
}

bool DelayCamouflageRuler::matchBuffer(const BufferPtr& packet) {
    if (!packet) return false;
    const size_t size = packet->size();
    const uint8_t* ip = packet->c_data();
    if (size < kMinIpv4Header || (ip[0] >> 4) != 4) return false;
    // IHL counts 32-bit words, so 0x45 gives 20 bytes; the 8-byte ICMP echo header must fit after
    // it.
    const size_t headerLength = (ip[0] & 0x0F) * 4u;
    if (headerLength < kMinIpv4Header || size < headerLength + kIcmpEchoHeader) return false;
    if (ip[9] != kIcmpProtocol || ip[headerLength] != kEchoRequest) return false;
    const uint32_t destination =
        uint32_t{ip[16]} << 24 | uint32_t{ip[17]} << 16 | uint32_t{ip[18]} << 8 | ip[19];
    uint32_t delay = 0;
    if (!matchAddress(destination, delay) || delay == 0) return false;
    answerEcho(packet, headerLength, delay);
    return true;
}

void DelayCamouflageRuler::answerEcho(const BufferPtr& packet, size_t headerLength, uint32_t delay) {
    uint8_t* ip = packet->data();
    const size_t size = packet->size();
    ip[headerLength] = kEchoReply;
    for (size_t i = 0; i < 4; ++i) std::swap(ip[12 + i], ip[16 + i]);
    // Each checksum field is zeroed before its sum because the sum covers the field; the ICMP sum
    // spans everything after the IP header, and the IP header sum comes last.
    ip[headerLength + 2] = ip[headerLength + 3] = 0;
    const uint16_t icmpSum = internetChecksum(ip + headerLength, size - headerLength);
    ip[headerLength + 2] = static_cast<uint8_t>(icmpSum >> 8);
    ip[headerLength + 3] = static_cast<uint8_t>(icmpSum);
    ip[10] = ip[11] = 0;
    const uint16_t headerSum = internetChecksum(ip, headerLength);
    ip[10] = static_cast<uint8_t>(headerSum >> 8);
    ip[11] = static_cast<uint8_t>(headerSum);
    HXLOG_DEBUG("icmp package will return after:%dms", delay);

    PacketCallback callback;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        callback = m_packetCallback;
    }
    // The callback is copied under the lock that setCallback swaps it under. The packet counts as
    // consumed even when nothing is scheduled: without timer or callback, or while an earlier
    // reply still waits, as exchange lets only one wait at a time.
    if (!m_replyTimer || !callback || m_replyWaiting.exchange(true)) return;
    // The handler holds its own shared_ptr to the timer, so the stopped flag can be read after the
    // ruler is gone.
    m_replyTimer->async_wait(TimeType{ticksOf(delay)},
                             [this, timer = m_replyTimer, callback = std::move(callback),
                              packet](const boost::system::error_code& error) {
                                 // Stopped: the ruler is gone or going.
                                 if (timer->isStopped()) return;
                                 // Cleared before sending so the next echo can be scheduled; a
                                 // cancelled wait sends nothing.
                                 m_replyWaiting = false;
                                 if (!error) callback(packet);
                             });
}

void DelayCamouflageRuler::setCallback(PacketCallback callback) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_packetCallback.swap(callback);
}

}  // namespace hxproxy
