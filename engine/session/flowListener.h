// What the managers that take local flows on a listener of their own share:
// opening and closing the listener, reading their divert texts and runtime
// operations, and letting go of their sessions and timers when their
// working life ends.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/common/asioTimer.h"
#include "platform/dispatch/acceptRetry.h"

namespace hxproxy {

class EndPointAdapter;
class Session;

// Listens on `endpoint`. Throws boost::system::system_error.
std::shared_ptr<boost::asio::ip::tcp::acceptor> openFlowListener(
    boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint, int backlog);
// The port it listens on; 0 when closed or absent.
uint16_t flowListenerPort(const std::shared_ptr<boost::asio::ip::tcp::acceptor>& acceptor);
void closeFlowListener(std::shared_ptr<boost::asio::ip::tcp::acceptor>& acceptor);

// A listener and a UDP socket on one port number: `openTcp` sets `acceptor`,
// then `openUdp` binds the UDP socket to its port. A port the system picked
// (`systemPicks`) may already be held for UDP by another socket: that
// listener is kept open aside, so that the next pick differs, and a new pair
// is tried, up to kFlowPortPicks times. Throws what the last open threw;
// when that was `openUdp`, the last listener stays open with
// `UdpFailure::keepListener` and is closed otherwise.
constexpr int kFlowPortPicks = 8;
enum class UdpFailure { closeListener, keepListener };
void openFlowListenerPair(bool systemPicks, std::shared_ptr<boost::asio::ip::tcp::acceptor>& acceptor,
                          const std::function<void()>& openTcp, const std::function<void()>& openUdp,
                          UdpFailure onUdpFailure = UdpFailure::closeListener);

// Game id of a divert text: "game_id", else "gameid", else 0.
uint32_t divertGameIdOf(const std::string& divertConfig);

// Each "block" rule a runtime operations text adds ("divert" entries with
// option "add" and outTag "block"): its protocol and destination port (0:
// any). Entries without option, outTag or protocol are logged and passed
// over; other tags only route new flows.
void forEachAddedBlockRule(const std::string& operations,
                           const std::function<void(uint8_t protocol, uint16_t port)>& rule);

// True when a runtime operations text replaces DNS answers ("divert" entries
// with option "host"): an address a manager remembered for a name from an
// earlier answer may then be the wrong one.
bool replacesNameAnswers(const std::string& operations);

// The ICMP reset the control sessions post at a sign-in (tun message 16,
// under the game's id): {"closeAllIcmpSession":true}. The intermediary hands
// it to the delegator's closeGameIcmpSessions, not as a divert option.
bool asksToCloseIcmpSessions(const std::string& operations);

// A session's destination; none for a session that never had an output.
std::optional<EndPointAdapter> sessionRemoteOf(const Session& session);

// Closes a session's transports and releases it; `kind` starts the log line
// of a failure.
void releaseFlowSession(const std::shared_ptr<Session>& session, const char* kind);

// Stops each timer for good and drops it.
void stopFlowTimers(std::initializer_list<std::shared_ptr<AsioTimer>*> timers);

// The engine's accept back-off, on its own clock: ~100 ms by default.
class AcceptRetry : public hxplatform::BasicAcceptRetry<AsioClock, AsioWaitTraits> {
public:
    static constexpr int64_t kRetryTicks = 102;

    explicit AcceptRetry(int64_t periodTicks = kRetryTicks) : BasicAcceptRetry(TimeType(periodTicks)) {}
};

}  // namespace hxproxy
