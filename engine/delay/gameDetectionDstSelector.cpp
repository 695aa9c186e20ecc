/*
 * Chooses the address to probe for a game server's delay. start runs a direct test and a tunnel
 * ICMP test against the server and arms a step timer. If either test succeeded by the time the
 * timer fires, the server itself is reported. Otherwise each later step tests a batch of other
 * hosts that share the server's first three octets through the tunnel, and the first match is
 * reported at once. When the list runs out, failure is reported. A step's tests live in
 * m_tunnelTests and m_directTest and are torn down before the next step.
 */
#include "engine/delay/gameDetectionDstSelector.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <charconv>
#include <ctime>
#include <random>

#include "engine/common/asioTimer.h"
#include "engine/delay/directGameConnectivity.h"
#include "engine/delay/gameDetectionDstConnectivity.h"
#include "engine/log/nuvixLog.h"
#include "engine/ping/probeClock.h"
#include "engine/control/controlSessionManager.h"
#include "engine/session/outputTransportBase.h"
#include "engine/session/session.h"

namespace hxproxy {

namespace asio = boost::asio;

GameDetectionDstSelector::GameDetectionDstSelector(boost::shared_ptr<asio::io_context> io,
                                                   std::shared_ptr<ControlSessionManager> manager)
    : m_ioContext(std::move(io)),
      m_controlSessionManager(std::move(manager)),
      m_timer(std::make_shared<AsioTimer>(*m_ioContext)) {}

GameDetectionDstSelector::~GameDetectionDstSelector() {
    if (m_timer) m_timer->cancel();
}

bool GameDetectionDstSelector::start(const EndPointAdapter& gameServer, const std::string& area,
                                     Callback callback) {
    // The server is stored before the checks, so a failed start still leaves it set.
    m_gameServer.emplace(gameServer);
    const std::string ip = m_gameServer->getAddressString();
    if (ip.empty()) {
        HXLOG_ERROR("game server ip is empty");
        return false;
    }
    if (area.empty()) {
        HXLOG_ERROR("area is empty");
        return false;
    }
    if (!callback) {
        HXLOG_ERROR("callback is nullptr");
        return false;
    }
    m_area = area;
    m_callback = std::move(callback);
    // A failing direct test is logged and skipped, so the tunnel test still runs.
    try {
        testGameDirectConnectivity();
    } catch (const std::exception& e) {
        HXLOG_ERROR("test game direct connectivity failed,exception=%s", e.what());
    }
    testGameTunnelConnectivity();
    m_state = testingServer;
    startTimer(kGameServerStepMs);
    return true;
}

void GameDetectionDstSelector::testGameDirectConnectivity() {
    const std::string ip = m_gameServer->getAddressString();
    m_directTest = std::make_shared<DirectGameConnectivity>(m_ioContext, ip);
    std::weak_ptr<GameDetectionDstSelector> weak = weak_from_this();
    m_directTest->start([weak, ip](bool reachable, const std::string&) {
        HXLOG_DEBUG("direct game server connectivity result:%d, ip=%s", int(reachable), ip.c_str());
        // Only a success is written, so a failure never clears an m_reachable that the other test
        // set.
        if (auto self = weak.lock(); self && reachable) self->m_reachable = true;
    });
}

void GameDetectionDstSelector::testGameTunnelConnectivity() {
    testTunnelConnectivity(m_gameServer->getAddressString(), true);
}

std::shared_ptr<EndPointAdapter> GameDetectionDstSelector::targetOf(const std::string& ip) const {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(ip, ec);
    // Text that is not dotted IPv4 gives no target, and the tunnel test for it is skipped.
    if (ec) return nullptr;
    return std::make_shared<EndPointAdapter>(address, 0, EndPointAdapter::kProtocolIcmp, m_area, false,
                                             false);
}

void GameDetectionDstSelector::testTunnelConnectivity(const std::string& ip, bool gameServer) {
    auto destination = targetOf(ip);
    if (!destination) return;
    // The local side is the any-address with port zero, with the destination's protocol and
    // endpoint type.
    const EndPointAdapter source(asio::ip::address_v4::any(), 0, destination->getProtocol(),
                                 destination->getEndPointType(), false, false);
    auto test = std::make_shared<GameDetectionDstConnectivity>();
    auto output =
        m_controlSessionManager ? m_controlSessionManager->createIcmpSession(*destination, source) : nullptr;
    if (!output) return;
    auto session = std::make_shared<Session>(m_ioContext, test, output);
    output->setSession(session);
    test->setSession(session);
    test->setOutTag(destination->getEndPointType());
    // Kept by address so endStepTests can close it; a repeated address replaces the earlier entry.
    m_tunnelTests[ip] = {test, session};
    // Weak captures mean a result that arrives after the selector is gone does nothing.
    std::weak_ptr<GameDetectionDstSelector> weak = weak_from_this();
    if (gameServer) {
        HXLOG_DEBUG("start from tunnel test game server connectivity,ip=%s", ip.c_str());
        test->start(destination, [weak](bool matched, const std::string& address) {
            HXLOG_DEBUG("tunnel game server connectivity result:%d, ip=%s", int(matched), address.c_str());
            if (auto self = weak.lock(); self && matched) self->m_reachable = true;
        });
    } else {
        test->start(destination, [weak](bool matched, const std::string& address) {
            if (auto self = weak.lock()) self->onSubnetTunnelConnectivityResult(matched, address);
        });
    }
}

void GameDetectionDstSelector::startTimer(uint32_t ms) {
    if (!m_timer) return;
    auto self = shared_from_this();
    // The handler holds a strong reference, which keeps the selector alive until the wait fires or
    // is cancelled; any error, cancellation included, is passed as failed and ignored.
    m_timer->async_wait(proxyPing::ticksOfMs(ms),
                        [self](const boost::system::error_code& ec) { self->onTimer(bool(ec)); });
}

void GameDetectionDstSelector::endStepTests() {
    // The moved-from map is cleared because its state after the move is unspecified.
    auto tests = std::move(m_tunnelTests);
    m_tunnelTests.clear();
    for (auto& [ip, entry] : tests) {
        if (entry.second) entry.second->close();
        if (entry.first) entry.first->shutdown();
    }
    if (m_directTest) m_directTest->stop();
    m_directTest.reset();
}

void GameDetectionDstSelector::onTimer(bool failed) {
    if (failed) return;
    endStepTests();
    const std::string ip = m_gameServer->getAddressString();
    if (m_reachable && m_callback) {
        HXLOG_DEBUG("game server \"%s\" can ping", ip.c_str());
        // Copied first: the owner may stop the selector from inside the call.
        auto callback = m_callback;
        callback(true, targetOf(ip), *m_gameServer);
        return;
    }
    // The subnet list is built once, when the server step ends; later steps consume it.
    if (m_state == testingServer) m_subnetIps = buildSubnetIps(ip);
    switch (m_state) {
        case finished:
            if (auto callback = m_callback) callback(false, nullptr, *m_gameServer);
            return;
        case testingSubnet:
            testSubnetTunnelConnectivity();
            return;
        case testingServer:
            HXLOG_DEBUG("game server \"%s\" cannot ping,start test subnet tunnel connectivity", ip.c_str());
            testSubnetTunnelConnectivity();
            return;
        default:
            return;
    }
}

void GameDetectionDstSelector::testSubnetTunnelConnectivity() {
    // Takes up to kBatch addresses from the front; when none remain the state becomes finished, so
    // the next timer reports failure.
    const size_t count = std::min(kBatch, m_subnetIps.size());
    const std::vector<std::string> batch(m_subnetIps.begin(), m_subnetIps.begin() + long(count));
    m_subnetIps.erase(m_subnetIps.begin(), m_subnetIps.begin() + long(count));
    for (const auto& ip : batch) testTunnelConnectivity(ip, false);
    m_state = m_subnetIps.empty() ? finished : testingSubnet;
    startTimer(kSubnetStepMs);
}

void GameDetectionDstSelector::onSubnetTunnelConnectivityResult(bool matched, const std::string& ip) {
    if (!matched) return;
    // Cancelling makes the pending timer handler run with an error and return, so no further batch
    // starts.
    if (m_timer) m_timer->cancel();
    if (!m_callback || ip.empty()) return;
    HXLOG_INFO("game server \"%s\" found available detection ip \"%s\"",
               m_gameServer->getAddressString().c_str(), ip.c_str());
    // The callback is taken out, so later matches from the same batch find none and return, and
    // only the first matching address is reported.
    auto callback = std::move(m_callback);
    m_callback = nullptr;
    callback(true, targetOf(ip), *m_gameServer);
}

void GameDetectionDstSelector::stop() {
    if (m_timer) m_timer->cancel();
    // With the timer gone, startTimer does nothing, which ends the step sequence.
    m_timer.reset();
    auto tests = std::move(m_tunnelTests);
    m_tunnelTests.clear();
    for (auto& [ip, entry] : tests) {
        if (entry.second) entry.second->close();
        if (entry.first) entry.first->shutdown();
    }
    if (m_directTest) m_directTest->stop();
    m_directTest.reset();
    m_controlSessionManager.reset();
    m_callback = nullptr;
}

std::vector<std::string> GameDetectionDstSelector::buildSubnetIps(const std::string& address) {
    return buildSubnetIps(address, uint32_t(std::time(nullptr)));
}

// Example: for an address ending in .50, host is 50 and 253 numbers remain. block is 253/20 = 12,
// with one random pick in each block starting at 0, 12, ..., 228, and the tail from 240 is 13
// wide. That gives 21 addresses, ascending from block to block.
std::vector<std::string> GameDetectionDstSelector::buildSubnetIps(const std::string& address, uint32_t seed) {
    const size_t dot = address.rfind('.');
    const std::string prefix = dot == std::string::npos ? std::string() : address.substr(0, dot + 1);
    const std::string rest = dot == std::string::npos ? address : address.substr(dot + 1);
    int host = 0;
    const auto parsed = std::from_chars(rest.data(), rest.data() + rest.size(), host);
    // A last part that is not a whole number sets host to 0, which excludes nothing from 1 to 254.
    if (parsed.ec != std::errc() || parsed.ptr != rest.data() + rest.size()) host = 0;
    std::vector<int> numbers;
    for (int n = 1; n <= 254; ++n)
        if (n != host) numbers.push_back(n);
    // A generator of its own: the process's shared one is left alone.
    std::mt19937 generator(seed);
    const size_t count = numbers.size();
    size_t block = count / 20;
    std::vector<std::string> out;
    for (size_t start = 0; start < count && block > 0;) {
        const size_t pick = start + generator() % block;
        out.push_back(prefix + std::to_string(numbers[pick]));
        start += block;
        if (count - start < 2 * block) block = count - start;
    }
    return out;
}

}  // namespace hxproxy
