/*
 * Turns a prefix length into a netmask, and dotted IPv4 text into a host-order number through
 * inet_pton.
 */
#include "engine/common/dispatcherUtil.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace dispatcher {

uint32_t PrefixLenToMask(uint32_t length) {
    if (length == 0) {
        return 0;
    }
    if (length >= 32) {
        return 0xFFFFFFFFu;
    }
    // Only lengths 1 to 31 reach this shift, so it stays below 32; length 24 gives 0xFFFFFF00.
    return ~0u << (32 - length);
}

uint32_t Ipv4ToUint(const std::string& text) {
    in_addr addr{};
    if (inet_pton(AF_INET, text.c_str(), &addr) != 1) {
        throw std::invalid_argument("ipv4_exception: error parsing IPv4 address '" + text +
                                    "' : " + std::strerror(EINVAL));
    }
    return ntohl(addr.s_addr);
}

}  // namespace dispatcher
