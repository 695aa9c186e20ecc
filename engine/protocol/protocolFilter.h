// The process-wide protocol filter: payload rulers that name the protocol of
// a flow's first payload (mapped to a divert tag by `getAction`), and per game
// and IP protocol the packet rulers built from the game's divert
// configuration. Readers on any loop run alongside the engine loop's writers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "engine/log/singleton.h"
#include "engine/protocol/delayPair.h"
#include "engine/protocol/protocolRuler.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class DelayCamouflageRuler;

class ProtocolFilter : public Singleton<ProtocolFilter> {
public:
    using RulerPtr = std::shared_ptr<ProtocolRuler>;
    using RulerList = std::vector<RulerPtr>;
    // IP protocol number (1, 6, 17) to the game's rulers for it, in order.
    using ProtocolMap = std::unordered_map<uint8_t, RulerList>;
    using PayloadRulers = std::map<std::string, RulerPtr>;

    virtual ~ProtocolFilter() = default;

    // Builds the game's packet rulers from "divert"."protocol" and (re)installs
    // the payload rulers with their actions.
    void initial(uint32_t gameId, const std::string& config, boost::shared_ptr<boost::asio::io_context> io);
    // The name of the first payload ruler recognising the payload; empty when none.
    std::string match(const BufferPtr& payload, uint32_t protocol);
    // The divert tag for a ruler name; empty when there is none.
    std::string getAction(const std::string& name);
    bool matchPacket(uint32_t gameId, uint8_t protocol, uint32_t address, uint32_t& value);
    bool matchBuffer(uint32_t gameId, const BufferPtr& packet);
    void removeGame(uint32_t gameId);
    DelayPair getDomainDelay(uint32_t gameId, const std::string& domain);
    void addIpDelay(uint32_t gameId, const std::string& address, DelayPair delay);
    // Applies a runtime operations message to the game's camouflage ruler.
    void setDelayCamouflage(uint32_t gameId, const std::string& operations);
    // Reaches the camouflage rulers that exist now, not those created later.
    void setRulersCallback(const ProtocolRuler::PacketCallback& callback);
    void clear();

private:
    // Maps are published whole and never changed afterwards, so a reader takes
    // a reference under the shared lock and asks the rulers without it.
    using ProtocolMapPtr = std::shared_ptr<const ProtocolMap>;
    using PayloadRulersPtr = std::shared_ptr<const PayloadRulers>;

    ProtocolMapPtr gameRulers(uint32_t gameId) const;
    std::shared_ptr<DelayCamouflageRuler> camouflageRuler(uint32_t gameId) const;
    void installPayloadRulers(const rapidjson::Value* protocol);
    template <typename Ask>
    bool askInOrder(uint32_t gameId, uint8_t protocol, Ask ask);

    mutable std::shared_mutex m_mutex;
    std::map<uint32_t, ProtocolMapPtr> m_gameRulers;
    PayloadRulersPtr m_payloadRulers = std::make_shared<const PayloadRulers>();
    std::map<std::string, std::string> m_actions;
};

}  // namespace hxproxy
