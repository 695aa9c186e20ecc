/*
 * A per-game Delta Force detector built on a DeltaForceRuleVO. parse loads the rule from a profile
 * section, isGameData reports the server endpoint of matching traffic, and isGameClose reports the
 * end of a game. An optional idle timer on an io_context polls isGameClose with an empty payload
 * and stops itself once a close is seen. The timer callback holds only a weak pointer from
 * weak_from_this, so the detector must be owned by a shared_ptr for the polling to reach it.
 */
#include "engine/config/game/delta_force/delta_force_detection_vo.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "engine/common/asioTimer.h"
#include "engine/config/game/delta_force/delta_force_rule_vo.h"
#include "engine/config/game/profile_section.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/flow/eventUpLoad.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

DeltaForceDetectionVO::DeltaForceDetectionVO(uint32_t gameId) : m_gameId(gameId) {}

DeltaForceDetectionVO::~DeltaForceDetectionVO() {
    stopWatch();
}

// A missing section returns false before the rule is touched.
bool DeltaForceDetectionVO::parse(const rapidjson::Value& root) {
    const rapidjson::Value* section =
        gamejson::profileSection(root, "DeltaForceDetection", "DeltaForceDetection not exist");
    if (!section) return false;
    m_rule = std::make_shared<DeltaForceRuleVO>();
    return m_rule->parse(*section);
}

bool DeltaForceDetectionVO::isGameData(const BufferPtr& payload,
                                       const std::shared_ptr<EndPointAdapter>& endpoint) {
    // Every matching payload uploads the endpoint again; nothing here suppresses repeats.
    if (!m_rule || !m_rule->isRuleMatch(payload, endpoint)) return false;
    uploadGameInfo(endpoint);
    return true;
}

void DeltaForceDetectionVO::uploadGameInfo(const std::shared_ptr<EndPointAdapter>& endpoint) {
    // Produces {"delta_force_detection":{"game_port":<port>,"game_ip":"<address>"}}, with the
    // address length passed explicitly.
    const std::string address = endpoint->getAddressString();
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("delta_force_detection");
    writer.StartObject();
    writer.Key("game_port");
    writer.Uint(endpoint->getPort());
    writer.Key("game_ip");
    writer.String(address.c_str(), static_cast<rapidjson::SizeType>(address.size()));
    writer.EndObject();
    writer.EndObject();
    HXLOG_DEBUG("DeltaForceDetectionVO uploadGameInfo gameInfo:%s", buffer.GetString());
    EventUpLoad::instance()->uploadMessage(0, "GAME_FEATURE_INFO",
                                           std::string(buffer.GetString(), buffer.GetSize()));
}

bool DeltaForceDetectionVO::isGameClose(const BufferPtr& payload) {
    if (!m_rule || !m_rule->isGameClose(payload)) return false;
    const uint64_t last = m_rule->getLastTraffic();
    // Uploads unless the rule is idle and this last-traffic stamp was already reported, so
    // repeated idle polls on one stamp upload once; the method returns true either way.
    if (!m_rule->isIdle() || m_closedAt != last) uploadGameCloseInfo();
    m_closedAt = last;
    return true;
}

void DeltaForceDetectionVO::uploadGameCloseInfo() {
    const char* info = R"({"delta_force_detection":{"game_close":true}})";
    HXLOG_DEBUG("DeltaForceDetectionVO uploadGameCloseInfo gameInfo:%s", info);
    EventUpLoad::instance()->uploadMessage(0, "GAME_FEATURE_INFO", info);
}

void DeltaForceDetectionVO::updateCloseInfo(uint64_t now) {
    if (!m_rule) {
        HXLOG_ERROR("DeltaForceDetectionVO::updateCloseInfo matchRule is null");
        return;
    }
    m_rule->updateCloseInfo(now);
    // Arming after the update restarts polling that an earlier close stopped.
    armWatch();
}

void DeltaForceDetectionVO::watchIdle(const boost::shared_ptr<boost::asio::io_context>& io) {
    // The same io_context is ignored; a different one stops the old timer before a new one is
    // armed on it.
    if (!io || io == m_io) return;
    stopWatch();
    m_io = io;
    armWatch();
}

void DeltaForceDetectionVO::armWatch() {
    // At most one timer runs at a time, and none without an io_context, a rule, or a non-zero
    // interval from the rule.
    if (m_watch || !m_io || !m_rule || m_rule->getInterval() == 0) return;
    m_watch = std::make_shared<AsioTimer>(*m_io);
    std::weak_ptr<DeltaForceDetectionVO> weak = weak_from_this();
    m_watch->async_cycle_wait_times(TimeType(1024), [weak] {
        auto self = weak.lock();
        if (self && self->isGameClose({})) self->stopWatch();
    });
}

// The wait under way ends without arming another. Only the flag is touched,
// so that the last holder may drop the detector on any thread.
void DeltaForceDetectionVO::stopWatch() {
    if (!m_watch) return;
    m_watch->setStopped(true);
    m_watch.reset();
}

}  // namespace hxproxy
