/*
 * Configures the Star Resonance module from a game profile and runs its private event loop. parse
 * checks the loopback mirror endpoint, the process names and the game ports. On its first success
 * it builds a ModuleLoop, the built-in meter when configured, a shared loop state and the thread
 * that runs the loop. isTargetPort and isTargetProcess match a flow and return a mirror flow bound
 * to that loop through createFlow. clean takes loop, thread, meter and state out under the mutex,
 * stops posting and the loop, joins, then closes the meter and destroys the pending handlers.
 */
#include "engine/config/game/star_resonance/star_resonance_vo.h"

#include <exception>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include "engine/config/game/game_json.h"
#include "engine/config/game/ping_traffic_matcher/ping_traffic_port.h"
#include "engine/config/game/star_resonance/dps/star_resonance_dps_vo.h"
#include "engine/config/game/star_resonance/star_resonance_flow_vo.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

using rapidjson::Value;

namespace {

// An io_context whose pending handlers can be destroyed without running
// them: after the join, queued closures and waiting operations would
// otherwise keep their flows, and the flows the loop, alive for good.
class ModuleLoop : public boost::asio::io_context {
public:
    // shutdown() is the protected io_context member that destroys every queued handler and pending
    // operation without invoking it; it is reached only from clean, after the loop thread has been
    // joined.
    void discardPending() { shutdown(); }
};

bool isLoopbackLiteral(const std::string& text) {
    boost::system::error_code error;
    auto address = boost::asio::ip::make_address(text, error);
    return !error && address.is_loopback();
}

}  // namespace

StarResonanceVo::StarResonanceVo() = default;

// A module dropped without clean must not leave a joinable thread behind.
StarResonanceVo::~StarResonanceVo() {
    clean();
}

// Each missing level of customProfile, hxproxy_game_config and starResonance fails the parse; a
// missing starResonance section is logged at debug level, the other levels as errors.
bool StarResonanceVo::parse(const Value& root) {
    const Value* profile = gamejson::object(root, "customProfile");
    if (!profile) {
        HXLOG_ERROR("CUSTOM_PROFILE_NAME not exist");
        return false;
    }
    const Value* config = gamejson::object(*profile, "hxproxy_game_config");
    if (!config) {
        HXLOG_ERROR("GAME_CONFIG_NAME not exist");
        return false;
    }
    const Value* section = gamejson::object(*config, "starResonance");
    if (!section) {
        HXLOG_DEBUG("no star_resonance config");
        return false;
    }
    const Value* server = gamejson::string(*section, "localServer");
    if (!server) {
        HXLOG_ERROR("no star_resonance localServer");
        return false;
    }
    std::string localServer = gamejson::text(*server);
    HXLOG_DEBUG("star_resonance localServer:%s", localServer.c_str());
    if (!isLoopbackLiteral(localServer)) {
        HXLOG_ERROR("star_resonance localServer:%s is not a loopback address", localServer.c_str());
        return false;
    }
    const Value* port = gamejson::uint32(*section, "localPort");
    if (!port) {
        HXLOG_ERROR("no star_resonance localPort");
        return false;
    }
    // Only the low 16 bits of the configured number are kept, so 70000 becomes port 4464.
    auto localPort = static_cast<uint16_t>(port->GetUint());
    HXLOG_DEBUG("star_resonance localPort:%d", localPort);

    std::set<std::string> processNames;
    const Value* names = gamejson::array(*section, "processNames");
    // A missing processNames array only warns and leaves the set empty, but an array holding no
    // string entry rejects the whole config; non-string entries are skipped.
    if (!names) {
        HXLOG_WARN("no star_resonance processNames");
    } else {
        for (const auto& v : names->GetArray()) {
            if (!v.IsString()) continue;
            processNames.insert(gamejson::text(v));
            HXLOG_DEBUG("star_resonance processName:%s", v.GetString());
        }
        if (processNames.empty()) {
            HXLOG_ERROR("no star_resonance processNames");
            return false;
        }
    }

    // Each string entry becomes a PingTrafficPort and other entries are ignored; without a
    // gamePorts array the set is empty and isTargetPort then never returns a flow.
    std::set<std::shared_ptr<PingTrafficPort>> gamePorts;
    if (const Value* ports = gamejson::array(*section, "gamePorts")) {
        for (const auto& v : ports->GetArray()) {
            if (v.IsString()) gamePorts.insert(std::make_shared<PingTrafficPort>(gamejson::text(v)));
        }
    }

    // Settings are replaced under the mutex on every successful parse; once a loop exists the
    // method returns right after, so a later parse refreshes server, names and ports but never
    // starts a second loop or meter.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_localServer = std::move(localServer);
    // Flows point at the built-in meter's own port once it runs.
    if (!m_dpsService) m_localPort = localPort;
    m_processNames = std::move(processNames);
    m_gamePorts = std::move(gamePorts);
    if (m_ioService) return true;

    // The loop is made before the meter because the meter's initial is handed it; a meter that
    // throws is deinitialised and the parse fails before any loop, state or thread is stored.
    auto io = std::make_shared<ModuleLoop>();
    std::shared_ptr<StarResonanceDpsService> service;
    if (const Value* dps = gamejson::boolean(*section, "localDpsService")) {
        (void)dps;  // present is enough: its value is not consulted
        try {
            service = std::make_shared<StarResonanceDpsService>();
            service->initial(io);
        } catch (const std::exception& e) {
            HXLOG_ERROR("star_resonance dps service initial failed, err:%s", e.what());
            if (service) service->deinitial();
            return false;
        }
        // Flows then mirror to the meter's own port instead of the configured localPort.
        m_localPort = service->getLocalPort();
    }
    m_ioService = io;
    m_dpsService = std::move(service);
    m_loopState = std::make_shared<StarResonanceLoopState>();
    // The thread receives its own shared references to the loop and its state, so both stay alive
    // until run returns even after clean drops its copies.
    m_ioThread = std::make_shared<std::thread>(&StarResonanceVo::run, m_ioService, m_loopState);
    return true;
}

void StarResonanceVo::run(std::shared_ptr<boost::asio::io_context> io,
                          std::shared_ptr<StarResonanceLoopState> state) {
    // The work guard keeps run from returning while the loop has no handlers, so it returns only
    // on io->stop or when a handler throws; a loop ended by an exception is not restarted.
    auto work = boost::asio::make_work_guard(*io);
    try {
        io->run();
        HXLOG_INFO("star_resonance io_service thread exit");
    } catch (const std::exception& e) {
        HXLOG_ERROR("star_resonance io_service thread exception:%s", e.what());
    }
    // Nobody runs the loop any more: flows stop posting into it.
    state->stop();
    work.reset();
}

std::shared_ptr<StarResonanceFlowVO> StarResonanceVo::createFlow() const {
    std::shared_ptr<boost::asio::io_context> io;
    std::shared_ptr<StarResonanceLoopState> state;
    std::string server;
    uint16_t port = 0;
    {
        // Settings are copied under the mutex and the flow is initialised outside it; a missing
        // loop, or one whose state has stopped, yields null.
        std::lock_guard<std::mutex> lock(m_mutex);
        io = m_ioService;
        state = m_loopState;
        server = m_localServer;
        port = m_localPort;
    }
    if (!io || !state || !state->isRunning()) {
        HXLOG_ERROR("star_resonance flow initial failed");
        return nullptr;
    }
    auto flow = std::make_shared<StarResonanceFlowVO>();
    if (!flow->initial(server, port, std::move(io), std::move(state))) {
        HXLOG_ERROR("star_resonance flow initial failed");
        return nullptr;
    }
    return flow;
}

std::shared_ptr<StarResonanceFlowVO> StarResonanceVo::isTargetPort(unsigned int port) const {
    if (port != 80 && port != 443) {
        HXLOG_INFO("star_resonance check port:%d, m_ports:%d", port, static_cast<int>(m_gamePorts.size()));
    }
    bool matched = false;
    // The first PingTrafficPort containing the port is enough; every match creates a new flow, so
    // each call makes its own mirror connection.
    for (const auto& entry : m_gamePorts) {
        if (entry->contain(static_cast<uint16_t>(port))) {
            matched = true;
            break;
        }
    }
    if (!matched) return nullptr;
    HXLOG_INFO("star_resonance match port:%d", port);
    return createFlow();
}

std::shared_ptr<StarResonanceFlowVO> StarResonanceVo::isTargetProcess(const std::string& name) const {
    // The name must equal a configured process name exactly.
    if (m_processNames.find(name) == m_processNames.end()) return nullptr;
    return createFlow();
}

void StarResonanceVo::clean() {
    std::shared_ptr<boost::asio::io_context> io;
    std::shared_ptr<std::thread> thread;
    std::shared_ptr<StarResonanceDpsService> service;
    std::shared_ptr<StarResonanceLoopState> state;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        io = std::move(m_ioService);
        thread = std::move(m_ioThread);
        service = std::move(m_dpsService);
        state = std::move(m_loopState);
    }
    // Nothing to do when parse never built a loop or clean has already run, which is what makes
    // repeated calls harmless.
    if (!io) return;
    // New posts are refused, waiting for those under way, before the loop is stopped, so no flow
    // queues work into a loop that is being torn down.
    state->stop();
    io->stop();
    bool joined = true;
    if (thread && thread->joinable()) {
        // Dropped from a handler on its own loop: it cannot join itself.
        if (thread->get_id() == std::this_thread::get_id()) {
            thread->detach();
            joined = false;
        } else {
            thread->join();
        }
    }
    // After a detach the thread may still be inside a handler, so the meter and the queued
    // handlers are left untouched.
    if (joined) {
        // No handler of the meter can run now.
        if (service) service->deinitial();
        service.reset();
        static_cast<ModuleLoop*>(io.get())->discardPending();
    }
    HXLOG_DEBUG("star_resonance clean success");
}

void StarResonanceVo::resetDpsData() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns quietly when there is no meter or no loop, or the loop has stopped.
    if (!m_dpsService || !m_ioService || m_ioService->stopped() || !m_loopState) return;
    // The Post guard keeps clean from tearing the loop down between the check and the post; the
    // lambda holds its own reference to the meter object.
    StarResonanceLoopState::Post post(m_loopState.get());
    if (!post) return;
    boost::asio::post(*m_ioService, [service = m_dpsService] { service->resetDpsData(); });
}

bool StarResonanceVo::isRunning() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // True from the parse that started the loop thread until clean, even if that thread has
    // already ended on an exception.
    return m_ioThread != nullptr;
}

std::shared_ptr<StarResonanceDpsService> StarResonanceVo::getDpsService() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dpsService;
}

}  // namespace hxproxy
