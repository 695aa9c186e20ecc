// What the KCP tunnel manager hands a received frame to: a link socket of
// the multi-link tunnel, which sits above this library.
#pragma once

#include "engine/common/buffer.h"

namespace hxproxy {

class KcpTunnelClient {
public:
    virtual ~KcpTunnelClient() = default;
    // On the engine loop, one frame of the client's stream.
    virtual void handleMessage(const BufferPtr& frame) = 0;
};

}  // namespace hxproxy
