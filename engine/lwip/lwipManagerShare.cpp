// Mac share mode: the Mac shares its connection with one device (a console,
// a handheld PC) and only that device's flows are accelerated. The device is
// told apart by its address, typed by the names it looks up, and reported to
// the front when it is recognised and when it has been silent too long.
#include <arpa/inet.h>

#include <array>
#include <string_view>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "engine/common/asioTimer.h"
#include "engine/flow/eventUpLoad.h"
#include "engine/log/nuvixLog.h"
#include "engine/lwip/lwipManager.h"

namespace hxproxy {

namespace {

// 60 s between idle checks; forgotten after more than 600 s of silence.
constexpr TimeType kDeviceCheckPeriod{61440};
constexpr int64_t kDeviceIdleTicks = 600 * 1024;

struct DeviceKind {
    std::string_view service;
    const char* type;
};
// In the order tried: the first service found in a looked-up name decides.
constexpr std::array<DeviceKind, 4> kDeviceKinds{{
    {"nintendo.net", "switch"},
    {"playstation.net", "playstation"},
    {"xboxlive.com", "xbox"},
    {"steampowered.com", "steamdeck"},
}};

int64_t nowTicks() {
    return AsioClock::now().time_since_epoch().count();
}

}  // namespace

bool LwipManager::isShareDevice(uint32_t source) {
    if (m_shareDeviceIp == 0) {
        const std::string text = m_shareDeviceSource ? m_shareDeviceSource() : std::string();
        if (text.empty()) return false;
        in_addr parsed{};
        if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) {
            // Counting every source as the device would send the Mac's own
            // traffic through the tunnel: none is the device, said once.
            if (!m_shareAddressRefused) HXLOG_ERROR("地址转换失败!");
            m_shareAddressRefused = true;
            return false;
        }
        m_shareDeviceIp = parsed.s_addr;
        HXLOG_INFO("shareDeviceIp %s:%x", text.c_str(), m_shareDeviceIp);
    }
    if (source != m_shareDeviceIp) return false;
    if (m_lastDeviceActive == kNeverSeen && m_ioContext) {
        // A timer per sighting; the previous one, if any, ends its cycle.
        stopTimer(m_deviceCheckTimer);
        m_deviceCheckTimer = std::make_shared<AsioTimer>(*m_ioContext);
        m_deviceCheckWaiting = false;
        startDeviceCheck();
    }
    m_lastDeviceActive = nowTicks();
    return true;
}

void LwipManager::startDeviceCheck() {
    if (!m_deviceCheckTimer || m_deviceCheckTimer->isStopped() || m_deviceCheckWaiting) return;
    m_deviceCheckWaiting = true;
    std::weak_ptr<LwipManager> weak = weak_from_this();
    m_deviceCheckTimer->async_cycle_wait_times(kDeviceCheckPeriod, [weak] {
        if (auto self = weak.lock()) self->checkShareDeviceIdle();
    });
}

void LwipManager::checkShareDeviceIdle() {
    if (m_lastDeviceActive == kNeverSeen || nowTicks() - m_lastDeviceActive <= kDeviceIdleTicks) return;
    HXLOG_INFO("more than 600s passed, device disconnected");
    reportShareDeviceState(false);
    m_lastDeviceActive = kNeverSeen;
    m_shareDeviceType.clear();
}

void LwipManager::recognizeShareDevice(const std::string& name) {
    if (!m_shareDeviceType.empty()) return;
    for (const DeviceKind& kind : kDeviceKinds) {
        if (name.find(kind.service) == std::string::npos) continue;
        if (m_shareDeviceType != kind.type) {
            HXLOG_INFO("device type is %s", kind.type);
            m_shareDeviceType = kind.type;
            reportShareDeviceState(true);
        }
        return;
    }
}

void LwipManager::reportShareDeviceState(bool connecting) {
    if (m_shareDeviceType.empty()) return;
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    writer.StartObject();
    writer.Key("DeviceType");
    writer.String(m_shareDeviceType.c_str(), static_cast<rapidjson::SizeType>(m_shareDeviceType.size()));
    writer.Key("IsConnecting");
    writer.Bool(connecting);
    writer.EndObject();
    EventUpLoad::instance()->uploadMessage(0, "REPORT_MAC_SHARE_DEVICE_STATE", text.GetString());
    HXLOG_INFO("report share mode deive state:%s", text.GetString());
}

}  // namespace hxproxy
