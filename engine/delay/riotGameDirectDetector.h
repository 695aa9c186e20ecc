// Delay to a Riot game server measured directly: the game's datagram
// replayed once per interval from a connected UDP socket of its own; any
// datagram that comes back answers the latest probe. Reported under the
// area "local" and the origin "direct".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "engine/common/buffer.h"
#include "engine/delay/delayStatistics.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class AsioTimer;
class EndPointAdapter;
class PingTrafficDelayUploader;

class RiotGameDirectDetector : public std::enable_shared_from_this<RiotGameDirectDetector> {
public:
    using DelayCallback = std::function<void(uint32_t count, uint32_t averageDelay)>;
    static constexpr uint32_t kReceiveCapacity = 2048;
    // The average of a run without a single answer.
    static constexpr uint32_t kNoAnswer = 0xFFFFFFFF;

    RiotGameDirectDetector(boost::shared_ptr<boost::asio::io_context> io, const std::string& area,
                           std::shared_ptr<EndPointAdapter> gameServer, BufferPtr probe, uint32_t interval,
                           uint32_t totalCount);
    ~RiotGameDirectDetector();

    void setIndex(uint32_t index) { m_index = index; }
    void setDelayCallback(DelayCallback callback) { m_delayCallback = std::move(callback); }
    void setDelayUploader(std::shared_ptr<PingTrafficDelayUploader> uploader) {
        m_delayUploader = std::move(uploader);
    }
    std::shared_ptr<PingTrafficDelayUploader> getDelayUploader() const { return m_delayUploader; }
    std::string getResult();
    const DelayStatistics& statistics() const { return m_stats; }

    // A counted run whose socket cannot be opened completes at once (posted)
    // as unanswered, without an uploader.
    void start();
    void stop();

private:
    struct Impl;

    void failRun();
    void sendProbe();
    void startTimer();
    void receive();
    void onReceive(bool failed, const std::string& message, size_t length);
    void onTimer(bool failed, const std::string& message);

    std::unique_ptr<Impl> m_impl;
    std::string m_area;
    std::shared_ptr<EndPointAdapter> m_gameServer;
    BufferPtr m_probe;
    BufferPtr m_receiveBuffer;
    uint32_t m_interval;
    uint32_t m_totalCount;
    uint32_t m_tickCount = 0;
    std::shared_ptr<AsioTimer> m_timer;
    uint32_t m_index = 0;
    int64_t m_sendTime = 0;
    bool m_replyReceived = false;
    bool m_stopped = false;
    DelayStatistics m_stats;
    DelayCallback m_delayCallback;
    std::shared_ptr<PingTrafficDelayUploader> m_delayUploader;
};

}  // namespace hxproxy
