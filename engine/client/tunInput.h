// The tun device as the input of a run: composes the option text the tun
// layer brings the device up with, hands packets read from it to the input
// manager and writes the engine's packets back. In the sharing mode it also
// picks the address alias the LAN's devices use as their gateway.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "engine/client/inputManager.h"
#include "engine/common/probeMarker.h"
#include "engine/common/rc.h"
#include "engine/tun/client/myTunClient.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class TunInput : public InputBase, public TunInputCallbacks {
public:
    // Payload of the engine's own ICMP echo probes, right after the ICMP header.
    static constexpr std::array<uint8_t, 10> kProbeMarker = kIcmpProbeMarker;

    // The sharing mode's choices; they outlive a stop, so that the next start
    // of the sharing mode reuses the interface and its address.
    struct ShareSettings {
        std::string localDnsBindAddress;
        std::string shareDeviceIp;
        std::string shareGatewayIp;
        std::string shareSubnetMask;
    };
    static ShareSettings getShareSettings();
    static void setShareSettings(const ShareSettings& settings);

    TunInput(InputManager* parent, boost::shared_ptr<boost::asio::io_context> io);
    ~TunInput() override;

    void setMacShareMode(bool on) { m_macShareMode = on; }

    bool start(bool checkLocal) override;
    void stop() override;
    void send(BufferPtr packet) override;

    void onTunPacket(BufferPtr buf) override;
    bool copiesPackets() const override;
    void onTunUp(TunClient* client) override;
    void onTunError(uint32_t code, const std::string& message, bool fatal) override;

    std::string makeOptions(uint32_t address, uint32_t gateway, uint32_t mask);
    bool generateShareParams();
    bool appendShareParamsToOpt(std::string& options);
    void reportMacShareStart();

    const std::string& getBestIfName() const { return m_bestIfName; }
    const std::string& getShareGatewayIp() const { return m_shareGatewayIp; }
    const std::string& getShareDeviceIp() const { return m_shareDeviceIp; }
    const std::string& getShareSubnetMask() const { return m_shareSubnetMask; }

private:
    bool isProbe(const BufferPtr& buf) const;
    void writeBack(BufferPtr buf);

    bool m_checkLocal = false;
    InputManager* m_parent;
    RCPtr<MyTunClient> m_tunClient;
    boost::shared_ptr<boost::asio::io_context> m_ioContext;
    bool m_macShareMode = false;
    std::string m_bestIfName;
    std::string m_shareGatewayIp;
    std::string m_shareDeviceIp;
    std::string m_shareSubnetMask;
};

}  // namespace hxproxy
