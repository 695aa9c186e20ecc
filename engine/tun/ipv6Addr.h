// IPv6 address held as one 128-bit number (network-order bytes read most
// significant first) and a scope id, with netmask helpers.
#pragma once

#include <cstdint>
#include <string>

#include "engine/tun/exception.h"

namespace hxproxy::IPv6 {

HX_EXCEPTION(ipv6_exception);

__extension__ typedef unsigned __int128 uint128_t;

class Addr {
public:
    Addr() = default;

    static Addr from_uint128(uint128_t value, uint32_t scopeId = 0) {
        Addr a;
        a.m_value = value;
        a.m_scopeId = scopeId;
        return a;
    }
    // bytes: 16 bytes in network order.
    static Addr from_bytes(const uint8_t* bytes, uint32_t scopeId = 0);
    static Addr from_string(const std::string& text, const std::string& title = {});
    // 0 gives all zeros; more than 128 throws "bad prefix len".
    static Addr netmask_from_prefix_len(unsigned prefixLen);

    std::string to_string() const;
    void to_bytes(uint8_t* bytes) const;
    uint128_t to_uint128() const { return m_value; }
    uint32_t scope_id() const { return m_scopeId; }
    bool all_zeros() const { return m_value == 0; }

    unsigned prefix_len() const;

    // The result keeps this address's scope.
    Addr operator&(const Addr& mask) const { return from_uint128(m_value & mask.m_value, m_scopeId); }
    bool operator==(const Addr& other) const {
        return m_value == other.m_value && m_scopeId == other.m_scopeId;
    }
    bool operator!=(const Addr& other) const { return !(*this == other); }

private:
    uint128_t m_value = 0;
    uint32_t m_scopeId = 0;
};

}  // namespace hxproxy::IPv6
