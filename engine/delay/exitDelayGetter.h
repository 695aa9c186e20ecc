// Delay to the exit node of a single-path game, asked of the entry node: a
// small JSON request over UDP to its echo port, answered with the delay the
// entry node knows towards each area's exit node; the getter adds its own
// round trip. Moves to the next echo port after three unanswered requests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/buffer.h"
#include "engine/delay/delayDetector.h"
#include "engine/delay/delayStatistics.h"

namespace boost::system {
class error_code;
}

namespace hxproxy {

class AsioTimer;

class ExitDelayGetter : public DelayDetector, public std::enable_shared_from_this<ExitDelayGetter> {
public:
    static constexpr size_t kReplyCapacity = 1024;
    static constexpr uint16_t kFailuresBeforeMove = 3;

    struct ReplyEntry {
        std::string area;
        int64_t delay = 0;
    };
    struct Reply {
        std::string data;
        std::vector<ReplyEntry> delays;  // the usable elements, in order
    };

    ExitDelayGetter();
    ~ExitDelayGetter() override;

    void init(IoPtr io, uint32_t interval, const std::string& target, std::span<const uint16_t> ports,
              const std::string& protocol) override;
    void start() override;
    void stop() override;
    bool isRunning() override;
    void setCallback(Callback) override;
    std::string getTarget() override { return "10.10.10.1"; }
    std::string getArea() override { return m_area; }
    DelaySummary getSummary() override { return m_summary; }
    std::string getResult() override;

    void setIndex(uint32_t index) { m_index = index; }
    void setArea(const std::string& area) { m_area = area; }
    void setFrom(const std::string& from) { m_from = from; }

    const DelayStatistics& statistics() const { return m_stats; }
    uint16_t currentPort() const;

    static std::string buildRequest(const std::string& area, int64_t stamp);
    // The reply document; nothing when it is not an object with a string
    // "data" and a non-empty array "delay". `parseError` is set when the
    // text is no JSON at all.
    static std::optional<Reply> parseReply(std::string_view text, int& parseError);
    // What a reply records against the current clock; nothing when it has
    // no usable delay or its "data" holds no send time.
    static std::optional<int32_t> replyDelay(const Reply& reply);

private:
    struct Impl;

    void openSocket();
    void sendRequest();
    void onTick(const boost::system::error_code& ec);
    void receive();
    void onReceive(const boost::system::error_code& ec, size_t length, const BufferPtr& buffer);

    std::unique_ptr<Impl> m_impl;
    std::string m_entryIp;
    std::vector<uint16_t> m_ports;
    std::string m_protocol;
    uint32_t m_interval = 0;
    IoPtr m_io;
    std::shared_ptr<AsioTimer> m_timer;
    bool m_replyReceived = false;
    uint16_t m_socketFailures = 0;
    DelayStatistics m_stats;
    std::string m_area;
    std::string m_from;
    uint32_t m_index = 0;
    DelaySummary m_summary;
};

}  // namespace hxproxy
