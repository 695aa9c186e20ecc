// The packet-processing component of a run (userspace stack, hotspot, RPC,
// hook or HTTP-filter manager), as the engine client drives it.
#pragma once

#include <cstdint>
#include <string>

#include "engine/client/messagePost.h"

namespace hxproxy {

class DataProcessDelegator : public MessagePost {
public:
    // Failures are thrown as std::runtime_error.
    virtual void initial(uint32_t gameId) = 0;
    virtual void deInitial() = 0;
    virtual void handleOperations(const std::string& operations) { (void)operations; }
    virtual uint32_t getCn2DownloadRecvBytes() { return 0; }
};

}  // namespace hxproxy
