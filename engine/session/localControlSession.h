// The control session without relay: direct local outputs for flows with the
// "local" verdict. Only what the engine client calls is here so far.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "engine/common/clientConfigure.h"
#include "engine/flow/messagePost.h"
#include "engine/session/controlBase.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class clientSessionDelegator;

class LocalControlSession : public MessagePost, public ControlBase {
public:
    LocalControlSession(boost::shared_ptr<boost::asio::io_context> io, clientSessionDelegator* delegator)
        : m_io(std::move(io)), m_delegator(delegator) {}

    void stop() override { clearRunning(); }
    bool pause() override { return true; }
    bool resume(const std::string&) override { return true; }
    // Never reports connected, so "local" flows are not treated as tunnelled.
    bool isConnected() override { return false; }

    void clearRunning() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = false;
    }
    // The local settings change between starts and games; outputs bind with the latest.
    void updateConfig() {
        auto* settings = ClientConfigure::instance();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_localAddress = settings->m_localAddress;
        m_addressList = settings->m_localDnsServers;
    }
    std::string getLocalAddress() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_localAddress;
    }
    clientSessionDelegator* getDelegator() const { return m_delegator; }
    bool isRunning() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_running;
    }

private:
    boost::shared_ptr<boost::asio::io_context> m_io;
    clientSessionDelegator* m_delegator;
    std::mutex m_mutex;
    bool m_running = true;
    std::string m_localAddress;
    std::vector<std::string> m_addressList;
};

}  // namespace hxproxy
