// Per-game protocol rulers. So far only the start-up call of the engine
// client is here.
#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "engine/log/singleton.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class ProtocolFilter : public Singleton<ProtocolFilter> {
public:
    virtual ~ProtocolFilter() = default;
    void initial(uint32_t gameId, const std::string& config, boost::shared_ptr<boost::asio::io_context> io);

private:
    boost::shared_ptr<boost::asio::io_context> m_io;
};

}  // namespace hxproxy
