/*
 * Chooses where a hooked TCP flow goes before DNS gives a better answer: the configured default
 * remote as IPv4, or the built-in default when that setting does not parse, and a port that
 * depends on the listener and the DNS checker.
 */
#include "engine/hook/hookTcp.h"

#include <boost/asio/ip/address_v4.hpp>

#include "engine/common/clientConfigure.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"
#include "engine/tlsparse/dnsChecker.h"

namespace hxproxy {

namespace asio = boost::asio;

HookTcp::HookTcp(bool plainHttp) : AcceptedTcpInput(""), m_plainHttp(plainHttp) {}

std::shared_ptr<EndPointAdapter> HookTcp::remoteEndpoint(const std::string& host) const {
    const std::string& text = ClientConfigure::instance()->m_hookDefaultRemote;
    boost::system::error_code invalid;
    // The error_code overload reports bad text through `invalid` and does not throw, so a broken
    // setting only leads to the fallback below.
    asio::ip::address_v4 address = asio::ip::make_address_v4(text, invalid);
    if (invalid) {
        HXLOG_ERROR("hook default remote %s is not an IPv4 address, using %s", text.c_str(),
                    ClientConfigure::kDefaultHookRemote);
        address = asio::ip::make_address_v4(ClientConfigure::kDefaultHookRemote);
    }
    // Port 443 is kept for every TLS-listener flow and also for a plain-HTTP flow whose host is
    // empty.
    uint16_t port = kTlsPort;
    if (m_plainHttp && !host.empty()) {
        const std::shared_ptr<DnsChecker>& checker = dnsChecker();
        const int32_t named = checker ? checker->getPort() : 0;
        // Only a checker port in 1..65535 is used; no checker, 0, a negative value or one above
        // 0xffff gives 80. For example 8080 stays 8080, and 70000 becomes 80.
        port = named > 0 && named <= 0xffff ? static_cast<uint16_t>(named) : kHttpPort;
    }
    return std::make_shared<EndPointAdapter>(address, port, EndPointAdapter::kProtocolTcp, "tunnel", false,
                                             false);
}

}  // namespace hxproxy
