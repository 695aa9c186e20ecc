// Runtime configuration: operation messages, the cn2-download switch and the
// coverage flush. Operation messages come from outside the engine, so every
// member is kind-checked and an unknown type is only logged.
#include <boost/asio/io_context.hpp>
#include <stdexcept>

#include "engine/client/engineRevision.h"
#include "engine/client/intermediary.h"
#include "engine/client/socks5Client.h"
#include "engine/common/asioTimer.h"
#include "engine/common/cdnOptimizerCfgMgr.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/json_util.h"
#include "engine/common/specificProxyCfgMgr.h"
#include "engine/config/acc_vo.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/game/custom/kcp_vo.h"
#include "engine/config/game/star_resonance/star_resonance_vo.h"
#include "engine/config/p2p_tunnel_vo.h"
#include "engine/coverage/coverage.h"
#include "engine/session/dataProcessDelegator.h"
#include "engine/log/nuvixLog.h"
#include "engine/delay/delayDetectionManager.h"
#include "engine/protocol/protocolFilter.h"
#include "engine/control/localControlSession.h"

namespace hxproxy {

namespace {

// The coverageControl answer that asks for a coverage upload. 0 marks a configuration message, and
// any other answer is ignored.
constexpr uint32_t kCoverageFlush = 3;

// Serialises a JSON value without whitespace, for handing one operation's value on as text and for
// the coverage message.
std::string compact(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

// Empty text does nothing. A configuration message is copied into a task on the run's loop, so it
// is dropped when no loop runs. The coverage upload happens at once on the caller's thread,
// whether or not a loop runs.
void socks5Client::setConfig(const std::string& text) {
    if (text.empty()) return;
    uint32_t coverage = coverageControl(text);
    if (coverage == 0) {
        postIfRunning([this, copy = text] { setConfigProcessing(copy); });
    } else if (coverage == kCoverageFlush) {
        uploadCoverageFlush();
    }
}

// Runs on the loop. The run's game is used unless the message carries an unsigned, non-zero
// gameId; for example, {"gameId":0} still addresses the run's game.
void socks5Client::setConfigProcessing(const std::string& text) {
    rapidjson::Document doc;
    if (!json::parse(doc, text) || !doc.IsObject()) {
        HXLOG_ERROR("wrong json str:%s", text.c_str());
        return;
    }
    uint32_t gameId = m_gameId;
    const rapidjson::Value* requested = json::member(doc, "gameId");
    if (requested && requested->IsUint() && requested->GetUint() != 0) gameId = requested->GetUint();
    HXLOG_DEBUG("setConfigProcessing for game id:%d, json:%s", gameId, text.c_str());

    const rapidjson::Value* operations = json::member(doc, "operations");
    // A message without a non-empty operations array changes nothing.
    if (!operations || !operations->IsArray() || operations->Empty()) return;
    // Held once for the whole list, so every operation sees the same delegator, or none.
    std::shared_ptr<DataProcessDelegator> delegator = m_dataProcessDelegator;
    for (const auto& operation : operations->GetArray()) {
        const rapidjson::Value* typeValue = json::member(operation, "type");
        const rapidjson::Value* value = json::member(operation, "value");
        // An operation lacking a string type or a value is skipped without a log.
        if (!typeValue || !typeValue->IsString() || !value) continue;
        const std::string type(typeValue->GetString(), typeValue->GetStringLength());
        // Most handlers get the whole message text, not this operation's value. Only
        // dynamic_deepcheck and dynamic_p2pTunnel_config pass on the value, compacted.
        if (type == "delayDetection") {
            HXLOG_DEBUG("socks5Client setConfigProcessing:%s", text.c_str());
            auto* detection = DelayDetectionManager::instance();
            // Custom delay-detection settings apply only to a game whose detection is enabled.
            if (detection->isGameEnabled(gameId)) detection->setGameCustomConfig(text);
        } else if (type == "closeSessions") {
            if (delegator) delegator->handleOperations(text);
        } else if (type == "dup") {
            updateKcpDup(text);
        } else if (type == "setDelayCamouflage") {
            ProtocolFilter::instance()->setDelayCamouflage(gameId, text);
            if (delegator) delegator->handleOperations(text);
        } else if (type == "hlvtm_mapfile") {
            // The optimizer settings parse the whole document, and the delegator then reloads
            // them.
            if (auto settings = ClientConfigure::instance()->getCdnOptimizerCfgMgr()) settings->parse(doc);
            if (delegator) delegator->updateCdnOptimizer();
        } else if (type == "divert") {
            // The delegator reads the whole message, later operations included.
            if (delegator) delegator->setDivertOption(text);
            break;
        } else if (type == "dynamic_deepcheck") {
            if (delegator) delegator->activateDeepCheck(static_cast<int32_t>(gameId), compact(*value));
        } else if (type == "steamsale_mapfile") {
            HXLOG_DEBUG("steamsaleoff notify");
            if (auto settings = ClientConfigure::instance()->getSpecificProxyCfgMgr()) settings->parse(doc);
            if (delegator) delegator->updateSpecificProxy();
            // Like divert, this ends the loop, so operations after it are not run.
            break;
        } else if (type == "dynamic_p2pTunnel_config") {
            auto p2p = ConfigManagerAgg::instance()->getP2pTunnelVO();
            if (!p2p) {
                HXLOG_ERROR("dynamic_p2pTunnel_config failed, p2pTunnelVO is nullptr");
            } else {
                p2p->dynamicParse(compact(*value));
            }
        } else if (type == "reset_dps") {
            auto meter = ConfigManagerAgg::instance()->getStarResonanceVo(gameId);
            HXLOG_INFO("reset dps data for game id:%d, %p", gameId, static_cast<void*>(meter.get()));
            if (meter) meter->resetDpsData();
        } else {
            HXLOG_DEBUG("unknown config operation type:%s", type.c_str());
        }
    }
}

// Every game's KCP configuration gets the whole message; empty entries are skipped.
void socks5Client::updateKcpDup(const std::string& text) {
    for (const auto& kcp : ConfigManagerAgg::instance()->getAllKcpVO()) {
        if (kcp) kcp->updateDup(text);
    }
}

// Both directions change the flag on the loop thread, so nothing changes when no loop runs.
// Switching off also closes sessions through the delegator, then stops, cancels and drops the
// report timer.
void socks5Client::switchCn2Download(bool on) {
    if (on) {
        postIfRunning([] {
            ClientConfigure::instance()->m_cn2DownloadUp = true;
            HXLOG_DEBUG("cn2 download is up.");
        });
        return;
    }
    postIfRunning([this] {
        ClientConfigure::instance()->m_cn2DownloadUp = false;
        if (m_dataProcessDelegator) m_dataProcessDelegator->handleOperations(makeCloseSessionsOperation());
        if (m_cn2DownloadReportTimer) {
            m_cn2DownloadReportTimer->setStopped(true);
            m_cn2DownloadReportTimer->cancel();
            m_cn2DownloadReportTimer.reset();
        }
        HXLOG_DEBUG("cn2 download is down.");
    });
}

// engineRevision's text is referenced, not copied, and compact writes it out before the document
// is destroyed.
std::string socks5Client::buildCoverageFlushMessage() {
    rapidjson::Document message(rapidjson::kObjectType);
    auto& alloc = message.GetAllocator();
    message.AddMember("description", "Unknown Coverage", alloc);
    message.AddMember("commitID", rapidjson::StringRef(engineRevision()), alloc);
    message.AddMember("productLine", 56, alloc);
    return compact(message);
}

// Without an upload callback nothing is sent. The event id is 0 when no acceleration configuration
// is loaded, and the value is -1, as in raise.
void socks5Client::uploadCoverageFlush() {
    if (!m_uploadCallback) return;
    UploadEvent event;
    event.mode = m_mode;
    // Like every other engine event, it carries the start's event id.
    auto acc = ConfigManagerAgg::instance()->getAccVO();
    event.eventId = acc ? acc->getEventId() : 0;
    event.code = 0;
    event.eventName = "COVERAGE_FLUSH";
    event.message = buildCoverageFlushMessage();
    event.value = -1;
    m_uploadCallback(event);
}

// Replaces all three run partners at once, dropping any earlier ones.
void socks5Client::setRunComponents(std::shared_ptr<DataProcessDelegator> delegator,
                                    std::shared_ptr<Intermediary> intermediary,
                                    std::shared_ptr<LocalControlSession> localControlSession) {
    m_dataProcessDelegator = std::move(delegator);
    m_intermediary = std::move(intermediary);
    m_localControlSession = std::move(localControlSession);
}

}  // namespace hxproxy
