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
#include "engine/delay/echoPortDetector.h"

namespace hxproxy {

class ExitDelayGetter : public EchoPortDetector, public std::enable_shared_from_this<ExitDelayGetter> {
public:
    using EchoPortDetector::kReplyCapacity;
    static constexpr uint16_t kFailuresBeforeMove = 3;

    struct ReplyEntry {
        std::string area;
        int64_t delay = 0;
    };
    struct Reply {
        std::string data;
        std::vector<ReplyEntry> delays;  // the usable elements, in order
    };

    ExitDelayGetter() : EchoPortDetector("exit delay getter", {}) {}

    void init(IoPtr io, uint32_t interval, const std::string& target, std::span<const uint16_t> ports,
              const std::string& protocol) override;
    void start() override;
    void stop() override;
    void setCallback(Callback) override;
    std::string getTarget() override { return "10.10.10.1"; }
    std::string getResult() override;

    static std::string buildRequest(const std::string& area, int64_t stamp);
    // The reply document; nothing when it is not an object with a string
    // "data" and a non-empty array "delay". `parseError` is set when the
    // text is no JSON at all.
    static std::optional<Reply> parseReply(std::string_view text, int& parseError);
    // What a reply records against the current clock; nothing when it has
    // no usable delay or its "data" holds no send time.
    static std::optional<int32_t> replyDelay(const Reply& reply);

private:
    void sendRequest();
    void onTick(const boost::system::error_code& ec);
    void receive();
    void onReceive(const boost::system::error_code& ec, size_t length, const BufferPtr& buffer);

    bool m_replyReceived = false;
    uint16_t m_socketFailures = 0;
};

}  // namespace hxproxy
