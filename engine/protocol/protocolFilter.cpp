#include "engine/protocol/protocolFilter.h"

#include <boost/asio/io_context.hpp>

#include "engine/log/nuvixLog.h"

namespace hxproxy {

void ProtocolFilter::initial(uint32_t gameId, const std::string&, boost::shared_ptr<boost::asio::io_context> io) {
    HXLOG_INFO("protocol filter initial the config, game id:%d", gameId);
    m_io = std::move(io);
}

}  // namespace hxproxy
