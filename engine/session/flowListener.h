// What the managers that take local flows on a listener of their own share:
// opening and closing the listener, reading their divert texts, and letting
// go of their sessions and timers when their working life ends.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

namespace hxproxy {

class AsioTimer;
class Session;

// Listens on `endpoint`. Throws boost::system::system_error.
std::shared_ptr<boost::asio::ip::tcp::acceptor> openFlowListener(
    boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint, int backlog);
// The port it listens on; 0 when closed or absent.
uint16_t flowListenerPort(const std::shared_ptr<boost::asio::ip::tcp::acceptor>& acceptor);
void closeFlowListener(std::shared_ptr<boost::asio::ip::tcp::acceptor>& acceptor);

// Game id of a divert text: "game_id", else "gameid", else 0.
uint32_t divertGameIdOf(const std::string& divertConfig);

// Closes a session's transports and releases it; `kind` starts the log line
// of a failure.
void releaseFlowSession(const std::shared_ptr<Session>& session, const char* kind);

// Stops each timer for good and drops it.
void stopFlowTimers(std::initializer_list<std::shared_ptr<AsioTimer>*> timers);

}  // namespace hxproxy
