// The input of the LAN-sharing modes: a utun device that carries no packets
// but whose coming up lets the sharing manager open its LAN side. Packets the
// engine writes towards the device go into the process-wide userspace stack.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "engine/common/rc.h"
#include "engine/flow/inputBase.h"
#include "engine/tun/inputEvents.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class HotspotTunClient;
class TunClient;

class HotspotInput : public InputBase {
public:
    HotspotInput(InputEvents* parent, boost::shared_ptr<boost::asio::io_context> io);
    ~HotspotInput() override;

    bool start(bool flag) override;
    void stop() override;
    // Into the userspace stack; dropped while the stack is down.
    void send(BufferPtr packet) override;

    // Reports of the tun client.
    void tunConnected(TunClient* client);
    void tunError(uint32_t code, const std::string& message);

    // The option text the device is brought up with; addresses in network
    // byte order.
    static std::string buildOptionString(uint32_t address, uint32_t gateway, uint32_t mask);

private:
    InputEvents* m_parent;
    boost::shared_ptr<boost::asio::io_context> m_ioContext;
    RCPtr<HotspotTunClient> m_tunClient;
};

}  // namespace hxproxy
