// Per-game protocol rulers. So far only the start-up call of the engine
// client is here.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>

#include "engine/common/buffer.h"
#include "engine/log/singleton.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class ProtocolFilter : public Singleton<ProtocolFilter> {
public:
    virtual ~ProtocolFilter() = default;
    void initial(uint32_t gameId, const std::string& config, boost::shared_ptr<boost::asio::io_context> io);
    // The name of the payload ruler that recognises a flow's first payload;
    // empty when none does.
    std::string match(const BufferPtr& payload, uint32_t protocol);
    // The divert tag for a recognised name; empty when there is none.
    std::string getAction(const std::string& name);
    // Applies the message's "setDelayCamouflage" operation to the game's ruler.
    void setDelayCamouflage(uint32_t gameId, const std::string& operations);
    // The last camouflage value applied to the game, as compact JSON; empty when none.
    std::string getDelayCamouflage(uint32_t gameId) const;
    bool isDelayCamouflageOpen(uint32_t gameId) const;

private:
    struct DelayCamouflage {
        std::string value;
        bool open = false;
    };
    boost::shared_ptr<boost::asio::io_context> m_io;
    std::map<uint32_t, DelayCamouflage> m_delayCamouflage;
    mutable std::mutex m_mutex;
};

}  // namespace hxproxy
