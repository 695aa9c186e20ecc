/*
 * Instantiates the tunnel family's three reassembly templates here, once, for the header's extern
 * declarations.
 */
#include "engine/fragment/packet.h"

template class hxproxy::fragment::BasicFragment<UdpFragmentFamily>;
template class hxproxy::fragment::BasicPacket<UdpFragmentFamily>;
template class hxproxy::fragment::BasicPacketManager<UdpFragmentFamily>;
