// The check word of VPN packages: the low 16 bits of SipHash-2-4 over the
// whole package with its check field read as zero, keyed by the control key
// with the package key (the login key of data packages, 0 for control
// packages) XORed into its first four bytes, little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/common/controlKey.h"

namespace hxproxy {

uint64_t sipHash24(const ControlKey& key, const uint8_t* data, size_t length);

// `checkOffset` names the two bytes that count as zero.
uint16_t vpnCheckWord(const ControlKey& controlKey, uint32_t packageKey, const uint8_t* package,
                      size_t length, size_t checkOffset);

// Computes and stores the check word (little-endian) at `checkOffset`.
void writeVpnCheckWord(const ControlKey& controlKey, uint32_t packageKey, uint8_t* package, size_t length,
                       size_t checkOffset);

// True when the stored check word is the one the package should carry.
bool vpnCheckWordValid(const ControlKey& controlKey, uint32_t packageKey, const uint8_t* package,
                       size_t length, size_t checkOffset);

}  // namespace hxproxy
