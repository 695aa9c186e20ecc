// UDP flows through the stack.
#include "engine/lwip/lwipManager.h"
#include "lwip/pbuf.h"
#include "lwip/udp.h"

namespace hxproxy {

// Not built yet: every datagram of a new flow is dropped.
void LwipManager::udpRecv(void*, struct udp_pcb*, struct pbuf* p, const struct ip_addr*, uint16_t) {
    if (p) pbuf_free(p);
}

}  // namespace hxproxy
