// How a game's new UDP flow is typed before its session is made, shared by
// the stacks that carry a device's datagrams (the tun's and the LAN's) and
// RPC mode: the protocol filter's action, then the game's dispatcher; the
// same dispatch for an ICMP flow; and the NAT-open callbacks such a session
// gets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/common/buffer.h"
#include "engine/session/session.h"

namespace dispatcher {
class DeepCheckDispatcher;
class DefaultDispatcher;
}  // namespace dispatcher

namespace hxproxy {

class EndPointAdapter;

// A recognised protocol names the destination's domain; an action for it
// types the flow. True when it typed the flow.
bool applyUdpProtocolAction(EndPointAdapter& destination, const BufferPtr& datagram);

struct UdpDispatchVerdict {
    // The dispatcher ended the flow: no session.
    bool blocked = false;
    // Set when the flow's datagrams go through a deep check.
    std::shared_ptr<dispatcher::DeepCheckDispatcher> deepCheck;
};

// Runs the dispatcher over a flow's first datagram; it may retype
// `destination`. `routeByHost` hands the host the DNS answers named for the
// address to the routing; without it the routing sees no host.
UdpDispatchVerdict dispatchUdpFlow(dispatcher::DefaultDispatcher& dispatcher,
                                   const std::shared_ptr<EndPointAdapter>& source,
                                   const std::shared_ptr<EndPointAdapter>& destination,
                                   const BufferPtr& datagram, bool routeByHost);

// The same dispatch for an ICMP echo flow, which no deep check judges; true
// when the dispatcher ended the flow.
bool dispatchIcmpFlow(dispatcher::DefaultDispatcher& dispatcher, const std::shared_ptr<EndPointAdapter>& source,
                      const std::shared_ptr<EndPointAdapter>& destination, const BufferPtr& packet);

// The divert tag the dispatcher gives a datagram of a NAT-open session to
// a new peer; "local" without a dispatcher, destination or routing.
std::string dispatchNatPeer(const std::shared_ptr<dispatcher::DefaultDispatcher>& dispatcher,
                            const std::shared_ptr<EndPointAdapter>& source,
                            const std::shared_ptr<EndPointAdapter>& destination);

// With the game's NAT-open switch on, a session to any port but DNS asks
// `divert` for its new peers' tags and, with NAT Pro, `update` for the
// hand-over of another session's input.
void attachNatCallbacks(Session& session, uint32_t gameId, uint16_t destinationPort,
                        Session::DivertQueryCallback divert, Session::UpdateSessionCallback update);

}  // namespace hxproxy
