/*
 * Turns a JSON request into pings that all share one io_context: TCP and UDP get one ping per
 * distinct port, and ICMP gets one per destination. start launches up to m_pingSessionSize of them
 * and runs the loop on a thread of its own. Every result is posted onto that loop, where it is
 * delivered, its ping is finished and the next pending ping is started, so the number in flight
 * stays bounded. Once the last ping is erased, the finish message follows, and stop ends the loop
 * and stops every ping.
 */
#include "engine/ping/connectivityDetection.h"

#include <rapidjson/document.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include <exception>

#include "engine/common/json_util.h"
#include "engine/log/nuvixLog.h"
#include "engine/ping/icmpPing.h"
#include "engine/ping/tcpConnectivityPing.h"
#include "engine/ping/udpConnectivityPing.h"

namespace proxyPing {

namespace asio = boost::asio;

ConnectivityDetection::ConnectivityDetection() : m_ioContext(boost::make_shared<asio::io_context>()) {}

ConnectivityDetection::~ConnectivityDetection() {
    if (m_thread && m_thread->joinable()) {
        // A thread cannot join itself, so a detection destroyed from inside its own loop releases
        // the thread.
        if (m_thread->get_id() == std::this_thread::get_id()) {
            m_thread->detach();
        } else {
            // The loop is stopped first because run would otherwise keep going while pings still
            // hold work, and the join would not return.
            if (m_ioContext) m_ioContext->stop();
            m_thread->join();
        }
    }
    stopAll();
}

void ConnectivityDetection::start(const std::string& request) {
    createPings(request);
    size_t started = 0;
    // For example, with 45 pings and a session size of 20, 20 start here and the other 25 start
    // one at a time as results arrive.
    while (started < m_pingSessionSize && !m_pendingPings.empty()) {
        auto ping = m_pendingPings.front();
        m_pendingPings.pop_front();
        ping->start();
        ++started;
    }
    if (!m_thread) {
        auto self = shared_from_this();
        m_thread = std::make_shared<std::thread>([self] {
            try {
                // Its own reference: a stop from a callback on this thread lets the loop go.
                const auto io = self->m_ioContext;
                // run returns once the loop has no work left or is stopped.
                if (io) io->run();
            } catch (const std::exception& e) {
                HXLOG_DEBUG("ConnectivityDetection unknow error:%s", e.what());
            }
        });
    }
}

void ConnectivityDetection::createPings(const std::string& request) {
    rapidjson::Document doc;
    if (!hxproxy::json::parse(doc, request) || !doc.IsObject()) return;
    uint32_t value = 0;
    // Only the low 8 bits are kept, so a request of 300 becomes 44.
    if (hxproxy::json::getUint(doc, "pingTimes", value)) m_pingTimes = uint8_t(value);
    // 0 would start nothing and never finish.
    if (hxproxy::json::getUint(doc, "pingSessionSize", value))
        m_pingSessionSize = value ? value : kDefaultSessionSize;
    const rapidjson::Value* destinations = hxproxy::json::array(doc, "destAddress");
    if (!destinations) return;
    auto self = shared_from_this();
    for (const auto& destination : destinations->GetArray()) {
        if (!destination.IsObject()) continue;
        std::string ip, protocol;
        if (!hxproxy::json::getString(destination, "ip", ip)) {
            HXLOG_WARN("ip is wrong");
            continue;
        }
        if (!hxproxy::json::getString(destination, "protocol", protocol)) {
            HXLOG_WARN("protocol is wrong");
            continue;
        }
        const rapidjson::Value* isPublicValue = hxproxy::json::member(destination, "isPublic");
        const bool isPublic = isPublicValue && isPublicValue->IsTrue();
        const rapidjson::Value* portList = hxproxy::json::array(destination, "ports");
        if (!portList) {
            HXLOG_WARN("ports is wrong");
            continue;
        }
        if (ip.empty()) {
            HXLOG_ERROR("ip is empty.");
            continue;
        }
        // A set drops duplicate ports and orders them. Entries that are not unsigned are skipped,
        // and values above 65535 wrap, so 65537 becomes 1.
        std::set<uint16_t> ports;
        for (const auto& port : portList->GetArray()) {
            if (port.IsUint()) ports.insert(uint16_t(port.GetUint()));
        }
        if (protocol == "tcp") {
            for (uint16_t port : ports) {
                auto ping = std::make_shared<TcpConnectivityPing>();
                ping->init(
                    m_ioContext, ip, port,
                    [self](const std::string& text, std::shared_ptr<PingBase> from) {
                        self->onPingResult(text, from);
                    },
                    m_pingTimes, isPublic);
                addPing(ping);
            }
        } else if (protocol == "udp") {
            for (uint16_t port : ports) {
                auto ping = std::make_shared<UdpConnectivityPing>();
                ping->init(
                    m_ioContext, ip, port,
                    [self](const std::string& text, std::shared_ptr<PingBase> from) {
                        self->onPingResult(text, from);
                    },
                    m_pingTimes);
                addPing(ping);
            }
        } else if (protocol == "icmp") {
            auto ping = std::make_shared<IcmpPing>();
            // Counted before init: a socket the system refuses reports at once.
            addPing(ping);
            try {
                ping->init(
                    m_ioContext, ip,
                    [self](const std::string& text, std::shared_ptr<PingBase> from) {
                        self->onPingResult(text, from);
                    },
                    true);
            } catch (const std::exception& e) {
                HXLOG_ERROR("icmp ping %s not set up: %s", ip.c_str(), e.what());
                // Taken out of the pending list so that it is never started. It stays in m_pings,
                // so the result reported below erases it and lowers the count.
                m_pendingPings.remove(ping);
                onPingResult(IcmpPing::resultText(ip, -1), ping);
            }
        }
    }
}

void ConnectivityDetection::addPing(std::shared_ptr<PingBase> ping) {
    m_pendingPings.push_back(ping);
    m_pings.insert(std::move(ping));
    ++m_unfinished;
}

void ConnectivityDetection::onPingResult(const std::string& result, std::shared_ptr<PingBase> ping) {
    // Handled on the detection's loop, also for a ping that failed while it
    // was set up on the owner's thread, so the callback runs on one thread.
    if (!m_ioContext) return;
    auto self = shared_from_this();
    // The text and the ping are captured by copy, so they outlive the caller's arguments until the
    // handler runs.
    asio::post(*m_ioContext, [self, result, ping] {
        self->deliver(result);
        self->finish(ping);
        self->startNext();
    });
}

void ConnectivityDetection::deliver(const std::string& text) {
    if (m_stopped || !m_callback) return;
    // A copy: the callback may stop the detection, which clears it.
    const auto callback = m_callback;
    callback(text);
}

void ConnectivityDetection::finish(const std::shared_ptr<PingBase>& ping) {
    ping->stop();
    m_pendingPings.remove(ping);
    // A ping that is no longer in the set, such as one reporting a second time, does not lower the
    // count again or repeat the finish message.
    if (m_pings.erase(ping) == 0) return;
    --m_unfinished;
    // Sent exactly once, when the last known ping is removed.
    if (m_pings.empty()) deliver("{\"isFinish\":true}");
}

void ConnectivityDetection::startNext() {
    // Called once per result, so each finished ping frees exactly one slot for a pending one.
    if (m_stopped || m_pendingPings.empty()) return;
    auto ping = m_pendingPings.front();
    m_pendingPings.pop_front();
    ping->start();
}

void ConnectivityDetection::stopAll() {
    for (const auto& ping : m_pings) ping->stop();
    m_pings.clear();
    m_pendingPings.clear();
}

void ConnectivityDetection::stop() {
    m_stopped = true;
    if (m_ioContext) m_ioContext->stop();
    // When called from the loop's own thread the join is impossible, so the thread is detached and
    // the loop ends when this handler returns.
    if (m_thread && m_thread->joinable() && m_thread->get_id() == std::this_thread::get_id()) {
        // Stopped from a callback: the loop ends when this handler returns.
        m_thread->detach();
        m_thread.reset();
        stopAll();
        return;
    }
    if (m_thread && m_thread->joinable()) m_thread->join();
    m_thread.reset();
    // The loop has stopped: its pings are ours alone now. Stopped pings drop
    // the loop, and the handlers still queued on it go with it.
    stopAll();
    // Without a loop, onPingResult returns at once, so any late result from a ping is dropped.
    m_ioContext.reset();
    m_callback = nullptr;
}

bool ConnectivityDetection::isFinished() {
    // An atomic read, so it can be polled from the owner's thread while the loop runs.
    return m_unfinished.load() == 0;
}

}  // namespace proxyPing
