// ICMP flows through the stack.
#include "engine/lwip/lwipManager.h"
#include "lwip/pbuf.h"
#include "lwip/raw.h"

namespace hxproxy {

// Not built yet: every echo is dropped.
uint8_t LwipManager::icmpRecv(void*, struct raw_pcb*, struct pbuf* p, const struct ip_addr*) {
    if (p) pbuf_free(p);
    return 1;
}

}  // namespace hxproxy
