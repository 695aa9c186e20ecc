/*
 * Runs the helper's service: a listener bound to a second io_context, turned on its own thread,
 * accepts callers; each caller's requests are dispatched by method name to an HXManager made on
 * first use. The main thread turns its own io_context in slices until a quit stands. m_mutex
 * guards the connection set and the manager pointer, which both threads touch. m_shouldQuit is
 * raised by signals, by the launch check and by connection invalidation, and quitStands clears it
 * again when a caller has come since. open must come before runResume, which on leaving closes the
 * listener, invalidates every open connection, stops any engine and joins the xpc thread.
 */
#include "helper/proxyConfigHelper.h"

#include <atomic>
#include <csignal>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <string_view>
#include <thread>

#include "helper/helperInfoPlist.h"
#include "helper/helperLog.h"
#include "helper/hxManager.h"
#include "helper/objTools.h"
#include "platform/xpc/xpcConnection.h"
#include "platform/xpc/xpcListener.h"
#include "platform/xpc/xpcMessage.h"

namespace helper {

namespace asio = boost::asio;
using nlohmann::json;

namespace {
// Null until useProgramInfoPlist names the program's section; while null, helperInfoDictionary
// parses the built-in kInfoPlistText.
std::atomic<const char*> g_programInfoPlist{nullptr};
}  // namespace

void useProgramInfoPlist(const char* text) {
    g_programInfoPlist = text;
}

json helperInfoDictionary() {
    const char* program = g_programInfoPlist.load();
    // Parsing with exceptions off (third argument false) turns bad text into a discarded value
    // instead of throwing; the next line maps that, or any non-object, to an empty object.
    json info = json::parse(program ? std::string_view(program) : kInfoPlistText, nullptr, false);
    return info.is_object() ? info : json::object();
}

// Both loops exist from construction so open can bind the listener to the xpc loop before
// runResume starts any thread.
ProxyConfigHelper::ProxyConfigHelper(HelperSettings settings, EngineFactory engineFactory)
    : m_settings(std::move(settings)),
      m_engineFactory(std::move(engineFactory)),
      m_mainLoop(std::make_unique<asio::io_context>()),
      m_xpcLoop(std::make_unique<asio::io_context>()) {}

// Resets the listener before the manager; default member destruction would run the other way,
// since m_manager is declared after m_listener.
ProxyConfigHelper::~ProxyConfigHelper() {
    m_listener.reset();
    m_manager.reset();
}

// The accept handler captures this, so this object must outlive the listener; the result and error
// text are the listener's own.
bool ProxyConfigHelper::open(int activationFd, std::string& error) {
    hxplatform::xpc::ListenerSettings ls;
    ls.path = m_settings.socketPath;
    ls.activationFd = activationFd;
    ls.policy.clientGroup = m_settings.clientGid;
    ls.maxMessage = m_settings.maxMessage;
    m_listener = std::make_unique<hxplatform::xpc::Listener>(*m_xpcLoop, ls);
    m_listener->setAcceptHandler([this](const std::shared_ptr<hxplatform::xpc::Connection>& c) {
        return listenerShouldAcceptNewConnection(c);
    });
    return m_listener->open(error);
}

// Made once under m_mutex so every request shares one instance; the exit path in runResume reads
// the pointer under the same lock and skips the engine stop when no request ever made it.
HXManager& ProxyConfigHelper::manager() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_manager) {
        HXManagerSettings ms;
        ms.container = m_settings.container;
        ms.group = m_settings.clientGid;
        ms.engineFactory = m_engineFactory;
        ms.engineStopWait = m_settings.engineStopWait;
        m_manager = std::make_unique<HXManager>(std::move(ms));
    }
    return *m_manager;
}

void ProxyConfigHelper::runResume() {
    helperLog("rqk-helper: runResume func");
    // The service manager's stop: quit like the last connection gone, so a
    // running engine still restores the system's routes and DNS. Caught
    // before the first caller is let in, who may ask for the stop at once.
    asio::signal_set signals(*m_mainLoop, SIGTERM, SIGINT);
    // Only one signal is awaited; a wait ended by cancel (ec set) does nothing. m_quitSignalled
    // makes the quit unconditional in quitStands.
    signals.async_wait([this](const boost::system::error_code& ec, int signo) {
        if (ec) return;
        helperLog("rqk-helper: signal %d, shouldQuit", signo);
        m_quitSignalled = true;
        m_shouldQuit = true;
    });
    // Without the guard the xpc thread's run would return as soon as its queue ran empty.
    auto xpcWork = asio::make_work_guard(*m_xpcLoop);
    std::thread xpcThread([this] {
        pthread_setname_np(pthread_self(), "xpc");
        m_xpcLoop->run();
    });
    // Posted so resume runs on the xpc thread, after the signal wait is in place.
    asio::post(*m_xpcLoop, [this] { m_listener->resume(); });

    auto mainWork = asio::make_work_guard(*m_mainLoop);
    // After launchCheck, connectionCheckOnLaunch raises a quit if nobody has connected yet.
    asio::steady_timer checkTimer(*m_mainLoop, m_settings.launchCheck);
    checkTimer.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) connectionCheckOnLaunch();
    });
    // Skipped when a quit was already raised before the first slice.
    if (!m_shouldQuit) {
        helperLog("rqk-helper: runResume func 22222");
        for (;;) {
            // The main work guard keeps run_for from returning for lack of work, so each slice
            // lasts runLoopSlice and the quit rules are checked once per slice.
            m_mainLoop->run_for(m_settings.runLoopSlice);
            if (quitStands()) break;
            helperLog("rqk-helper: runResume func 22222");
        }
    }
    // Both waits are cancelled before checkTimer and signals go out of scope.
    checkTimer.cancel();
    signals.cancel();

    // No new callers while the engine is brought down.
    std::promise<void> closed;
    // Runs on the xpc thread while the main thread blocks on the promise. The set is swapped out
    // under the lock, but invalidate is called outside it, because each connection's invalidation
    // handler takes m_mutex itself.
    asio::post(*m_xpcLoop, [this, &closed] {
        m_listener->close();
        std::set<std::shared_ptr<hxplatform::xpc::Connection>> open;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            open.swap(m_connections);
        }
        for (const auto& c : open) c->invalidate();
        closed.set_value();
    });
    closed.get_future().wait();

    HXManager* manager = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        manager = m_manager.get();
    }
    // m_engineStopped keeps its initial true when no manager was ever made.
    if (manager) m_engineStopped = manager->stopEngineForExit();

    // Releasing the guard and stopping the loop lets xpcThread's run return so join can finish.
    xpcWork.reset();
    m_xpcLoop->stop();
    xpcThread.join();
    helperLog("rqk-helper: exit");
}

bool ProxyConfigHelper::quitStands() {
    if (!m_shouldQuit) return false;
    // A signal quits whatever callers remain.
    if (m_quitSignalled) return true;
    // The loop looks only once a slice: a caller that reconnected meanwhile
    // (the application resets its connection after each check) would
    // otherwise lose the run it just started.
    std::lock_guard<std::mutex> lock(m_mutex);
    // Example: the last connection drops and raises the quit, then the application reconnects
    // within the same slice; the set holds one connection, so the quit is cleared and the loop
    // keeps turning.
    if (m_connections.empty()) return true;
    helperLog("rqk-helper: a caller came since, shouldQuit lapses");
    m_shouldQuit = false;
    return false;
}

// Runs once on the main loop; it only raises the flag, which the loop reads at the end of its
// slice, where quitStands may still let it lapse.
void ProxyConfigHelper::connectionCheckOnLaunch() {
    helperLog("rqk-helper: connectionCheckOnLaunch func");
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_connections.empty()) {
        helperLog("rqk-helper: connectionCheckOnLaunch shouldQuit");
        m_shouldQuit = true;
    }
}

// Always accepts. The connection enters the set before resume, so its invalidation handler can
// find it there.
bool ProxyConfigHelper::listenerShouldAcceptNewConnection(
    const std::shared_ptr<hxplatform::xpc::Connection>& c) {
    // The protocol object is not owned: the no-op deleter lets a shared_ptr refer to it without
    // freeing it.
    c->setExportedInterface(std::shared_ptr<const hxplatform::xpc::Interface>(
        &processRemoteCallProtocol(), [](const hxplatform::xpc::Interface*) {}));
    c->setExportedObject([this](const hxplatform::xpc::Request& r, std::function<void(json)> reply) {
        handle(r, std::move(reply));
    });
    // Weak, so the handler the connection holds does not keep the connection itself alive.
    std::weak_ptr<hxplatform::xpc::Connection> weak = c;
    c->setInvalidationHandler([this, weak] {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (auto conn = weak.lock()) m_connections.erase(conn);
            // Any invalidation that empties the set raises a quit, including those during
            // shut-down after the swap.
            if (m_connections.empty()) {
                m_shouldQuit = true;
                helperLog("rqk-helper: invalidationHandler shouldQuit");
            }
        }
        helperLog("rqk-helper: invalidationHandler");
    });
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connections.insert(c);
    }
    c->resume();
    helperLog("rqk-helper:shouldAcceptNewConnection:%s", c->debugDescription().c_str());
    return true;
}

// Dispatches on the selector-style method name; an unknown method gets no reply. args.at throws
// std::out_of_range when too few arguments came, and get<std::string> throws when the first one is
// not a string.
void ProxyConfigHelper::handle(const hxplatform::xpc::Request& request, std::function<void(json)> reply) {
    const std::string& m = request.method;
    auto answer = [&reply](json value) {
        if (reply) reply(std::move(value));
    };
    if (m == "getVersion:") {
        json info = helperInfoDictionary();
        // Only versionAnswer's result, or "unknown" when it gives none, goes back; the whole
        // dictionary is just logged.
        answer(versionAnswer(info).value_or("unknown"));
        helperLog("rqk-helper:getVersion:%s", info.dump().c_str());
    } else if (m == "getVpnGw4Address:") {
        answer(manager().getVpnGw4Address());
    } else if (m == "getRouterIpddress:") {
        answer(ObjTools::getRouterGatewayIp());
    } else if (m == "startConfig:cn2:reply:") {
        manager().connectWithConfig(request.args.at(0), request.args.at(1));
        // Sent once connectWithConfig returns, whatever it did.
        answer("start");
    } else if (m == "disconnect:") {
        manager().disconnect();
        answer("disconnect");
    } else if (m == "getMessage:reply:") {
        auto obj = manager().getMessageObj(request.args.at(0).get<std::string>());
        // A stored string is wrapped as {"message": text}; an object goes back unchanged.
        if (obj && obj->is_string())
            answer(json{{"message", *obj}});
        else if (obj && obj->is_object())
            answer(*obj);
        else
            answer(json::object());  // nothing stored: an empty answer rather than none
    }
}

}  // namespace helper
