// Small helpers of the dispatcher's rule parsers: prefix masks and dotted
// IPv4 text.
#pragma once

#include <cstdint>
#include <string>

namespace dispatcher {

// Mask with the upper length bits set; lengths above 32 give all ones.
uint32_t PrefixLenToMask(uint32_t length);
// Dotted IPv4 text to a host-order number; throws std::invalid_argument with
// an "ipv4_exception: " message when the text is not a dotted IPv4 address.
uint32_t Ipv4ToUint(const std::string& text);

}  // namespace dispatcher
