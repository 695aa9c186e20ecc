/*
 * Owns the single lwIP interface and drives lwIP from an Asio event loop. netifInitialize sets up
 * lwIP, adds the interface with this object as its state, and starts a repeating timer. On every
 * tick the timer runs lwIP's TCP timer, and on every fourth tick it also runs the reassembly and
 * neighbour timers. Every IPv4 or IPv6 packet that lwIP sends out through the interface reaches
 * output, which passes it as a buffer to the owner's callback. Packets from outside enter through
 * lwipDataInput. Deinitialising stops the timer, drops the callback and removes the interface, and
 * after that a new initialisation is allowed.
 */
#include "engine/lwip/lwipStack.h"

extern "C" {
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/ip4_frag.h"
#include "lwip/ip6_frag.h"
#include "lwip/nd6.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
}

#include <boost/asio/io_context.hpp>

#include "engine/common/asioTimer.h"
#include "engine/log/nuvixLog.h"
#include "engine/lwip/lwipAdapter.h"

namespace hxproxy {

namespace {
// lwIP's TCP timer period (250 ms) in AsioClock units; the reassembly and
// neighbour timers run every fourth tick.
constexpr TimeType kTcpTimerTicks{255};
}  // namespace

LwipStack::LwipStack() : m_netif(std::make_unique<struct netif>()) {}

LwipStack::~LwipStack() = default;

void LwipStack::netifInitialize(const boost::shared_ptr<boost::asio::io_context>& io, uint32_t ip,
                                uint32_t gateway, uint32_t mask, OutputCallback callback) {
    if (m_isInitialized) {
        HXLOG_ERROR("lwip stack already initialized,so this call do not work ip:%x GW:%x, mask:%x", ip,
                    gateway, mask);
        return;
    }
    HXLOG_DEBUG("netifInitialize called ip:%x GW:%x, mask:%x", ip, gateway, mask);
    m_ioContext = io;
    m_tcpTmrTimer = std::make_shared<AsioTimer>(*io);
    lwip_init();

    *m_netif = {};
    m_netif->mtu = 1500;
    const ip4_addr_t address{ip}, netmask{mask}, noGateway{0};
    // netif_add calls NetifInitFunc, which installs the output functions. `this` becomes
    // netif->state, which the output functions cast back.
    if (!netif_add(m_netif.get(), &address, &netmask, &noGateway, this, &LwipStack::NetifInitFunc,
                   ip_input)) {
        HXLOG_ERROR("netif_add failed");
        *m_netif = {};
        m_tcpTmrTimer.reset();
        return;
    }
    netif_set_up(m_netif.get());
    netif_set_link_up(m_netif.get());
    netif_set_accept_any_tcp(m_netif.get(), 1);
    netif_set_accept_any_udp(m_netif.get(), 1);
    netif_set_accept_any_icmp(m_netif.get(), 1);
    // Being the default interface, it carries packets for any destination that matches no other
    // interface.
    netif_set_default(m_netif.get());

    m_outputCallback = std::move(callback);
    m_isInitialized = true;
    // Restarting the count keeps the every-fourth-tick timers in step with this timer: they run on
    // ticks 4, 8, 12 and so on.
    m_tickCount = 0;
    startTcpTmrTimer();
    HXLOG_DEBUG("lwip stack initialized:%x GW:%x, mask:%x", ip, gateway, mask);
}

void LwipStack::netifDeinitialize() {
    if (!m_isInitialized) {
        HXLOG_DEBUG("lwip stack already deinitialized, so this call do not work");
        return;
    }
    if (m_tcpTmrTimer) {
        m_tcpTmrTimer->setStopped(true);
        m_tcpTmrTimer->cancel();
        m_tcpTmrTimer.reset();
    }
    m_tickCount = 0;
    m_outputCallback = nullptr;
    m_isInitialized = false;
    // The struct itself stays allocated in m_netif and is only zeroed, ready for the next
    // netifInitialize.
    netif_remove(m_netif.get());
    *m_netif = {};
    HXLOG_DEBUG("lwip stack deinitialized");
}

bool LwipStack::lwipDataInput(const BufferPtr& packet) {
    return LwipAdapter::inputPacket(m_netif.get(), packet, "nfs lwipDataInput");
}

void LwipStack::startTcpTmrTimer() {
    if (!m_tcpTmrTimer) return;
    // The singleton is never destroyed: the handler may keep a plain pointer.
    m_tcpTmrTimer->async_cycle_wait_times(kTcpTimerTicks, [this] { onTimer(); });
}

void LwipStack::onTimer() {
    const uint64_t ticks = ++m_tickCount;
    tcp_tmr();
    // With ticks 1 to 8, only ticks 4 and 8 run the reassembly and neighbour timers.
    if (ticks % 4 == 0) {
        ip_reass_tmr();
        nd6_tmr();
        ip6_reass_tmr();
    }
}

int8_t LwipStack::NetifInitFunc(struct netif* netif) {
    netif->name[0] = 'h';
    netif->name[1] = 'o';
    // netif_add numbered it 0; the lwIP manager's interface is "ho0".
    netif->num = 1;
    netif->output = &LwipStack::NetifV4OutputFunc;
    netif->output_ip6 = &LwipStack::NetifV6OutputFunc;
    return ERR_OK;
}

int8_t LwipStack::NetifV4OutputFunc(struct netif* netif, struct pbuf* p, const struct ip4_addr*) {
    auto* self = static_cast<LwipStack*>(netif->state);
    if (!self) {
        HXLOG_ERROR("ipv4 netif state is null");
        // Without a stack the packet is dropped, but lwIP still sees success.
        return ERR_OK;
    }
    return self->output(p);
}

int8_t LwipStack::NetifV6OutputFunc(struct netif* netif, struct pbuf* p, const struct ip6_addr*) {
    auto* self = static_cast<LwipStack*>(netif->state);
    if (!self) {
        HXLOG_ERROR("ipv6 netif state is null");
        return ERR_OK;
    }
    return self->output(p);
}

int8_t LwipStack::output(struct pbuf* p) {
    // After deinitialisation, or before any callback is set, outgoing packets are dropped and
    // reported as sent.
    if (!m_outputCallback) return ERR_OK;
    // The callback's result goes back to lwIP as the interface's output status.
    return m_outputCallback(LwipAdapter::pbufToBuffer(p));
}

}  // namespace hxproxy
