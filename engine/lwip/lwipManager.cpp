/*
 * Brings up one lwIP instance on the engine's loop and tears it down again. initial reads the
 * game's configuration and adds the "ho0" interface. It then installs catch-all TCP, UDP and ICMP
 * pcbs, starts two cyclic timers and creates the redirect manager. Device packets enter through
 * recvFromTun into the interface's input; packets lwIP emits leave through netifOutput to the
 * intermediary. A failed set-up throws after undoSetup rolls it back. deInitial reverses
 * everything under m_mutex, and the manager must be held by a shared_ptr before initial runs,
 * since startTimers calls shared_from_this.
 */
#include "engine/lwip/lwipManager.h"

extern "C" {
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/ip4_frag.h"
#include "lwip/ip6_frag.h"
#include "lwip/nd6.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/raw.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"
}

#include <arpa/inet.h>

#include <boost/asio/io_context.hpp>

#include "engine/common/asioTimer.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/exceptionBase.h"
#include "engine/common/tickTock.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/game/custom/game_function_switch_vo.h"
#include "engine/config/game/game_base_e.h"
#include "engine/dispatcher/divertComponents.h"
#include "engine/divert/cdnOptimizerDiverter.h"
#include "engine/divert/httpFilterDiverter.h"
#include "engine/divert/packetFilter.h"
#include "engine/flow/tunMessage.h"
#include "engine/log/nuvixLog.h"
#include "engine/lwip/lwipAdapter.h"
#include "engine/protocol/protocolFilter.h"
#include "engine/redirect/redirectManager.h"
#include "engine/session/inputTransportBase.h"
#include "engine/session/session.h"
#include "engine/tun/stageClock.h"

namespace hxproxy {

namespace {

// lwIP's TCP timer period (250 ms) and one second, in AsioClock units.
constexpr TimeType kLwipTimerTicks{255};
constexpr TimeType kSecondTicks{1024};
// The catch-all pcbs bind to the interface by name: "ho" numbered 0.
constexpr char kNetifName[] = "ho0";

}  // namespace

// Timers exist only with a loop; without one, startTimers returns early and lwIP's timers never
// tick.
LwipManager::LwipManager(IoContextPtr io)
    : m_netif(std::make_unique<struct netif>()),
      m_ioContext(std::move(io)),
      m_httpFilterDiverter(std::make_shared<HttpFilterDiverter>()) {
    if (m_ioContext) {
        m_lwipTimer = std::make_shared<AsioTimer>(*m_ioContext);
        m_secondTimer = std::make_shared<AsioTimer>(*m_ioContext);
    }
}

LwipManager::~LwipManager() {
    // The idle check cycles on the loop for as long as its timer lives; a
    // manager that never ran deInitial must not leave it behind.
    try {
        stopTimer(m_deviceCheckTimer);
    } catch (const std::exception& error) {
        HXLOG_ERROR("device check timer cancel failed:%s", error.what());
    }
    HXLOG_INFO("lwip manager destroy");
}

void LwipManager::initial(uint32_t gameId) {
    if (m_isInitialized) {
        // The interface is ours already; a second set-up would only fail.
        HXLOG_WARN("lwip manager already initialized, game id:%d", gameId);
        return;
    }
    m_gameId = gameId;
    auto* registry = ConfigManagerAgg::instance();
    m_processVOs.emplace(gameId, registry->getProcessVO(gameId));
    if (auto divert = divertComponents::of(gameId)) {
        // Under the same mutex deInitial holds while resetting these fields.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_packetFilter = divert->packetFilter;
        m_hasDispatcher = divert->hasDispatcher();
        if (m_hasDispatcher) m_dispatcher = divert->dispatcher;
    } else {
        HXLOG_INFO("divertVO is nullptr, game id:%d", gameId);
    }
    readGameSwitches();
    createTunRedirect();

    // Before any pcb or interface call below, which all need lwIP's state.
    lwip_init();
    try {
        // An interface that exists belongs to another user: the undo leaves
        // it alone, since ours was never added.
        netifSetup();
        tcpListenSetup();
        udpSetup();
        icmpSetup();
        startTimers();
    } catch (...) {
        undoSetup();
        closeTunRedirect();
        throw;
    }
    // Only once set-up has succeeded; a thrown set-up never reaches it.
    createRedirectManager();
    m_isInitialized = true;
}

void LwipManager::createRedirectManager() {
    const ClientConfig& settings = *ClientConfigure::instance();
    // Without an address, a non-zero port or a loop, there is no redirect manager, and
    // onSecondTimer skips its aging.
    if (settings.m_redirectAddress.empty() || settings.m_redirectPort == 0 || !m_ioContext) return;
    // Built once; initial and setIntermediary still run on every bring-up, so a manager brought up
    // again after deInitial reuses it.
    if (!m_redirectManager) {
        // Weak: the manager lives as long as this one and its callbacks run
        // on this loop.
        std::weak_ptr<LwipManager> weak = weak_from_this();
        m_redirectManager = std::make_shared<RedirectManager>(
            m_ioContext,
            [weak](std::shared_ptr<EndPointAdapter> source, std::shared_ptr<EndPointAdapter> destination) {
                auto self = weak.lock();
                // Once the manager is gone, every check answers "block" and every DNS packet gets
                // an empty string.
                if (!self) return std::string("block");
                return self->checkIp(std::move(source), std::move(destination), &self->m_gameId, false);
            },
            [weak](const uint8_t* data, uint32_t length) {
                auto self = weak.lock();
                return self ? self->handleDnsPacket(data, length) : std::string();
            });
    }
    m_redirectManager->initial(m_gameId);
    m_redirectManager->setIntermediary(m_intermediary);
}

void LwipManager::netifSetup(const char* address) {
    *m_netif = {};
    m_netif->mtu = 1500;
    const ip4_addr_t ip{inet_addr(address ? address : "10.10.10.2")};
    const ip4_addr_t mask{inet_addr("255.255.255.0")};
    const ip4_addr_t gateway{inet_addr("0.0.0.0")};
    // The state pointer is this manager, which netifOutputV4 and netifOutputV6 read back.
    if (!netif_add(m_netif.get(), &ip, &mask, &gateway, this, &LwipManager::netifInit, ip_input)) {
        HXLOG_ERROR("netif_add failed");
        *m_netif = {};
        throw ExceptionBase("netif init failed", kInitialFailed);
    }
    m_netifAdded = true;
    netif_set_up(m_netif.get());
    netif_set_link_up(m_netif.get());
    netif_set_accept_any_tcp(m_netif.get(), 1);
    netif_set_accept_any_udp(m_netif.get(), 1);
    netif_set_accept_any_icmp(m_netif.get(), 1);
    // As the default interface it is where lwIP routes all of its output, into netifOutputV4 and
    // netifOutputV6.
    netif_set_default(m_netif.get());
}

void LwipManager::tcpListenSetup() {
    // Left from an earlier run of the process; nothing of theirs may call back.
    while (tcp_bound_pcbs) {
        struct tcp_pcb* pcb = tcp_bound_pcbs;
        tcp_err(pcb, nullptr);
        tcp_recv(pcb, nullptr);
        tcp_sent(pcb, nullptr);
        // tcp_abort unlinks and frees the head pcb, so the loop advances. Its callbacks are
        // cleared first, because the abort reports an error to the error callback.
        tcp_abort(pcb);
    }
    struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    if (!pcb) {
        HXLOG_ERROR("tcp_new_ip_type failed");
        throw ExceptionBase("tcp init failed", kInitialFailed);
    }
    if (tcp_bind_to_netif(pcb, kNetifName) != ERR_OK) {
        HXLOG_ERROR("tcp_bind_to_netif failed");
        tcp_close(pcb);
        throw ExceptionBase("tcp init failed", kInitialFailed);
    }
    tcp_bind_netif(pcb, m_netif.get());
    // On success this frees `pcb` and returns a new listening pcb; on failure `pcb` is still
    // valid, which is why it is closed below.
    struct tcp_pcb* listener = tcp_listen_with_backlog(pcb, 255);
    if (!listener) {
        HXLOG_ERROR("tcp_listen failed");
        tcp_close(pcb);
        throw ExceptionBase("tcp init failed", kInitialFailed);
    }
    m_tcpListenPcb = listener;
    // The manager is the argument tcpAcceptCallback receives.
    tcp_arg(listener, this);
    tcp_accept(listener, &LwipManager::tcpAcceptCallback);
}

void LwipManager::udpSetup() {
    struct udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_V4);
    if (!pcb) {
        HXLOG_ERROR("udp_new_ip_type failed");
        throw ExceptionBase("udp init failed", kInitialFailed);
    }
    udp_bind_netif(pcb, m_netif.get());
    if (udp_bind_to_netif(pcb, kNetifName) != ERR_OK) {
        HXLOG_ERROR("udp_bind_to_netif failed");
        udp_remove(pcb);
        throw ExceptionBase("udp init failed", kInitialFailed);
    }
    udp_recv(pcb, &LwipManager::udpRecv, this);
    m_udpPcb = pcb;
}

void LwipManager::icmpSetup() {
    struct raw_pcb* pcb = raw_new_ip_type(IPADDR_TYPE_V4, IP_PROTO_ICMP);
    if (!pcb) {
        HXLOG_ERROR("icmp: raw_new_ip_type failed");
        throw ExceptionBase("icmp init failed", kInitialFailed);
    }
    raw_bind_netif(pcb, m_netif.get());
    if (raw_bind_to_netif(pcb, kNetifName) != ERR_OK) {
        HXLOG_ERROR("icmp: raw_bind_to_netif failed");
        raw_remove(pcb);
        throw ExceptionBase("icmp init failed", kInitialFailed);
    }
    raw_recv(pcb, &LwipManager::icmpRecv, this);
    m_icmpPcb = pcb;
}

void LwipManager::startTimers() {
    // Throws bad_weak_ptr for a manager nobody holds shared.
    std::weak_ptr<LwipManager> weak = shared_from_this();
    if (!m_ioContext) return;
    // A stopped timer stays stopped: a manager brought up again gets new ones.
    if (!m_lwipTimer || m_lwipTimer->isStopped()) m_lwipTimer = std::make_shared<AsioTimer>(*m_ioContext);
    if (!m_secondTimer || m_secondTimer->isStopped())
        m_secondTimer = std::make_shared<AsioTimer>(*m_ioContext);
    // Restarts the every-fourth-tick schedule of onLwipTimer.
    m_lwipTicks = 0;
    // The waits hold the manager weakly: the loop owns them, and the manager
    // owns the loop, so a strong hold would keep both alive for good once
    // the loop stops with the cancelled waits still queued.
    m_lwipTimer->async_cycle_wait_times(kLwipTimerTicks, [weak] {
        if (auto self = weak.lock()) self->onLwipTimer();
    });
    m_secondTimer->async_cycle_wait_times(kSecondTicks, [weak] {
        if (auto self = weak.lock()) self->onSecondTimer();
    });
}

void LwipManager::onLwipTimer() {
    // With a 250 ms period, ticks 4, 8, 12, … also run the reassembly and neighbour timers, about
    // once a second.
    const uint64_t ticks = ++m_lwipTicks;
    tcp_tmr();
    if (ticks % 4 == 0) {
        ip_reass_tmr();
        nd6_tmr();
        ip6_reass_tmr();
    }
}

void LwipManager::onSecondTimer() {
    // Once per second timer tick, before the session sweep, the pending-input cleanup and, if
    // present, the redirect manager's aging.
    ++tickTockCounts;
    sweepSessions();
    dropClosedPendingInputs();
    if (m_redirectManager) m_redirectManager->sessionAging();
    ip_reass_tmr();
    nd6_tmr();
    ip6_reass_tmr();
}

void LwipManager::stopTimer(const std::shared_ptr<AsioTimer>& timer) {
    if (!timer) return;
    // Marked before cancelling: startTimers reads the mark and builds a fresh timer instead of
    // reusing this one.
    timer->setStopped(true);
    timer->cancel();
}

// Rolls back a failed initial. The interface is removed only if netif_add succeeded, and leftover
// flow pcbs are not swept here.
void LwipManager::undoSetup() {
    stopTimer(m_lwipTimer);
    stopTimer(m_secondTimer);
    m_lwipTicks = 0;
    removePcbs();
    if (m_netifAdded) {
        netif_remove(m_netif.get());
        m_netifAdded = false;
    }
    *m_netif = {};
}

void LwipManager::removePcbs() {
    if (m_tcpListenPcb) {
        // Callbacks are cleared before the close, so nothing reaches this manager once the
        // listener is gone.
        tcp_arg(m_tcpListenPcb, nullptr);
        tcp_accept(m_tcpListenPcb, nullptr);
        tcp_close(m_tcpListenPcb);
        m_tcpListenPcb = nullptr;
    }
    if (m_udpPcb) {
        udp_remove(m_udpPcb);
        m_udpPcb = nullptr;
    }
    if (m_icmpPcb) {
        raw_remove(m_icmpPcb);
        m_icmpPcb = nullptr;
    }
}

void LwipManager::removeLeftoverPcbs() {
    // While the manager is up it is lwIP's only user, so every pcb still
    // listed is one of its flows whose owner is gone; lwIP's lists outlive
    // the run. With the interface removed, the resets of aborted
    // connections have no route and leave nothing.
    for (struct tcp_pcb** list : {&tcp_active_pcbs, &tcp_tw_pcbs, &tcp_bound_pcbs}) {
        // Each abort unlinks the list's head, so every list empties and its loop ends.
        while (*list) {
            struct tcp_pcb* pcb = *list;
            tcp_arg(pcb, nullptr);
            tcp_err(pcb, nullptr);
            tcp_recv(pcb, nullptr);
            tcp_sent(pcb, nullptr);
            tcp_poll(pcb, nullptr, 0);
            tcp_abort(pcb);
        }
    }
    while (tcp_listen_pcbs.listen_pcbs) {
        // The listen list holds tcp_pcb_listen entries; the cast lets the tcp_pcb calls below take
        // them.
        auto* pcb = reinterpret_cast<struct tcp_pcb*>(tcp_listen_pcbs.listen_pcbs);
        tcp_arg(pcb, nullptr);
        tcp_accept(pcb, nullptr);
        tcp_close(pcb);
    }
    while (udp_pcbs) udp_remove(udp_pcbs);
    while (udp_hashed_pcbs) udp_remove(udp_hashed_pcbs);
    while (raw_pcbs) raw_remove(raw_pcbs);
}

void LwipManager::closeAllFlows() {
    // Each session and pending input is closed while still held here; the containers are cleared
    // only afterwards.
    for (auto& [key, session] : m_sessions) {
        if (session) session->close();
    }
    for (const auto& input : m_pendingInputs) {
        if (input) input->close();
    }
    m_sessions.clear();
    m_pendingInputs.clear();
}

void LwipManager::deInitial() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Order matters: timers stop first so no tick runs mid-teardown, and flows close before their
    // pcbs go. The catch-all pcbs are removed before the interface; every leftover pcb is removed
    // after it. Called on a manager that is not up, deInitial only logs.
    if (m_isInitialized) {
        stopTimer(m_lwipTimer);
        m_lwipTicks = 0;
        stopTimer(m_secondTimer);
        stopTimer(m_deviceCheckTimer);
        m_deviceCheckTimer.reset();
        m_shareDeviceType.clear();
        m_lastDeviceActive = kNeverSeen;
        if (m_redirectManager) m_redirectManager->deInitial();
        closeAllFlows();
        closeTunRedirect();
        m_intermediary.reset();
        removePcbs();
        // Unconditional here: an initialized manager always added its interface.
        netif_remove(m_netif.get());
        m_netifAdded = false;
        *m_netif = {};
        removeLeftoverPcbs();
        m_resolvedHosts.clear();
        m_pendingInputs.clear();
        m_dispatcher.reset();
        if (m_packetFilter) {
            m_packetFilter->clear();
            m_packetFilter.reset();
        }
        // A shared singleton, cleared along with this manager's own filter.
        ProtocolFilter::instance()->clear();
        m_hasDispatcher = false;
        m_isInitialized = false;
        m_cdnOptimizerDiverter.reset();
        m_localPortEndPoints.clear();
        m_sweepCursor = 0;
    }
    HXLOG_INFO("lwip manager deinitial");
}

void LwipManager::recvFromTun(BufferPtr packet) {
    if (!m_isInitialized) {
        HXLOG_INFO("lwip manager has not been initial while receiving data!");
        return;
    }
    // A null packet is dropped; one that redirectTunPacket takes never reaches lwIP.
    if (!packet || redirectTunPacket(packet)) return;
    LwipAdapter::inputPacket(m_netif.get(), packet, "tun read");
}

int8_t LwipManager::netifInit(struct netif* netif) {
    // lwIP appends the interface's number to this two-letter name, which the pcbs' "ho0" binding
    // relies on.
    netif->name[0] = 'h';
    netif->name[1] = 'o';
    netif->output = &LwipManager::netifOutputV4;
    netif->output_ip6 = &LwipManager::netifOutputV6;
    return ERR_OK;
}

int8_t LwipManager::netifOutputV4(struct netif* netif, struct pbuf* p, const struct ip4_addr*) {
    auto* self = static_cast<LwipManager*>(netif->state);
    if (!self) {
        HXLOG_ERROR("ipv4 netif state is null");
        // Without a manager the packet is dropped, though lwIP is told it went out.
        return ERR_OK;
    }
    return self->netifOutput(p);
}

int8_t LwipManager::netifOutputV6(struct netif* netif, struct pbuf* p, const struct ip6_addr*) {
    auto* self = static_cast<LwipManager*>(netif->state);
    if (!self) {
        HXLOG_ERROR("ipv6 netif state is null");
        return ERR_OK;
    }
    return self->netifOutput(p);
}

int8_t LwipManager::netifOutput(struct pbuf* p) {
    HX_STAGE_MARK(NetifOut);
    BufferPtr buffer = LwipAdapter::pbufToBuffer(p);
    // After deInitial resets m_intermediary, every output fails with ERR_BUF. The pbuf stays
    // lwIP's either way; only the copy is handed on.
    if (!buffer || !m_intermediary) {
        HXLOG_ERROR("contruct buffer from pbuf failed");
        return ERR_BUF;
    }
    m_intermediary->onTunMessage(TunMessageType::kPacketToDevice, std::move(buffer), m_gameId);
    return ERR_OK;
}

void LwipManager::readGameSwitches() {
    // Read once per run: the host check runs for every device packet.
    auto* registry = ConfigManagerAgg::instance();
    auto base = registry->getGameBaseE(m_gameId);
    // A game without base settings runs with mode 0, and one without switches keeps ICMP closed.
    m_accMode = base ? base->getAccMode() : 0;
    auto switches = registry->getGameFunctionSwitchVO(m_gameId);
    m_icmpOpen = switches && switches->getIcmpOpenSwitch();
}

}  // namespace hxproxy
