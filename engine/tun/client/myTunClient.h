// The engine's owner of a tun client: configures and starts it and passes
// its packets, errors and the device-up moment on to the tun input.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "engine/common/buffer.h"
#include "engine/common/frame.h"
#include "engine/tun/client/sessionStats.h"
#include "engine/tun/client/tunClient.h"
#include "engine/tun/client/tunMacClient.h"

namespace hxproxy {

// What the tun input receives from its tun client.
class TunInputCallbacks {
public:
    // IPv4 packets only; the callee takes the packet.
    virtual void onTunPacket(BufferPtr buf) = 0;
    // True while the callee only copies from the packets it gets and lets
    // them go before returning (TunClientParent::copies_packets).
    virtual bool copiesPackets() const { return false; }
    virtual void onTunUp(TunClient* client) = 0;
    virtual void onTunError(uint32_t code, const std::string& message, bool fatal) = 0;
    virtual ~TunInputCallbacks() = default;
};

class TunClientWrapper : public TunClientParent, public RC<thread_unsafe_refcount> {
public:
    TunClient* client() const { return m_client.get(); }
    const Frame::Ptr& frame() const { return m_frame; }
    const SessionStats::Ptr& stats() const { return m_stats; }
    const TunMac::ClientConfig::Ptr& config() const { return m_config; }

protected:
    Frame::Ptr m_frame;
    TunClient::Ptr m_client;
    SessionStats::Ptr m_stats;
    TunMac::ClientConfig::Ptr m_config;
    boost::shared_ptr<boost::asio::io_context> m_ioContext;
};

class MyTunClient : public TunClientWrapper {
public:
    MyTunClient(const boost::shared_ptr<boost::asio::io_context>& io, TunInputCallbacks* tunInput);
    ~MyTunClient() override;

    // Both arguments are unused.
    void configure(void* unused1 = nullptr, void* unused2 = nullptr);
    // False when the options do not parse or the client is not configured;
    // the error then reaches the tun input like a failed set-up (code 17).
    bool start(const std::string& options, const IP::Addr& serverAddr);

    void on_packet(BufferPtr buf) override;
    bool copies_packets() const override;
    void on_error(uint32_t code, const std::string& message, bool fatal) override;
    void on_connected() override;

private:
    bool m_errorReported = false;
    TunInputCallbacks* m_tunInput;
};

}  // namespace hxproxy
