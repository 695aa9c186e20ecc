/*
 * Implements the ruler's address match, which never matches, and keeps the packet callback handed
 * to it.
 */
#include "engine/icmp/delayCamouflageRuler.h"

#include <utility>

#include "engine/log/nuvixLog.h"

namespace hxproxy {

DelayCamouflageRuler::DelayCamouflageRuler(boost::shared_ptr<boost::asio::io_context> io)
    : m_io(std::move(io)) {}

// A closed ruler logs the skip; either way nothing matches and delay is left unchanged.
bool DelayCamouflageRuler::matchAddress(uint32_t, uint32_t&) {
    if (!m_isOpen.load()) {
        HXLOG_DEBUG("DelayCamouflageRuler is closed, skip validRulers");
        return false;
    }
    return false;
}

void DelayCamouflageRuler::setCallback(PacketCallback callback) {
    m_packetCallback.swap(callback);
}

}  // namespace hxproxy
