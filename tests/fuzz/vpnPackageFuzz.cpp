// VPN packages from the server on arbitrary bytes: the package type and
// header readers, the control message readers, and reassembly over a stream
// of datagrams. A packet split here must come back whole from the pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/common/buffer.h"
#include "engine/vpn/packageFragment.h"
#include "engine/vpn/vpnAction.h"
#include "engine/vpn/vpnAuthCipher.h"

namespace {

using hxproxy::BufferPtr;
using hxproxy::VpnAction;

BufferPtr copy(const uint8_t* data, size_t size) {
    BufferPtr b = hxproxy::BufferAllocated::create(512 + size + 64, 0);
    b->init_headroom(512);
    b->write(data, size);
    return b;
}

void readAll(const uint8_t* data, size_t size) {
    VpnAction::getPackageType(copy(data, size));
    VpnAction::getControlType(copy(data, size));
    VpnAction::getDataHeader(copy(data, size));
    std::string token;
    VpnAction::parseAuthResult(copy(data, size), &token);
    BufferPtr push = copy(data, size);
    if (VpnAction::parsePushType(push) != 7) {
        VpnAction::parsePushVip(push);
        VpnAction::parseStatus(push);
        VpnAction::parseErrorCode(push);
    }
    VpnAction::parseLogoutAck(copy(data, size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    readAll(data, size);

    const hxproxy::VpnAuthCipher cipher(hxproxy::kDefaultControlKey, 1);
    cipher.decrypt(std::string(reinterpret_cast<const char*>(data), size), 7);

    // The input as a stream of datagrams: a length byte pair, then the bytes.
    hxproxy::PackageFragment receiver(1200);
    size_t at = 0;
    while (at + 2 <= size) {
        const size_t n = std::min<size_t>(size_t(data[at]) << 8 | data[at + 1], size - at - 2);
        at += 2;
        BufferPtr out = receiver.reassemble(copy(data + at, n));
        if (out && out->size() > n + 2376) std::abort();
        at += n;
    }

    // The input as an IPv4 packet: split, then put together again.
    if (size > 0 && size <= 4000) {
        hxproxy::PackageFragment sender(1200), back(1200);
        const auto packages = sender.split(copy(data, size));
        BufferPtr whole;
        for (const auto& p : packages) whole = back.reassemble(copy(p->c_data(), p->size()));
        if (!packages.empty()) {
            if (!whole || whole->size() != size || std::memcmp(whole->c_data(), data, size) != 0)
                std::abort();
        } else if (size <= 1200) {
            std::abort();
        }
    }
    return 0;
}
