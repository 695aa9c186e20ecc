// A stand-in for the data process that plays the userspace stack's part in
// the tun redirect: every tun packet goes through TunRedirectManager::
// handleInput and, when taken, straight back into the device (tun message
// 1); a listener of the system's stack on the tun's second address accepts
// the redirected connections as RedirectTcp inputs, looks their destination
// up by the peer's port and pairs each with the output the intermediary's
// control objects make. Closed sessions are released by a short sweep.
//
// Create shared; everything runs on the loop it is given, which must run in
// the namespace of the tun.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/session/dataProcessDelegator.h"

namespace hxproxy {
class RedirectTcp;
class Session;
class TunRedirectManager;
}  // namespace hxproxy

namespace hxtest {

class RedirectDataProcess : public hxproxy::DataProcessDelegator,
                            public std::enable_shared_from_this<RedirectDataProcess> {
public:
    // `sniffing`: connections read their first bytes for host and kind before
    // their session is made, as the stack's listener does.
    RedirectDataProcess(boost::shared_ptr<boost::asio::io_context> io, bool sniffing);
    ~RedirectDataProcess() override;

    void setIntermediary(const std::shared_ptr<hxproxy::IntermediaryBase>& intermediary) override;
    void recvFromTun(hxproxy::BufferPtr packet) override;
    // Opens the listener and starts the redirect; throws std::runtime_error
    // when either fails.
    void initial(uint32_t gameId) override;
    void deInitial() override;

    // Read from any thread.
    uint16_t listenPort() const { return m_listenPort.load(); }
    size_t accepted() const { return m_accepted.load(); }
    size_t refused() const { return m_refused.load(); }
    size_t liveSessions() const { return m_live.load(); }
    // (host, kind) of every sniffed connection, in order.
    std::vector<std::pair<std::string, std::string>> sniffed() const;
    std::shared_ptr<hxproxy::TunRedirectManager> manager() const { return m_manager; }

private:
    void acceptNext();
    void onAccept(const boost::system::error_code& error,
                  const std::shared_ptr<boost::asio::ip::tcp::socket>& socket);
    bool makeSession(const std::shared_ptr<hxproxy::RedirectTcp>& input);
    void sweep();

    boost::shared_ptr<boost::asio::io_context> m_io;
    bool m_sniffing;
    uint32_t m_gameId = 0;
    std::shared_ptr<hxproxy::TunRedirectManager> m_manager;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> m_acceptor;
    boost::asio::steady_timer m_sweepTimer;
    std::vector<std::shared_ptr<hxproxy::Session>> m_sessions;
    bool m_running = false;
    std::atomic<uint16_t> m_listenPort{0};
    std::atomic<size_t> m_accepted{0};
    std::atomic<size_t> m_refused{0};
    std::atomic<size_t> m_live{0};
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_sniffed;
};

}  // namespace hxtest
