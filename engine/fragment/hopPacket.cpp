/*
 * Instantiates the hop family's three reassembly templates here, once, for the header's extern
 * declarations.
 */
#include "engine/fragment/hopPacket.h"

template class hxproxy::fragment::BasicFragment<HopFragmentFamily>;
template class hxproxy::fragment::BasicPacket<HopFragmentFamily>;
template class hxproxy::fragment::BasicPacketManager<HopFragmentFamily>;
