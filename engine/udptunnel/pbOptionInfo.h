// Holder of one flow's DataChannelProtocol::DataOption: guarded setters that
// a sealed option ignores, and the link-choice flags of the multi-link tunnel.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "proto/dataChannel.pb.h"

namespace hxproxy {

// Only a shared_ptr to it is held, so the declaration is enough.
class KcpTunnelMgr;

class PbOptionInfo {
public:
    PbOptionInfo() = default;
    // Copies are member-wise: the DataOption is copied and the manager pointer is shared, so every
    // copy refers to the same KcpTunnelMgr.
    PbOptionInfo(const PbOptionInfo&) = default;
    PbOptionInfo& operator=(const PbOptionInfo&) = default;
    virtual ~PbOptionInfo();

    // The inline setters here and below never look at m_sealed, so they still change a sealed
    // option.
    void setConnectId(const std::string& id) { m_option.set_connect_id(id); }
    void setDataTicket(const std::string& ticket) { m_option.set_data_ticket(ticket); }
    void setSource(const std::string& address, uint16_t port);
    void setDestination(const std::string& address, uint16_t port);
    void setValue7(uint32_t value) { m_option.set_value_7(value); }
    void setSessionTag(uint64_t tag);
    void clearSessionTag();
    void setMtu(uint32_t mtu);
    void setIsIcmp(bool icmp) { m_option.set_is_icmp(icmp); }
    void setArea(const std::string& area);
    void seal();
    void setFlowSeq(uint32_t seq) { m_option.set_flow_seq(seq); }
    void setKcpFully(bool on);
    void setKcpOnWithId(bool on, uint32_t conv);
    void setOverStream() { m_option.set_over_stream(true); }
    void setIcmpOverTls() { m_option.set_icmp_over_tls(true); }
    void setUdpTunnelOn(bool on);
    void setOptions22And27(bool on);
    void setFlag23(bool on) { m_option.set_flag_23(on); }
    void setTunnelOn(bool on) { m_option.set_tunnel_on(on); }
    void setDstFamily(uint32_t family) { m_option.set_dst_family(family); }
    void setOption31WithId(bool on, uint32_t conv);
    // This port and the three transport flags after it live outside m_option, so serialize() never
    // carries them.
    void setDnsMasqPort(uint16_t port) { m_dnsMasqPort = port; }
    void setUseFakeTcp() { m_useFakeTcp = true; }
    void setUseTls() { m_useTls = true; }
    void setUseTcp() { m_useTcp = true; }
    void setKcpTunnelMgr(const std::shared_ptr<KcpTunnelMgr>& mgr);

    std::string serialize() const { return m_option.SerializeAsString(); }

    std::string getConnectId() const { return m_option.connect_id(); }
    std::string getSessionTag() const { return m_option.session_tag(); }
    // Reflects setSessionTag and clearSessionTag calls, not what the field holds.
    bool hasSessionTag() const { return m_hasSessionTag; }
    bool isSealed() const { return m_sealed; }
    bool isUseFakeTcp() const { return m_useFakeTcp; }
    bool isUseTls() const { return m_useTls; }
    bool isUseTcp() const { return m_useTcp; }
    uint16_t getDnsMasqPort() const { return m_dnsMasqPort; }
    // At most 0xFFFF, because setMtu is the only writer and masks the value.
    uint32_t getMtu() const { return m_option.mtu(); }
    // setKcpOnWithId and setOption31WithId both write kcp_conv, so the later call wins.
    uint32_t getKcpConv() const { return m_option.kcp_conv(); }
    bool getKcpOn() const { return m_option.kcp_on(); }
    // udp_tunnel_on is written by both setUdpTunnelOn and setOptions22And27.
    bool getOption22() const { return m_option.udp_tunnel_on(); }
    bool getFlag27() const { return m_option.flag_27(); }
    bool getOption31() const { return m_option.kcp_tunnel_on(); }
    std::shared_ptr<KcpTunnelMgr> getKcpTunnelMgr() const { return m_kcpTunnelMgr; }

    // A reference into this holder, valid only while it lives.
    const DataChannelProtocol::DataOption& option() const { return m_option; }

private:
    DataChannelProtocol::DataOption m_option;
    // Set only by seal(); the guarded setters test it.
    bool m_sealed = false;
    bool m_hasSessionTag = false;
    uint16_t m_dnsMasqPort = 0;
    bool m_useFakeTcp = false;
    bool m_useTls = false;
    bool m_useTcp = false;
    // Changed only while unsealed; the destructor releases it.
    std::shared_ptr<KcpTunnelMgr> m_kcpTunnelMgr;
};

}  // namespace hxproxy
