// IPv4 address held as one 32-bit value in host byte order (first octet most
// significant), with netmask helpers.
#pragma once

#include <cstdint>
#include <string>

#include "engine/tun/exception.h"

namespace hxproxy::IPv4 {

HX_EXCEPTION(ipv4_exception);

class Addr {
public:
    Addr() = default;

    static Addr from_uint32(uint32_t value) {
        Addr a;
        a.m_value = value;
        return a;
    }
    static Addr from_string(const std::string& text, const std::string& title = {});
    // 0 gives 0.0.0.0; more than 32 throws "bad prefix len".
    static Addr netmask_from_prefix_len(unsigned prefixLen);

    std::string to_string() const;
    uint32_t to_uint32() const { return m_value; }
    bool all_zeros() const { return m_value == 0; }

    // Leading one bits of this address read as a mask; a mask with a one
    // after a zero throws "malformed netmask".
    unsigned prefix_len() const;

    Addr operator&(const Addr& mask) const { return from_uint32(m_value & mask.m_value); }
    bool operator==(const Addr& other) const { return m_value == other.m_value; }
    bool operator!=(const Addr& other) const { return m_value != other.m_value; }
    bool operator<(const Addr& other) const { return m_value < other.m_value; }

private:
    uint32_t m_value = 0;
};

}  // namespace hxproxy::IPv4
