// The tunnels' packet-manager family (the UDP and ICMP tunnels); the reassembly itself is the shared template
// in reassembly.h.
#pragma once

#include "engine/fragment/reassembly.h"

struct UdpFragmentFamily {};

extern template class hxproxy::fragment::BasicFragment<UdpFragmentFamily>;
extern template class hxproxy::fragment::BasicPacket<UdpFragmentFamily>;
extern template class hxproxy::fragment::BasicPacketManager<UdpFragmentFamily>;

using udpFragment = hxproxy::fragment::BasicFragment<UdpFragmentFamily>;
using udpPacket = hxproxy::fragment::BasicPacket<UdpFragmentFamily>;
using packetManager = hxproxy::fragment::BasicPacketManager<UdpFragmentFamily>;
