// Checks DNS answers for pollution. So far only the engine client's start
// and stop calls are here, and the control sessions' questions, which
// answer false until the checking itself exists.
#pragma once

#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "engine/log/singleton.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class DnsPollutionConfigMgr;

class DnsPollutionChecker : public Singleton<DnsPollutionChecker> {
public:
    virtual ~DnsPollutionChecker() = default;
    // Acts on the first call only.
    void initial(boost::shared_ptr<boost::asio::io_context> io,
                 std::shared_ptr<DnsPollutionConfigMgr> config);
    void deInitial();
    std::string GenerateReportJson() const { return {}; }
    bool isEnabled() const { return false; }
    // Whether a DNS flow for `domain` must go over TLS.
    bool isCheckDomain(const std::string& domain) const {
        (void)domain;
        return false;
    }

private:
    bool m_initialized = false;
    boost::shared_ptr<boost::asio::io_context> m_io;
    std::shared_ptr<DnsPollutionConfigMgr> m_config;
};

}  // namespace hxproxy
