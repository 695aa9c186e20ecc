/*
 * Parses the ping manager's JSON results and runs one manager per detection, posting each parsed
 * result to the io_context for the handler. A shared generation counter, incremented by every
 * stop, is captured with each run's number, so results of a stopped or replaced run are dropped on
 * the loop. start always stops the previous run first.
 */
#include "engine/ping/portProbe.h"

#include <rapidjson/document.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>


#include "engine/common/json_util.h"
#include "engine/log/nuvixLog.h"
#include "engine/ping/pingManager.h"

namespace proxyPing {

PortProbeResult PortProbeResult::parse(const std::string& text) {
    PortProbeResult r;
    r.text = text;
    rapidjson::Document doc;
    // Unparsable text or a non-object leaves kind at kInvalid, with the raw text kept.
    if (!hxproxy::json::parse(doc, text) || !doc.IsObject()) return r;
    // Any boolean isFinish, true or false alike, makes a finish.
    if (hxproxy::json::hasBool(doc, "isFinish")) {
        r.kind = kFinish;
        return r;
    }
    bool success = false;
    uint32_t port = 0;
    // The port is read wide and checked before narrowing: 70000 gives kInvalid. A missing ip or
    // protocol stays empty.
    if (!hxproxy::json::getBool(doc, "isSuccess", success) || !hxproxy::json::getUint(doc, "port", port) ||
        port > 0xFFFF)
        return r;
    r.kind = kPort;
    r.success = success;
    r.port = uint16_t(port);
    hxproxy::json::getString(doc, "ip", r.ip);
    hxproxy::json::getString(doc, "protocol", r.protocol);
    return r;
}

PortProbe::~PortProbe() {
    if (m_pingManager) m_pingManager->stop();
}

void PortProbe::start(const boost::shared_ptr<boost::asio::io_context>& io, const std::string& request,
                      bool hasPorts, Handler handler, uint32_t mode) {
    stop();
    // The counter is held through a shared pointer, so posted results can still compare run
    // numbers after this PortProbe is gone.
    auto generation = m_generation;
    const uint64_t run = *generation;
    // A detection of no ports would never finish, and one that cannot start
    // would leave the session waiting: both end at once, as probes of nothing.
    auto finishNow = [&] {
        boost::asio::post(*io, [generation, run, handler] {
            PortProbeResult finish;
            finish.kind = PortProbeResult::kFinish;
            if (run == *generation) handler(finish);
        });
    };
    if (!hasPorts) {
        finishNow();
        return;
    }
    m_pingManager = std::make_shared<PingManager>([io, generation, run, handler](const std::string& text) {
        // Parsing happens on the probe thread; only the handler call runs on the loop.
        boost::asio::post(*io, [generation, run, handler, result = PortProbeResult::parse(text)] {
            if (run == *generation) handler(result);
        });
    });
    try {
        m_pingManager->startPing(request);
    } catch (const std::exception& e) {
        HXLOG_ERROR("port detection failed to start:%s, mode:%d", e.what(), mode);
        m_pingManager->stop();
        m_pingManager.reset();
        finishNow();
    }
}

void PortProbe::stop() {
    ++*m_generation;
    if (!m_pingManager) return;
    m_pingManager->stop();
    m_pingManager.reset();
}

bool PortProbe::isFinished() const {
    // Both queries are false without a manager: never started, stopped, failed to start, or a run
    // of no ports.
    return m_pingManager && m_pingManager->isFinished();
}

bool PortProbe::isRunning() const {
    return m_pingManager && !m_pingManager->isFinished();
}

}  // namespace proxyPing
