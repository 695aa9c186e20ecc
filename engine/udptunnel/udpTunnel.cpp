/*
 * Runs one shared UDP tunnel on a single-threaded io_context driven by its own thread. Calls from
 * other threads post or dispatch their work onto that loop, which owns the negotiations, the cycle
 * timer, the connection sets (keyed by connect id, then server ip) and the client id registry.
 * m_mutex guards the set and client maps, and m_loopMutex guards the loop objects and the send
 * queue. init must come first: a negotiation opens connections in a first batch and paces the
 * rest, and the cycle timer then probes, retires, tops up and cleans every set. Outgoing packets
 * queue and drain in batches on the loop, each connection keeps one receive pending, and clear or
 * stop tear it all down.
 */
#include "engine/udptunnel/udpTunnel.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <exception>
#include <future>
#include <stdexcept>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/log/nuvixLog.h"
#include "engine/udptunnel/tunnelConnections.h"
#include "engine/udptunnel/udpTunnelClient.h"
#include "engine/udptunnel/udpTunnelConn.h"

namespace hxproxy {

namespace asio = boost::asio;

namespace {

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

// Period of the cycle timer; onTimer counts one tick per expiry, so its tick numbers are counts of
// this period.
constexpr TimeType kCyclePeriod{1024};
// Period between paced creations once a negotiation's first batch is made.
constexpr TimeType kPacingPeriod{1330};
// Upper bound for the cross-thread waits in getNegotiationIds and sendMsgAndWait; past it they
// give up and return an empty list or false.
constexpr auto kWaitLimit = std::chrono::seconds(1);

// Marks the timer stopped, then cancels it; a null pointer is ignored, so callers can pass a timer
// that was never created.
void stopTimer(const std::shared_ptr<AsioTimer>& timer) {
    if (!timer) return;
    timer->setStopped(true);
    timer->cancel();
}

}  // namespace

// ---- TunnelControlSession

TunnelControlSession::TunnelControlSession(const std::string& connectId, std::shared_ptr<asio::io_context> io)
    : m_connectId(connectId), m_io(std::move(io)) {}

TunnelControlSession::~TunnelControlSession() {
    stopTimer(m_timer);
}

// The pacing callback holds shared pointers to this session and to the tunnel, so dropping the
// session from a map alone would not end paced creation; this stops it.
void TunnelControlSession::stopPacing() {
    stopTimer(m_timer);
}

// Creates min(amount, kAtOnce) connections right away and paces the rest one per kPacingPeriod
// until m_count reaches m_amount. For example, were kAtOnce 2 and amount 5, two are made now and
// three follow, one per period.
void TunnelControlSession::createConnection(UdpTunnel& tunnel, uint16_t mtu, int32_t amount,
                                            const PbOptionInfo& option, const std::string& serverIp,
                                            uint32_t serverPort) {
    // A session paces at most once: stopTimer leaves m_timer set, so later calls return here even
    // after pacing has stopped.
    if (m_timer) return;
    m_amount = amount;
    const int32_t first = std::min(amount, kAtOnce);
    // The bound is the set's created count, not m_count, so connections made earlier under this id
    // and ip count toward the first batch.
    while (static_cast<int64_t>(tunnel.getCreatedCount(m_connectId, serverIp)) < first) {
        tunnel.createConnection(mtu, m_connectId, option, serverIp, serverPort);
        ++m_count;
        HXLOG_DEBUG("createConnection %s count %d amount %d", serverIp.c_str(), m_count, m_amount);
    }
    // When the first batch covers the amount, no timer is made and m_timer stays null.
    if (first >= m_amount) return;
    m_timer = std::make_shared<AsioTimer>(*m_io);
    auto self = shared_from_this();
    auto owner = tunnel.shared_from_this();
    // Each expiry creates one connection until m_count reaches m_amount, then the callback stops
    // its own timer, which releases the captured session and tunnel.
    m_timer->async_cycle_wait_times(kPacingPeriod, [self, owner, mtu, option, serverIp, serverPort] {
        if (self->m_count < self->m_amount) {
            owner->createConnection(mtu, self->m_connectId, option, serverIp, serverPort);
            HXLOG_DEBUG("createConnection %s count %d amount %d", serverIp.c_str(), self->m_count,
                        self->m_amount);
            ++self->m_count;
        } else {
            stopTimer(self->m_timer);
        }
    });
}

// ---- UdpTunnel: lifecycle

std::shared_ptr<UdpTunnel> UdpTunnel::getInstance() {
    // Function-local statics plus the lock make lazy creation race-free for concurrent first
    // callers; the instance lives until the program exits.
    static std::recursive_mutex mutex;
    static std::shared_ptr<UdpTunnel> instance;
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!instance) instance = std::make_shared<UdpTunnel>();
    return instance;
}

UdpTunnel::UdpTunnel() = default;
UdpTunnel::~UdpTunnel() = default;

std::string UdpTunnel::keyText(std::string_view connectId, std::string_view serverIp, uint16_t id) {
    std::string key;
    key.reserve(connectId.size() + serverIp.size() + 8);
    key.append(connectId).append(":").append(serverIp).append(":").append(std::to_string(id));
    return key;
}

std::shared_ptr<asio::io_context> UdpTunnel::getIoContext() {
    std::lock_guard<std::mutex> lock(m_loopMutex);
    return m_ioContext;
}

// Turns false as soon as stopOnLoop drops the work guard, before the pointers are reset.
bool UdpTunnel::isRunning() {
    std::lock_guard<std::mutex> lock(m_loopMutex);
    return m_ioContext && m_workGuard && !m_ioContext->stopped();
}

// False before init and after stop, when there is no io_context.
bool UdpTunnel::onTunnelThread() {
    auto io = getIoContext();
    return io && io->get_executor().running_in_this_thread();
}

// A second init while a loop exists does nothing; after stop has reset the pointers a fresh loop
// can be made. The concurrency hint of 1 matches the single loop thread, and the work guard keeps
// run from returning while idle.
void UdpTunnel::init() {
    std::lock_guard<std::mutex> lock(m_loopMutex);
    if (m_ioContext) {
        HXLOG_DEBUG("udp tunnel already initialized:%p", static_cast<void*>(this));
        return;
    }
    auto io = std::make_shared<asio::io_context>(1);
    m_ioContext = io;
    m_workGuard = std::make_shared<WorkGuard>(io->get_executor());
    auto self = shared_from_this();
    m_stopping = false;
    m_droppedLogged = false;
    try {
        // The thread captures self, so the tunnel outlives its loop thread.
        m_thread = std::make_shared<std::thread>([self, io] { self->runLoop(io); });
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "thread constructor failed");
    }
}

// A handler that throws is logged and run is entered again; the loop ends once the context is
// stopped or m_stopping is set.
void UdpTunnel::runLoop(std::shared_ptr<asio::io_context> io) {
    while (!m_stopping) {
        try {
            io->run();
            HXLOG_INFO("udp tunnel run exit");
            if (io->stopped()) break;
        } catch (const std::exception& e) {
            HXLOG_ERROR("UdpTunnel unknow error:%s", e.what());
        }
    }
}

// Snapshots the loop under the lock, then sets m_stopping so queued negotiation tasks and
// runLoop's retry end. It posts stopOnLoop, then waits for the thread or lets it go, and finally
// resets the pointers so init can start over.
void UdpTunnel::stop() {
    std::shared_ptr<asio::io_context> io;
    std::shared_ptr<std::thread> thread;
    {
        std::lock_guard<std::mutex> lock(m_loopMutex);
        if (!m_ioContext) return;
        io = m_ioContext;
        thread = m_thread;
    }
    m_stopping = true;
    // Posted, so handlers already queued run first on the loop thread.
    asio::post(*io, [self = shared_from_this()] { self->stopOnLoop(); });
    if (io->get_executor().running_in_this_thread()) {
        // Joining here would wait for ourselves: the thread ends once this
        // handler returns and the stop task has run.
        HXLOG_WARN("UdpTunnel::stop called on the tunnel thread; the thread is left to end by itself");
        // Detached because destroying a joinable std::thread, as m_thread.reset below would, calls
        // std::terminate.
        if (thread && thread->joinable()) thread->detach();
    } else if (thread && thread->joinable()) {
        thread->join();
        // The closed sockets' aborted completions still hold their buffers
        // and connections: run them out before the loop goes. Handlers queued
        // before the stop task may open connections of their own as they run;
        // with the loop thread gone this thread owns the loop, so it closes
        // those too and runs out their completions, or their sockets and
        // timers would outlive the loop.
        io->restart();
        io->poll();
        stopOnLoop();
        io->restart();
        io->poll();
    }
    // From here getIoContext returns null and isRunning is false for every caller.
    std::lock_guard<std::mutex> lock(m_loopMutex);
    m_thread.reset();
    m_ioContext.reset();
    m_workGuard.reset();
}

// Runs on the loop thread, or on the stopping thread after the join. Timers and negotiations go
// first so nothing new is created, then the sets close, the work guard and queued sends are
// dropped, and the context stops.
void UdpTunnel::stopOnLoop() {
    stopTimer(m_cycleTimer);
    m_cycleTimer.reset();
    // A negotiation holds this loop; kept, it would also make the next run's
    // request for the same id create nothing.
    for (auto& [id, negotiation] : m_negotiations) negotiation->stopPacing();
    m_negotiations.clear();
    m_retiring.clear();
    // Sockets and timers belong to this loop, which is about to go: close
    // them here and let their connections go with it. Kept, a closed
    // connection would count as created for the next run's negotiation, and
    // a later clear would touch its timer after the loop is gone.
    std::map<std::string, std::shared_ptr<TunnelAreas>> areas;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // Swapped out under the lock, so other threads see an empty map at once; the sets are
        // closed after the lock is released.
        areas.swap(m_areas);
    }
    for (auto& [id, area] : areas)
        for (auto& [ip, set] : area->sets) set->closeAll();
    std::shared_ptr<asio::io_context> io;
    {
        std::lock_guard<std::mutex> lock(m_loopMutex);
        m_workGuard.reset();
        // Queued packets are discarded unsent; clearing m_drainPosted lets the next run's first
        // sendMsg post a drain.
        m_sendQueue.clear();
        m_drainPosted = false;
        io = m_ioContext;
    }
    m_draining.clear();
    // Makes run return; runLoop then sees stopped() and ends the thread.
    if (io && !io->stopped()) io->stop();
}

// Does nothing without a running loop; dispatch runs clearOnLoop inline when already on the loop
// thread, otherwise it queues it.
void UdpTunnel::clear() {
    auto self = shared_from_this();
    auto io = getIoContext();
    if (!io || io->stopped()) return;
    asio::dispatch(*io, [self] { self->clearOnLoop(); });
}

// Unlike stopOnLoop it keeps the loop and the work guard. It also frees every registered client's
// id and restarts the id counter, so ids drawn after a clear begin at 1 again.
void UdpTunnel::clearOnLoop() {
    stopTimer(m_cycleTimer);
    // Paced creation of a cleared negotiation would open connections nobody
    // asked for any more.
    for (auto& [id, negotiation] : m_negotiations) negotiation->stopPacing();
    m_negotiations.clear();
    m_retiring.clear();
    // Emptied so the next startNegotiation sets a new default area.
    m_defaultArea.clear();
    m_idCounter = 0;
    std::vector<std::shared_ptr<UdpTunnelClient>> clients;
    std::map<std::string, std::shared_ptr<TunnelAreas>> areas;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        for (auto& [key, client] : m_clients) clients.push_back(client);
        m_clients.clear();
        areas.swap(m_areas);
    }
    // Called only after m_clients has been emptied and the lock released.
    for (auto& client : clients) client->freeTunnelId();
    for (auto& [id, area] : areas)
        for (auto& [ip, set] : area->sets) set->closeAll();
    m_tick = 0;
    m_round = 0;
    HXLOG_DEBUG("UdpTunnel::clear");
}

// ---- negotiations and the cycle

void UdpTunnel::startNegotiation(const std::string& connectId, uint16_t mtu, uint32_t count,
                                 const std::string& area, const PbOptionInfo& option,
                                 const std::string& serverIp, uint32_t serverPort) {
    // Callable from any thread; ignored before init. Each call overwrites the default target
    // count, while the default area is taken only from the first call after init or clear. A
    // repeated id makes no new negotiation and only restarts the cycle.
    std::shared_ptr<asio::io_context> io;
    {
        std::lock_guard<std::mutex> lock(m_loopMutex);
        if (!m_workGuard || !m_ioContext) {
            HXLOG_DEBUG("UdpTunnel::startNegotiation before init, connectID %s", connectId.c_str());
            return;
        }
        io = m_ioContext;
    }
    auto self = shared_from_this();
    asio::post(*io, [self, connectId, mtu, count, area, option, serverIp, serverPort] {
        // Queued behind a stop, it would open sockets on a loop that is gone.
        if (self->m_stopping) return;
        self->m_defaultTargetCount = count;
        if (self->m_defaultArea.empty()) self->m_defaultArea = area;
        HXLOG_DEBUG("UdpTunnel::startNegotiation connectID %s", connectId.c_str());
        if (!self->m_negotiations.count(connectId)) {
            auto io = self->getIoContext();
            if (io) {
                auto negotiation = std::make_shared<TunnelControlSession>(connectId, io);
                self->m_negotiations[connectId] = negotiation;
                negotiation->createConnection(*self, mtu, static_cast<int32_t>(count), option, serverIp,
                                              serverPort);
            }
        }
        // Restarting on every call puts tick and round back to zero, so the probing schedule
        // starts over.
        self->restartCycleTimer();
    });
}

// The old timer is stopped and replaced, never reused.
void UdpTunnel::restartCycleTimer() {
    stopTimer(m_cycleTimer);
    m_tick = 0;
    m_round = 0;
    auto io = getIoContext();
    if (!io) return;
    m_cycleTimer = std::make_shared<AsioTimer>(*io);
    auto self = shared_from_this();
    m_cycleTimer->async_cycle_wait_times(kCyclePeriod, [self] { self->onTimer(); });
}

// Collects the sets under the lock and runs the operation on that snapshot, so sets added or
// erased meanwhile do not disturb the iteration.
void UdpTunnel::forEachSet(void (TunnelConnections::*operation)()) {
    std::vector<std::shared_ptr<TunnelConnections>> sets;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        for (auto& [id, area] : m_areas)
            for (auto& [ip, set] : area->sets) sets.push_back(set);
    }
    for (auto& set : sets) ((*set).*operation)();
}

// One call per cycle tick; a round has kRoundTicks ticks. The phase toggles at ticks 0, 10, 20 and
// so on in rounds 0 to 2, and afterwards only at tick 1 of even rounds. Phase 0 probes with one
// extra connection and phase 1 retires the connection with the highest round-trip time.
void UdpTunnel::onTimer() {
    const int t = m_tick;
    const int r = m_round;
    // For example, round 0 probes at tick 0, retires at tick 10 and probes again at tick 20; round
    // 4 toggles at tick 1 and round 3 does not toggle at all.
    if ((r <= 2 && t % 10 == 0) || (r > 2 && r % 2 == 0 && t == 1)) {
        const uint8_t was = m_phase;
        // m_phase is not reset by restartCycleTimer or clear, so a new cycle continues the
        // alternation where the last one left off.
        m_phase = was == 0 ? 1 : 0;
        forEachSet(was == 0 ? &TunnelConnections::increaseExtraTunnelCount
                            : &TunnelConnections::retireHighestRttConnection);
    }
    m_tick = t + 1;
    // Tick 28 closes retired connections, tick 29 tops each set up to its target, and ticks 34 and
    // 54 each remove one zombie.
    switch (t) {
        case 28:
            forEachSet(&TunnelConnections::cleanRetiredConnections);
            break;
        case 29:
            forEachSet(&TunnelConnections::maintainTargetCount);
            break;
        case 34:
        case 54:
            forEachSet(&TunnelConnections::removeFirstZombie);
            break;
        default:
            break;
    }
    // The tick wraps to 0, so ticks at or past kRoundTicks never happen.
    if (t + 1 >= kRoundTicks) {
        m_tick = 0;
        ++m_round;
        HXLOG_DEBUG("UdpTunnel Timer is working %d", m_round);
    }
}

// Posted to the loop. The negotiation stays in m_negotiations, so a later startNegotiation for
// this id creates nothing and only restarts the cycle.
void UdpTunnel::removeConnection(const std::string& connectId) {
    auto io = getIoContext();
    if (!io) return;
    asio::post(*io, [self = shared_from_this(), connectId] {
        // The negotiation stays, but its paced creation would bring the
        // removed set back under the id.
        if (auto it = self->m_negotiations.find(connectId); it != self->m_negotiations.end())
            it->second->stopPacing();
        std::lock_guard<std::recursive_mutex> lock(self->m_mutex);
        auto it = self->m_areas.find(connectId);
        if (it == self->m_areas.end()) return;
        for (auto& [ip, set] : it->second->sets) set->closeAll();
        self->m_areas.erase(it);
        HXLOG_DEBUG("UdpTunnel::removeConnection %s", connectId.c_str());
    });
}

// With whenUnused, an id that still has registered clients is only marked as retiring; the last
// freeTunnelId for it then drops the negotiation.
void UdpTunnel::releaseNegotiation(const std::string& connectId, bool whenUnused) {
    auto io = getIoContext();
    if (!io || io->stopped()) return;
    // Posted: it runs after a negotiation task queued for the same id.
    asio::post(*io, [self = shared_from_this(), connectId, whenUnused] {
        if (whenUnused && self->hasClientsOf(connectId)) {
            self->m_retiring.insert(connectId);
            return;
        }
        self->dropNegotiation(connectId);
    });
}

// Finds the smallest key at or after (connectId, empty ip, id 0) and reports whether that key
// carries this connect id.
bool UdpTunnel::hasClientsOf(const std::string& connectId) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_clients.lower_bound(ClientKeyView{connectId, std::string_view(), 0});
    return it != m_clients.end() && it->first.connectId == connectId;
}

// Also clears the retiring mark; the sets are closed after the lock is released.
void UdpTunnel::dropNegotiation(const std::string& connectId) {
    m_retiring.erase(connectId);
    if (auto it = m_negotiations.find(connectId); it != m_negotiations.end()) {
        // Paced creation would bring the dropped sets back.
        it->second->stopPacing();
        m_negotiations.erase(it);
    }
    std::shared_ptr<TunnelAreas> area;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (auto it = m_areas.find(connectId); it != m_areas.end()) {
            area = it->second;
            m_areas.erase(it);
        }
    }
    if (area)
        for (auto& [ip, set] : area->sets) set->closeAll();
    HXLOG_DEBUG("UdpTunnel::releaseNegotiation %s", connectId.c_str());
}

void UdpTunnel::addUser() {
    std::lock_guard<std::mutex> lock(m_userMutex);
    ++m_users;
}

void UdpTunnel::removeUser() {
    std::lock_guard<std::mutex> lock(m_userMutex);
    // The count never goes below zero: reaching zero, or being called at zero, clears and then
    // stops. clear's task is queued before stop's, so it runs first.
    if (m_users > 0 && --m_users > 0) return;
    clear();
    stop();
}

// Runs inline on the loop thread. Elsewhere it posts, waits up to kWaitLimit and returns an empty
// list on timeout. The shared promise keeps a late answer harmless.
std::vector<std::string> UdpTunnel::getNegotiationIds() {
    auto io = getIoContext();
    if (!io || io->stopped()) return {};
    auto collect = [self = shared_from_this()] {
        std::vector<std::string> ids;
        for (const auto& [id, negotiation] : self->m_negotiations) ids.push_back(id);
        return ids;
    };
    if (io->get_executor().running_in_this_thread()) return collect();
    auto result = std::make_shared<std::promise<std::vector<std::string>>>();
    auto answer = result->get_future();
    asio::post(*io, [result, collect] { result->set_value(collect()); });
    if (answer.wait_for(kWaitLimit) != std::future_status::ready) return {};
    return answer.get();
}

// ---- connection sets

void UdpTunnel::createConnection(uint16_t mtu, const std::string& connectId, const PbOptionInfo& option,
                                 const std::string& serverIp, uint32_t serverPort) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto& area = m_areas[connectId];
    if (!area) area = std::make_shared<TunnelAreas>();
    auto& set = area->sets[serverIp];
    if (!set) {
        set = std::make_shared<TunnelConnections>(static_cast<int32_t>(m_defaultTargetCount), mtu, connectId,
                                                  shared_from_this(), option, serverIp, serverPort);
    }
    set->createConnection();
}

// Null when either the area or the set for this ip is absent.
std::shared_ptr<TunnelConnections> UdpTunnel::findConnectionSet(const std::string& connectId,
                                                                const std::string& serverIp) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto area = m_areas.find(connectId);
    if (area == m_areas.end() || !area->second) return {};
    auto set = area->second->sets.find(serverIp);
    return set == area->second->sets.end() ? nullptr : set->second;
}

// True only when the map holds this very object, so a set already removed or replaced answers
// false.
bool UdpTunnel::isRegistered(const TunnelConnections& set) {
    return findConnectionSet(set.getConnectId(), set.getServerIp()).get() == &set;
}

// As a side effect, this makes an empty area for the id. chooseArea then finds that area instead
// of falling back to the default one.
uint32_t UdpTunnel::getCreatedCount(const std::string& connectId, const std::string& serverIp) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto& area = m_areas[connectId];
    if (!area) area = std::make_shared<TunnelAreas>();
    auto set = findConnectionSet(connectId, serverIp);
    return set ? set->getCreatedCount() : 0;
}

// Reports 0 when there is no set; setTargetCount below does nothing without one.
uint32_t UdpTunnel::getTargetCount(const std::string& connectId, const std::string& serverIp) {
    auto set = findConnectionSet(connectId, serverIp);
    return set ? static_cast<uint32_t>(set->getTargetCount()) : 0;
}

void UdpTunnel::setTargetCount(const std::string& connectId, const std::string& serverIp, uint32_t count) {
    if (auto set = findConnectionSet(connectId, serverIp)) set->setTargetCount(static_cast<int32_t>(count));
}

// The caller must hold m_mutex. An unknown id falls back to the set stored under m_defaultArea,
// and null means neither exists.
std::shared_ptr<TunnelAreas> UdpTunnel::chooseArea(const std::string& connectId) {
    auto area = m_areas.find(connectId);
    if (area == m_areas.end()) area = m_areas.find(m_defaultArea);
    return area == m_areas.end() ? nullptr : area->second;
}

// maxCount 0 takes at most the lowest round-trip connection of each set. Otherwise each set's
// alive connections, limited by maxCount, are appended, so the total can exceed maxCount.
std::shared_ptr<UdpTunnel::ConnectionList> UdpTunnel::getConnections(const std::string& connectId,
                                                                     const std::string& serverIp,
                                                                     int maxCount) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto area = chooseArea(connectId);
    if (!area) return {};
    auto out = std::make_shared<ConnectionList>();
    for (auto& [ip, set] : area->sets) {
        if (maxCount == 0) {
            if (auto c = set->getLowestRttConnection(serverIp)) out->push_back(std::move(c));
        } else {
            auto alive = set->getAliveConnections(serverIp, maxCount);
            out->insert(out->end(), alive->begin(), alive->end());
        }
    }
    return out;
}

void UdpTunnel::closeConnection(const std::string& connectId, const std::string& serverIp,
                                uint32_t connectionId) {
    auto io = getIoContext();
    if (!io) return;
    // Dispatched: it runs inline when already on the loop thread.
    asio::dispatch(*io, [self = shared_from_this(), connectId, serverIp, connectionId] {
        if (auto set = self->findConnectionSet(connectId, serverIp)) set->closeConnectionById(connectionId);
    });
}

void UdpTunnel::tunningMtu(const std::string& connectId, const std::string& serverIp, uint32_t mtu) {
    auto io = getIoContext();
    if (!io) return;
    asio::post(*io, [self = shared_from_this(), connectId, serverIp, mtu] {
        // m_minMtu keeps the lowest value reported by any set, and clear does not reset it; each
        // set is tuned to that shared minimum, not to its own value.
        self->m_minMtu = std::min(self->m_minMtu, mtu);
        if (auto set = self->findConnectionSet(connectId, serverIp))
            set->tunningMtu(static_cast<uint16_t>(self->m_minMtu));
    });
}

// Sends nothing; it reports whether getConnections would find at least one connection for this id
// and ip.
bool UdpTunnel::sendMsgAndWait(const std::string& connectId, const std::string& serverIp) {
    auto self = shared_from_this();
    auto io = getIoContext();
    if (!io || io->stopped()) return false;
    auto check = [self, connectId, serverIp] {
        auto found = self->getConnections(connectId, serverIp, 0);
        return found && !found->empty();
    };
    if (io->get_executor().running_in_this_thread()) return check();
    auto result = std::make_shared<std::promise<bool>>();
    std::future<bool> answer = result->get_future();
    asio::post(*io, [result, check] { result->set_value(check()); });
    // A loop that stops before the check runs drops it; the engine loop that
    // waits here must not hang on that.
    if (answer.wait_for(kWaitLimit) != std::future_status::ready) return false;
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return false;
    }
}

// ---- clients

bool UdpTunnel::sendMsg(const std::shared_ptr<UdpTunnelClient>& client, const std::string& /*connectId*/,
                        const std::string& /*serverIp*/, uint16_t /*id*/, BufferPtr packet) {
    // Callable from any thread. Returning true means the packet was queued, not sent. Each drop
    // reason is logged once per init, since m_droppedLogged is reset there.
    std::lock_guard<std::mutex> lock(m_loopMutex);
    if (!m_ioContext || !m_workGuard) {
        if (!m_droppedLogged.exchange(true))
            HXLOG_WARN("UdpTunnel::sendMsg dropped: the tunnel is not running");
        return false;
    }
    if (m_sendQueue.size() >= kMaxQueuedSends) {
        if (!m_droppedLogged.exchange(true)) HXLOG_WARN("UdpTunnel::sendMsg dropped: the send queue is full");
        return false;
    }
    // One queue for every client, drained in batches: one post per wake-up
    // of the tunnel thread rather than one per datagram.
    m_sendQueue.push_back({client, std::move(packet)});
    // Only the first packet after a drain posts one; later ones ride on that pending drain.
    if (!m_drainPosted) {
        m_drainPosted = true;
        asio::post(*m_ioContext, [self = shared_from_this()] { self->drainSends(); });
    }
    return true;
}

// The swap lets other threads keep queuing while this batch goes out, and the cleared flag makes
// their next sendMsg post a new drain.
void UdpTunnel::drainSends() {
    {
        std::lock_guard<std::mutex> lock(m_loopMutex);
        m_draining.swap(m_sendQueue);
        m_drainPosted = false;
    }
    for (const auto& send : m_draining) sendNow(send);
    m_draining.clear();
}

void UdpTunnel::sendNow(const PendingSend& send) {
    try {
        const auto& client = send.client;
        // The client's own established connection is used first. Without one, the packet goes out
        // once on the lowest round-trip connection of each set in the chosen area, so it can be
        // sent several times.
        if (auto bound = client->getConnection(); bound && bound->isEstablished()) {
            bound->sendMsg(send.packet);
            return;
        }
        // What getConnections (…, 0) would list, without a list per datagram.
        bool sent = false;
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            if (auto area = chooseArea(client->getConnectId())) {
                for (auto& [ip, set] : area->sets) {
                    auto c = set->getLowestRttConnection(client->getServerIp());
                    if (!c) continue;
                    c->sendMsg(send.packet);
                    sent = true;
                }
            }
        }
        if (!sent)
            HXLOG_DEBUG("UdpTunnel::sendMsg has not avaliable tunnel:%s", client->getConnectId().c_str());
    } catch (const std::runtime_error& e) {
        HXLOG_ERROR("UdpTunnel::sendMsg error: %s", e.what());
    }
}

// Returns 0 on failure, so 0 is never handed out. Taken ids are skipped, up to kMaxIdDraws nonzero
// draws. The counter is shared with generateSessionId.
uint16_t UdpTunnel::allocateTunnelId(const std::string& connectId, const std::string& serverIp,
                                     const std::shared_ptr<UdpTunnelClient>& client) {
    if (!isRunning()) {
        HXLOG_WARN("UdpTunnel::allocateTunnelId dropped: the tunnel is not running (%s:%s)",
                   connectId.c_str(), serverIp.c_str());
        return 0;
    }
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (uint32_t draws = 0; draws < kMaxIdDraws;) {
        const uint16_t id = static_cast<uint16_t>(m_idCounter.fetch_add(1) + 1);
        // The counter wraps: a counter at 65535 yields 65536, which casts to 0 and is skipped
        // without counting as a draw; the next draw is 1.
        if (id == 0) continue;
        ++draws;
        const ClientKeyView key{connectId, serverIp, id};
        if (m_clients.find(key) != m_clients.end()) continue;
        m_clients.emplace(ClientKey{connectId, serverIp, id}, client);
        HXLOG_DEBUG("(UdpTunnel::addUdpTunnelClient) :   %s", keyText(connectId, serverIp, id).c_str());
        return id;
    }
    HXLOG_ERROR("UdpTunnel::allocateTunnelId: every id of %s:%s is taken", connectId.c_str(),
                serverIp.c_str());
    return 0;
}

void UdpTunnel::freeTunnelId(const std::string& connectId, const std::string& serverIp, uint16_t id) {
    // A null client removes whichever client holds the key.
    freeTunnelId(connectId, serverIp, id, nullptr);
}

bool UdpTunnel::freeTunnelId(const std::string& connectId, const std::string& serverIp, uint16_t id,
                             const std::shared_ptr<UdpTunnelClient>& client) {
    auto io = getIoContext();
    if (!io || io->stopped()) {
        HXLOG_DEBUG("UdpTunnel::freeTunnelId dropped: the tunnel is not running (%s)",
                    keyText(connectId, serverIp, id).c_str());
        return false;
    }
    // Dispatched. With a client, the entry is erased only if it belongs to that client, so a late
    // free after the id was reused leaves the new owner in place. The client's dropCallback runs
    // even when nothing was erased.
    asio::dispatch(*io, [self = shared_from_this(), connectId, serverIp, id, client] {
        {
            std::lock_guard<std::recursive_mutex> lock(self->m_mutex);
            auto it = self->m_clients.find(ClientKeyView{connectId, serverIp, id});
            if (it != self->m_clients.end() && (!client || it->second == client)) {
                HXLOG_DEBUG("(UdpTunnel::removeClient) : %s ", keyText(connectId, serverIp, id).c_str());
                self->m_clients.erase(it);
            }
        }
        if (client) client->dropCallback();
        // Completes a deferred releaseNegotiation once the last client of a retiring id is gone.
        if (self->m_retiring.count(connectId) && !self->hasClientsOf(connectId))
            self->dropNegotiation(connectId);
    });
    return true;
}

uint16_t UdpTunnel::generateSessionId() {
    // Draws from the same counter as allocateTunnelId but can return 0 and does not check the
    // registry.
    return static_cast<uint16_t>(m_idCounter.fetch_add(1) + 1);
}

std::shared_ptr<UdpTunnelClient> UdpTunnel::getClientViaSessionID(const std::string& connectId,
                                                                  const std::string& serverIp, uint16_t id) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Null when absent.
    auto it = m_clients.find(ClientKeyView{connectId, serverIp, id});
    if (it != m_clients.end()) return it->second;
    HXLOG_DEBUG("(UdpTunnel::getClientViaSessionID) : id %s not found",
                keyText(connectId, serverIp, id).c_str());
    return {};
}

// ---- the receive loop

void UdpTunnel::readMessage(const std::shared_ptr<UdpTunnelConnection>& connection) {
    // One receive is kept pending per connection, and the handler holds both the buffer and the
    // connection.
    if (!connection) return;
    const auto& socket = connection->getSocket();
    if (!socket) return;
    BufferPtr buffer = newFrameBuffer();
    uint8_t* room = buffer->data();
    const size_t size = buffer->max_size();
    socket->async_receive(asio::buffer(room, size),
                          [self = shared_from_this(), buffer, connection](const boost::system::error_code& ec,
                                                                          size_t bytes) mutable {
                              // An aborted receive, which is what closing the socket produces,
                              // ends the receive chain for this connection.
                              if (ec == asio::error::operation_aborted) return;
                              if (ec) {
                                  // An error (a port unreachable from a closed relay port) is no
                                  // sign of life, and in state 2 would answer itself with pings.
                                  self->readMessage(connection);
                                  return;
                              }
                              self->onReadMessage(std::move(buffer), std::move(connection), bytes);
                          });
}

// Any successful receive refreshes the receive time. An empty datagram skips the callback but
// still re-arms the receive, while a callback that returns false ends the chain.
void UdpTunnel::onReadMessage(BufferPtr buffer, std::shared_ptr<UdpTunnelConnection> connection,
                              size_t bytes) {
    if (!connection) return;
    connection->updateRecvTime();
    buffer->set_size(bytes);
    if (bytes > 0 && !connection->readMessageCallBack(std::move(buffer))) return;
    readMessage(connection);
}

}  // namespace hxproxy
