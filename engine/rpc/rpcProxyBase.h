// What the RPC manager asks of a per-peer relay of its UDP socket (the UDP
// and ICMP relays): the peer's datagrams, the end of its sessions, and once
// a tick whether the relay is done.
#pragma once

#include "engine/common/buffer.h"

namespace hxproxy {

class RpcProxyBase {
public:
    virtual ~RpcProxyBase() = default;

    // One datagram from the peer as received (its header included); borrowed.
    virtual void recvMsg(const BufferPtr& buffer) = 0;
    // Ends the relay's sessions; the manager's teardown.
    virtual void clear() = 0;
    // Once per aging tick: true asks the manager to drop the relay.
    virtual bool sessionAging() = 0;
};

}  // namespace hxproxy
