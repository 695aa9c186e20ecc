// TCP flows through the stack.
#include "engine/lwip/lwipManager.h"
#include "lwip/err.h"
#include "lwip/tcp.h"

namespace hxproxy {

// Not built yet: every new connection is refused.
int8_t LwipManager::tcpAcceptCallback(void*, struct tcp_pcb*, int8_t) {
    // Any error but ERR_ABRT makes lwIP abort the connection with a reset.
    return ERR_VAL;
}

}  // namespace hxproxy
