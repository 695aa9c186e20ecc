#include "engine/dns/dnsPollutionChecker.h"

#include <boost/asio/io_context.hpp>

#include "engine/log/nuvixLog.h"

namespace hxproxy {

void DnsPollutionChecker::initial(boost::shared_ptr<boost::asio::io_context> io,
                                  std::shared_ptr<DnsPollutionConfigMgr> config) {
    if (m_initialized) return;
    if (!config) HXLOG_DEBUG("dns pollution config is nullptr");
    m_io = std::move(io);
    m_config = std::move(config);
    m_initialized = true;
}

void DnsPollutionChecker::deInitial() {
    m_config.reset();
    m_io.reset();
    m_initialized = false;
}

}  // namespace hxproxy
