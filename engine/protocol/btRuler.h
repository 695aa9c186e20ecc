// Recognises BitTorrent by the first payload of a flow: the peer handshake
// and HTTP tracker requests over TCP, DHT queries and UDP tracker connects
// over UDP. Stateless, so any loop may call it.
#pragma once

#include "engine/protocol/protocolRuler.h"

namespace hxproxy {

class BTRuler : public ProtocolRuler {
public:
    ~BTRuler() override = default;

    std::string getName() override { return "BT"; }
    bool getFlag() override { return false; }
    void initial(const rapidjson::Value&) override {}
    bool matchBuffer(const BufferPtr&) override { return false; }
    bool match(const BufferPtr& payload, uint32_t protocol) override;
    bool matchAddress(uint32_t, uint32_t&) override { return false; }
    bool continueAfterMatch() override { return false; }
    void setCallback(PacketCallback) override {}
};

}  // namespace hxproxy
