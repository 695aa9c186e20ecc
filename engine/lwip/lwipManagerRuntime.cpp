// Operations on the running flows that arrive while a run lasts: closing
// sessions by tag, domain or port, stopping what a new "block" rule covers,
// the basic-flow switch, a network change and the deep-check activation.
// All run on the engine's loop, like the flows they touch: no lock is taken.
// The texts come from outside the engine, so every member's kind is checked.
#include <rapidjson/document.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <optional>
#include <set>
#include <string>

#include "engine/common/json_util.h"
#include "engine/dispatcher/defaultDispatcher.h"
#include "engine/divert/packetFilter.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"
#include "engine/lwip/lwipManager.h"
#include "engine/session/flowListener.h"
#include "engine/session/session.h"

namespace hxproxy {

namespace {

using rapidjson::Value;

constexpr char kAllSessions[] = "ALL";
constexpr char kBlockTag[] = "block";
constexpr char kCn2DownloadTag[] = "cn2_download";

// The "operations" array of a message; null for anything else.
const Value* operationsOf(rapidjson::Document& doc, const std::string& text) {
    if (!json::parse(doc, text) || !doc.IsObject()) return nullptr;
    return json::array(doc, "operations");
}

// What the "closeSessions" entries of one message ask for, merged: ports and
// domains collected, the last outTag and matchRule given win.
struct CloseRequest {
    std::set<uint32_t> ports;
    std::set<std::string> domains;
    std::string outTag;
    std::string matchRule;

    void merge(const Value& value) {
        if (const Value* list = json::array(value, "destPorts")) {
            for (const Value& port : list->GetArray()) {
                if (port.IsUint()) ports.insert(port.GetUint());
            }
        }
        std::string domain;
        if (json::getString(value, "domain", domain)) domains.insert(std::move(domain));
        json::getString(value, "outTag", outTag);
        json::getString(value, "matchRule", matchRule);
    }
};

}  // namespace

bool LwipManager::setDivertOption(const std::string& operations) {
    if (m_packetFilter) m_packetFilter->processOperations(operations);
    // Names are resolved again under the new answers.
    if (replacesNameAnswers(operations)) m_resolvedHosts.clear();
    forEachAddedBlockRule(operations,
                          [this](uint8_t protocol, uint16_t port) { stopBlockedSessions(protocol, port); });
    return true;
}

void LwipManager::stopBlockedSessions(uint8_t protocol, uint16_t port) {
    for (auto& [key, session] : m_sessions) {
        if (!session) continue;
        const auto remote = sessionRemoteOf(*session);
        if (!remote || remote->getProtocol() != protocol) continue;
        if (port != 0 && remote->getPort() != port) continue;
        session->stop();
        HXLOG_INFO("stop session port:%d outtag:%s", port, kBlockTag);
    }
}

void LwipManager::handleOperations(const std::string& operations) {
    CloseRequest request;
    rapidjson::Document doc;
    if (const Value* entries = operationsOf(doc, operations)) {
        for (const Value& entry : entries->GetArray()) {
            const Value* type = json::member(entry, "type");
            if (!type || !type->IsString()) continue;
            if (json::stringEquals(type, "setDelayCamouflage")) {
                // The camouflage changed: echoes answered under the old one
                // start over. Nothing else of the message applies.
                closeIcmpSessions();
                return;
            }
            if (!json::stringEquals(type, "closeSessions")) continue;
            if (const Value* value = json::object(entry, "value")) request.merge(*value);
        }
    }

    for (auto& [key, session] : m_sessions) {
        if (!session || session->isClosed()) continue;
        if (request.outTag != kAllSessions) {
            // An absent outTag is the empty tag: sessions without one stop.
            if (session->getOutTag() == request.outTag) session->stop();
            continue;
        }
        const auto remote = sessionRemoteOf(*session);
        if (!remote) continue;
        const std::string domain = remote->getDomain();
        for (const std::string& wanted : request.domains) {
            if (domain.find(wanted) == std::string::npos) continue;
            HXLOG_DEBUG("close session by domain:%s, realy:%s", wanted.c_str(), domain.c_str());
            session->close();
            break;
        }
        if (session->isClosed() || request.matchRule.empty() || request.ports.empty()) continue;
        if (request.ports.count(remote->getPort()) == 0) continue;
        HXLOG_DEBUG("close remote port:%d, matchRule:%s", remote->getPort(), request.matchRule.c_str());
        session->closeByGameMatch(request.matchRule);
    }
}

void LwipManager::closeGameIcmpSessions(uint32_t gameId) {
    if (gameId == m_gameId) closeIcmpSessions();
}

void LwipManager::closeIcmpSessions() {
    for (auto& [key, session] : m_sessions) {
        if (!session) continue;
        const auto remote = sessionRemoteOf(*session);
        if (!remote || remote->getProtocol() != EndPointAdapter::kProtocolIcmp) continue;
        HXLOG_DEBUG("close icmp session:%s", remote->toString().c_str());
        session->stop();
        session->close();
    }
}

uint32_t LwipManager::getCn2DownloadRecvBytes() {
    // Sessions the sweep removed are in m_cn2DownloadBytes; the sum wraps.
    uint32_t total = m_cn2DownloadBytes;
    for (const auto& [key, session] : m_sessions) {
        if (session && session->getOutTag() == kCn2DownloadTag) total += session->getRecvBytes();
    }
    return total;
}

void LwipManager::switchBasicFlow(bool on) {
    // New flows read the flag while they are set up.
    m_isBasicFlow.exchange(on);
    for (auto& [key, session] : m_sessions) {
        if (session) session->switchBasicFlow(on);
    }
}

void LwipManager::changeNetwork() {
    // Stopped sessions stay in the table; the sweep removes them.
    try {
        for (auto& [key, session] : m_sessions) {
            if (session) session->stop();
        }
    } catch (const std::exception& error) {
        HXLOG_ERROR("change network failed, error:%s", error.what());
    }
}

void LwipManager::activateDeepCheck(int32_t gameId, const std::string& value) {
    std::shared_ptr<LwipManager> self = weak_from_this().lock();
    if (!self || !m_ioContext) {
        HXLOG_ERROR("lwip deep check activate gameId:%d dropped, manager not running:%s", gameId,
                    value.c_str());
        return;
    }
    boost::asio::post(*m_ioContext, [self, gameId, value] {
        if (!self->m_hasDispatcher || !self->m_dispatcher) {
            HXLOG_ERROR("lwip deep check activate gameId:%d is wrong,%s", gameId, value.c_str());
            return;
        }
        HXLOG_DEBUG("lwip deep check activate gameId:%d -->%s", gameId, value.c_str());
        self->m_dispatcher->ActivateDeepCheck(value);
    });
}

}  // namespace hxproxy
