/*
 * Keeps a window of the latest delay samples for one game server and turns each added sample into
 * a GAME_DELAY_INFO upload. It reports the average, the last answered delay and the loss rate over
 * that window. init resets the window and takes the loss compensation only when the installed KCP
 * lookup says the game uses KCP. startTimer starts a repeating wait that re-adds a random window
 * sample each period until stop or destruction drops the timer.
 */
#include "engine/delay/pingTrafficDelayUploader.h"

#include <atomic>
#include <cstdlib>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <boost/asio/ip/address_v4.hpp>

#include "engine/common/asioTimer.h"
#include "engine/flow/eventUpLoad.h"
#include "engine/log/emptySlot.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

// Shared by every uploader; atomic, so installing and reading it need no lock.
std::atomic<PingTrafficDelayUploader::KcpLookup> g_kcpLookup{nullptr};
// init reports to this whenever it finds no lookup installed; messages then carry no loss
// compensation.
EmptySlotReport g_emptyKcpLookup("KCP lookup");

// Any value other than the three named types becomes "unknown".
const char* identificationName(uint32_t type) {
    switch (type) {
        case PingTrafficDelayUploader::kGeneral:
            return "general";
        case PingTrafficDelayUploader::kPrecision:
            return "precision";
        case PingTrafficDelayUploader::kDetectPoint:
            return "detect_point";
        default:
            return "unknown";
    }
}

}  // namespace

PingTrafficDelayUploader::PingTrafficDelayUploader()
    : m_gameServer(boost::asio::ip::address_v4(), 0, 0, std::string(), false, false) {}

PingTrafficDelayUploader::~PingTrafficDelayUploader() {
    // Marks and cancels a timer still held, so its handler neither uploads nor re-arms.
    dropTimer();
}

void PingTrafficDelayUploader::setKcpLookup(KcpLookup lookup) {
    g_kcpLookup.store(lookup);
}

bool PingTrafficDelayUploader::kcpLookupInstalled() {
    return g_kcpLookup.load() != nullptr;
}

void PingTrafficDelayUploader::init(const EndPointAdapter& gameServer, uint32_t identificationType,
                                    LossCompensation lossCompensation) {
    m_delays.clear();
    m_gameServer = gameServer;
    m_identificationType = identificationType;
    m_lostCount = 0;
    m_uploadEnabled = true;
    // Cleared before the lookup, so a game without KCP never keeps a previous game's compensation.
    m_lossCompensation = nullptr;
    const KcpLookup kcp = g_kcpLookup.load();
    if (!kcp) g_emptyKcpLookup.report();
    if (kcp && kcp(gameServer.getGameId())) m_lossCompensation = std::move(lossCompensation);
}

void PingTrafficDelayUploader::addDelay(int32_t delay) {
    // At 100 samples the oldest is evicted, and the loss count drops with it when it was a loss.
    if (m_delays.size() >= kWindow) {
        if (m_delays.front() < 0 && m_lostCount > 0) --m_lostCount;
        m_delays.pop_front();
    }
    m_delays.push_back(delay);
    int32_t value = delay;
    if (delay < 0) {
        ++m_lostCount;
        // A loss is uploaded as the newest answered delay still in the window. The new negative
        // sample is skipped, so the value is -1 when no answered sample remains.
        value = getLastDelay();
    } else if (m_lostCount > 0) {
        // A late answer stands in for the oldest loss still in the window.
        for (auto& sample : m_delays) {
            // Example: window [30,-1,-1,40] with 2 lost and answer 50 gives [30,-1,-1,40,50] after
            // the push, then [30,50,-1,40,50] with 1 lost.
            if (sample < 0) {
                sample = delay;
                --m_lostCount;
                break;
            }
        }
    }
    // The window and counts update even with uploads off; only the message is skipped.
    if (!m_uploadEnabled) return;
    EventUpLoad::instance()->uploadMessage(0, kMessageName, buildGameDelayInfo(value));
}

// Scans newest to oldest; -1 when the window is empty or holds only losses.
int32_t PingTrafficDelayUploader::getLastDelay() const {
    for (auto it = m_delays.rbegin(); it != m_delays.rend(); ++it) {
        if (*it >= 0) return *it;
    }
    return -1;
}

// Mean of answered samples with integer division: [20,-1,25] gives 45/2 = 22. Gives 0 when none
// are answered.
uint32_t PingTrafficDelayUploader::getAverageDelay() const {
    uint64_t sum = 0;
    uint64_t count = 0;
    for (int32_t sample : m_delays) {
        if (sample < 0) continue;
        sum += static_cast<uint64_t>(sample);
        ++count;
    }
    return count == 0 ? 0 : static_cast<uint32_t>(sum / count);
}

float PingTrafficDelayUploader::getLostRate() const {
    // No loss shows until the window is full: 99 samples with 50 lost read 0, while 100 samples
    // with 5 lost read 0.05.
    if (m_delays.size() < kWindow) return 0.0f;
    return static_cast<float>(m_lostCount) / static_cast<float>(m_delays.size());
}

void PingTrafficDelayUploader::setRouteTag(const std::string& tag) {
    // An empty tag keeps the current endpoint type, which is what game_area carries.
    if (!tag.empty()) m_gameServer.setEndPointType(tag);
}

std::string PingTrafficDelayUploader::buildGameDelayInfo(int32_t value) const {
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    const std::string ip = m_gameServer.getAddressString();
    const std::string& area = m_gameServer.getEndPointType();
    writer.StartObject();
    writer.Key("delay");
    writer.Int(value);
    writer.Key("port");
    writer.Uint(m_gameServer.getPort());
    writer.Key("ip");
    writer.String(ip.c_str(), static_cast<rapidjson::SizeType>(ip.size()));
    writer.Key("game_id");
    writer.Uint(m_gameServer.getGameId());
    writer.Key("game_area");
    writer.String(area.c_str(), static_cast<rapidjson::SizeType>(area.size()));
    writer.Key("identification_type");
    writer.String(identificationName(m_identificationType));
    writer.Key("lost_rate");
    writer.Double(static_cast<double>(getLostRate()));
    // Present only when init installed a compensation; the function is called anew at each build.
    if (m_lossCompensation) {
        writer.Key("loss_compensation");
        writer.Double(static_cast<double>(m_lossCompensation()));
    }
    writer.EndObject();
    std::string text(out.GetString(), out.GetSize());
    HXLOG_DEBUG("up load GAME_DELAY_INFO message:%s", text.c_str());
    return text;
}

void PingTrafficDelayUploader::dropTimer() {
    if (!m_timer) return;
    // Marked stopped before the cancel, so a handler already queued sees it and ends the chain.
    m_timer->setStopped(true);
    m_timer->cancel();
    m_timer.reset();
}

void PingTrafficDelayUploader::startTimer(boost::asio::io_context& io, uint32_t periodMs) {
    dropTimer();
    m_timer = std::make_shared<AsioTimer>(io);
    // arm takes self explicitly; each wait's lambda holds it, keeping the uploader alive while the
    // chain runs.
    arm(shared_from_this(), m_timer, periodMs);
}

void PingTrafficDelayUploader::arm(const std::shared_ptr<PingTrafficDelayUploader>& self,
                                   const std::shared_ptr<AsioTimer>& timer, uint32_t periodMs) {
    if (timer->isStopped()) return;
    // Milliseconds become ticks at 1024 per 1000 ms: 1000 ms gives 1024 ticks, 500 ms gives 512.
    const TimeType ticks(static_cast<int64_t>(periodMs) * 1024 / 1000);
    timer->async_wait(ticks, [self, timer, periodMs](const boost::system::error_code& error) {
        if (error || timer->isStopped()) return;
        self->onTimer();
        arm(self, timer, periodMs);
    });
}

void PingTrafficDelayUploader::onTimer() {
    if (m_delays.empty()) {
        HXLOG_WARN("no delay data to upload");
        return;
    }
    // Goes through addDelay, so the copy also enters the window and is uploaded. A re-added lost
    // mark counts another loss and uploads the last answered delay.
    addDelay(m_delays[static_cast<size_t>(std::rand()) % m_delays.size()]);
}

void PingTrafficDelayUploader::stop() {
    // The game server, identification type and upload flag are left as they are.
    m_delays.clear();
    dropTimer();
    m_lostCount = 0;
    m_lossCompensation = nullptr;
}

}  // namespace hxproxy
