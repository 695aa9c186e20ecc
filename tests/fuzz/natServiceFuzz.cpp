// The NAT on arbitrary packets in both directions and at arbitrary times:
// no read outside a packet, and a packet whose checksums held before a
// translation still holds them after it.
#include <arpa/inet.h>

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/common/ipChecksum.h"
#include "engine/vpn/natService.h"

namespace {

uint16_t fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

uint32_t sum16(const uint8_t* p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2) s = fold(s + (uint32_t(p[i]) << 8 | p[i + 1]));
    if (n & 1) s = fold(s + (uint32_t(p[n - 1]) << 8));
    return s;
}

// Whether the checksums verify (a sum of all ones), the transport one only
// for an unfragmented packet whose header is whole.
bool verifies(const std::vector<uint8_t>& p) {
    if (p.size() < 20 || (p[0] >> 4) != 4) return false;
    const size_t ihl = (p[0] & 0x0f) * 4u;
    const size_t total = size_t(p[2]) << 8 | p[3];
    if (ihl < 20 || total < ihl || total > p.size()) return false;
    if (fold(sum16(p.data(), ihl)) != 0xffff) return false;
    if ((p[6] & 0x3f) || p[7]) return true;
    const uint8_t* l4 = p.data() + ihl;
    const size_t n = total - ihl;
    const uint32_t pseudo = sum16(p.data() + 12, 8) + p[9] + uint32_t(n);
    switch (p[9]) {
        case 6:
            return n < 20 || fold(fold(pseudo) + sum16(l4, n)) == 0xffff;
        case 17:
            return n < 8 || (l4[6] == 0 && l4[7] == 0) || fold(fold(pseudo) + sum16(l4, n)) == 0xffff;
        case 1:
            return n < 4 || fold(sum16(l4, n)) == 0xffff;
        default:
            return true;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    boost::asio::io_context io;
    auto nat = hxproxy::NATService::create(io);
    nat->setSourceAddress(htonl(0x0A080002));
    uint64_t now = hxproxy::NATService::nowMs();
    size_t at = 0;
    std::vector<uint8_t> packet;
    // Records: a control byte, a length byte pair, the packet.
    while (at + 3 <= size) {
        const uint8_t control = data[at];
        const size_t n = std::min<size_t>(size_t(data[at + 1]) << 8 | data[at + 2], size - at - 3);
        at += 3;
        packet.assign(data + at, data + at + n);
        at += n;
        // Most records get sound checksums, so that translation is checked.
        if (control & 2) hxproxy::updateIpv4Checksums(packet.data(), packet.size());
        const bool wasValid = verifies(packet);
        bool translated;
        if (control & 1) {
            translated = nat->ModifyDownload(packet.data(), uint32_t(packet.size()));
        } else {
            translated = nat->ModifyUpload(packet.data(), uint32_t(packet.size()),
                                           hxproxy::NATService::kSourceAddress) ==
                         hxproxy::NATService::Upload::translated;
        }
        if (translated && wasValid && !verifies(packet)) std::abort();
        if (control & 4) {
            now += uint64_t(control >> 3) * 20000;
            nat->sweep(now);
        }
    }
    return 0;
}
