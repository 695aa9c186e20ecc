// The protocol ruler named "delayCamouflage": the delay after which an ICMP
// echo to a camouflaged address is answered locally. This form holds no
// rules yet: it matches nothing and only keeps its on/off switch.
#pragma once

#include <atomic>
#include <string>

#include <boost/shared_ptr.hpp>

#include "engine/protocol/delayPair.h"
#include "engine/protocol/protocolRuler.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class DelayCamouflageRuler : public ProtocolRuler {
public:
    explicit DelayCamouflageRuler(boost::shared_ptr<boost::asio::io_context> io);

    std::string getName() override { return "delayCamouflage"; }
    bool getFlag() override { return true; }
    void initial(const rapidjson::Value&) override {}
    bool matchBuffer(const BufferPtr&) override { return false; }
    bool match(const BufferPtr&, uint32_t) override { return false; }
    bool matchAddress(uint32_t address, uint32_t& delay) override;
    bool continueAfterMatch() override { return false; }
    void setCallback(PacketCallback callback) override;

    DelayPair getDomainDelay(const std::string&) { return {}; }
    void addIpDelay(const std::string&, DelayPair) {}
    // Switched at run time from the engine loop, read from other loops.
    void setIsOpen(bool open) { m_isOpen.store(open); }

private:
    std::atomic<bool> m_isOpen{true};
    boost::shared_ptr<boost::asio::io_context> m_io;
    PacketCallback m_packetCallback;
};

}  // namespace hxproxy
