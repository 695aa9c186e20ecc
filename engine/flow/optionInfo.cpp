#include "engine/flow/optionInfo.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <cerrno>
#include <random>

#include <array>
#include <cstring>

#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

// The relay reads a BSD-style IPv4 socket address: length byte 0, family 2,
// port and address in network order, eight bytes of padding.
std::array<uint8_t, OptionInfo::kEndpointImageSize> endpointImage(const std::string& address, uint16_t port) {
    std::array<uint8_t, OptionInfo::kEndpointImageSize> image{};
    image[0] = 0;
    image[1] = AF_INET;
    image[2] = static_cast<uint8_t>(port >> 8);
    image[3] = static_cast<uint8_t>(port);
    // inet_addr's INADDR_NONE for bad text is what the relay has always seen.
    const in_addr_t network = inet_addr(address.c_str());
    std::memcpy(image.data() + 4, &network, sizeof(network));
    return image;
}

}  // namespace

void OptionInfo::append(uint8_t type, const uint8_t* value, size_t length) {
    m_bytes.push_back(type);
    m_bytes.push_back(static_cast<uint8_t>(length));
    m_bytes.insert(m_bytes.end(), value, value + length);
}

void OptionInfo::appendTag(uint8_t type, uint64_t tag) {
    uint8_t value[8];
    for (int i = 0; i < 8; ++i) value[i] = static_cast<uint8_t>(tag >> (8 * i));
    append(type, value, sizeof(value));
}

void OptionInfo::addSourceEndpoint(const std::string& address, uint16_t port) {
    const auto image = endpointImage(address, port);
    append(kSourceEndpoint, image.data(), image.size());
}

void OptionInfo::addDestEndpoint(const std::string& address, uint16_t port) {
    const auto image = endpointImage(address, port);
    append(kDestEndpoint, image.data(), image.size());
}

void OptionInfo::addMtu(uint16_t mtu) {
    if (m_closed) return;
    const uint8_t value[2] = {static_cast<uint8_t>(mtu >> 8), static_cast<uint8_t>(mtu)};
    append(kMtu, value, sizeof(value));
}

void OptionInfo::addSessionTag(uint64_t tag) {
    appendTag(kSessionTag, tag);
}

bool OptionInfo::addEndPointType(const std::string& text) {
    if (text.empty()) return false;
    // The length travels in one byte; a longer text would corrupt every
    // option behind it.
    if (text.size() > 255) {
        HXLOG_ERROR("end point type too long:%zu", text.size());
        return false;
    }
    append(kEndPointType, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return true;
}

void OptionInfo::addKcpFlag(uint8_t flag) {
    if (m_closed) return;
    append(kKcpFlag, &flag, 1);
}

void OptionInfo::addIcmpKcpFlag(uint8_t flag) {
    append(kIcmpKcpFlag, &flag, 1);
}

void OptionInfo::addUdpFlag() {
    const uint8_t one = 1;
    append(kUdpFlag, &one, 1);
}

void OptionInfo::addIcmpFlag() {
    const uint8_t one = 1;
    append(kIcmpFlag, &one, 1);
}

void OptionInfo::addUdpSessionTag(uint64_t tag) {
    appendTag(kUdpSessionTag, tag);
}

void OptionInfo::close() {
    m_closed = true;
    const uint8_t one = 1;
    append(kClose, &one, 1);
}

void OptionInfo::replaceSourceEndpoint(const std::string& address, uint16_t port) {
    const auto image = endpointImage(address, port);
    // The walk counts the whole list and checks every length against what is
    // left, so neither a long list nor a bad length byte reaches past the end.
    size_t offset = 0;
    while (m_bytes.size() - offset >= 2) {
        const uint8_t type = m_bytes[offset];
        const size_t length = m_bytes[offset + 1];
        if (length > m_bytes.size() - offset - 2) return;
        if (type == kSourceEndpoint) {
            if (length != image.size()) return;
            std::memcpy(m_bytes.data() + offset + 2, image.data(), image.size());
            return;
        }
        offset += 2 + length;
    }
}

uint64_t makeUint64(uint64_t first, uint64_t second) {
    return (second << 32) | first;
}

uint64_t newSessionTag() {
    uint64_t tag = 0;
    ssize_t got;
    do {
        got = getrandom(&tag, sizeof(tag), 0);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof(tag))) return tag;
    // Only a kernel without getrandom gets here.
    std::random_device device;
    return (uint64_t(device()) << 32) | device();
}

}  // namespace hxproxy
