// The multi-link link's packet-manager family:
// the same rules as packet.h, distinct types.
#pragma once

#include "engine/fragment/reassembly.h"

struct HopFragmentFamily {};

extern template class hxproxy::fragment::BasicFragment<HopFragmentFamily>;
extern template class hxproxy::fragment::BasicPacket<HopFragmentFamily>;
extern template class hxproxy::fragment::BasicPacketManager<HopFragmentFamily>;

using HopUdpFragment = hxproxy::fragment::BasicFragment<HopFragmentFamily>;
using HopUdpPacket = hxproxy::fragment::BasicPacket<HopFragmentFamily>;
using HopPacketManager = hxproxy::fragment::BasicPacketManager<HopFragmentFamily>;
