/*
 * Setters write straight into the wrapped DataOption; those that check m_sealed become no-ops
 * after seal(), while source, destination, session tag and area still change.
 */
#include "engine/udptunnel/pbOptionInfo.h"

namespace hxproxy {

// Clears the message and drops this holder's share of the manager.
PbOptionInfo::~PbOptionInfo() {
    m_option.Clear();
    m_kcpTunnelMgr.reset();
}

void PbOptionInfo::setSource(const std::string& address, uint16_t port) {
    m_option.set_src_ip(address);
    m_option.set_src_port(port);
}

void PbOptionInfo::setDestination(const std::string& address, uint16_t port) {
    m_option.set_dst_ip(address);
    m_option.set_dst_port(port);
}

// Packs the tag little-endian into 8 bytes: 0x0102 becomes 02 01 00 00 00 00 00 00.
void PbOptionInfo::setSessionTag(uint64_t tag) {
    std::string bytes(8, '\0');
    for (size_t i = 0; i < 8; ++i) bytes[i] = char(uint8_t(tag >> (8 * i)));
    m_option.set_session_tag(bytes);
    m_hasSessionTag = true;
}

void PbOptionInfo::clearSessionTag() {
    m_option.clear_session_tag();
    m_hasSessionTag = false;
}

void PbOptionInfo::setMtu(uint32_t mtu) {
    if (m_sealed) return;
    // Only the low 16 bits are kept: 70000 is stored as 4464.
    m_option.set_mtu(mtu & 0xFFFF);
}

void PbOptionInfo::setArea(const std::string& area) {
    // An empty area keeps the earlier value.
    if (!area.empty()) m_option.set_area(area);
}

// Also sets the closed field, so the serialized option carries the seal; from here on the guarded
// setters, the manager's included, do nothing.
void PbOptionInfo::seal() {
    m_option.set_closed(true);
    m_sealed = true;
}

void PbOptionInfo::setKcpFully(bool on) {
    if (m_sealed) return;
    m_option.set_kcp_fully(on);
}

void PbOptionInfo::setKcpOnWithId(bool on, uint32_t conv) {
    if (m_sealed) return;
    m_option.set_kcp_on(on);
    m_option.set_kcp_conv(conv);
}

void PbOptionInfo::setUdpTunnelOn(bool on) {
    if (m_sealed) return;
    m_option.set_udp_tunnel_on(on);
}

void PbOptionInfo::setOptions22And27(bool on) {
    if (m_sealed) return;
    m_option.set_udp_tunnel_on(on);
    m_option.set_flag_27(on);
}

void PbOptionInfo::setOption31WithId(bool on, uint32_t conv) {
    if (m_sealed) return;
    m_option.set_kcp_tunnel_on(on);
    m_option.set_kcp_conv(conv);
}

void PbOptionInfo::setKcpTunnelMgr(const std::shared_ptr<KcpTunnelMgr>& mgr) {
    if (m_sealed) return;
    m_kcpTunnelMgr = mgr;
}

}  // namespace hxproxy
