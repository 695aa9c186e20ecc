// The parallel UDP connections that one connect id keeps open to one relay
// address: created up to a target count, now and then one more as a probe,
// the one with the highest average round-trip time retired, zombies closed,
// and the lowest round-trip time picked for sending. Tunnel thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/udptunnel/pbOptionInfo.h"

namespace hxproxy {

class UdpTunnelBase;
class UdpTunnelConnection;

class TunnelConnections : public std::enable_shared_from_this<TunnelConnections> {
public:
    using ConnectionPtr = std::shared_ptr<UdpTunnelConnection>;
    using ConnectionList = std::vector<ConnectionPtr>;

    static constexpr uint32_t kPreferredSilenceMs = 10000;
    static constexpr uint32_t kRetiredIdleMs = 30000;

    TunnelConnections(int32_t targetCount, uint16_t mtu, const std::string& connectId,
                      std::weak_ptr<UdpTunnelBase> tunnel, const PbOptionInfo& option,
                      const std::string& serverIp, uint32_t serverPort);

    void createConnection();
    void maintainTargetCount();
    void increaseExtraTunnelCount();
    void retireHighestRttConnection();
    void cleanRetiredConnections();
    void removeFirstZombie();
    ConnectionPtr getLowestRttConnection(const std::string& serverIp) const;
    ConnectionPtr getHighestRttConnection(const std::string& serverIp) const;
    std::shared_ptr<ConnectionList> getAliveConnections(const std::string& serverIp, int maxCount) const;
    bool closeConnectionById(uint32_t id);
    void closeAll();
    void tunningMtu(uint16_t mtu);

    int32_t getTargetCount() const { return m_targetCount; }
    void setTargetCount(int32_t count) { m_targetCount = count; }
    uint32_t getCreatedCount() const { return m_createdCount; }
    const std::string& getConnectId() const { return m_connectId; }
    const std::string& getServerIp() const { return m_serverIp; }
    const ConnectionList& connections() const { return m_connections; }
    const ConnectionList& retiredConnections() const { return m_retired; }

private:
    int aliveCount() const;
    void createOnLoop();

    PbOptionInfo m_option;
    std::string m_serverIp;
    uint32_t m_serverPort = 0;
    std::string m_connectId;
    std::weak_ptr<UdpTunnelBase> m_tunnel;
    uint16_t m_mtu = 0;
    ConnectionList m_connections;
    ConnectionList m_retired;
    int32_t m_targetCount = 0;
    uint32_t m_createdCount = 0;
};

}  // namespace hxproxy
