#include "engine/common/dispatcherUtil.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace dispatcher {

std::string Trim(std::string_view text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) {
        return {};
    }
    const size_t last = text.find_last_not_of(' ');
    return std::string(text.substr(first, last - first + 1));
}

std::vector<std::string> Split(std::string_view text, std::string_view delimiter) {
    std::vector<std::string> pieces;
    auto keep = [&pieces](std::string_view piece) {
        std::string trimmed = Trim(piece);
        if (!trimmed.empty()) {
            pieces.push_back(std::move(trimmed));
        }
    };
    if (delimiter.empty()) {
        keep(text);
        return pieces;
    }
    size_t start = 0;
    for (size_t at = text.find(delimiter); at != std::string_view::npos; at = text.find(delimiter, start)) {
        keep(text.substr(start, at - start));
        start = at + delimiter.size();
    }
    keep(text.substr(start));
    return pieces;
}

uint32_t PrefixLenToMask(uint32_t length) {
    if (length == 0) {
        return 0;
    }
    if (length >= 32) {
        return 0xFFFFFFFFu;
    }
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
